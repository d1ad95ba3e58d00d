#pragma once

// The behaviour script of the simulated terminal, read by the Remote API stand-in and by the
// MK500 simulator. One directive per line, "#" starts a comment, options are key=value:
//
//   init fail hresult=0x80004005    the session start returns this HRESULT
//   init timeout                    the session event is never signalled (no device answers)
//   init result hresult=0x80070005  the event is signalled with this outcome
//   fail op=<op> path=<terminal path> [skip=N] [times=N] [error=<code>]
//       the operation on that path fails with the last-error code (default 5) after the first
//       N matching calls went through (skip), for N calls (times; every call when absent);
//       op is attributes, mkdir, open, read, write, delete, move (by its source), move-to
//       (by its target) or process
//   agent [lock-delay-ms=N] [marker-delay-ms=N] [stop-delay-ms=N] [no-lock] [no-marker]
//         [ignore-stop]
//       how the simulated agent misbehaves: it takes its lock and writes its start line late
//       or never, stops late or never

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::testing::mk500 {

struct InitScript {
  enum class Mode { connect, fail, timeout, result };
  Mode mode = Mode::connect;
  std::int32_t hresult = 0;
};

struct FaultRule {
  std::string op;
  std::string path;  // lower-cased: terminal paths ignore letter case
  int skip = 0;
  int times = -1;  // -1: every matching call
  std::uint32_t error = 5;
};

struct AgentScript {
  int lockDelayMs = 0;
  int markerDelayMs = 0;
  int stopDelayMs = 0;
  bool noLock = false;
  bool noMarker = false;
  bool ignoreStop = false;
};

struct Script {
  InitScript init;
  std::vector<FaultRule> faults;
  AgentScript agent;
};

// Reads the script file; an empty name gives the well-behaved default. On failure `error`
// tells why and nothing is returned.
std::optional<Script> readScript(const std::string& fileName, std::string& error);

std::string asciiLower(std::string_view text);

}  // namespace scanlume::testing::mk500
