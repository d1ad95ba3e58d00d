/*
 * Runs ServiceClients against a fake manager core and two loopback peers, the connector and the
 * central service, which share one handler that chooses its reply by path. A test sets the
 * connector section of the core's status, makes a call, and checks the value, the error's text and
 * kind, or the request target the handler recorded. The connector starts while the fixture is
 * being constructed, the central service in SetUp, which then publishes its address through the
 * core. The recorded targets are guarded by a mutex, as the handler and the test both use them.
 */
#include "manager/shell/clients/clients.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/manager_token.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// The manager core (its status names the services), the central service and the connector,
// each on loopback; every request the two services see is kept.
struct ClientsTest : ::testing::Test {
  testsupport::TempDir dir;
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient coreClient{DataFolder{dir.path()}, core.address(), http};
  httpserver::testing::Peer central;
  httpserver::testing::Peer connector;
  std::mutex mu;
  std::vector<std::string> targets;
  // This initializer calls connectorURL(), which starts the connector peer, so `connector`,
  // `coreClient` and `http` have to be declared above it.
  ServiceClients clients{coreClient, http, clock::systemClock(), connectorURL()};

  // What the services answer: status and body by path.
  std::string connectorURL() {
    connector.start([this](Request& request, ResponseWriter& w) { answer(request, w); });
    return connector.url();
  }
  void SetUp() override {
    central.start([this](Request& request, ResponseWriter& w) { answer(request, w); });
    // The extra "//" checks trimming: the credentials test expects the bare central.url() back.
    setConnectorSection(
        json::Value::object({{"central_url", central.url() + "//"}, {"connector_id", "conn-1"}}));
    // The space and the "&" in the installation id make missing escaping visible in the recorded
    // target.
    core.setReply("/api/config", 200,
                  json::Value::object({{"installation_id", "inst 1&2"}, {"machine_id", "m-1"}}));
  }
  // Replaces the core's whole status reply. The clients read it again on each call, so a test can
  // switch sections midway without building new clients.
  void setConnectorSection(json::Value connector) {
    core.setReply("/api/status", 200, json::Value::object({{"connector", std::move(connector)}}));
  }
  void answer(Request& request, ResponseWriter& w) {
    {
      // The lock covers only the recording and is released before the reply is written. Both peers
      // append to the same list.
      std::lock_guard lock(mu);
      targets.push_back(request.target);
    }
    // Routing uses the path alone, while the recorded target keeps the query, so "/ok?since=5&..."
    // still reaches "/ok".
    const std::string path = request.path;
    if (path == "/ok") return httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
    // A success without a body, which tells ReplyBody::decode from ReplyBody::ignore.
    if (path == "/empty") return w.writeHeader(200);
    if (path == "/detail") {
      return httpserver::writeJSON(w, 403, json::Value::object({{"detail", "store_not_found"}}));
    }
    // The null "message" leaves "code" as the text to report.
    if (path == "/coded") {
      return httpserver::writeJSON(
          w, 403,
          json::Value::object({{"detail", json::Value::object({{"code", "deleted_on_server"},
                                                               {"message", nullptr}})}}));
    }
    if (path == "/error") {
      return httpserver::writeJSON(w, 400, json::Value::object({{"error", "bad_request"}}));
    }
    // An empty detail does not count as a text, so the whole body is expected as the error.
    if (path == "/blank-detail") {
      return httpserver::writeJSON(w, 500, json::Value::object({{"detail", ""}}));
    }
    // The surrounding spaces and the newline must be gone from the error's text.
    if (path == "/page") {
      w.writeHeader(502);
      w.write("  <html>bad gateway</html>\n");
      return;
    }
    // With its two quotes the string is 8 MiB + 2 bytes, so a read capped at 8 MiB loses the last
    // "x" and the closing quote.
    if (path == "/huge") {
      w.writeHeader(200);
      w.write("\"" + std::string(8 * 1024 * 1024, 'x') + "\"");
      return;
    }
    // Any other path lands here; the padding shows that connectorRequest trims the body it quotes.
    w.writeHeader(404);
    w.write(" no such route \n");
  }
  std::string lastTarget() {
    // Returns a copy taken under the lock, or an empty string before the first request.
    std::lock_guard lock(mu);
    return targets.empty() ? std::string() : targets.back();
  }
};

TEST_F(ClientsTest, DeviceServerURLFallsBackToTheConnectorsOwnAddress) {
  struct Case {
    json::Value section;
    std::string url;
  };
  // An absent member and the text "<nil>" both fall back; a set address loses one trailing slash
  // or several.
  const Case cases[] = {
      {json::Value::object({}), connector.url()},
      {json::Value::object({{"device_server_url", "<nil>"}}), connector.url()},
      {json::Value::object({{"device_server_url", "http://192.168.1.5:8096/"}}),
       "http://192.168.1.5:8096"},
      {json::Value::object({{"device_server_url", "http://192.168.1.5:8096///"}}),
       "http://192.168.1.5:8096"},
  };
  for (const Case& c : cases) {
    setConnectorSection(c.section);
    auto url = clients.connectorDeviceServerURL();
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, c.url) << json::write(c.section);
  }
}

TEST_F(ClientsTest, ConnectorCallsReadRepliesAndRefusals) {
  auto ok = clients.connectorRequest("GET", "/ok");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->find("ok")->asBool());

  auto missing = clients.connectorRequest("POST", "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "local connector HTTP 404: no such route");

  EXPECT_FALSE(clients.connectorRequest("GET", "/empty"));  // nothing to decode
  // The same empty reply passes once its body is not wanted.
  EXPECT_TRUE(clients.connectorRequest("GET", "/empty", nullptr, ReplyBody::ignore));
  EXPECT_FALSE(clients.connectorRequest("GET", "/huge"));  // cut at 8 MiB: no longer JSON
}

TEST_F(ClientsTest, CredentialsComeFromTheCoreWithTheDerivedTokenUnlessOneIsNamed) {
  auto credentials = clients.managerCredentials();
  ASSERT_TRUE(credentials) << credentials.error().message;
  EXPECT_EQ(credentials->centralURL, central.url());
  EXPECT_EQ(credentials->token, runtimecfg::derivedManagerToken("conn-1"));
  EXPECT_EQ(credentials->token.size(), 64u);
  EXPECT_EQ(credentials->installationID, "inst 1&2");

  // Uses the alternate names "server_url" and "id", and names both token members to show that
  // "manager_read_token" is taken first.
  setConnectorSection(json::Value::object({{"server_url", central.url()},
                                           {"id", "conn-2"},
                                           {"manager_token", "<nil>"},
                                           {"manager_read_token", "named"}}));
  credentials = clients.managerCredentials();
  ASSERT_TRUE(credentials) << credentials.error().message;
  EXPECT_EQ(credentials->connectorID, "conn-2");
  EXPECT_EQ(credentials->token, "named");
  // Only "central_url" names the address for the component catalog.
  auto address = clients.centralURL();
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message, "центральный сервер не задан");

  // With an address but no connector id, the call has to get past the address check and fail on
  // the id.
  setConnectorSection(json::Value::object({{"central_url", central.url()}}));
  credentials = clients.managerCredentials();
  ASSERT_FALSE(credentials);
  EXPECT_EQ(credentials.error().message,
            "локальный Connector не передал connector_id; нажмите «Обновить» на главной");
}

TEST_F(ClientsTest, CentralCallsCarryTheCredentialQuery) {
  // The expected query is spelled out, except for the token, so a change in parameter order or
  // escaping fails here: the space becomes "+" and the "&" becomes "%26".
  const std::string query =
      "connector_id=conn-1&installation_id=inst+1%262&machine_id=m-1&"
      "manager_token=" +
      runtimecfg::derivedManagerToken("conn-1");
  ASSERT_TRUE(clients.centralRequest("GET", "/ok"));
  EXPECT_EQ(lastTarget(), "/ok?" + query);
  ASSERT_TRUE(clients.centralRequest("GET", "/ok?since=5"));
  EXPECT_EQ(lastTarget(), "/ok?since=5&" + query);
}

// The one reading of a peer's refusal: a detail text, a detail object's message or code, the
// "error" member, else the body. The words for a store the service no longer knows make the
// kind gone, whatever the status; otherwise a status of 500 or more is unavailable.
TEST_F(ClientsTest, CentralRefusalsReadTheirDetailElseTheBody) {
  struct Case {
    std::string path;
    std::string text;
    ErrorKind kind;
  };
  // The first two cases are 403 replies, so their kind can come only from the wording.
  // "/blank-detail" answers 500 and "/page" 502, which make the kind unavailable, and the 400 of
  // "/error" leaves it none.
  for (const Case& c : {Case{"/detail", "store_not_found", ErrorKind::gone},
                        Case{"/coded", "deleted_on_server", ErrorKind::gone},
                        Case{"/error", "bad_request", ErrorKind::none},
                        Case{"/blank-detail", R"({"detail":""})", ErrorKind::unavailable},
                        Case{"/page", "<html>bad gateway</html>", ErrorKind::unavailable}}) {
    auto reply = clients.centralRequest("POST", c.path);
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error().message, c.text);
    EXPECT_EQ(reply.error().kind, c.kind) << c.path;
  }
}

TEST_F(ClientsTest, TransportFailuresNeverShowTheToken) {
  // The port was free when asked for, so the connection should be refused. The core still answers,
  // which puts the failure in the central call itself, after the credentials were gathered.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  setConnectorSection(json::Value::object({{"central_url", nobody}, {"connector_id", "conn-1"}}));
  auto reply = clients.centralRequest("GET", "/ok");
  ASSERT_FALSE(reply);
  // The token is part of the request's query, so an error text quoting the full address would
  // reveal it.
  EXPECT_EQ(reply.error().message.find(runtimecfg::derivedManagerToken("conn-1")),
            std::string::npos)
      << reply.error().message;
}

}  // namespace
}  // namespace scanlume::manager
