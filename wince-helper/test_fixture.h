#pragma once

// For the helper's tests: a simulated terminal reached through the Remote API stand-in loaded
// into the test, with a session open, the file layer over it and a console that keeps what
// the helper prints.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/mk500sim/simulated_terminal.h"
#include "wince-helper/console.h"
#include "wince-helper/rapi/session.h"
#include "wince-helper/remote_files.h"

namespace scanlume::wince::testing {

namespace mk500 = scanlume::testing::mk500;
namespace fs = std::filesystem;

class TerminalTest : public ::testing::Test {
 protected:
  // `realShare`: how much of each sleep of the helper passes in real time (see QuickClock);
  // tests with a running simulated agent give it a moment between polls.
  explicit TerminalTest(double realShare = 0) : clock_(realShare) {}

  void SetUp() override {
    auto api = rapi::loadRemoteApi(SCANLUME_FAKE_RAPI);
    ASSERT_TRUE(api) << api.error().message;
    api_ = std::move(*api);
    ASSERT_TRUE(connect());
  }

  void TearDown() override {
    if (api_) rapi::closeRAPI(*api_);
    terminal_.switchOff();
  }

  // Opens a new session, reading the script afresh.
  ::testing::AssertionResult connect() {
    auto session = rapi::initRAPI(*api_, clock_);
    if (!session) return ::testing::AssertionFailure() << session.error().message;
    files_.emplace(*api_, clock_);
    return ::testing::AssertionSuccess();
  }

  // A file on the computer's side.
  fs::path localFile(std::string_view name, std::string_view content) const {
    const fs::path path = terminal_.scratch() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  RemoteFiles& files() { return *files_; }

  mk500::SimulatedTerminal terminal_;
  mk500::QuickClock clock_;
  std::optional<rapi::RemoteApi> api_;
  std::optional<RemoteFiles> files_;
  std::ostringstream out_;
  std::ostringstream err_;
  Console console_{out_, err_};
};

}  // namespace scanlume::wince::testing
