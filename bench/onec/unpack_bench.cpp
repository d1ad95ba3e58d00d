// Unpacks a package of 900 MiB (nine deflated entries of 100 MiB, the total allowed) and reports
// the rate in MB/s and how far the process's resident memory rose above where it stood before:
// the entries stream through a small buffer, so the growth stays a few MiB whatever the size.
//
//   bench_onec_unpack [entries] [MiB per entry]

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "manager/onec/unpack.h"
#include "manager/onec/zip_test_support.h"
#include "testing/support/process_memory.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  using namespace scanlume::manager::onec;
  const int entries = argc > 1 ? std::stoi(argv[1]) : 9;
  const std::uint64_t entryBytes = (argc > 2 ? std::stoull(argv[2]) : 100) * 1024 * 1024;
  scanlume::testsupport::TempDir dir;
  const fs::path zip = dir.path() / "package.zip";
  testing::writeZeroZip(zip, entries, entryBytes);
  const std::uint64_t total = entryBytes * static_cast<std::uint64_t>(entries);

  scanlume::testsupport::resetPeak();
  const std::uint64_t before = scanlume::testsupport::statusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  auto unpacked = extractZipSafely(zip, dir.path() / "packages" / "ut11" / "1.0");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t peak = scanlume::testsupport::statusKiB("VmHWM");
  if (!unpacked) {
    fmt::print("unpack failed: {}\n", unpacked.error().message);
    return 1;
  }
  fmt::print("unpacked {} entries, {:.0f} MiB (archive {:.1f} MiB) in {:.2f} s: {:.0f} MB/s\n",
             entries, total / 1048576.0, fs::file_size(zip) / 1048576.0, seconds,
             total / 1e6 / seconds);
  fmt::print("resident before {:.1f} MiB, peak during {:.1f} MiB, growth {:.1f} MiB\n",
             before / 1024.0, peak / 1024.0, (peak > before ? peak - before : 0) / 1024.0);
  return 0;
}
