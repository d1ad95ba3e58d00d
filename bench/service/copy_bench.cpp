// The supervisor's copy of a child's output: a child writes 200 MiB in 4 KiB writes into its
// output pipe, and the copy passes every block it reads to the child's rotating log (open,
// append, close per block; the file moves to ".1" before it would pass 5 MiB).
//   log_copy    MB/s through the pipe, the copy and the rotating log; target at least 100 MB/s.
//               Each run checks the rotation: both generations within 5 MiB, and the older one
//               moved only when the next block would not fit (within one pipe read of 5 MiB).
//   reference   the same output read from the same pipe into one file kept open.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "cmd/service/output_copy.h"
#include "cmd/service/service_log.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace scanlume;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kOutputMiB = 200;

// A folder with the writing child in it, removed at the end.
class Workbench {
 public:
  Workbench() {
    fs::create_symlink(SCANLUME_TEST_CHILD_BIN, folder_ / "writer");
    std::ofstream(folder_ / "writer.plan") << "write " << kOutputMiB << "\n";
  }

  std::unique_ptr<platform::ChildProcess> startWriter() const {
    auto child = platform::ChildProcess::start(
        {.program = folder_ / "writer", .workingFolder = folder_, .environment = {}});
    if (!child) std::abort();
    return std::move(*child);
  }
  fs::path log() const { return folder_ / "writer.log"; }
  void clear() const {
    fs::remove(log());
    fs::remove(fs::path(log().string() + ".1"));
  }

 private:
  testsupport::TempDir scratch_;
  const fs::path& folder_ = scratch_.path();
};

void LogCopy(benchmark::State& state) {
  Workbench bench;
  const fs::path older = bench.log().string() + ".1";
  for (auto _ : state) {
    state.PauseTiming();
    bench.clear();
    state.ResumeTiming();
    auto child = bench.startWriter();
    log::RotatingLog log(bench.log(), service::kCutNotice);
    service::OutputTail tail;
    service::copyOutput(*child, log, tail);
    if (child->wait().code != 0) state.SkipWithError("the writer failed");

    const size_t live = fs::file_size(bench.log());
    const size_t old = fs::exists(older) ? fs::file_size(older) : 0;
    const bool rotated = live <= log::RotatingLog::kMaxFile && old <= log::RotatingLog::kMaxFile &&
                         old + 65536 > log::RotatingLog::kMaxFile && live > 0;
    if (!rotated) state.SkipWithError("rotation out of bounds");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputMiB * kMiB));
}

void Reference(benchmark::State& state) {
  Workbench bench;
  std::array<char, 65536> buffer;
  for (auto _ : state) {
    state.PauseTiming();
    bench.clear();
    state.ResumeTiming();
    auto child = bench.startWriter();
    const int fd = ::open(bench.log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    for (;;) {
      auto got = child->readOutput(buffer);
      if (!got || *got == 0) break;
      if (::write(fd, buffer.data(), *got) != static_cast<ssize_t>(*got)) break;
    }
    ::close(fd);
    if (child->wait().code != 0) state.SkipWithError("the writer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kOutputMiB * kMiB));
}

BENCHMARK(LogCopy)->Name("log_copy")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Reference)
    ->Name("reference")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
