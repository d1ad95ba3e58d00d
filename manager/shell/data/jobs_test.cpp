/*
 * Exercises the registry directly and through /api/job on a real local server, so the checks cover
 * the locking, the JSON a page receives and the event-log lines together. The fixture builds
 * folder, log, registry and server in that order, each using the one before it. Further tests
 * cover requests for unknown ids, writers racing with pollers, and the serial table.
 */
#include "manager/shell/data/jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "manager/shell/data/job_route.h"
#include "manager/shell/replies/replies.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using httpserver::testing::exchange;

struct JobsTest : ::testing::Test {
  testsupport::TempDir dir;
  EventLog events{DataFolder{dir.path()}};
  JobRegistry jobs{events, clock::systemClock()};

  // /api/job on a real server; ids it does not hold reach a stand-in for the proxy.
  std::unique_ptr<httpserver::Server> server = [this] {
    // The handler refers to jobs, declared above; members are destroyed in reverse order, so the
    // server goes before the registry.
    auto listening = httpserver::Server::listen(
        {}, jobRoute(jobs, [](httpserver::Request&, httpserver::ResponseWriter& w) {
          writeFailure(w, 404, "passed on");
        }));
    (*listening)->start();
    return std::move(*listening);
  }();

  // A status other than 200 is recorded as a failure but does not end the caller; a body that
  // cannot be parsed becomes a default value.
  json::Value poll(std::string_view query) {
    auto reply = exchange(server->port(), "GET /api/job?" + std::string(query) +
                                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body).value_or(json::Value());
  }
};

TEST_F(JobsTest, JobShowsItsKeysAndErrorOnlyAfterAFailure) {
  auto job = jobs.add("v11440-1", "Подготовка начата");
  // The %20 on both sides decode to spaces, which find trims before the lookup. The first line
  // comes back without a time because add stores it as given.
  const json::Value running = poll("id=%20v11440-1%20");
  EXPECT_EQ(json::write(running),
            R"({"ok":true,"job":{"id":"v11440-1","Logs":["Подготовка начата"],"Done":false,)"
            R"("OK":false}})");

  jobs.log(*job, "шаг");
  jobs.fail(*job, "adb: нет устройства");
  const json::Value failed = poll("id=v11440-1");
  const auto& view = failed.asObject().find("job")->asObject();
  // The first line and the one from log: fail puts its text into Error and the event log, not into
  // Logs.
  EXPECT_EQ(view.find("Logs")->asArray().size(), 2u);
  EXPECT_TRUE(view.find("Done")->asBool());
  EXPECT_FALSE(view.find("OK")->asBool());
  EXPECT_EQ(view.find("Error")->asString(), "adb: нет устройства");
  // Result was never filled, so the key is absent rather than an empty object.
  EXPECT_EQ(view.find("Result"), nullptr);

  const std::string log = events.tail(4096);
  EXPECT_NE(log.find("job v11440-1: шаг\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("job v11440-1 failed: adb: нет устройства\r\n"), std::string::npos) << log;
}

TEST_F(JobsTest, ResultAppearsOnceFilledAndUnknownIdsArePassedOn) {
  auto job = jobs.add("1c-install-7", "start");
  jobs.setResult(*job, "report", "C:\\report.txt");
  jobs.done(*job);
  const json::Value done = poll("id=1c-install-7");
  const auto& view = done.asObject().find("job")->asObject();
  EXPECT_TRUE(view.find("OK")->asBool());
  // The value holds a single backslash; JSON writes it as two.
  EXPECT_EQ(json::write(*view.find("Result")), R"({"report":"C:\\report.txt"})");

  auto other = exchange(server->port(), "GET /api/job?id=nope HTTP/1.1\r\nHost: x\r\n\r\n");
  // The reply comes from the fallback handler, since the registry has no such id.
  EXPECT_EQ(other.status, 404);
  EXPECT_NE(other.body.find("passed on"), std::string::npos);
}

// Job tasks write while the page polls: every reply is a whole, consistent job, and no line is
// lost (ThreadSanitizer checks the locking in its run of this module).
TEST_F(JobsTest, ConcurrentWritersAndPollers) {
  constexpr int kJobs = 4;
  constexpr int kLines = 50;
  std::vector<std::shared_ptr<Job>> started;
  for (int i = 0; i < kJobs; ++i) started.push_back(jobs.add("job-" + std::to_string(i), "0"));
  std::vector<std::jthread> writers;
  for (int i = 0; i < kJobs; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is captured by reference and outlives them.
    writers.emplace_back([&, i] {
      for (int line = 0; line < kLines; ++line) jobs.log(*started[i], std::to_string(line));
      jobs.done(*started[i]);
    });
  }
  std::vector<std::jthread> pollers;
  for (int i = 0; i < kJobs; ++i) {
    pollers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const json::Value reply = poll("id=job-" + std::to_string(i));
        const auto* job = reply.asObject().find("job");
        ASSERT_NE(job, nullptr);
        const auto& view = job->asObject();
        const std::size_t lines = view.find("Logs")->asArray().size();
        // A finished job shows all its lines.
        if (view.find("Done")->asBool()) {
          // Each writer calls done after its last log, so a view with Done set must hold the first
          // line and all 50 others, 51 in all.
          EXPECT_EQ(lines, kLines + 1u);
        }
      }
    });
  }
  // Clearing a vector of jthreads joins them, so the final counts below are read after the last
  // write.
  writers.clear();
  pollers.clear();
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(jobs.view(*started[i]).asObject().find("Logs")->asArray().size(), kLines + 1u);
  }
}

TEST_F(JobsTest, SerialIsHeldByOneJobAndFreedOnlyByIt) {
  EXPECT_EQ(jobs.claimSerial("R58M", "v11440-1"), std::nullopt);
  // The refused claim names the holder and leaves the table unchanged.
  EXPECT_EQ(jobs.claimSerial("R58M", "v11440-2"), "v11440-1");
  // Job 2 never held the serial, so its release does nothing and the next claim still meets job 1.
  jobs.releaseSerial("R58M", "v11440-2");
  EXPECT_EQ(jobs.claimSerial("R58M", "v11440-3"), "v11440-1");
  jobs.releaseSerial("R58M", "v11440-1");
  // After the holder's own release the serial is free, and job 3 gets it.
  EXPECT_EQ(jobs.claimSerial("R58M", "v11440-3"), std::nullopt);
}

}  // namespace
}  // namespace scanlume::manager
