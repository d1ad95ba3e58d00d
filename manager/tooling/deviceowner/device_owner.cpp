/*
 * Makes the Agent's admin receiver the Device Owner by running up to two forms of dpm
 * set-device-owner over the device shell. Each attempt waits for the device, runs the command,
 * waits again and reads the owner afresh; that reading decides success. An owner already in place
 * ends the work before any attempt, and a refusal over accounts or finished set-up ends it before
 * the next form.
 */
#include "manager/tooling/deviceowner/device_owner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::manager {
namespace {

using std::chrono::seconds;

// Android's words for a device that can no longer take an owner without a factory reset.
constexpr std::array<std::string_view, 4> kProvisionedWords = {
    "already some accounts", "device is already provisioned", "not allowed to set the device owner",
    "user setup is complete"};

// The output is lower-cased first because the phrases are kept in lower case; "Not allowed to set
// the device owner" then matches the third one.
bool saysProvisioned(std::string_view output) {
  const std::string lower = text::toLowerAscii(output);
  return std::ranges::any_of(kProvisionedWords, [&](std::string_view word) {
    return lower.find(word) != std::string::npos;
  });
}

}  // namespace

OwnerState deviceOwnerState(DeviceShell& device, std::string_view agentPackage) {
  // Only the output of the two commands is used and their errors are not looked at, so a failed
  // command looks the same as one that names no owner.
  const ShellOutput policy = device.run(seconds(25), {"shell", "dumpsys", "device_policy"});
  const ShellOutput owners = device.run(seconds(12), {"shell", "dpm", "list", "owners"});
  return ownerStateFrom(policy.output, owners.output, agentPackage);
}

Result<bool> ensureDeviceOwner(DeviceShell& device, std::string_view agentPackage) {
  if (auto back = device.restartAndWait(seconds(180)); !back) return fail(back.error());
  OwnerState state = deviceOwnerState(device, agentPackage);
  // This test must come before ownerExists, which is also true when the owner is the Agent.
  if (state.agentIsOwner) {
    device.jobLine("Device Owner уже назначен Scanlume Agent");
    return false;
  }
  if (state.ownerExists) {
    return fail(
        "на устройстве уже назначен другой реальный Device Owner: " + device.brief(state.raw),
        ErrorKind::conflict);
  }
  device.jobLine("Назначение Scanlume Agent владельцем устройства до установки остальных APK");

  const std::string receiver = agentAdminReceiver(agentPackage);
  const std::array<std::vector<std::string>, 2> forms = {
      std::vector<std::string>{"shell", "dpm", "set-device-owner", receiver},
      std::vector<std::string>{"shell", "dpm", "set-device-owner", "--user", "0", receiver}};
  // Gathers the answers of all forms, one line each, so that the final failure can show every
  // refusal and not just the last.
  std::string collected;
  for (const std::vector<std::string>& form : forms) {
    if (auto back = device.restartAndWait(seconds(60)); !back) return fail(back.error());
    // Android's answer is judged by the owner read afterwards, not by the command's status.
    const std::string output = device.run(seconds(45), form).output;
    const std::string_view trimmed = text::trim(output);
    collected.append(trimmed).append("\n");
    if (!trimmed.empty()) device.detailLine(trimmed);
    // A switch Android accepts late shows once the device is back.
    (void)device.restartAndWait(seconds(75));
    state = deviceOwnerState(device, agentPackage);
    if (state.agentIsOwner) {
      device.jobLine("Scanlume Agent подтверждён как Device Owner");
      return true;
    }
    if (state.ownerExists) {
      return fail(
          "после попытки назначения обнаружен другой Device Owner: " + device.brief(state.raw),
          ErrorKind::conflict);
    }
    // The refusal words are looked at only after the owner has been read, so a confirmed owner
    // wins over whatever the command printed. The second form would meet the same refusal and is
    // not tried.
    if (saysProvisioned(output)) {
      return fail(
          "Android уже завершил первичную настройку или содержит учётную запись; Device Owner "
          "можно назначить только после Factory Reset до добавления аккаунтов: " +
              device.brief(output),
          ErrorKind::conflict);
    }
  }
  return fail("Device Owner не назначен и Android его не подтвердил: " +
              device.brief(collected + "\n" + state.raw));
}

}  // namespace scanlume::manager
