#pragma once

// A program run to its end, as the system runs its tools (adb and the like): started directly
// with its argument list (no command shell), without a window, its standard input empty, its
// standard output and standard error caught together in the order written, and killed when it
// outlives its time-out.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/clock/clock.h"

namespace scanlume::platform {

// The failure text of a program killed at its time-out.
inline constexpr std::string_view kCommandTimedOut = "таймаут команды";
// The failure text of a program killed because its caller was asked to stop.
inline constexpr std::string_view kCommandStopped = "команда остановлена";

struct ProgramRun {
  // Everything the program wrote, also when it failed or was killed.
  std::string output;
  // Why the run did not succeed: the start failure, "exit status N", "signal: <name>" or
  // kCommandTimedOut; none when the program ended with exit status 0.
  std::optional<std::string> failure;
  // The program was killed at its time-out (the failure is then kCommandTimedOut).
  bool timedOut = false;
  // The program was killed at a stop request (the failure is then kCommandStopped).
  bool stopped = false;
};

// Runs `program` with `arguments` under the caller's environment and working folder. The
// time-out is measured on `clock`; at its end, or at a stop request on `stop`, the program and
// whatever it started in its own process group are killed, and what they wrote so far is kept.
ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, clock::Clock& clock,
                      clock::Duration timeout, std::stop_token stop = {});

}  // namespace scanlume::platform
