// The self-update against the real manager core, which makes and verifies the pre-update backup
// of its DataHub, with the fake delivery service publishing the fake installer.

#include <gtest/gtest.h>

#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/httpserver/peer_test_support.h"
#include "manager/selfupdate/installer.h"
#include "manager/selfupdate/self_update.h"
#include "testing/fakedelivery/installer.h"
#include "testing/support/eventually.h"

namespace scanlume::manager {
namespace {

// The core answers the backup call itself here, where the other self-update tests script its
// reply. `published` is built on `*delivery`, so the service has to be declared before it.
struct UpdateWithRealCore : managercore::testing::CoreTest {
  std::unique_ptr<fakedelivery::Service> delivery = fakedelivery::Service::start().value();
  fakedelivery::ManagerInstaller published{*delivery};
  httpclient::Client http;

  void SetUp() override {
    startCore();
    openDataHub();
    // The token file the core would have written at its start.
    ASSERT_TRUE(files::writeFileAtomic(path("manager-core-session.token"),
                                       std::string(managercore::testing::kToken) + "\n", 0600));
  }
};

TEST_F(UpdateWithRealCore, TheCoresVerifiedBackupLetsTheInstallerStart) {
  published.publish("1.15.0", files::readFile(SCANLUME_FAKE_INSTALLER_BIN).value());
  const DataFolder folder{path("")};
  // Gets the same folder in which SetUp wrote the token file.
  CoreClient core(folder, "127.0.0.1:" + std::to_string(server_->port()), http);
  EventLog events(folder);
  JobRegistry jobs(events, clock::systemClock());
  // `launch` is left out, so the platform's default start runs the fake installer.
  SelfUpdate update({.folder = folder,
                     .core = core,
                     .events = events,
                     .jobs = jobs,
                     .clock = clock::systemClock(),
                     .deliveryBaseURL = [this] { return delivery->url(); }});
  // Declared after `update` and so destroyed before it: the install handler holds a pointer to
  // `update`.
  httpserver::testing::Peer page;
  page.handle("/api/manager-update/install", update.installRoute());
  page.start();
  httpclient::Request install;
  install.method = "POST";
  install.url = page.url() + "/api/manager-update/install";
  auto accepted = http.send(install);
  ASSERT_TRUE(accepted && accepted->status == 202);
  // The 202 only says that the update was queued; its outcome is in the status once `running` is
  // false.
  ASSERT_TRUE(testsupport::eventually([&] { return !update.getUpdateStatus().running; }));
  const UpdateStatus status = update.getUpdateStatus();
  EXPECT_EQ(status.phase, "installer_launched") << status.error;
  // The installer is a process of its own and may write its marker after the phase has changed,
  // hence a second wait.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return std::filesystem::exists(path("updates/fake-installer.marker")); }));
  // Asserted first because is_empty throws on a missing path.
  ASSERT_TRUE(exists("recovery"));
  EXPECT_FALSE(std::filesystem::is_empty(path("recovery")));
}

}  // namespace
}  // namespace scanlume::manager
