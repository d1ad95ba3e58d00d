#include "internal/platform/service_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::platform {
namespace {

namespace fs = std::filesystem;

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(std::string(kServiceControlFolder.envName()).c_str(), dir_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(std::string(kServiceControlFolder.envName()).c_str()); }

  testsupport::TempDir scratch_;
  // Depends on scratch_ being built first.
  const fs::path dir_ = scratch_.path();
};

TEST_F(ServiceControlTest, HandsControlsOverInOrderAndWritesEachReport) {
  auto manager = openServiceManager();
  std::mutex mu;
  std::condition_variable changed;
  std::vector<uint32_t> controls;
  bool registered = false;

  std::thread writer([&] {
    {
      std::unique_lock lock(mu);
      // Codes sent before a handler is registered would be dropped, so the writer holds back until
      // then.
      changed.wait(lock, [&] { return registered; });
    }
    // Does not block waiting for a reader: the dispatcher opened the FIFO before it started the
    // service function.
    const int fd = ::open((dir_ / "control").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string codes = "4\n1\n";
    EXPECT_EQ(::write(fd, codes.data(), codes.size()), static_cast<ssize_t>(codes.size()));
    ::close(fd);
  });
  auto connected = manager->startServiceCtrlDispatcher("Demo", [&] {
    ServiceStatusHandle* handle =
        manager->registerServiceCtrlHandler("Demo", [&](uint32_t control) {
          {
            std::lock_guard lock(mu);
            controls.push_back(control);
          }
          // Wakes the service function, which is waiting for the second code.
          changed.notify_all();
          return kNoError;
        });
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->setServiceStatus({.ServiceType = kServiceWin32OwnProcess,
                                          .CurrentState = kServiceStartPending,
                                          .WaitHint = 10000}));
    std::unique_lock lock(mu);
    registered = true;
    changed.notify_all();
    // Returning earlier could end the dispatcher before both codes arrive. The wait releases the
    // mutex, which the handler needs to record them.
    changed.wait(lock, [&] { return controls.size() == 2; });
  });
  writer.join();
  EXPECT_TRUE(connected.has_value());
  // The codes 4 and 1, in the order written.
  EXPECT_EQ(controls, (std::vector<uint32_t>{kServiceControlInterrogate, kServiceControlStop}));
  EXPECT_EQ(files::readFile(dir_ / "status").value_or(""),
            "ServiceType=16 CurrentState=2 ControlsAccepted=0 Win32ExitCode=0 "
            "ServiceSpecificExitCode=0 CheckPoint=0 WaitHint=10000\n");
}

TEST_F(ServiceControlTest, FailuresItCanBeToldToPlay) {
  {
    ::unsetenv(std::string(kServiceControlFolder.envName()).c_str());
    bool ran = false;
    auto connected = openServiceManager()->startServiceCtrlDispatcher("Demo", [&] { ran = true; });
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), kErrorFailedServiceControllerConnect);
    EXPECT_FALSE(ran);
    ::setenv(std::string(kServiceControlFolder.envName()).c_str(), dir_.c_str(), 1);
  }
  {
    auto manager = openServiceManager();
    // A non-null start value, never dereferenced, so that the null checks below prove that
    // registration returned null.
    ServiceStatusHandle* otherName = reinterpret_cast<ServiceStatusHandle*>(1);
    ServiceStatusHandle* refused = reinterpret_cast<ServiceStatusHandle*>(1);
    auto connected = manager->startServiceCtrlDispatcher("Demo", [&] {
      otherName = manager->registerServiceCtrlHandler("Other", [](uint32_t) { return 0u; });
      // Created after the first attempt, so that one fails by its name alone and the second, with
      // the right name, by this file.
      std::ofstream(dir_ / "refuse-registration") << "";
      refused = manager->registerServiceCtrlHandler("Demo", [](uint32_t) { return 0u; });
    });
    EXPECT_TRUE(connected.has_value());
    EXPECT_EQ(otherName, nullptr);
    EXPECT_EQ(refused, nullptr);
  }
  {
    // The refusal comes before the service thread is started, so the function must not run; the
    // newline after the code is trimmed.
    std::ofstream(dir_ / "dispatcher-error") << "5\n";
    bool ran = false;
    auto connected = openServiceManager()->startServiceCtrlDispatcher("Demo", [&] { ran = true; });
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error(), 5u);
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace scanlume::platform
