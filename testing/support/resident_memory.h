#pragma once

// The process's resident memory as the kernel counts it, for the benchmarks that report how
// far one step makes it grow.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace scanlume::testsupport {

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it is not there.
inline std::uint64_t statusKiB(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(std::string(name) + ":")) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// Starts the peak (VmHWM) over again from the resident size of now.
inline void resetPeakResident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace scanlume::testsupport
