#pragma once

// The system in a ProgramData folder of the test's own, on ports the system gave: the programs
// of this build started as the store computer starts them (the supervisor from a console, the
// desktop manager without a display), config.json pointing the connector at the store's 1C (a
// fake served by the test), and the looks a test takes at it all. Whatever a test leaves
// running (the supervisor's children outlive it by design, the manager's own core outlives the
// manager) is ended with the fixture.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpclient/client.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "testing/fake1c/fake1c.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::system {

using testsupport::ProgramUnderTest;

class SystemFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  ~SystemFixture() override;

  // The programs' settings: the data folder's parent, every listener on a port of its own (LAN
  // discovery on one the system picks).
  std::map<std::string, std::string> environment() const;

  // Kept by the fixture, which asks the supervisor to end (and so its children) at the end;
  // the supervisor's environment has `more` over the system's.
  ProgramUnderTest& startService(const std::map<std::string, std::string>& more = {});
  ProgramUnderTest& startManager();
  // Any program, with the system's environment (the desktop manager's without a display) and
  // `more` over it.
  std::unique_ptr<ProgramUnderTest> startProgram(
      const std::vector<std::string>& argv,
      const std::map<std::string, std::string>& more = {}) const;

  // A terminal's price check of a product the catalog has: answered and found.
  bool priceCheckAnswers();
  // The process listening on the manager core's port, if any.
  std::optional<pid_t> coreListener() const;
  // Whether that process is a child of the supervisor.
  bool coreIsTheSupervisors(pid_t supervisor) const;
  // The supervisor's restarts so far ("runtime child exited" lines of its log).
  long restarts() const;

  // Loads the desktop manager's page and keeps its session token.
  void openPage();
  // A call of the desktop manager's API as the page makes it, with its session and a JSON body
  // when one is given.
  httpserver::testing::RawResponse pageCall(const std::string& method, const std::string& path,
                                            const std::string& body = {}) const;
  // The page's call through the desktop manager to the core's status (its reverse proxy adds
  // the core token from the file): the status code.
  int pageCoreStatus() const;

  // Ended with the fixture, whatever it runs then (the supervisor's children, the manager's own
  // core).
  void endWithTheTest(pid_t pid) { leftover_.push_back(pid); }

  testsupport::TempDir scratch_;
  std::filesystem::path programData_ = scratch_.path() / "ProgramData";
  std::filesystem::path dataFolder_ = programData_ / "Scanlume Connector";
  std::uint16_t connectorPort_ = testsupport::freeLoopbackPort();
  std::uint16_t corePort_ = testsupport::freeLoopbackPort();
  std::uint16_t relayPort_ = testsupport::freeLoopbackPort();
  std::uint16_t managerPort_ = testsupport::freeLoopbackPort();

 private:
  std::unique_ptr<fake1c::Service> oneC_;
  std::unique_ptr<ProgramUnderTest> service_;
  std::unique_ptr<ProgramUnderTest> manager_;
  httpclient::Client client_;
  std::string session_;
  std::vector<pid_t> leftover_;
};

}  // namespace scanlume::system
