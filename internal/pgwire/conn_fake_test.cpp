// The client against a scripted server on loopback: answers a real server never gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/crypto/crypto.h"
#include "internal/pgwire/fake_server.h"
#include "internal/pgwire/pgwire.h"
#include "testing/support/ports.h"

namespace scanlume::pgwire {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fake::cstr;
using fake::dataRow;
using fake::FakeServer;
using fake::int32Bytes;
using fake::Peer;
using fake::rowDescription;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Signs in to the scripted server. The defaults suit tests that do not look at the credentials; a
// short timeout makes the deadline tests quick.
Result<Conn> dial(const FakeServer& server, std::string user = "clerk",
                  std::string password = "secret",
                  std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
  return DialPG({.Host = "127.0.0.1",
                 .Port = server.port(),
                 .Database = "shop",
                 .User = std::move(user),
                 .Password = std::move(password),
                 .Timeout = timeout});
}

// Plays a sign-in without a password. Authentication code 0 means accepted, and the ready message
// is what lets the client's dial return.
void acceptTrust(Peer& peer) {
  peer.readStartup();
  peer.send('S', cstr("server_version") + cstr("15.0"));  // parameter status, passed over
  peer.send('K', int32Bytes(1) + int32Bytes(2));          // backend key data, passed over
  peer.sendAuth(0);
  peer.sendReady();
}

// Reads the SASL initial response and answers with a server-first message that extends the
// client's nonce by `extension`, followed by `rest`.
void sendServerFirst(Peer& peer, std::string_view extension, std::string_view rest) {
  // The nonce is the last field of the client's first message, so what follows ",r=" is the nonce
  // whole: "n=,r=abc" gives "abc".
  auto [type, body] = peer.read();
  std::string nonce = body.substr(body.find(",r=") + 3);
  peer.sendAuth(11, "r=" + nonce + std::string(extension) + std::string(rest));
}

// A salt and an iteration count that the client accepts, so that the cases using them fail at a
// later step.
constexpr std::string_view kSaltAndCount = ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

// One way for a server to spoil the sign-in: `script` runs after the startup message has been
// read, and `error` is the exact message the client must give.
struct HostileStartup {
  std::string name;
  FakeServer::Script script;
  std::string error;

  // GoogleTest would otherwise print the parameter as raw bytes in its output.
  friend void PrintTo(const HostileStartup& c, std::ostream* out) { *out << c.name; }
};

// Carries no state of its own; it ties the parameter type to the test below.
class StartupRefused : public ::testing::TestWithParam<HostileStartup> {};

// Checks the refusal from both ends: the client reports the expected message, and the server sees
// the connection closed. `closed` is set as the last act of the script, so it is read after
// server.wait().
TEST_P(StartupRefused, FailsWithItsMessageAndClosesTheConnection) {
  bool closed = false;
  FakeServer server([&](Peer& peer) {
    peer.readStartup();
    GetParam().script(peer);
    closed = peer.waitClientClosed();
  });
  Result<Conn> conn = dial(server);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, GetParam().error);
  server.wait();
  EXPECT_TRUE(closed);
}

// The exact messages show which check refused the server. The length cases follow from the four
// bytes that a length counts for itself: 64 MiB + 5 leaves a body of 67108865 bytes, one past 64
// MiB, while -1 leaves -5 and 3 leaves -1. They send no body, since the header is enough to refuse
// them.
INSTANTIATE_TEST_SUITE_P(
    Hostile, StartupRefused,
    ::testing::Values(
        HostileStartup{"GssAuth", [](Peer& p) { p.sendAuth(7); },
                       "unsupported PostgreSQL auth method 7"},
        HostileStartup{"KerberosAuth", [](Peer& p) { p.sendAuth(2); },
                       "unsupported PostgreSQL auth method 2"},
        HostileStartup{"ShortAuth", [](Peer& p) { p.send('R', "\0\0"s); }, "short auth message"},
        HostileStartup{"ShortMd5Salt", [](Peer& p) { p.sendAuth(5, "ab"); }, "short md5 auth"},
        HostileStartup{"SaslWithoutScram",
                       [](Peer& p) { p.sendAuth(10, cstr("SCRAM-SHA-256-PLUS") + cstr("")); },
                       "server does not support SCRAM-SHA-256"},
        HostileStartup{"SaslContinueFirst", [](Peer& p) { p.sendAuth(11, "r=x,s=eA==,i=1"); },
                       "unexpected SASL continue"},
        HostileStartup{"SaslFinalFirst", [](Peer& p) { p.sendAuth(12, "v=abc="); },
                       "unexpected SASL final"},
        HostileStartup{"ErrorResponse",
                       [](Peer& p) {
                         // An error body is a run of fields, each a letter and a NUL-ended text,
                         // closed by a further NUL. The severity in S does not show in the
                         // expected message; the text in M does.
                         p.send('E',
                                "SFATAL\0Mpassword authentication failed for user \"clerk\"\0\0"s);
                       },
                       "password authentication failed for user \"clerk\""},
        HostileStartup{"LengthPast64MiB",
                       [](Peer& p) { p.sendRaw("R" + int32Bytes(64 * 1024 * 1024 + 5)); },
                       "bad message length 67108865"},
        HostileStartup{"NegativeLength", [](Peer& p) { p.sendRaw("R" + int32Bytes(-1)); },
                       "bad message length -5"},
        HostileStartup{"LengthBelowFour", [](Peer& p) { p.sendRaw("R" + int32Bytes(3)); },
                       "bad message length -1"},
        HostileStartup{"ScramNonceMismatch",
                       [](Peer& p) {
                         p.sendAuth(10, cstr("SCRAM-SHA-256") + cstr(""));
                         // The client's first SCRAM message has to be taken off the socket before
                         // the server answers it.
                         p.read();
                         // The server's nonce must begin with the client's own, and this one does
                         // not.
                         p.sendAuth(11, "r=notyours" + std::string(kSaltAndCount));
                       },
                       "SCRAM nonce mismatch"},
        HostileStartup{"ScramHugeIterationCount",
                       [](Peer& p) {
                         p.sendAuth(10, cstr("SCRAM-SHA-256") + cstr(""));
                         // The nonce is extended correctly here, so the count is what gets
                         // refused, before two billion rounds of key derivation could hold up the
                         // client.
                         sendServerFirst(p, "srv", ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2000000000");
                       },
                       "bad SCRAM iteration count"},
        HostileStartup{"ScramFinalWithoutSignature",
                       [](Peer& p) {
                         p.sendAuth(10, cstr("SCRAM-SHA-256") + cstr(""));
                         sendServerFirst(p, "srv", kSaltAndCount);
                         p.read();
                         // A final message with an empty body holds no signature at all, which
                         // counts as a mismatch.
                         p.sendAuth(12, "");
                       },
                       "SCRAM server signature mismatch"},
        HostileStartup{"ScramWrongSignature",
                       [](Peer& p) {
                         p.sendAuth(10, cstr("SCRAM-SHA-256") + cstr(""));
                         sendServerFirst(p, "srv", kSaltAndCount);
                         p.read();
                         // The message is well formed, but its fixed signature does not fit this
                         // exchange.
                         p.sendAuth(12, "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
                       },
                       "SCRAM server signature mismatch"},
        HostileStartup{"ScramServerError",
                       [](Peer& p) {
                         p.sendAuth(10, cstr("SCRAM-SHA-256") + cstr(""));
                         sendServerFirst(p, "srv", kSaltAndCount);
                         p.read();
                         // A final message may carry "e=" with the server's reason, which the
                         // client reports in place of a signature mismatch.
                         p.sendAuth(12, "e=invalid-proof");
                       },
                       "SCRAM: invalid-proof"},
        HostileStartup{"ScramDoneBeforeSignature",
                       [](Peer& p) {
                         p.sendAuth(10, cstr("SCRAM-SHA-256") + cstr(""));
                         sendServerFirst(p, "srv", kSaltAndCount);
                         p.read();
                         // The server claims success without the final message. Accepting that
                         // would drop SCRAM's proof that the server knows the password too.
                         p.sendAuth(0);
                         p.sendReady();
                       },
                       "SCRAM server signature mismatch"},
        HostileStartup{"ScramReadyWithoutAuthDone",
                       [](Peer& p) {
                         p.sendAuth(10, cstr("SCRAM-SHA-256") + cstr(""));
                         sendServerFirst(p, "srv", kSaltAndCount);
                         p.read();
                         // Goes one step further and leaves out the authentication result as well;
                         // the ready message alone must not complete the sign-in.
                         p.sendReady();
                       },
                       "SCRAM server signature mismatch"}),
    [](const auto& info) { return info.param.name; });

// The script ends after the startup message, which closes the server's side while the client waits
// for an answer. The error names the address and port that were read from.
TEST(Startup, ServerThatHangsUpGivesTheReadError) {
  FakeServer server([](Peer& peer) { peer.readStartup(); });
  Result<Conn> conn = dial(server);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "read tcp 127.0.0.1:" + std::to_string(server.port()) +
                                      ": connection closed by the server");
}

// The server keeps the connection open without a word until the client leaves, so the 100 ms
// deadline is what ends the dial.
TEST(Startup, SilentServerHitsTheDeadline) {
  FakeServer server([](Peer& peer) {
    peer.readStartup();
    peer.waitClientClosed();
  });
  Result<Conn> conn = dial(server, "clerk", "secret", 100ms);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message, HasSubstr(": i/o timeout"));
}

// One sign-in goes through both password methods in turn, with a notice in between, to show that
// the client answers each request as it comes and passes over the notice.
TEST(Startup, SendsSessionParametersAndAnswersCleartextAndMd5) {
  std::vector<std::pair<std::string, std::string>> params;
  std::string cleartext;
  std::string md5;
  // The script fills these variables before it sends the ready message, so they are complete once
  // dial has succeeded.
  FakeServer server([&](Peer& peer) {
    params = peer.readStartup();
    peer.sendAuth(3);
    cleartext = peer.read().second;
    peer.sendAuth(5, "salt");
    md5 = peer.read().second;
    peer.send('N', "SNOTICE\0Mhello\0\0"s);
    peer.sendAuth(0);
    peer.sendReady();
  });
  Result<Conn> conn = dial(server);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_THAT(params,
              ::testing::ElementsAre(std::pair("user"s, "clerk"s), std::pair("database"s, "shop"s),
                                     std::pair("client_encoding"s, "UTF8"s),
                                     std::pair("application_name"s, "Scanlume Autonomous"s)));
  EXPECT_EQ(cleartext, "secret\0"s);
  // The md5 answer hashes twice: first password and user name together, then that hex digest
  // followed by the server's salt. The result is sent with the prefix "md5" and a closing NUL.
  std::string inner = crypto::md5Hex("secretclerk");
  EXPECT_EQ(md5, "md5" + crypto::md5Hex(inner + "salt") + '\0');
}

// The name would end at the NUL and "options" would be read as the next startup field. The check
// comes before the connection is opened, so nothing has to listen on port 1.
TEST(Startup, RefusesNulInUserName) {
  Result<Conn> conn = DialPG({.Host = "127.0.0.1", .Port = 1, .User = "a\0options"s});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "user name holds a NUL byte");
}

// Nothing listens on the port, so the dial fails and its message shows the address. Brackets keep
// the colons of an IPv6 address apart from the one before the port.
TEST(Dial, AddressesAreWrittenWithIpv6LiteralsInBrackets) {
  int port = testsupport::freeLoopbackPort();
  Result<Conn> refused = DialPG({.Host = "127.0.0.1", .Port = port});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  Result<Conn> v6 = DialPG({.Host = "::1", .Port = port});
  ASSERT_FALSE(v6);
  // The reason after the address depends on whether the machine has IPv6, so the prefix alone is
  // compared.
  EXPECT_THAT(v6.error().message, StartsWith("dial tcp [::1]:" + std::to_string(port) + ": "));
}

// A server may or may not be running on the machine's default port, so the port is looked for in
// the config after a successful dial and in the message after a failed one.
TEST(Dial, PortZeroMeans5432) {
  Result<Conn> conn = DialPG({.Host = "127.0.0.1", .Port = 0, .Timeout = 1s});
  if (conn) {
    EXPECT_EQ(conn->config().Port, 5432);
  } else {
    EXPECT_THAT(conn.error().message, HasSubstr("127.0.0.1:5432"));
  }
}

// Serves a trust sign-in, then runs `queries` (each answers one client request).
FakeServer serveQueries(std::vector<FakeServer::Script> queries) {
  // One client message is read per query, which is the whole of a simple query. An extended query
  // sends several, so the tests that inspect those messages bring a script of their own.
  return FakeServer([queries = std::move(queries)](Peer& peer) {
    acceptTrust(peer);
    for (const auto& query : queries) {
      peer.read();
      query(peer);
    }
    // Holds the socket open after the last answer, so that the client does not meet a hang-up.
    peer.waitClientClosed();
  });
}

// Answers with `count` rows numbered from 0, so that a test can tell from a row's value which ones
// were kept. The answer ends in a completion and a ready message.
FakeServer::Script rows(int count) {
  return [count](Peer& peer) {
    std::string answer = frameMessage('T', rowDescription({"n"}));
    for (int i = 0; i < count; ++i) answer += frameMessage('D', dataRow({std::to_string(i)}));
    peer.sendRaw(answer + frameMessage('C', cstr("SELECT")) + frameMessage('Z', "I"));
  };
}

TEST(Query, RowCaps) {
  struct Case {
    int limit;
    int sent;
    size_t kept;
  };
  // A limit of 10 keeps 10 of 15 rows. Zero and 200,000 both fall back to the cap of 100,000,
  // which one row more than that puts to the test; -1 does too, so the 3 rows sent are kept.
  const Case cases[] = {
      {10, 15, 10}, {0, 100'001, 100'000}, {200'000, 100'001, 100'000}, {-1, 3, 3}};
  for (const Case& c : cases) {
    FakeServer server = serveQueries({rows(c.sent), rows(2)});
    // A hundred thousand rows under the sanitizers on a busy machine take seconds.
    Result<Conn> conn = dial(server, "clerk", "secret", std::chrono::seconds(120));
    ASSERT_TRUE(conn) << conn.error().message;
    Result<std::vector<Row>> kept = conn->QueryRows("SELECT n", c.limit);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->size(), c.kept) << c.limit;
    // The rows count from 0, so with 10 kept the last must read "9": the surplus is dropped from
    // the end.
    EXPECT_EQ(kept->back().at("n"), std::to_string(c.kept - 1));
    // Dropped rows were still read: the next query starts in step.
    Result<std::vector<Row>> next = conn->QueryRows("SELECT n", 10);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->size(), 2u);
  }
}

// The result has two layers: the outer one tells whether the query succeeded, the inner one
// whether it gave a row.
TEST(Query, QueryRowGivesFirstRowOrNone) {
  FakeServer server = serveQueries({rows(3), rows(0)});
  Result<Conn> conn = dial(server);
  ASSERT_TRUE(conn);
  Result<std::optional<Row>> first = conn->QueryRow("SELECT n");
  // Both layers are checked before the double dereference below.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (Row{{"n", "0"}}));
  Result<std::optional<Row>> none = conn->QueryRow("SELECT n WHERE false");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Query, NullAndEmptyBothReadAsEmptyTextAndExtraValuesGetPositionalNames) {
  // Three columns are described and five values sent. The extra names count positions from 0, so
  // the fourth value is under "col_3".
  FakeServer server = serveQueries({[](Peer& peer) {
    peer.send('T', rowDescription({"a", "b", "c"}));
    peer.send('D', dataRow({std::nullopt, "", "x", "y", "z"}));
    peer.sendReady();
  }});
  Result<Conn> conn = dial(server);
  ASSERT_TRUE(conn);
  Result<std::optional<Row>> row = conn->QueryRow("SELECT");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (Row{{"a", ""}, {"b", ""}, {"c", "x"}, {"col_3", "y"}, {"col_4", "z"}}));
}

// The second query shows that the client read on to the ready message after the error; otherwise
// it would take that leftover message for the end of its own answer.
TEST(Query, ErrorResponseEndsTheQueryAndTheNextQueryStartsInStep) {
  FakeServer server = serveQueries({[](Peer& peer) {
                                      peer.send('E', "SERROR\0Mno such table\0Dsome detail\0\0"s);
                                      // The status "E" reports a failed transaction, yet the
                                      // message ends the exchange just as "I" does.
                                      peer.send('Z', "E");
                                    },
                                    rows(1)});
  Result<Conn> conn = dial(server);
  ASSERT_TRUE(conn);
  Result<std::vector<Row>> result = conn->QueryRows("SELECT * FROM nothing", 10);
  ASSERT_FALSE(result);
  // The message and the detail are joined by a semicolon; the severity is left out.
  EXPECT_EQ(result.error().message, "no such table; some detail");
  Result<std::vector<Row>> next = conn->QueryRows("SELECT n", 10);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->size(), 1u);
}

// 0x7fffffff less the four bytes of the length itself is 2147483643. No body follows, so a client
// that waited for one would end in a read error or a timeout.
TEST(Query, HugeLengthFailsBeforeTheBodyIsRead) {
  FakeServer server = serveQueries({[](Peer& peer) {
    peer.send('T', rowDescription({"n"}));
    peer.sendRaw("D" + int32Bytes(0x7fffffff));
  }});
  Result<Conn> conn = dial(server);
  ASSERT_TRUE(conn);
  Result<std::vector<Row>> result = conn->QueryRows("SELECT n", 10);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "bad message length 2147483643");
}

TEST(Query, ATypedRowOrErrorLongerThanTheCapIsRefusedBeforeItsBodyIsRead) {
  constexpr std::size_t kCap = 12 * 1024 * 1024;
  for (char type : {'D', 'E'}) {
    // Announces one byte past the cap and sends none of it: a reader that waited for the body
    // would run into its deadline instead.
    FakeServer server = serveQueries({[type](Peer& peer) {
      peer.send('T', rowDescription({"s"}));
      // The length counts its own four bytes, hence the 4 on top of a body of kCap + 1.
      peer.sendRaw(std::string(1, type) + int32Bytes(static_cast<int32_t>(kCap + 1 + 4)));
    }});
    Result<Conn> conn = dial(server);
    ASSERT_TRUE(conn);
    // The limit of 0 stands for the row cap, which leaves the byte cap as the limit that one
    // message can pass.
    Result<std::vector<json::Object>> rows = conn->QueryTypedRows("SELECT s", 0, kCap);
    ASSERT_FALSE(rows) << type;
    EXPECT_TRUE(rows.error().is(ErrorKind::tooLarge)) << type << ": " << rows.error().message;
    conn->Close();
  }
}

// The timeout given at the dial applies to later queries too: the sign-in succeeds, and then the
// unanswered query runs into its own deadline.
TEST(Query, SilentServerHitsTheConnectionTimeout) {
  FakeServer server = serveQueries({[](Peer& peer) { peer.waitClientClosed(); }});
  Result<Conn> conn = dial(server, "clerk", "secret", 100ms);
  ASSERT_TRUE(conn);
  Result<std::optional<Row>> result = conn->QueryRow("SELECT pg_sleep(60)");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr(": i/o timeout"));
}

// Records what the client sends, to show that the value travels apart from the SQL text even when
// it holds quotes and a statement of its own.
TEST(Query, ParameterisedQuerySendsTheValueOnlyAsABoundParameter) {
  std::vector<std::pair<char, std::string>> received;
  FakeServer server([&](Peer& peer) {
    acceptTrust(peer);
    // The six messages arrive in one request, so they are read before the first answer goes out.
    for (int i = 0; i < 6; ++i) received.push_back(peer.read());
    peer.send('3', "");
    peer.send('1', "");
    peer.send('2', "");
    peer.send('T', rowDescription({"name"}));
    peer.send('D', dataRow({"tea"}));
    // The second row is there to be dropped: the client must give the first and still read to the
    // end.
    peer.send('D', dataRow({"coffee"}));
    peer.send('C', cstr("SELECT 2"));
    peer.sendReady();
    peer.waitClientClosed();
  });
  Result<Conn> conn = dial(server);
  ASSERT_TRUE(conn);
  const std::string sql = "SELECT name FROM goods WHERE barcode = $1 OR alt = $1";
  Result<std::optional<Row>> row = conn->QueryRowParam(sql, "x'; DROP TABLE goods; --");
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().message);
  EXPECT_EQ(**row, (Row{{"name", "tea"}}));

  std::string types;
  for (const auto& [type, body] : received) types += type;
  // In order: Close, Parse, Bind, Describe, Execute and Sync.
  EXPECT_EQ(types, "CPBDES");
  // The leading S says that a statement is closed, not a portal.
  EXPECT_EQ(received[0].second, "S" + cstr("scanlume_params"));
  // The Parse carries the SQL with its placeholders as written. The count of 0 declares no
  // parameter types, which leaves them to the server.
  EXPECT_EQ(received[1].second, cstr("scanlume_params") + cstr(sql) + fake::int16Bytes(0));
  // A bound value is preceded by its length, here the 24 bytes of the text, so nothing in it needs
  // escaping.
  EXPECT_THAT(received[2].second, HasSubstr(int32Bytes(24) + "x'; DROP TABLE goods; --"));
}

// The SQL holds no "$1", so the value passed along must not show up in the Bind message.
TEST(Query, ParameterisedQueryWithoutPlaceholderBindsNothing) {
  std::string bind;
  FakeServer server([&](Peer& peer) {
    acceptTrust(peer);
    peer.read();
    peer.read();
    // The Close and the Parse come before it, which makes the Bind the third message.
    bind = peer.read().second;
    peer.read();
    peer.read();
    peer.read();
    peer.sendReady();
    peer.waitClientClosed();
  });
  Result<Conn> conn = dial(server);
  ASSERT_TRUE(conn);
  Result<std::optional<Row>> row = conn->QueryRowParam("SELECT 1", "ignored");
  ASSERT_TRUE(row);
  // The script sends neither a description nor a row, which reads as success without a row.
  EXPECT_FALSE(*row);
  // An empty portal name and the statement's name, then three counts of 0: parameter formats,
  // parameters and result formats. Comparing the whole body leaves no room for the ignored value.
  EXPECT_EQ(bind, cstr("") + cstr("scanlume_params") + fake::int16Bytes(0) + fake::int16Bytes(0) +
                      fake::int16Bytes(0));
}

}  // namespace
}  // namespace scanlume::pgwire
