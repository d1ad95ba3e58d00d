/*
 * Finds an adb program, runs it under a time limit and words its failures. adbWorks and runADB
 * both search again at each call, so a program added or removed while the core runs counts from
 * the next command on. No result of a search is kept between calls.
 */
#include "cmd/manager-core/android/android.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "internal/platform/program_run.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The error_code form does not throw: a path that cannot be examined counts as absent. The right
// to execute is checked only for programs along PATH.
bool isProgramFile(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status) && !fs::is_directory(status);
}

// "adb" in the folders of PATH (empty elements, the current folder, are not searched).
fs::path adbOnPath() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // The last folder has no colon after it, so rest becomes empty and ends the loop. "/a::/b"
    // yields "/a", an empty element that is skipped, and "/b".
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / "adb";
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string joinArguments(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

}  // namespace

fs::path findADB(const AndroidContext& context, std::string_view configuredPath) {
  std::vector<fs::path> candidates;
  if (!configuredPath.empty()) candidates.emplace_back(configuredPath);
  if (const fs::path& program = context.options.programFolder; !program.empty()) {
    candidates.push_back(program / "tools" / "platform-tools" / "adb.exe");
    candidates.push_back(program / "platform-tools" / "adb.exe");
  }
  candidates.push_back(context.dataDir / "tools" / "platform-tools" / "adb.exe");
  for (const fs::path& candidate : candidates) {
    if (isProgramFile(candidate)) return candidate;
  }
  return adbOnPath();
}

bool adbWorks(const AndroidContext& context, std::string_view configuredPath) {
  const fs::path adb = findADB(context, configuredPath);
  if (adb.empty()) return false;
  // A time out is a failure too, so a program that hangs does not count as working.
  return !platform::runProgram(adb, {"version"}, *context.clock, 10s).failure;
}

ADBRun runADB(const AndroidContext& context, std::string_view serial,
              const std::vector<std::string>& arguments, const runtimecfg::RuntimeConfig& config) {
  const fs::path program = findADB(context, config.adb_path);
  if (program.empty()) return {.output = "", .error = Error(std::string(kADBNotConfigured))};
  const bool version = arguments.size() == 1 && arguments.front() == "version";
  platform::ProgramRun run =
      adb::run(program, serial, arguments, *context.clock, version ? 10s : 120s);
  // The output is moved out of run here, so the message below must read it from result.
  ADBRun result{.output = std::move(run.output), .error = std::nullopt};
  if (run.failure) {
    // Only the copy in the message is trimmed; result.output stays as adb wrote it.
    result.error = Error("adb " + joinArguments(arguments) + ": " + *run.failure + ": " +
                         std::string(text::trim(result.output)));
  }
  return result;
}

runtimecfg::RuntimeConfig configOrDefaults(const AndroidContext& context) {
  auto loaded = context.config->load();
  return loaded ? std::move(*loaded) : runtimecfg::DefaultConfig();
}

}  // namespace scanlume::managercore
