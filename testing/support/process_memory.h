#pragma once

// A process's resident memory as the kernel counts it, for benchmarks that report how far a
// piece of work made it grow.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace scanlume::testsupport {

// A figure of /proc/<process>/status ("VmRSS" and "VmHWM" in KiB, "Threads"); 0 when the
// process is gone or shows no such figure.
inline std::uint64_t statusFigure(std::string_view process, std::string_view name) {
  std::ifstream status("/proc/" + std::string(process) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(std::string(name) + ":")) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// A figure of this process's status in KiB ("VmRSS", "VmHWM").
inline std::uint64_t statusKiB(std::string_view name) {
  return statusFigure("self", name);
}

// Starts the peak (VmHWM) over again from the resident size of now.
inline void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace scanlume::testsupport
