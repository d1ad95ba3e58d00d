// The WebSocket client against two kinds of server on loopback: a raw socket that sends exactly
// the bytes a case needs (handshake replies, frame headers), and the fake central service, an
// independent WebSocket implementation, with and without TLS from the test CA.

#include "internal/websocket/websocket.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/crypto/crypto.h"
#include "internal/websocket/raw_server_test_support.h"
#include "testing/fakecentral/fakecentral.h"
#include "testing/testca/testca.h"

namespace scanlume::websocket {
namespace {

using std::chrono::milliseconds;
using testing::RawServer;

using testing::acceptValue;
using testing::headerValue;
using testing::serverFrame;
using testing::switching;

// Sets no TlsClient, so it can open ws URLs only.
Dialer plainDialer(milliseconds timeout = milliseconds(5000)) {
  DialOptions options;
  options.handshakeTimeout = timeout;
  return Dialer(options);
}

// A null tls is allowed as long as the URL is ws; the plain runs of the parameterised tests rely
// on this.
Dialer tlsDialer(std::shared_ptr<TlsClient> tls) {
  DialOptions options;
  options.tls = std::move(tls);
  return Dialer(options);
}

fakecentral::Options tlsCentral(const std::string& certificate) {
  fakecentral::Options options;
  options.certFile = testca::certFile(certificate);
  options.keyFile = testca::keyFile(certificate);
  return options;
}

// Dials the raw server on a thread while the test plays the server with `reply`.
struct Dialled {
  std::string request;
  // Starts as an error, so a dial that never stored its result cannot pass for an open connection.
  Result<std::unique_ptr<Conn>> conn = fail("not dialled");
};
Dialled dialRaw(RawServer& server, std::string_view target,
                const std::function<void(RawServer&, const std::string&)>& reply,
                milliseconds timeout = milliseconds(5000)) {
  Dialled dialled;
  // dial() blocks until the server has answered, so it needs its own thread. The thread writes
  // into dialled by reference, which is why it is joined before dialled is read or returned.
  std::thread client([&] { dialled.conn = plainDialer(timeout).dial(server.url(target)); });
  dialled.request = server.acceptRequest();
  // The reply is made after the request has been read, because a valid accept value is computed
  // from the key in that request.
  reply(server, dialled.request);
  client.join();
  return dialled;
}

TEST(WebSocketHandshake, SendsTheUpgradeRequestInOneHead) {
  RawServer server;
  auto dialled =
      dialRaw(server, "/x?a=b&relay_token=t%26k",
              [](RawServer& s, const std::string& r) { s.send(switching(acceptValue(r))); });
  ASSERT_TRUE(dialled.conn) << dialled.conn.error().message;
  const std::string& request = dialled.request;
  // The target must go out exactly as given: decoding %26 would turn the token t&k into a token t
  // and a separate parameter k.
  EXPECT_TRUE(request.starts_with("GET /x?a=b&relay_token=t%26k HTTP/1.1\r\nHost: 127.0.0.1:"))
      << request;
  EXPECT_EQ(headerValue(request, "Upgrade"), "websocket");
  EXPECT_EQ(headerValue(request, "Connection"), "Upgrade");
  EXPECT_EQ(headerValue(request, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(headerValue(request, "User-Agent"), "Scanlume-VNC-Relay/1.14.12");
  auto key = crypto::base64Decode(headerValue(request, "Sec-WebSocket-Key"));
  ASSERT_TRUE(key);
  // The protocol asks for a 16-byte nonce, sent in base64.
  EXPECT_EQ(key->size(), 16u);
}

struct ReplyCase {
  std::string name;
  // The reply to the request (which holds the key).
  std::function<std::string(const std::string& request)> reply;
  // Whether the server hangs up after the reply. Cases without it show that the client decides
  // from the bytes received and does not wait for the end of the stream.
  bool closeAfter;
  std::string error;  // empty: the connection opens
};

// Turns each letter into its other case and leaves digits and the signs +, / and = as they are:
// "aB3=" becomes "Ab3=". The casts to unsigned char are needed because the character functions are
// undefined for negative values.
std::string swapCase(std::string text) {
  for (char& c : text) {
    if (std::islower(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return text;
}

TEST(WebSocketHandshake, JudgesTheReply) {
  const std::vector<ReplyCase> cases = {
      {"switching protocols", [](auto& r) { return switching(acceptValue(r)); }, false, ""},
      {"accept in other letter case", [](auto& r) { return switching(swapCase(acceptValue(r))); },
       false, ""},
      {"header names in any case and odd spacing",
       [](auto& r) {
         // A line without a colon and one with an empty name come before the accept header; both
         // must be passed over without ending the search for it.
         return "HTTP/1.1 101 Switching Protocols\r\nnot a header\r\n: nameless\r\n"
                "SEC-WEBSOCKET-ACCEPT:   " +
                acceptValue(r) + "  \r\n\r\n";
       },
       false, ""},
      {"wrong accept", [](auto&) { return switching("AAAAAAAAAAAAAAAAAAAAAAAAAAA="); }, false,
       "invalid websocket accept"},
      {"no accept", [](auto&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
       false, "invalid websocket accept"},
      {"101 without the space behind it",
       [](auto& r) {
         // The key and its accept value are right here, so the status line alone causes the
         // refusal. The expected text is the status line, a space and what followed it.
         return "HTTP/1.1 101\r\nSec-WebSocket-Accept: " + acceptValue(r) + "\r\n\r\n";
       },
       true, "websocket handshake failed: HTTP/1.1 101 Sec-WebSocket-Accept: "},
      {"403 with a body",
       [](auto&) {
         return std::string(
             "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nrelay token refused\n");
       },
       true,
       "websocket handshake failed: HTTP/1.1 403 Forbidden Content-Type: text/plain\r\n\r\n"
       "relay token refused"},
      {"reply cut before the empty line",
       [](auto& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + acceptValue(r);
       },
       true, "EOF"},
      {"status line over 8 KiB",
       [](auto&) { return "HTTP/1.1 101 " + std::string(9000, 'x') + "\r\n\r\n"; }, false,
       "websocket handshake: line longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so bytes or a closed peer from one case cannot reach the next.
    RawServer server;
    auto dialled = dialRaw(server, "/", [&](RawServer& s, const std::string& request) {
      s.send(c.reply(request));
      if (c.closeAfter) s.closePeer();
    });
    if (c.error.empty()) {
      EXPECT_TRUE(dialled.conn) << dialled.conn.error().message;
    } else {
      ASSERT_FALSE(dialled.conn);
      // Only the front is compared, because one of the expected errors ends in an accept value
      // that changes with each random key.
      EXPECT_TRUE(dialled.conn.error().message.starts_with(c.error))
          << dialled.conn.error().message;
    }
  }
}

TEST(WebSocketHandshake, RefusalKeepsAtMost2048BytesOfTheReply) {
  RawServer server;
  auto dialled = dialRaw(server, "/", [](RawServer& s, const std::string&) {
    // After the status line the client still has the empty line's two bytes and the 5000 letters.
    // The limit of 2048 counts those two bytes, which are then trimmed from the text, so 2046
    // letters remain.
    s.send("HTTP/1.1 502 Bad Gateway\r\n\r\n" + std::string(5000, 'b'));
    s.closePeer();
  });
  ASSERT_FALSE(dialled.conn);
  EXPECT_EQ(dialled.conn.error().message,
            "websocket handshake failed: HTTP/1.1 502 Bad Gateway " + std::string(2046, 'b'));
}

TEST(WebSocketHandshake, ServerThatNeverAnswersRunsOutTheHandshakeBudget) {
  RawServer server;
  // The server reads the request, sends nothing and keeps the socket open, so only the budget of
  // 200 ms can end the dial.
  auto dialled = dialRaw(
      server, "/", [](RawServer&, const std::string&) {}, milliseconds(200));
  ASSERT_FALSE(dialled.conn);
  EXPECT_TRUE(dialled.conn.error().message.ends_with(": i/o timeout"))
      << dialled.conn.error().message;
}

TEST(WebSocketHandshake, ErrorsNeverCarryTheQuery) {
  RawServer server;
  auto dialled = dialRaw(server, "/c?relay_token=sekrit", [](RawServer& s, const std::string&) {
    s.send("HTTP/1.1 400 Bad Request\r\n\r\n");
    s.closePeer();
  });
  ASSERT_FALSE(dialled.conn);
  EXPECT_EQ(dialled.conn.error().message.find("sekrit"), std::string::npos);

  // Nothing is expected to listen on port 1, so the dial fails at the connect; its error names
  // host and port but no path or query.
  auto refused = plainDialer().dial("ws://127.0.0.1:1/c?relay_token=sekrit");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "dial tcp 127.0.0.1:1: connect: connection refused");
  // The bracket of the IPv6 address is never closed. The parse error must not quote the URL, since
  // the query would come with it.
  auto unparsable = plainDialer().dial("ws://[::1/c?relay_token=sekrit");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message.find("sekrit"), std::string::npos);
}

TEST(WebSocketFrames, FirstFrameMayArriveWithTheHandshakeReply) {
  RawServer server;
  auto dialled = dialRaw(server, "/", [](RawServer& s, const std::string& r) {
    // One send puts the reply and both frames into the stream together. Whatever the handshake
    // reads beyond the empty line has to be passed on to the Conn, or the first readFrame would
    // lose it.
    s.send(switching(acceptValue(r)) + serverFrame(kText, "hello") + serverFrame(kBinary, "x"));
  });
  ASSERT_TRUE(dialled.conn) << dialled.conn.error().message;
  std::string payload;
  EXPECT_EQ((*dialled.conn)->readFrame(payload), kText);
  EXPECT_EQ(payload, "hello");
  EXPECT_EQ((*dialled.conn)->readFrame(payload), kBinary);
  EXPECT_EQ(payload, "x");
}

// An open connection to the raw server.
struct RawSession {
  RawServer server;
  std::unique_ptr<Conn> conn;
  RawSession() {
    auto dialled = dialRaw(
        server, "/", [](RawServer& s, const std::string& r) { s.send(switching(acceptValue(r))); });
    // A constructor cannot use ASSERT_TRUE, so a failed dial leaves conn null and each test checks
    // it first.
    if (dialled.conn) conn = std::move(*dialled.conn);
  }
};

TEST(WebSocketFrames, WritesEachLengthInItsForm) {
  struct LengthCase {
    std::size_t size;
    unsigned char second;  // mask bit and length byte
    std::size_t extended;  // bytes of extended length
  };
  // The sizes sit on both sides of each limit. Up to 125 the length is in the second byte itself;
  // 126 there (0xFE with the mask bit) announces two more bytes, enough for 65535; 127 (0xFF)
  // announces eight, needed from 65536 on.
  const std::vector<LengthCase> cases = {
      {0, 0x80, 0}, {125, 0xFD, 0}, {126, 0xFE, 2}, {65535, 0xFE, 2}, {65536, 0xFF, 8}};
  RawSession session;
  ASSERT_TRUE(session.conn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    // The bytes vary with a period of 256, so a payload that was shifted or unmasked with the
    // wrong key byte would not compare equal.
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(session.conn->writeFrame(kBinary, payload));
    // Two fixed bytes, the extended length and the four-byte mask key: 6 bytes for a payload of
    // 125, 8 for 126 and 14 for 65536.
    const std::string head = session.server.receive(2 + c.extended + 4);
    ASSERT_EQ(head.size(), 2 + c.extended + 4);
    // 0x80 marks the final fragment and 2 is kBinary.
    EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x82);
    EXPECT_EQ(static_cast<unsigned char>(head[1]), c.second);
    std::uint64_t length = c.extended == 0 ? (head[1] & 0x7F) : 0;
    for (std::size_t i = 0; i < c.extended; ++i) {
      // The length comes most significant byte first: for 126 the bytes 00 7E give 0 * 256 + 126.
      length = (length << 8) | static_cast<unsigned char>(head[2 + i]);
    }
    EXPECT_EQ(length, c.size);
    std::string body = session.server.receive(c.size);
    // Masking is an XOR with the key byte at i % 4, so the same XOR undoes it.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= head[2 + c.extended + i % 4];
    EXPECT_EQ(body, payload);
  }
}

TEST(WebSocketFrames, ReadsUpTo64MiBAndRefusesOneByteMore) {
  RawSession session;
  ASSERT_TRUE(session.conn);
  const std::string big(kMaxFramePayload, 'v');
  // 64 MiB does not fit into the socket buffers, so the send blocks until the client reads and has
  // to run beside it.
  std::thread sender([&] { session.server.send(serverFrame(kBinary, big)); });
  std::string payload;
  auto opcode = session.conn->readFrame(payload);
  // Joined before the assertions: one that fails leaves the test, and destroying a thread that is
  // still joinable ends the whole program.
  sender.join();
  ASSERT_TRUE(opcode) << opcode.error().message;
  EXPECT_EQ(payload.size(), kMaxFramePayload);
  EXPECT_EQ(payload, big);

  // Only the header of the oversized frame is sent: the refusal comes before any payload.
  std::string header = serverFrame(kBinary, "").substr(0, 1) + static_cast<char>(127);
  // The eight length bytes follow the marker 127, highest first: 64 MiB + 1 is 00 00 00 00 04 00
  // 00 01.
  for (int shift = 56; shift >= 0; shift -= 8) {
    header += static_cast<char>(((kMaxFramePayload + 1) >> shift) & 0xFF);
  }
  session.server.send(header);
  // No payload ever follows, so a client that tried to read it before checking the length would
  // hang here.
  auto refused = session.conn->readFrame(payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kFrameTooLarge);
}

TEST(WebSocketFrames, ReadsMaskedFramesAndHandsUpControlFrames) {
  RawSession session;
  ASSERT_TRUE(session.conn);
  // A masked text frame, a ping (left to the caller) and a fragment as it came.
  std::string masked = "\x81\x85";
  // The head is 0x81 (final, text) and 0x85 (masked, length 5). With the key 1, 2, 3, 4 the key
  // byte for position i is 1 + i % 4, so the fifth letter uses 1 again.
  masked += std::string("\x01\x02\x03\x04", 4);
  const std::string word = "mask!";
  for (std::size_t i = 0; i < word.size(); ++i) masked += static_cast<char>(word[i] ^ (1 + i % 4));
  // The lengths are given because a zero byte would end a plain literal: the last frame is 00 (not
  // final, continuation), 01 (length) and z.
  session.server.send(masked + serverFrame(kPing, "p1") + std::string("\x00\x01z", 3));
  std::string payload;
  EXPECT_EQ(session.conn->readFrame(payload), kText);
  EXPECT_EQ(payload, "mask!");
  EXPECT_EQ(session.conn->readFrame(payload), kPing);
  EXPECT_EQ(payload, "p1");
  EXPECT_EQ(session.conn->readFrame(payload), kContinuation);
  EXPECT_EQ(payload, "z");
  // The payload is the close code 1000 in two bytes, 3 * 256 + 232. The client reports the end of
  // the stream and not the code.
  session.server.send(serverFrame(kClose, "\x03\xe8"));
  auto closed = session.conn->readFrame(payload);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "EOF");
  EXPECT_TRUE(closed.error().is(ErrorKind::endOfStream));
}

TEST(WebSocketFrames, EndOfStreamInsideAFrameIsUnexpected) {
  RawSession session;
  ASSERT_TRUE(session.conn);
  // The whole frame is 2 header bytes and 6 of payload; the first 5 bytes carry the header and
  // "abc", so the stream ends with three bytes still owed.
  session.server.send(serverFrame(kBinary, "abcdef").substr(0, 5));
  session.server.closePeer();
  std::string payload;
  auto cut = session.conn->readFrame(payload);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "unexpected EOF");
  // A stream cut inside a frame is a fault, not the orderly end a reader may wait for.
  EXPECT_FALSE(cut.error().is(ErrorKind::endOfStream));
}

TEST(WebSocketFrames, CloseFromAnotherThreadEndsABlockedRead) {
  RawSession session;
  ASSERT_TRUE(session.conn);
  // Starts as a success, so the failure checked below can only come from the reader.
  Result<int> result = 0;
  std::thread reader([&] {
    std::string payload;
    result = session.conn->readFrame(payload);
  });
  // This may run before the reader has blocked or after; both orders must give the same error, so
  // the test does not wait for the read to start.
  session.conn->close();
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.ends_with("use of closed network connection"))
      << result.error().message;
  EXPECT_FALSE(session.conn->writeFrame(kText, "late"));
}

// Runs its tests twice: with true the service and the client use TLS and the URLs are wss, with
// false both sides are plain.
class WebSocketAgainstCentral : public ::testing::TestWithParam<bool> {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the tests may use central_
  // without a check.
  void SetUp() override {
    fakecentral::Options options;
    if (GetParam()) {
      options = tlsCentral("localhost");
      auto tls = TlsClient::create(testca::caFile());
      ASSERT_TRUE(tls) << tls.error().message;
      tls_ = *tls;
    }
    auto central = fakecentral::Service::start(options);
    ASSERT_TRUE(central) << central.error().message;
    central_ = std::move(*central);
  }
  std::string url(std::string_view host) const {
    return std::string(GetParam() ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(central_->port()) + "/ws/vnc/relay/control?connector_id=c1";
  }

  // Stays null in the plain runs.
  std::shared_ptr<TlsClient> tls_;
  std::unique_ptr<fakecentral::Service> central_;
};

// Reads and writes run side by side, as the relay's pumps do; over TLS they share one
// session state, which must not be corrupted.
TEST_P(WebSocketAgainstCentral, CarriesBothDirectionsAtOnce) {
  auto conn = tlsDialer(tls_).dial(url("localhost"));
  ASSERT_TRUE(conn) << conn.error().message;
  auto peer = central_->waitControl(0);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->upgrade().query.at("connector_id"), "c1");

  constexpr int kFrames = 200;
  // At 32 KiB a frame is larger than one TLS record can be, so it takes several records and a
  // second writer has the chance to cut in between if frames were not written as a unit.
  const std::string chunk(32768, 'c');
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE((*conn)->writeFrame(kBinary, std::to_string(i) + chunk));
    }
  });
  std::thread second([&] {
    for (int i = 0; i < kFrames; ++i)
      ASSERT_TRUE((*conn)->writeJSON(json::Value::object({{"n", i}})));
  });
  // Each size is different, 1000 to 1199 bytes, so the size alone tells the reader below whether a
  // frame was lost, repeated or out of order.
  for (int i = 0; i < kFrames; ++i) peer->sendBinary(std::string(1000 + i, 's'));
  std::string payload;
  for (int i = 0; i < kFrames; ++i) {
    auto opcode = (*conn)->readFrame(payload);
    ASSERT_TRUE(opcode) << opcode.error().message;
    ASSERT_EQ(payload.size(), 1000u + i);
  }
  writer.join();
  second.join();
  // The two writers may alternate in whatever way the scheduler chooses, but each one's own frames
  // must arrive in order. So each kind has its own counter: the third text must be {"n":2} however
  // many binaries came before it.
  int binaries = 0, texts = 0;
  for (int i = 0; i < 2 * kFrames; ++i) {
    auto message = peer->next();
    ASSERT_TRUE(message);
    if (message->text) {
      EXPECT_EQ(message->data, "{\"n\":" + std::to_string(texts++) + "}");
    } else {
      EXPECT_EQ(message->data, std::to_string(binaries++) + chunk);
    }
  }
}

TEST_P(WebSocketAgainstCentral, AnswersAPingOnlyWhenTheCallerDoes) {
  auto conn = tlsDialer(tls_).dial(url("localhost"));
  ASSERT_TRUE(conn) << conn.error().message;
  auto peer = central_->waitControl(0);
  ASSERT_TRUE(peer);
  peer->sendPing("are you there");
  std::string payload;
  // The ping comes back from readFrame like a data frame, and the answer is sent by the next line
  // with the same payload.
  ASSERT_EQ((*conn)->readFrame(payload), kPing);
  ASSERT_TRUE((*conn)->writeFrame(kPong, payload));
  EXPECT_EQ(peer->pongs(1), std::vector<std::string>{"are you there"});
  peer->close();
  auto closed = (*conn)->readFrame(payload);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "EOF");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketAgainstCentral, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WebSocketTls, ChecksTheServerAgainstTheTrustedRootsAndTheNamedHost) {
  struct TlsCase {
    std::string name;
    std::string certificate;  // what the server presents
    std::string caFile;       // what the client trusts; empty: the platform's roots
    std::string host;
    bool opens;
  };
  // The first two rows need a certificate that names both localhost and 127.0.0.1. The next two
  // change only the certificate, the last only the trusted roots, so each refusal has a single
  // cause.
  const std::vector<TlsCase> cases = {
      {"host name in the certificate", "localhost", testca::caFile(), "localhost", true},
      {"ip address in the certificate", "localhost", testca::caFile(), "127.0.0.1", true},
      {"certificate for another name", "elsewhere", testca::caFile(), "localhost", false},
      {"ip address not in the certificate", "elsewhere", testca::caFile(), "127.0.0.1", false},
      {"issuer not trusted", "localhost", "", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto central = fakecentral::Service::start(tlsCentral(c.certificate));
    ASSERT_TRUE(central);
    // Creating the client succeeds even for roots that will not match; the mismatch appears only
    // in the handshake.
    auto tls = TlsClient::create(c.caFile);
    ASSERT_TRUE(tls);
    auto conn = tlsDialer(*tls).dial("wss://" + c.host + ":" + std::to_string((*central)->port()) +
                                     "/ws/vnc/relay/control");
    if (c.opens) {
      EXPECT_TRUE(conn) << conn.error().message;
    } else {
      ASSERT_FALSE(conn);
      // The rest of the text is OpenSSL's reason, which differs between a wrong name, a wrong
      // address and an unknown issuer.
      EXPECT_TRUE(conn.error().message.starts_with("tls: failed to verify certificate: "))
          << conn.error().message;
    }
  }
}

// A server that stops reading: once the connection's buffers are full, a frame write that can
// send nothing within the write timeout fails, ends the connection, and the reader hears it.
TEST(WebSocketWrite, APeerThatStopsReadingEndsTheConnectionAfterTheWriteTimeout) {
  RawServer server;
  DialOptions options;
  options.handshakeTimeout = std::chrono::seconds(60);
  // Takes effect once the connection is open, apart from the 60 seconds allowed for opening it.
  options.writeTimeout = milliseconds(100);
  Result<std::unique_ptr<Conn>> conn = fail("not dialled");
  std::thread client([&] { conn = Dialer(options).dial(server.url()); });
  server.acceptUpgrade();
  client.join();
  ASSERT_TRUE(conn) << conn.error().message;
  const std::string chunk(1 << 20, 'x');
  Result<void> written;
  // Each write is 1 MiB and the loop stops at the first failure. The cap of 1024 rounds, 1 GiB in
  // all, is far beyond what the socket buffers hold and keeps the test finite. written starts as a
  // success, so the first round runs.
  for (int i = 0; i < 1024 && written; ++i) written = (*conn)->writeFrame(kBinary, chunk);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.ends_with(": i/o timeout")) << written.error().message;
  EXPECT_TRUE(written.error().is(ErrorKind::timeout));
  std::string payload;
  auto read = (*conn)->readFrame(payload);
  ASSERT_FALSE(read);
  // The reader gets the write's own error, not the message about a closed connection that its read
  // would otherwise end with.
  EXPECT_EQ(read.error(), written.error());
}

}  // namespace
}  // namespace scanlume::websocket
