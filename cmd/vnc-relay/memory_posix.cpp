/*
 * Measures the process afresh on each call from glibc's allocator counters and Linux's /proc, with
 * a fallback where /proc cannot be read.
 */
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cmd/vnc-relay/memory.h"

namespace scanlume::vncrelay {

std::uint64_t processRSS(std::uint64_t fallback) {
  // statm: total and resident size in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return fallback;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

MemoryFigures readMemoryFigures() {
  MemoryFigures figures;
  const struct mallinfo2 info = ::mallinfo2();
  // Blocks that malloc maps directly (hblkhd) are in neither uordblks nor arena, so both sums add
  // them.
  figures.heap_alloc_bytes = info.uordblks + info.hblkhd;
  figures.heap_sys_bytes = info.arena + info.hblkhd;
  figures.rss_bytes = processRSS(figures.heap_sys_bytes);
  std::error_code error;
  std::int64_t threads = 0;
  // One entry per thread; a failed listing keeps the count so far, raised to at least 1.
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++threads;
  }
  figures.goroutines = std::max<std::int64_t>(threads, 1);
  return figures;
}

}  // namespace scanlume::vncrelay
