/*
 * Runs ensureDeviceOwner against a scripted terminal that keeps its owner as plain state. The
 * terminal reports that owner through dumpsys, changes it when a set-device-owner command or a
 * later wait says so, and records the commands, waits and lines it was given. The tests choose the
 * starting owner and one answer per command form, then check the result along with what was sent.
 */
#include "manager/tooling/deviceowner/device_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "manager/tooling/deviceshell/scripted_shell.h"

namespace scanlume::manager {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Arguments = std::vector<std::string>;

constexpr std::string_view kAgent = "com.scanlume.agent";
const std::string kReceiver = "com.scanlume.agent/.AgentDeviceAdminReceiver";
// Holds two of the phrases that mark a refusal, in Android's mixed case.
const std::string kAccounts =
    "java.lang.IllegalStateException: Not allowed to set the device owner because there are "
    "already some accounts on the device";

// A terminal whose owner Android reports through dumpsys, and which answers each form of
// set-device-owner as the test says: taking the owner at once, only after it came back to ADB,
// or not at all.
struct OwnerDevice {
  std::string owner;  // component, empty for none
  struct Answer {
    std::string output;
    enum class Takes { never, atOnce, afterReturn } takes = Takes::never;
    std::string newOwner = kReceiver;
  };
  std::vector<Answer> answers;  // one per form, in order
  // An owner accepted but not yet visible; the next successful wait moves it into owner.
  std::string pendingOwner;
  // When true, every wait fails as if the device had gone from ADB.
  bool lost = false;
  devicetest::ScriptedShell shell;

  // Both callbacks capture this, so an OwnerDevice has to stay where it was built; a copy's
  // callbacks would still work on the first object.
  OwnerDevice() {
    shell.answer = [this](const Arguments& args) -> ShellOutput {
      if (args == Arguments{"shell", "dumpsys", "device_policy"}) {
        return {owner.empty() ? "Device Owner: null"
                              : "Device Owner:\n  admin=ComponentInfo{" + owner + "}\n",
                std::nullopt};
      }
      // This command stays blank in all the tests here, so the owner is read from dumpsys alone.
      if (args == Arguments{"shell", "dpm", "list", "owners"}) return {"", std::nullopt};
      if (args.size() > 2 && args[2] == "set-device-owner") {
        // The shell has already recorded the command being answered, so the count less one is its
        // index: the first set-device-owner gives 0 and takes answers[0].
        const std::size_t form = setCommands().size() - 1;
        // A form without a scripted answer prints nothing and leaves the owner as it was.
        if (form >= answers.size()) return {"", Error("exit status 255")};
        const Answer& answer = answers[form];
        if (answer.takes == Answer::Takes::atOnce) owner = answer.newOwner;
        if (answer.takes == Answer::Takes::afterReturn) pendingOwner = answer.newOwner;
        // The command reports an error even when the owner was taken, so the passing tests also
        // prove that its status is not what counts.
        return {answer.output, Error("exit status 255")};
      }
      return {"", Error("unexpected command")};
    };
    shell.comeBack = [this](clock::Duration) -> Result<void> {
      if (lost) return fail("ADB-устройство X не найдено ()", ErrorKind::unavailable);
      // The exchange empties pendingOwner, so the change is applied once and later waits leave the
      // owner alone.
      if (!pendingOwner.empty()) owner = std::exchange(pendingOwner, {});
      return {};
    };
  }

  // Picks the set-device-owner calls out of everything the shell recorded, in the order they were
  // sent.
  std::vector<Arguments> setCommands() const {
    std::vector<Arguments> out;
    std::ranges::copy_if(shell.commands, std::back_inserter(out), [](const Arguments& a) {
      return a.size() > 2 && a[2] == "set-device-owner";
    });
    return out;
  }
};

TEST(EnsureDeviceOwner, AnAgentAlreadyOwnerChangesNothing) {
  OwnerDevice device;
  // The class is written out in full here while agentAdminReceiver gives the short form, so the
  // two match only once normalized.
  device.owner = "com.scanlume.agent/com.scanlume.agent.AgentDeviceAdminReceiver";
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(*result);
  EXPECT_TRUE(device.setCommands().empty());
  EXPECT_THAT(device.shell.jobLines, ElementsAre("Device Owner уже назначен Scanlume Agent"));
}

TEST(EnsureDeviceOwner, AnotherOwnerStopsBeforeAnyAttempt) {
  OwnerDevice device;
  device.owner = "com.other.mdm/.Admin";
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message,
              HasSubstr("на устройстве уже назначен другой реальный Device Owner: Device Owner:"));
  EXPECT_THAT(result.error().message, HasSubstr("com.other.mdm/.Admin"));
  // The owner was read before the first form, so no command that could change the terminal was
  // sent.
  EXPECT_TRUE(device.setCommands().empty());
}

TEST(EnsureDeviceOwner, TheFirstFormSetsTheOwner) {
  OwnerDevice device;
  device.answers = {{.output = "Success: Device owner set to package com.scanlume.agent",
                     .takes = OwnerDevice::Answer::Takes::atOnce}};
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result);
  EXPECT_THAT(device.setCommands(),
              ElementsAre(Arguments{"shell", "dpm", "set-device-owner", kReceiver}));
  // The waits in order: 180 seconds before the first reading, 60 before the command and 75 after
  // it. Success on the first form adds no more.
  EXPECT_THAT(device.shell.waits, ElementsAre(seconds(180), seconds(60), seconds(75)));
  EXPECT_EQ(device.shell.jobLines.back(), "Scanlume Agent подтверждён как Device Owner");
  EXPECT_THAT(device.shell.detailLines,
              ElementsAre("Success: Device owner set to package com.scanlume.agent"));
}

TEST(EnsureDeviceOwner, AnOwnerConfirmedOnlyAfterTheDeviceCameBackIsNewlySet) {
  OwnerDevice device;
  // The owner appears during the 75-second wait, which comes before the reading, so the first form
  // is enough. Its blank output must leave no detail line.
  device.answers = {{.output = "", .takes = OwnerDevice::Answer::Takes::afterReturn}};
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result);
  EXPECT_EQ(device.setCommands().size(), 1u);
  EXPECT_TRUE(device.shell.detailLines.empty());
}

TEST(EnsureDeviceOwner, TheSecondFormNamesUserZero) {
  OwnerDevice device;
  // The first answer has none of the refusal phrases and no owner follows it, so the loop goes on
  // to the second form.
  device.answers = {{.output = "Error: unknown option"},
                    {.output = "Success", .takes = OwnerDevice::Answer::Takes::atOnce}};
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(*result);
  EXPECT_THAT(device.setCommands(),
              ElementsAre(Arguments{"shell", "dpm", "set-device-owner", kReceiver},
                          Arguments{"shell", "dpm", "set-device-owner", "--user", "0", kReceiver}));
}

TEST(EnsureDeviceOwner, AccountsOnTheDeviceAskForAFactoryReset) {
  OwnerDevice device;
  device.answers = {{.output = kAccounts}};
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_FALSE(result.has_value());
  // The whole message is compared, so Android's own words must follow the advice unchanged.
  EXPECT_EQ(result.error().message,
            "Android уже завершил первичную настройку или содержит учётную запись; Device Owner "
            "можно назначить только после Factory Reset до добавления аккаунтов: " +
                kAccounts);
  EXPECT_EQ(result.error().kind, ErrorKind::conflict);
  EXPECT_EQ(device.setCommands().size(), 1u) << "the second form is not tried";
}

TEST(EnsureDeviceOwner, FailsWhenAndroidConfirmsNeitherForm) {
  OwnerDevice device;
  device.answers = {{.output = "first refusal"}, {.output = "second refusal"}};
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_FALSE(result.has_value());
  // Each answer adds a line break and one more stands before the owner text, hence the blank line
  // between "second refusal" and the dumpsys output.
  EXPECT_THAT(result.error().message,
              ::testing::StartsWith("Device Owner не назначен и Android его не подтвердил: "
                                    "first refusal\nsecond refusal\n\nDevice Owner: null"));
}

TEST(EnsureDeviceOwner, AnotherOwnerAfterTheAttemptIsReported) {
  OwnerDevice device;
  // The terminal starts without an owner and the attempt installs a foreign one, so the check
  // inside the loop has to catch it, not the one before.
  device.answers = {{.output = "",
                     .takes = OwnerDevice::Answer::Takes::atOnce,
                     .newOwner = "com.other.mdm/.Admin"}};
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message,
              HasSubstr("после попытки назначения обнаружен другой Device Owner: "));
}

TEST(EnsureDeviceOwner, ADeviceThatDoesNotComeBackEndsWithItsError) {
  OwnerDevice device;
  device.lost = true;
  auto result = ensureDeviceOwner(device.shell, kAgent);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::unavailable);
  // The first wait fails, so not even the commands that read the owner are run.
  EXPECT_TRUE(device.shell.commands.empty());
}

}  // namespace
}  // namespace scanlume::manager
