#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/router.h"
#include "testing/support/eventually.h"
#include "testing/support/program.h"

namespace scanlume::httpserver {
namespace {

using testing::RawConnection;

class ServerTest : public ::testing::Test {
 protected:
  void serve(Handler handler, ServerOptions options = {}) {
    options.address = "127.0.0.1:0";
    auto server = Server::listen(options, std::move(handler));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }
  std::uint16_t port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
};

void echo(Request& request, ResponseWriter& w) {
  auto body = request.readAll(1 << 20);
  w.header().set("X-Path", request.path);
  w.header().set("X-Query", request.query("q"));
  w.header().set("X-Remote", request.remoteAddress);
  if (!body) {
    w.writeHeader(400);
    w.write(body.error().message);
    return;
  }
  w.write(*body);
}

TEST_F(ServerTest, AnswersWithLengthAndKeepsTheConnection) {
  serve(echo);
  RawConnection connection(port());
  ASSERT_TRUE(connection.send("GET /a%20b/c?q=x+y%21 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = connection.read();
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["x-path"], "/a b/c");
  EXPECT_EQ(first.headers["x-query"], "x y!");
  EXPECT_EQ(first.headers["content-length"], "0");
  EXPECT_TRUE(first.headers.count("date"));
  EXPECT_TRUE(first.headers["x-remote"].starts_with("127.0.0.1:"));

  ASSERT_TRUE(connection.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  auto second = connection.read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "hello");
}

// With keepWorkerFor, the worker that answered on a kept-alive connection stays with it and
// serves the client's next requests itself: back to back, with a body, pipelined; another
// connection meanwhile gets another worker. A head that comes in parts, a malformed one and the
// request after a handler that watched its client go through the I/O thread as always, and are
// answered all the same.
TEST_F(ServerTest, AKeptWorkerServesTheNextRequestsOfItsConnection) {
  std::mutex mutex;
  std::map<std::string, std::thread::id> servedOn;
  serve(
      [&](Request& request, ResponseWriter& w) {
        {
          std::lock_guard lock(mutex);
          servedOn[request.path] = std::this_thread::get_id();
        }
        if (request.path == "/watched") (void)request.clientGone();
        echo(request, w);
      },
      {.keepWorkerFor = std::chrono::seconds(10)});
  const auto get = [](std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  };
  RawConnection connection(port());
  ASSERT_TRUE(connection.send(get("/1")));
  EXPECT_EQ(connection.read().headers["x-path"], "/1");
  {
    RawConnection other(port());
    ASSERT_TRUE(other.send(get("/other")));
    EXPECT_EQ(other.read().headers["x-path"], "/other");
  }
  ASSERT_TRUE(connection.send(get("/2")));
  EXPECT_EQ(connection.read().headers["x-path"], "/2");
  ASSERT_TRUE(connection.send("POST /3 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(connection.read().body, "hello");
  ASSERT_TRUE(connection.send(get("/4") + get("/5")));
  EXPECT_EQ(connection.read().headers["x-path"], "/4");
  EXPECT_EQ(connection.read().headers["x-path"], "/5");
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(servedOn["/other"], servedOn["/1"]);
    for (std::string path : {"/2", "/3", "/4", "/5"}) {
      EXPECT_EQ(servedOn[path], servedOn["/1"]) << path;
    }
  }

  ASSERT_TRUE(connection.send("GET /6 HTTP/1.1\r\nHo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(connection.send("st: h\r\n\r\n"));
  EXPECT_EQ(connection.read().headers["x-path"], "/6");
  for (std::string_view path : {"/watched", "/7"}) {
    ASSERT_TRUE(connection.send(get(path)));
    EXPECT_EQ(connection.read().headers["x-path"], path);
  }
  ASSERT_TRUE(connection.send("GET /8 HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(connection.read().status, 400);
}

// Requests without a body are offered to quick routes on the I/O thread; other routes, a
// handler that asks for it and requests with a body run on a worker, each handler once there.
TEST_F(ServerTest, QuickRoutesAnswerOnTheIoThreadAndTheRestOnWorkers) {
  std::mutex mu;
  std::vector<std::string> calls;  // "<route> io" or "<route> worker", in order
  auto note = [&](std::string_view route, const Request& request) {
    std::lock_guard lock(mu);
    calls.push_back(std::string(route) + (request.onIoThread() ? " io" : " worker"));
  };
  Router router;
  router.handle(
      "/quick",
      [&](Request& request, ResponseWriter& w) {
        note("quick", request);
        auto body = request.readAll(1024);
        // Larger than one piece of a streamed reply: kept whole on the I/O thread.
        w.write(std::string(100 * 1024, 'q'));
        w.flush();
        w.write(body ? *body : "");
      },
      Runs::quick);
  router.handle("/blocking", [&](Request& request, ResponseWriter& w) {
    note("blocking", request);
    w.write("blocking");
  });
  router.handle(
      "/moves",
      [&](Request& request, ResponseWriter& w) {
        note("moves", request);
        if (request.onIoThread()) return request.moveToWorker();
        w.write("moved");
      },
      Runs::quick);
  router.handle(
      "/throws",
      [&](Request& request, ResponseWriter&) {
        note("throws", request);
        throw std::runtime_error("broken");
      },
      Runs::quick);
  serve(router.handler(), {.tryOnIoThread = true});

  struct Case {
    std::string request;
    int status;
    std::string body;
    std::vector<std::string> calls;
  };
  const std::string big(100 * 1024, 'q');
  const std::vector<Case> cases = {
      {"GET /quick HTTP/1.1\r\nHost: h\r\n\r\n", 200, big, {"quick io"}},
      {"GET /blocking HTTP/1.1\r\nHost: h\r\n\r\n", 200, "blocking", {"blocking worker"}},
      {"GET /moves HTTP/1.1\r\nHost: h\r\n\r\n", 200, "moved", {"moves io", "moves worker"}},
      {"POST /quick HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody",
       200,
       big + "body",
       {"quick worker"}},
      {"GET /missing HTTP/1.1\r\nHost: h\r\n\r\n", 404, "404 page not found\n", {}},
      {"GET /throws HTTP/1.1\r\nHost: h\r\n\r\n", 500, "Internal Server Error\n", {"throws io"}},
  };
  // One connection for all of them: each reply leaves it ready for the next request.
  RawConnection connection(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    {
      std::lock_guard lock(mu);
      calls.clear();
    }
    ASSERT_TRUE(connection.send(c.request));
    auto reply = connection.read();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(ServerTest, ReadsChunkedAndContinuedBodies) {
  serve(echo);
  RawConnection connection(port());
  ASSERT_TRUE(
      connection.send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n"));
  auto chunked = connection.read();
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, "abcdefg");

  // The body follows only once the server asked for it.
  ASSERT_TRUE(connection.send(
      "POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = connection.read();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(connection.send("xyz"));
  auto final = connection.read();
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "xyz");
}

TEST_F(ServerTest, StreamsLargeBodiesInChunksAndHonoursADeclaredLength) {
  const std::string big(300000, 'z');
  serve([&](Request& request, ResponseWriter& w) {
    if (request.path == "/declared") w.header().set("Content-Length", std::to_string(big.size()));
    for (std::size_t at = 0; at < big.size(); at += 1000)
      w.write(std::string_view(big).substr(at, 1000));
  });
  RawConnection connection(port());
  connection.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  auto chunked = connection.read();
  EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(chunked.body, big);
  connection.send("GET /declared HTTP/1.1\r\nHost: h\r\n\r\n");
  auto declared = connection.read();
  EXPECT_EQ(declared.headers["content-length"], std::to_string(big.size()));
  EXPECT_EQ(declared.body, big);
  connection.send("HEAD /declared HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = connection.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(big.size()));
}

TEST_F(ServerTest, AHandlerThatThrowsGets500AndTheConnectionCloses) {
  serve([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  RawConnection connection(port());
  connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto response = connection.read();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers["connection"], "close");
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(ServerTest, RefusesOversizedHeadersAndBadRequests) {
  ServerOptions options;
  options.maxHeaderBytes = 1024;
  serve(echo, options);
  auto large = testing::exchange(
      port(), "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n");
  EXPECT_EQ(large.status, 431);
  auto bad = testing::exchange(port(), "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  auto garbage = testing::exchange(port(), "NOT HTTP\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
}

// HTTP/1.1 requires Host; HTTP/1.0 predates it. The core answers before any handler, so no
// route's guard can turn the missing field into another status.
TEST_F(ServerTest, AnHttp11RequestWithoutHostIsABadRequestBeforeAnyHandler) {
  std::atomic<int> served = 0;
  serve([&](Request&, ResponseWriter& w) {
    ++served;
    w.writeHeader(403);
  });
  RawConnection connection(port());
  connection.send("GET /guarded HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(connection.read().status, 400);
  EXPECT_TRUE(connection.closedByPeer());
  EXPECT_EQ(served, 0);
  EXPECT_EQ(testing::exchange(port(), "GET /guarded HTTP/1.0\r\n\r\n").status, 403);
  EXPECT_EQ(served, 1);
}

TEST_F(ServerTest, ABodyThatDoesNotArriveInTimeFailsTheReadAndEndsTheConnection) {
  ServerOptions options;
  options.readTimeout = std::chrono::milliseconds(200);
  std::promise<std::string> seen;
  serve(
      [&](Request& request, ResponseWriter&) {
        auto body = request.readAll(100);
        seen.set_value(body ? "read" : body.error().message);
      },
      options);
  RawConnection connection(port());
  connection.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(seen.get_future().get(), "http: reading body: i/o timeout");
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(ServerTest, RefusesFramingThatCouldHideASecondRequest) {
  std::atomic<int> hiddenServed = 0;
  serve([&](Request& request, ResponseWriter& w) {
    if (request.path == "/hidden") ++hiddenServed;
    w.write("ok");
  });
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* version;
    const char* fields;
  } cases[] = {
      {"1.1", "Transfer-Encoding: gzip\r\n"},
      {"1.1", "Transfer-Encoding: xchunked\r\n"},
      {"1.1", "Transfer-Encoding: chunked, identity\r\n"},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n"},
      {"1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
      {"1.0", "Transfer-Encoding: chunked\r\n"},
      {"1.1", "Host: evil.example\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    RawConnection connection(port());
    connection.send(std::string("POST /front HTTP/") + c.version + "\r\nHost: 127.0.0.1\r\n" +
                    c.fields + "\r\n" + hidden);
    auto response = connection.read();
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(connection.closedByPeer());
  }
  EXPECT_EQ(hiddenServed, 0);
  // A lone chunked coding, in any case, is still read.
  RawConnection chunked(port());
  chunked.send("POST /front HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read().status, 200);
}

TEST_F(ServerTest, ClosesConnectionsAboveTheCapOfTheirClientAddress) {
  ServerOptions options;
  options.maxConnectionsPerClient = 3;
  // Only the cap may close a connection within the client's read limit.
  options.headerTimeout = std::chrono::seconds(60);
  options.idleTimeout = std::chrono::seconds(60);
  serve(echo, options);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawConnection>(port(), "127.0.0.2"));
    open.back()->send(get);
    ASSERT_EQ(open.back()->read().status, 200);
  }
  RawConnection fourth(port(), "127.0.0.2");
  EXPECT_TRUE(fourth.closedByPeer());

  RawConnection other(port(), "127.0.0.3");
  other.send(get);
  EXPECT_EQ(other.read().status, 200);

  // Once one of the three has gone, the address may open another.
  open.pop_back();
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        RawConnection again(port(), "127.0.0.2");
        return again.send(get) && again.read().status == 200;
      },
      testsupport::kPatience, std::chrono::milliseconds(10)));
}

// The body deadline moves on with what arrives: a sender that keeps the minimum rate is read
// whole, however long it takes, and one below it is cut off soon after the grace time.
TEST_F(ServerTest, CutsOffABodySentSlowerThanTheMinimumRate) {
  ServerOptions options;
  options.readTimeout = std::chrono::seconds(60);
  options.bodyGrace = std::chrono::milliseconds(300);
  options.minBodyRate = 100;
  std::promise<std::string> steadyRead;
  std::promise<std::string> tricklingRead;
  serve(
      [&](Request& request, ResponseWriter& w) {
        auto body = request.readAll(1 << 20);
        (request.path == "/steady" ? steadyRead : tricklingRead)
            .set_value(body ? "read " + std::to_string(body->size()) : body.error().message);
        w.write("done");
      },
      options);

  // Each part earns far more time than the pause before the next one.
  const std::string part(2000, 's');
  RawConnection steady(port());
  steady.send("POST /steady HTTP/1.1\r\nHost: h\r\nContent-Length: 6000\r\n\r\n" + part);
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    steady.send(part);
  }
  EXPECT_EQ(steadyRead.get_future().get(), "read 6000");

  RawConnection trickling(port());
  trickling.send("POST /trickle HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
  auto result = tricklingRead.get_future();
  for (int sent = 0;
       sent < 400 && result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
       ++sent) {
    trickling.send("t");
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(result.get(), "http: reading body: i/o timeout");
}

TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(raiseOpenFileLimit());
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
}

TEST_F(ServerTest, HttpOneZeroWithoutLengthEndsWithTheConnection) {
  serve([](Request&, ResponseWriter& w) {
    w.write("part one ");
    w.flush();
    w.write("part two");
  });
  RawConnection connection(port());
  connection.send("GET / HTTP/1.0\r\n\r\n");
  auto response = connection.read();
  EXPECT_EQ(response.body, "part one part two");
}

// A request read while stop() runs must not reach a handler after stop() returns: its route's
// state may be gone by then. The drain hook drives the moment after the last running handler
// ended and before the I/O threads end: the I/O thread, held by a quick route until then, reads a
// pipelined request in it.
TEST_F(ServerTest, NoHandlerStartsAfterStopReturns) {
  std::latch holding(1), released(1), lateOnIoThread(1), stopReturned(1);
  std::atomic<bool> lateAfterStop{false};
  struct RouteState {
    int served = 0;
  };
  auto state = std::make_unique<RouteState>();

  ServerOptions options;
  options.ioThreads = 1;
  options.tryOnIoThread = true;
  options.onHandlersDrained = [&] {
    released.count_down();
    lateOnIoThread.wait();
  };
  serve(
      [&](Request& request, ResponseWriter& w) {
        if (request.path == "/hold") {
          holding.count_down();
          released.wait();
        } else if (request.onIoThread()) {
          lateOnIoThread.count_down();
          return request.moveToWorker();
        } else {
          // On a worker: only once stop() has returned can this tell whether it ran after.
          stopReturned.wait();
          lateAfterStop = true;
        }
        ++state->served;
        w.write("ok");
      },
      options);

  RawConnection connection(port());
  ASSERT_TRUE(
      connection.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"
                      "GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
  holding.wait();
  server_->stop();
  state.reset();
  stopReturned.count_down();
  server_.reset();
  EXPECT_FALSE(lateAfterStop);
}

// A graceful shutdown refuses new connections at once, lets the running request finish and
// reports whether everything ended within its limit.
TEST_F(ServerTest, ShutdownLetsRunningRequestsFinishAndRefusesNewConnections) {
  std::latch holding(1), release(1);
  serve([&](Request&, ResponseWriter& w) {
    holding.count_down();
    release.wait();
    w.write("finished");
  });
  RawConnection running(port());
  ASSERT_TRUE(running.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  holding.wait();

  auto shutdown =
      std::async(std::launch::async, [&] { return server_->shutdown(std::chrono::seconds(60)); });
  EXPECT_TRUE(testsupport::eventually([&] { return !RawConnection(port()).connected(); }));
  release.count_down();
  auto reply = running.read();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.body, "finished");
  EXPECT_TRUE(shutdown.get());
}

// Stop is quick enough to outrun the listener's close on its I/O thread; the port must be closed
// however the two fall, so each round stops right after starting.
TEST_F(ServerTest, AStoppedServerAcceptsNoConnection) {
  for (int round = 0; round < 50; ++round) {
    serve(echo);
    const std::uint16_t stoppedPort = port();
    server_->stop();
    EXPECT_FALSE(RawConnection(stoppedPort).connected()) << "round " << round;
  }
}

TEST_F(ServerTest, ShutdownPastItsLimitCutsOffAndSaysSo) {
  std::latch holding(1);
  serve([&](Request& request, ResponseWriter& w) {
    holding.count_down();
    // Waits for a body that never comes: a request that outlives the limit, ended only when
    // its connection is closed.
    char byte;
    for (auto got = request.readBody({&byte, 1}); got && *got > 0;)
      got = request.readBody({&byte, 1});
    w.write("late");
  });
  RawConnection running(port());
  ASSERT_TRUE(running.send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
  holding.wait();
  auto ended = server_->shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "context deadline exceeded");
}

// The process's open sockets whose local port is `port` (a listener or its connections).
std::size_t socketsOnPort(pid_t pid, std::uint16_t port) {
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream lines(process / table);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator(process / "fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
      ++held;
    }
  }
  return held;
}

// A program started while a request is served (a server that lives on, like adb's) holds
// neither the listener nor the connection, so the port is free once the server stops.
TEST_F(ServerTest, ProgramsItStartsHoldNeitherTheListenerNorAConnection) {
  std::unique_ptr<testsupport::ProgramUnderTest> started;
  serve([&](Request&, ResponseWriter& w) {
    started = std::make_unique<testsupport::ProgramUnderTest>(
        std::vector<std::string>{"/bin/sleep", "60"}, std::vector<std::string>{});
    w.write("started");
  });
  RawConnection connection(port());
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(connection.read().body, "started");
  ASSERT_TRUE(started && started->pid() > 0);
  EXPECT_GE(socketsOnPort(::getpid(), port()), 2u);
  EXPECT_EQ(socketsOnPort(started->pid(), port()), 0u);
}

}  // namespace
}  // namespace scanlume::httpserver
