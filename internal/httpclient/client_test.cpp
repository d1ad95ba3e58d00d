#include "internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "internal/clock/manual_clock.h"
#include "internal/httpclient/dropping_peer_test_support.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "testing/support/ports.h"

namespace scanlume::httpclient {
namespace {

Request at(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// A member of a JSON reply as text ("" when absent or not a string).
std::string member(const Result<Response>& response, std::string_view key) {
  if (!response) return "<error: " + response.error().message + ">";
  auto value = response->json();
  if (!value) return "<bad json>";
  const json::Value* found = value->find(key);
  return found && found->isString() ? found->asString() : "";
}

using ServerRequest = httpserver::Request;
using httpserver::ResponseWriter;
using std::chrono::milliseconds;

// An in-process peer: echoes what it received and answers the redirect chains.
class Peer {
 public:
  Peer() {
    peer_.handle("/echo", [](ServerRequest& request, ResponseWriter& w) {
      auto body = request.readAll(1 << 20);
      json::Value reply = json::Value::object({
          {"method", request.method},
          {"body", body ? *body : ""},
          {"authorization", request.headers.get("Authorization")},
          {"token", request.headers.get("X-Token")},
          {"content_type", request.headers.get("Content-Type")},
          {"target", request.target},
          {"empty_header_sent", request.headers.has("X-Empty")},
      });
      httpserver::writeJSON(w, 200, reply);
    });
    peer_.handle("/bytes/", [](ServerRequest& request, ResponseWriter& w) {
      w.write(std::string(std::stoul(request.path.substr(7)), 'b'));
    });
    // /hop/N redirects to /hop/N-1; /hop/0 is the end.
    peer_.handle("/hop/", [this](ServerRequest& request, ResponseWriter& w) {
      const int n = std::stoi(request.path.substr(5));
      if (n == 0) {
        w.write("end");
        return;
      }
      httpserver::redirect(request, w, "/hop/" + std::to_string(n - 1), 302);
    });
    peer_.handle("/to", [](ServerRequest& request, ResponseWriter& w) {
      httpserver::redirect(request, w, request.query("url"), std::stoi(request.query("status")));
    });
    peer_.handle("/slow", [this](ServerRequest&, ResponseWriter& w) {
      {
        std::lock_guard lock(slowMu_);
        ++slowCalls_;
      }
      slowArrived_.notify_all();
      release_.wait();
      w.write("late");
    });
    // /together/N answers once N calls wait: that many connections are open at once.
    peer_.handle("/together/", [this](ServerRequest& request, ResponseWriter& w) {
      const int n = std::stoi(request.path.substr(10));
      std::unique_lock lock(slowMu_);
      connections_.insert(request.remoteAddress);
      const int round = arrived_++ / n;
      together_.notify_all();
      // Bounded only against a hang of a failing test.
      together_.wait_for(lock, std::chrono::seconds(20),
                         [&] { return arrived_ >= (round + 1) * n; });
      w.write("together");
    });
    peer_.start();
  }
  ~Peer() {
    releaseSlow();
    peer_.stop();
  }
  std::string url(std::string_view path) const { return peer_.url() + std::string(path); }
  // Waits until `count` calls are held at /slow.
  void waitForSlowCalls(int count) {
    std::unique_lock lock(slowMu_);
    slowArrived_.wait(lock, [&] { return slowCalls_ >= count; });
  }
  // The connections the calls came on so far.
  std::size_t connections() {
    std::lock_guard lock(slowMu_);
    return connections_.size();
  }
  void releaseSlow() {
    if (!released_) {
      released_ = true;
      releasePromise_.set_value();
    }
  }

 private:
  std::promise<void> releasePromise_;
  std::shared_future<void> release_ = releasePromise_.get_future().share();
  bool released_ = false;
  std::mutex slowMu_;
  std::condition_variable slowArrived_;
  int slowCalls_ = 0;
  std::condition_variable together_;
  int arrived_ = 0;
  std::set<std::string> connections_;
  httpserver::testing::Peer peer_;
};

TEST(Client, SendsJsonAndReadsItBack) {
  Peer peer;
  Client client;
  auto response =
      client.send(jsonRequest("POST", peer.url("/echo"), json::Value::object({{"a", 1}})));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(member(response, "method"), "POST");
  EXPECT_EQ(member(response, "body"), "{\"a\":1}");
  EXPECT_EQ(member(response, "content_type"), "application/json");
}

// A body read piece by piece while it goes out: with a known length, chunked without one, and
// a failure of the source ends the call with its own error.
TEST(Client, SendsAStreamedBody) {
  Peer peer;
  Client client;
  const std::string content(300000, 'u');
  for (const bool sized : {true, false}) {
    std::size_t offset = 0;
    Request request = at(peer.url("/echo"));
    request.method = "PUT";
    request.bodySource = [&](std::span<char> into) -> Result<std::size_t> {
      const std::size_t count = std::min(into.size(), content.size() - offset);
      std::copy_n(content.data() + offset, count, into.data());
      offset += count;
      return count;
    };
    if (sized) request.bodySize = content.size();
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(member(response, "method"), "PUT");
    EXPECT_EQ(member(response, "body"), content) << "sized " << sized;
  }

  Request failing = at(peer.url("/echo"));
  failing.method = "POST";
  failing.bodySource = [](std::span<char>) -> Result<std::size_t> {
    return fail("the page went away");
  };
  auto refused = client.send(failing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("the page went away"), std::string::npos);
}

TEST(Client, SendsAHeaderWithAnEmptyValue) {
  Peer peer;
  Client client;
  Request request = at(peer.url("/echo"));
  request.headers.set("X-Empty", "");
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_TRUE(response->json()->find("empty_header_sent")->asBool());
}

TEST(Client, CapsTheResponseBody) {
  Peer peer;
  ClientOptions options;
  options.maxResponseBytes = 1000;
  Client client(options);
  auto exact = client.send(at(peer.url("/bytes/1000")));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = client.send(at(peer.url("/bytes/1001")));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message.find("exceeds 1000 bytes"), std::string::npos)
      << over.error().message;
}

TEST(Client, TimesOutTheWholeCall) {
  Peer peer;
  enum class Limit { client, responseHeader, request };
  for (Limit limit : {Limit::client, Limit::responseHeader, Limit::request}) {
    ClientOptions options;
    Request request = at(peer.url("/slow"));
    switch (limit) {
      case Limit::client:
        options.timeout = milliseconds(150);
        break;
      case Limit::responseHeader:
        options.responseHeaderTimeout = milliseconds(150);
        break;
      case Limit::request:
        request.timeout = milliseconds(150);
        break;
    }
    Client client(options);
    auto response = client.send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "Get \"" + peer.url("/slow") + "\": время ожидания истекло");
    EXPECT_TRUE(response.error().is(ErrorKind::timeout));
  }
}

TEST(Client, TransportFailuresSayWhetherTheCallMayHaveArrived) {
  using testsupport::SilentPeer;
  using Ending = SilentPeer::Ending;
  const struct {
    Ending ending;
    std::string_view cause;
    ErrorKind kind;
  } cases[] = {{Ending::refuse, "нет соединения с ", ErrorKind::notConnected},
               {Ending::close, "соединение с ", ErrorKind::connectionLost},
               {Ending::reset, "соединение с ", ErrorKind::connectionLost}};
  for (const auto& c : cases) {
    SilentPeer peer(c.ending);
    Client client;
    const std::string url = "http://" + peer.address() + "/api/config";
    auto response = client.send(at(url));
    ASSERT_FALSE(response);
    const std::string suffix = c.kind == ErrorKind::notConnected ? "" : " прервано";
    EXPECT_EQ(response.error().message,
              "Get \"" + url + "\": " + std::string(c.cause) + peer.address() + suffix);
    EXPECT_TRUE(response.error().is(c.kind)) << response.error().message;
  }
}

// A peer that read a request on a kept connection and closed it without a word may have acted on
// it: only a read goes out again then. A write fails as possibly arrived, whether a new
// connection would be taken or refused, so that no one sends it again as unsent.
TEST(Client, AWriteGoesOutOnceWhenAKeptConnectionEndsUnderIt) {
  using testing::DroppingPeer;
  using Afterwards = DroppingPeer::Afterwards;
  const struct {
    std::string_view method;
    Afterwards afterwards;
    bool answered;
    int arrivals;  // the first call's included
  } cases[] = {{"POST", Afterwards::answer, false, 2}, {"POST", Afterwards::refuse, false, 2},
               {"PUT", Afterwards::answer, false, 2},  {"DELETE", Afterwards::refuse, false, 2},
               {"GET", Afterwards::answer, true, 3},   {"GET", Afterwards::refuse, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.afterwards == Afterwards::answer ? " answer" : " refuse"));
    DroppingPeer peer(c.afterwards);
    Client client;
    ASSERT_TRUE(client.send(at(peer.url() + "/first")));
    Request request = at(peer.url() + "/api/config");
    request.method = c.method;
    if (c.method != "GET") request.body = R"({"a":1})";
    auto response = client.send(request);
    EXPECT_EQ(peer.arrivals(), c.arrivals);
    EXPECT_EQ(response.has_value(), c.answered);
    if (!response) {
      EXPECT_TRUE(response.error().is(ErrorKind::connectionLost)) << response.error().message;
      EXPECT_NE(response.error().message.find("соединение с " + peer.address() + " прервано"),
                std::string::npos)
          << response.error().message;
    }
  }
}

TEST(Client, AStopEndsACallWaitingForAHeldReply) {
  Peer peer;
  Client client;  // its own limit is a minute
  std::stop_source stop;
  auto held = std::async(std::launch::async,
                         [&] { return client.send(at(peer.url("/slow")), stop.get_token()); });
  peer.waitForSlowCalls(1);
  stop.request_stop();
  auto response = held.get();  // the reply is never released
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"" + peer.url("/slow") + "\": aborted");

  // Once stopped, nothing more is sent.
  auto after = client.send(at(peer.url("/echo")), stop.get_token());
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message.find("aborted"), std::string::npos);
}

TEST(Client, ACallsLimitIsItsOwnOrWhatTheContextLeaves) {
  clock::ManualClock clock;
  const auto own = std::chrono::seconds(90);
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    CallContext context;
    Result<milliseconds> limit;
  };
  const std::vector<Case> cases = {
      {"no deadline", {}, own},
      {"far deadline", CallContext::within(clock, std::chrono::seconds(600)), own},
      {"near deadline", CallContext::within(clock, std::chrono::seconds(5)), milliseconds(5000)},
      {"deadline now", CallContext::within(clock, std::chrono::seconds(0)),
       fail("context deadline exceeded")},
      {"stopped", {.stop = stopped.get_token()}, fail("context canceled")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limit = callLimit(c.context, own);
    ASSERT_EQ(limit.has_value(), c.limit.has_value());
    if (limit) {
      EXPECT_EQ(*limit, *c.limit);
    } else {
      EXPECT_EQ(limit.error().message, c.limit.error().message);
    }
  }
  // The deadline runs on the context's clock.
  const CallContext context = CallContext::within(clock, std::chrono::seconds(600));
  clock.advance(std::chrono::seconds(599));
  EXPECT_EQ(callLimit(context, own).value(), milliseconds(1000));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(callLimit(context, own));
}

TEST(Client, FollowsRedirectsUpToTheLimit) {
  Peer peer;
  ClientOptions options;
  options.maxRedirects = 4;
  Client client(options);
  auto four = client.send(at(peer.url("/hop/4")));
  ASSERT_TRUE(four) << four.error().message;
  EXPECT_EQ(four->body, "end");
  EXPECT_EQ(four->url, peer.url("/hop/0"));
  auto five = client.send(at(peer.url("/hop/5")));
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().message.find("too_many_redirects"), std::string::npos);

  options.followRedirects = false;
  Client still(options);
  auto first = still.send(at(peer.url("/hop/1")));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
}

TEST(Client, RedirectsChangeMethodAsHttpSaysAndRefuseOtherSchemes) {
  Peer peer;
  Client client;
  auto post = [&](int status) {
    Request request = at(peer.url("/to?status=" + std::to_string(status) + "&url=/echo"));
    request.method = "POST";
    request.body = "data";
    return client.send(request);
  };
  EXPECT_EQ(member(post(303), "method"), "GET");
  EXPECT_EQ(member(post(303), "body"), "");
  EXPECT_EQ(member(post(307), "method"), "POST");
  EXPECT_EQ(member(post(308), "body"), "data");

  auto ftp = client.send(at(peer.url("/to?status=302&url=ftp://127.0.0.1/x")));
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().message.find("unsupported protocol scheme"), std::string::npos);
}

TEST(Client, CredentialsStayWithTheirHost) {
  Peer first;
  Peer second;
  Client client;
  auto via = [&](const std::string& target) {
    Request request = at(first.url("/to?status=302&url=" + target));
    request.headers.set("Authorization", "Bearer secret");
    return member(client.send(request), "authorization");
  };
  EXPECT_EQ(via("/echo"), "Bearer secret");
  EXPECT_EQ(via(second.url("/echo")), "");

  // A header the caller names as a credential is kept back the same way.
  Client tokenClient(ClientOptions{.credentialHeaders = {"X-Token"}});
  auto token = [&](const std::string& target) {
    Request request = at(first.url("/to?status=307&url=" + target));
    request.headers.set("X-Token", "secret");
    return member(tokenClient.send(request), "token");
  };
  EXPECT_EQ(token("/echo"), "secret");
  EXPECT_EQ(token(second.url("/echo")), "");
}

TEST(Client, SameHostRedirectsKeepCredentialsAndRefuseOtherHosts) {
  Peer first;
  Peer second;
  ClientOptions options;
  options.sameHostRedirectsOnly = true;
  Client client(options);
  auto via = [&](const std::string& target) {
    Request request = at(first.url("/to?status=307&url=" + target));
    request.method = "POST";
    request.body = "report";
    request.headers.set("Authorization", "Bearer secret");
    return client.send(request);
  };
  auto same = via("/echo");
  EXPECT_EQ(member(same, "authorization"), "Bearer secret");
  EXPECT_EQ(member(same, "body"), "report");

  const std::string port = first.url("").substr(first.url("").rfind(':'));
  for (const std::string& elsewhere : {second.url("/echo"), "http://localhost" + port + "/echo"}) {
    auto refused = via(elsewhere);
    ASSERT_FALSE(refused) << elsewhere;
    EXPECT_NE(refused.error().message.find("redirect to another host refused"), std::string::npos)
        << refused.error().message;
  }
}

TEST(Client, ErrorTextsHideCredentials) {
  Client client;
  // Nothing listens on port 1.
  auto response = client.send(at("http://user:hunter2@127.0.0.1:1/a?token=abc123&x=1"));
  ASSERT_FALSE(response);
  const std::string& text = response.error().message;
  EXPECT_TRUE(text.starts_with("Get \"http://127.0.0.1:1/a?token=REDACTED&x=1\": ")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("abc123"), std::string::npos);
}

TEST(Client, StreamsTheBodyAndStopsWhenAsked) {
  Peer peer;
  Client client;
  std::string seen;
  int status = 0;
  auto response = client.stream(at(peer.url("/bytes/300000")), {[&](const Response& head) {
                                                                  status = head.status;
                                                                  return true;
                                                                },
                                                                [&](std::string_view data) {
                                                                  seen.append(data);
                                                                  return true;
                                                                }});
  ASSERT_TRUE(response);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(seen.size(), 300000u);
  EXPECT_TRUE(response->body.empty());

  auto stopped = client.stream(at(peer.url("/bytes/300000")),
                               {nullptr, [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message.find("aborted"), std::string::npos);
}

TEST(Client, KeepsIdleConnectionsUpToItsCaps) {
  struct Case {
    std::size_t total;
    std::size_t perHost;
    std::size_t connections;  // over two rounds of four calls at once
  };
  for (const Case& c : std::vector<Case>{{16, 8, 4}, {16, 2, 6}, {3, 8, 5}, {0, 8, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.total << " in all, " << c.perHost << " per host");
    Peer peer;
    Client client(
        ClientOptions{.maxIdleConnections = c.total, .maxIdleConnectionsPerHost = c.perHost});
    for (int round = 0; round < 2; ++round) {
      std::vector<std::future<Result<Response>>> calls;
      for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async,
                                   [&] { return client.send(at(peer.url("/together/4"))); }));
      }
      for (auto& call : calls) ASSERT_EQ(call.get().value().body, "together");
    }
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

TEST(Client, TakesTheProxyFromTheEnvironment) {
  Peer proxy;
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Client client;
  auto response = client.send(at("http://scanlume-upstream.invalid/echo"));
  ::unsetenv("http_proxy");
  EXPECT_EQ(member(response, "target"), "http://scanlume-upstream.invalid/echo");
}

}  // namespace
}  // namespace scanlume::httpclient
