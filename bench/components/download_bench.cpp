// The package cache's verified download (streamed to a temporary file with its SHA-256, then
// compared and renamed over the target) of a 250 MiB file from a loopback server, against
// `curl -o` of the same file from the same server in the same run.
//   bench_component_download [rounds, default 3]
// Prints the best MB/s of each, their ratio (target: at least 0.8) and the growth of the
// process's peak resident memory during the first verified download (target: under 32 MiB).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/clock/clock.h"
#include "internal/crypto/crypto.h"
#include "internal/platform/program_run.h"
#include "manager/components/verified_download.h"
#include "manager/shell/web/tokens.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/process_memory.h"

namespace {

using namespace scanlume;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = 250ull << 20;
constexpr double kTargetRatio = 0.8;
constexpr double kTargetGrowthMiB = 32;

// The digest of the fake core's stream of that many bytes.
std::string streamDigest(std::uint64_t bytes) {
  crypto::Sha256 hash;
  std::string piece(1 << 20, '\0');
  for (std::uint64_t offset = 0; offset < bytes; offset += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i)
      piece[i] = fakemanagercore::streamByte(offset + i);
    hash.update(
        std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), bytes - offset)));
  }
  return hash.finishHex();
}

double megabytesPerSecond(Clock::time_point started) {
  return static_cast<double>(kBytes) /
         std::chrono::duration<double>(Clock::now() - started).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("component-bench-{}", ::getpid());
  std::filesystem::create_directories(folder);
  fakemanagercore::FakeCore core(folder);
  httpclient::Client http;
  manager::DataFolder data{folder};
  manager::CoreClient coreClient(data, core.address(), http);
  const manager::DownloadContext downloads{http, coreClient, clock::systemClock()};
  const std::string url = coreClient.baseURL() + "/api/stream?bytes=" + std::to_string(kBytes);
  const std::string sha256 = streamDigest(kBytes);
  const std::filesystem::path target = data.packages() / "ScanlumeAgent_custom.apk";
  const std::filesystem::path curled = folder / "curl.apk";

  double verifiedBest = 0;
  double curlBest = 0;
  double growthMiB = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::uint64_t peakBefore = testsupport::statusKiB("VmHWM");
    auto started = Clock::now();
    if (auto done = manager::downloadVerifiedFile(downloads, url, target, sha256,
                                                  static_cast<std::int64_t>(kBytes));
        !done) {
      std::fprintf(stderr, "verified download failed: %s\n", done.error().message.c_str());
      return 1;
    }
    verifiedBest = std::max(verifiedBest, megabytesPerSecond(started));
    if (round == 0)
      growthMiB = static_cast<double>(testsupport::statusKiB("VmHWM") - peakBefore) / 1024.0;

    started = Clock::now();
    const platform::ProgramRun run =
        platform::runProgram("/usr/bin/curl",
                             {"-s", "-f", "-o", curled.string(), "-H", "Host: 127.0.0.1:9098", "-H",
                              std::string(manager::kCoreTokenHeader) + ": " + core.token(), url},
                             clock::systemClock(), std::chrono::minutes(5));
    if (run.failure) {
      std::fprintf(stderr, "curl failed: %s %s\n", run.failure->c_str(), run.output.c_str());
      return 1;
    }
    curlBest = std::max(curlBest, megabytesPerSecond(started));
  }
  const double ratio = curlBest > 0 ? verifiedBest / curlBest : 0;
  std::printf("250 MiB from a loopback server, best of %d\n", rounds);
  std::printf("downloadVerifiedFile %.0f MB/s, curl -o %.0f MB/s\n", verifiedBest, curlBest);
  std::printf("ratio %.2f (target >= %.1f) %s\n", ratio, kTargetRatio,
              ratio >= kTargetRatio ? "ok" : "MISSED");
  std::printf("peak resident growth %.1f MiB (target < %.0f MiB) %s\n", growthMiB, kTargetGrowthMiB,
              growthMiB < kTargetGrowthMiB ? "ok" : "MISSED");
  std::filesystem::remove_all(folder);
  return 0;
}
