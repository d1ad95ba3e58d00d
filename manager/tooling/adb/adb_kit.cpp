/*
 * Runs adb as a child process and builds on that, layer by layer, the handling of a device that
 * drops off the link. Commands pass through fromRun, so their output survives a failure;
 * waitForAdbDevice polls on top of them, restartAdbAndWait adds a server restart, and adbRetryOnce
 * judges a result by its words before it asks awaitAdbReturn for recovery. The kit's stop token
 * goes into the runs and pauses alike, so one stop request cuts through all the layers.
 */
#include "manager/tooling/adb/adb_kit.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "internal/json/present_text.h"
#include "internal/platform/program_run.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"
#include "manager/tooling/adb/configured_adb.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also the pause between killing the ADB server and starting it again.
constexpr auto kPoll = 1200ms;

CommandResult fromRun(platform::ProgramRun run) {
  CommandResult result{.output = std::move(run.output), .error = std::nullopt};
  if (run.failure) {
    // Only a deadline gets a kind of its own; a failed start and a bad exit status both stay at
    // none, so callers tell those apart by text.
    result.error = Error(*run.failure, run.timedOut ? ErrorKind::timeout : ErrorKind::none);
  }
  return result;
}

}  // namespace

std::filesystem::path configuredAdbPath(const json::Value& coreConfig) {
  return json::presentText(coreConfig.find("adb_path"));
}

CommandResult runCommand(clock::Clock& clock, clock::Duration timeout, const fs::path& program,
                         const std::vector<std::string>& arguments, std::stop_token stop) {
  return fromRun(platform::runProgram(program, arguments, clock, timeout, std::move(stop)));
}

CommandResult adbDevice(const AdbKit& kit, clock::Duration timeout, const fs::path& adbPath,
                        std::string_view serial, const std::vector<std::string>& arguments) {
  return fromRun(adb::run(adbPath, serial, arguments, kit.clock, timeout, kit.stop));
}

Result<void> waitForAdbDevice(const AdbKit& kit, Job* job, const fs::path& adbPath,
                              std::string_view serial, clock::Duration wait) {
  const clock::SteadyTime deadline = kit.clock.steadyNow() + wait;
  std::string lastState;
  // The deadline is checked only between tries, so a query begun just before it can still use its
  // own 8 s; a wait of zero sends no query at all.
  while (kit.clock.steadyNow() < deadline) {
    const CommandResult state = adbDevice(kit, 8s, adbPath, serial, {"get-state"});
    lastState = text::trimmed(state.output);
    // Both tests are needed: a failed get-state can print "error: device offline", which holds the
    // word "device" too.
    if (!state.error && lastState.find("device") != std::string::npos) return {};
    if (!kit.clock.sleepFor(kPoll, kit.stop)) break;
  }
  // Checked before the listing, so that a stopped wait ends as aborted and not as a missing
  // device, and starts no further adb run.
  if (kit.stop.stop_requested()) return managerEnding();
  const CommandResult devices = runCommand(kit.clock, 10s, adbPath, {"devices", "-l"}, kit.stop);
  if (job) kit.jobs.log(*job, "ADB devices: " + text::trimmed(devices.output));
  return fail(fmt::format("ADB-устройство {} не найдено ({})", serial, lastState),
              ErrorKind::unavailable);
}

CommandResult adbPush(const AdbKit& kit, const fs::path& adbPath, std::string_view serial,
                      const fs::path& localPath, std::string_view devicePath) {
  constexpr int kAttempts = 3;
  CommandResult last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto ready = waitForAdbDevice(kit, nullptr, adbPath, serial, 30s); !ready) {
      // No push ran in this attempt, so the wait's message takes the place of adb's output and the
      // caller still gets a failed result.
      last = {.output = ready.error().message, .error = ready.error()};
    } else {
      last = adbDevice(kit, 35s, adbPath, serial,
                       {"push", localPath.string(), std::string(devicePath)});
      if (!last.error) return last;
    }
    // Nothing follows the last attempt, so three attempts make at most two server starts and two
    // pauses.
    if (attempt == kAttempts) break;
    runCommand(kit.clock, 10s, adbPath, {"start-server"}, kit.stop);
    if (!kit.clock.sleepFor(2s, kit.stop)) break;
  }
  return last;
}

bool isTransientAdbError(std::string_view output, const std::optional<Error>& error) {
  static constexpr std::array<std::string_view, 7> kLinkLost = {
      "waiting for device",         "device not found", "device offline",
      "no devices/emulators found", "transport error",  "closed",
      "cannot connect to daemon"};
  std::string joined(output);
  // The blank keeps the end of the output and the start of the error from forming a phrase
  // together.
  joined += ' ';
  if (error) joined += error->message;
  // The phrases are in lower case, so the text must be as well: "error: Closed" matches "closed".
  const std::string text = text::toLower(text::trim(joined));
  for (std::string_view phrase : kLinkLost) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Result<void> awaitAdbReturn(const AdbKit& kit, const fs::path& adbPath, std::string_view serial,
                            std::string_view stage, clock::Duration wait,
                            std::vector<std::string>& notes) {
  // A link that returns by itself within 6 s leaves no note and no restart.
  if (waitForAdbDevice(kit, nullptr, adbPath, serial, 6s)) return {};
  notes.push_back(fmt::format(
      "ADB временно пропал на этапе «{}»; Manager ожидает повторное подключение устройства",
      stage));
  // This probes for another 8 s before it kills the server, so a restart comes only after about 6
  // + 8 = 14 s without the device.
  if (auto back = restartAdbAndWait(kit, nullptr, adbPath, serial, wait); !back) {
    return fail(back.error().wrap(fmt::format("устройство не вернулось в ADB на этапе {}", stage)));
  }
  notes.push_back(fmt::format("ADB восстановлен; продолжаю этап «{}»", stage));
  return {};
}

CommandResult adbRetryOnce(const AdbKit& kit, const fs::path& adbPath, std::string_view serial,
                           std::string_view stage, clock::Duration timeout,
                           std::vector<std::string>& notes,
                           const std::vector<std::string>& arguments) {
  CommandResult first = adbDevice(kit, timeout, adbPath, serial, arguments);
  // The words decide even when the command succeeded, so a command that already took effect may
  // run twice; pass only commands that bear repeating.
  if (!isTransientAdbError(first.output, first.error)) return first;
  notes.push_back(fmt::format(
      "ADB временно потерял устройство на этапе «{}»; восстанавливаю соединение и повторяю "
      "команду один раз",
      stage));
  if (auto back = awaitAdbReturn(kit, adbPath, serial, stage, 180s, notes); !back) {
    // The output stays that of the first run, while the error becomes the recovery's, which tells
    // why there was no second run.
    return {.output = std::move(first.output), .error = back.error()};
  }
  return adbDevice(kit, timeout, adbPath, serial, arguments);
}

std::string logcatErrors(const AdbKit& kit, const fs::path& adbPath, std::string_view serial) {
  const CommandResult log =
      adbDevice(kit, 18s, adbPath, serial,
                {"logcat", "-d", "-t", "180", "AndroidRuntime:E", "ActivityManager:E", "*:S"});
  return shortOutput(log.output);
}

std::string shortOutput(std::string_view text) {
  constexpr std::size_t kMaxBytes = 700;
  std::string folded;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedRune rune = text::decodeRune(text.substr(i));
    // At least one byte is consumed each round, so the loop ends whatever size the decoder
    // reports.
    const std::size_t width = std::max<std::size_t>(rune.size, 1);
    if (text::isSpace(rune.rune)) {
      // A blank is only remembered here and written before the next visible character, so leading
      // and trailing white space vanish: "  a \t b " becomes "a b".
      blank = !folded.empty();
    } else {
      if (blank) folded += ' ';
      blank = false;
      folded.append(text.substr(i, width));
    }
    i += width;
  }
  if (folded.size() <= kMaxBytes) return folded;
  // The limit covers the text without the ellipsis, whose three bytes can bring the result to 703.
  std::string cut(text::cutUtf8(folded, kMaxBytes));
  return cut + "…";
}

Result<void> restartAdbAndWait(const AdbKit& kit, Job* job, const fs::path& adbPath,
                               std::string_view serial, clock::Duration wait) {
  // The job is withheld from this first probe, so a short loss does not put a device list on its
  // page.
  if (waitForAdbDevice(kit, nullptr, adbPath, serial, 8s)) return {};
  if (job) {
    kit.jobs.log(*job,
                 "ADB временно пропал; перезапускаю локальный ADB-сервер и ожидаю устройство");
  }
  // The results of both server commands are ignored on purpose: the wait at the end decides
  // whether the restart helped.
  runCommand(kit.clock, 12s, adbPath, {"kill-server"}, kit.stop);
  kit.clock.sleepFor(kPoll, kit.stop);
  runCommand(kit.clock, 15s, adbPath, {"start-server"}, kit.stop);
  return waitForAdbDevice(kit, job, adbPath, serial, wait);
}

}  // namespace scanlume::manager
