// Moving a 64 MiB file to and from the terminal through the Remote API stand-in (target:
// under 1 s each), beside the same work on local files alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "testing/mk500sim/simulated_terminal.h"
#include "wince-helper/rapi/host.h"
#include "wince-helper/rapi/session.h"
#include "wince-helper/remote_files.h"

namespace {

namespace fs = std::filesystem;
namespace mk500 = scanlume::testing::mk500;
using namespace scanlume::wince;

constexpr std::string_view kRemote = "\\Application\\MK500Scanlume\\big.bin";

// Bytes that do not compress or repeat in a way a file system could take a shortcut on.
std::string payload() {
  std::string bytes(kReadCap, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

class Terminal {
 public:
  Terminal() {
    source_ = terminal_.scratch() / "big.bin";
    std::ofstream(source_, std::ios::binary) << payload();
    auto api = rapi::loadRemoteApi(SCANLUME_FAKE_RAPI);
    if (!api || !rapi::initRAPI(*api, clock_)) std::abort();
    api_ = std::move(*api);
    files_.emplace(*api_, clock_);
    fs::create_directories(terminal_.local("\\Application\\MK500Scanlume"));
  }
  ~Terminal() { rapi::closeRAPI(*api_); }

  RemoteFiles& files() { return *files_; }
  const fs::path& source() const { return source_; }
  const mk500::SimulatedTerminal& terminal() const { return terminal_; }

 private:
  mk500::SimulatedTerminal terminal_;
  mk500::QuickClock clock_;
  fs::path source_;
  std::optional<rapi::RemoteApi> api_;
  std::optional<RemoteFiles> files_;
};

void BM_PushFile64MiB(benchmark::State& state) {
  Terminal terminal;
  for (auto _ : state) {
    if (!terminal.files().pushFile(terminal.source(), kRemote)) state.SkipWithError("push");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReadCap));
}
BENCHMARK(BM_PushFile64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadRemoteFile64MiB(benchmark::State& state) {
  Terminal terminal;
  fs::copy_file(terminal.source(), terminal.terminal().local(kRemote));
  for (auto _ : state) {
    auto content = terminal.files().readRemoteFile(kRemote);
    if (!content || content->size() != kReadCap) state.SkipWithError("read");
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReadCap));
}
BENCHMARK(BM_ReadRemoteFile64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Reference for the read: the same bytes read from a local file into a fresh text the same
// way (64 KiB blocks straight into room for the whole file, with the same large-page hint), so
// writing 64 MiB of new memory costs the same.
void BM_LocalRead64MiB(benchmark::State& state) {
  Terminal terminal;
  for (auto _ : state) {
    const int in = ::open(terminal.source().c_str(), O_RDONLY);
    std::string content;
    content.reserve(kReadCap + kBlockSize);
    rapi::adviseLargeBuffer(content.data(), content.capacity());
    while (true) {
      const size_t at = content.size();
      ssize_t got = 0;
      content.resize_and_overwrite(at + kBlockSize, [&](char* data, size_t) {
        got = ::read(in, data + at, kBlockSize);
        return at + (got > 0 ? static_cast<size_t>(got) : 0);
      });
      if (got <= 0) break;
    }
    ::close(in);
    if (content.size() != kReadCap) state.SkipWithError("read");
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReadCap));
}
BENCHMARK(BM_LocalRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Reference for the push: the same bytes copied between two local files in 64 KiB blocks.
void BM_LocalCopy64MiB(benchmark::State& state) {
  Terminal terminal;
  const fs::path target = terminal.terminal().local(kRemote);
  std::string buffer(kBlockSize, '\0');
  for (auto _ : state) {
    const int in = ::open(terminal.source().c_str(), O_RDONLY);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;) {
      if (::write(out, buffer.data(), static_cast<size_t>(got)) != got)
        state.SkipWithError("write");
    }
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReadCap));
}
BENCHMARK(BM_LocalCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
