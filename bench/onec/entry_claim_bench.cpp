// A package of 247 MiB whose central directory holds 4.8 million entries (a ZIP64 archive, the
// only form that can count so many): how far the process's resident memory rises while the
// unpacking refuses it, against the 64 MiB it may grow by. With "reader" as the argument it
// also reports what the ZIP reader alone takes to open the same archive, the cost the
// refusal avoids.
//
//   bench_onec_entry_claim [entries] [reader]

#include <fmt/format.h>
#include <zip.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "manager/onec/unpack.h"
#include "testing/support/process_memory.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using scanlume::testsupport::resetPeak;
using scanlume::testsupport::statusKiB;

constexpr std::uint64_t kGrowthTargetKiB = 64 * 1024;

void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

// One empty stored file, then a directory of `entries` records of 8-character names that all
// point at it, then the ZIP64 end record, its locator and the plain end record. Written as it
// goes, a few MiB at a time.
void writeClaimingZip(const fs::path& path, std::uint64_t entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk;
  chunk += std::string("PK\x03\x04", 4);
  put(chunk, 20, 2);
  chunk += std::string(20, '\0');
  put(chunk, 1, 2);
  put(chunk, 0, 2);
  chunk += 'a';
  const std::uint64_t directoryOffset = chunk.size();
  std::uint64_t directoryBytes = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::size_t start = chunk.size();
    chunk += std::string("PK\x01\x02", 4);
    put(chunk, 20, 2);
    put(chunk, 20, 2);
    chunk += std::string(16, '\0');
    put(chunk, 0, 4);
    put(chunk, 8, 2);
    chunk += std::string(12, '\0');
    put(chunk, 0, 4);
    chunk += fmt::format("{:08}", i % 100000000);
    directoryBytes += chunk.size() - start;
    if (chunk.size() > (4u << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  const std::uint64_t zip64Offset = directoryOffset + directoryBytes;
  chunk += std::string("PK\x06\x06", 4);
  put(chunk, 44, 8);
  put(chunk, 45, 2);
  put(chunk, 45, 2);
  put(chunk, 0, 8);
  put(chunk, entries, 8);
  put(chunk, entries, 8);
  put(chunk, directoryBytes, 8);
  put(chunk, directoryOffset, 8);
  chunk += std::string("PK\x06\x07", 4);
  put(chunk, 0, 4);
  put(chunk, zip64Offset, 8);
  put(chunk, 1, 4);
  chunk += std::string("PK\x05\x06", 4);
  put(chunk, 0, 4);
  put(chunk, 0xffff, 2);
  put(chunk, 0xffff, 2);
  put(chunk, 0xffffffff, 4);
  put(chunk, 0xffffffff, 4);
  put(chunk, 0, 2);
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Resident growth in KiB and seconds taken by `step`, the peak measured from where it starts.
template <typename Step>
std::pair<std::uint64_t, double> measure(Step step) {
  resetPeak();
  const std::uint64_t before = statusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  step();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t peak = statusKiB("VmHWM");
  return {peak > before ? peak - before : 0, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace scanlume::manager::onec;
  const std::uint64_t entries = argc > 1 ? std::stoull(argv[1]) : 4'800'000;
  const bool reader = argc > 2 && std::string_view(argv[2]) == "reader";
  scanlume::testsupport::TempDir dir;
  const fs::path zip = dir.path() / "package.zip";
  writeClaimingZip(zip, entries);
  fmt::print("package of {:.1f} MiB claiming {} entries\n", fs::file_size(zip) / 1048576.0,
             entries);

  std::string refusal;
  const auto [growth, seconds] = measure([&] {
    auto unpacked = extractZipSafely(zip, dir.path() / "packages" / "ut11" / "1.0");
    refusal = unpacked ? "unpacked" : unpacked.error().message;
  });
  fmt::print("unpacking: \"{}\" in {:.3f} s, resident growth {:.1f} MiB (target under {} MiB): {}\n",
             refusal, seconds, growth / 1024.0, kGrowthTargetKiB / 1024,
             growth < kGrowthTargetKiB ? "met" : "MISSED");
  if (reader) {
    const auto [readerGrowth, readerSeconds] = measure([&] {
      int error = 0;
      if (zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &error)) zip_discard(archive);
    });
    fmt::print("the ZIP reader opening it alone: {:.3f} s, resident growth {:.1f} MiB\n",
               readerSeconds, readerGrowth / 1024.0);
  }
  return growth < kGrowthTargetKiB ? 0 : 1;
}
