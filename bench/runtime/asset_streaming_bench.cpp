// Terminals' media from the connector's cache: GET /api/assets/<video> of a large cached file
// over loopback, read by a client that counts and drops the bytes. The listener has the
// connector's options, request limits and front; the route is the runtime's own. The reference
// from the same run is what loopback gives: the same file sent by sendfile(2) on a plain
// connection. Memory must stay flat: the process's resident size after the runs is compared
// with before.
//   bench_asset_streaming [MiB, default 256] [runs, default 5]
// Prints MB/s of both (best and median run) and the median against the target (at least
// 500 MB/s), and the growth of the resident size.

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime/page_listener.h"
#include "testing/support/process_memory.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMBps = 500;
constexpr std::string_view kName = "promo-video.mp4";

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "asset streaming bench: " << what << "\n";
  std::exit(1);
}

// Resident size of this process in KiB.
long residentKiB() {
  return static_cast<long>(testsupport::statusKiB("VmRSS"));
}

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    quit("no loopback connection");
  }
  return fd;
}

// Reads and drops until `wanted` bytes after the reply's head (when `httpHead`) have come;
// the count of body bytes read.
std::uint64_t drain(int fd, std::uint64_t wanted, bool httpHead) {
  std::vector<char> buffer(1 << 20);
  std::string head;
  std::uint64_t body = 0;
  while (body < wanted) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (httpHead && head.find("\r\n\r\n") == std::string::npos) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!head.starts_with("HTTP/1.1 200")) quit("reply " + head.substr(0, head.find('\r')));
      body += head.size() - end - 4;
      continue;
    }
    body += static_cast<std::uint64_t>(n);
  }
  return body;
}

double megabytesPerSecond(std::uint64_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// One GET of the cached file through the route.
double throughRoute(std::uint16_t port, std::uint64_t size) {
  const int fd = connectTo(port);
  const std::string request =
      fmt::format("GET /api/assets/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kName);
  const auto start = Clock::now();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    quit("request not sent");
  }
  const std::uint64_t got = drain(fd, size, true);
  const auto took = Clock::now() - start;
  ::close(fd);
  if (got != size) quit(fmt::format("{} of {} bytes", got, size));
  return megabytesPerSecond(got, took);
}

// The same bytes by sendfile(2) on a plain loopback connection: the ceiling here.
double bySendfile(const fs::path& file, std::uint64_t size) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    quit("no loopback listener");
  }
  std::jthread sender([&] {
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int source = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    while (peer >= 0 && source >= 0 && static_cast<std::uint64_t>(offset) < size) {
      if (::sendfile(peer, source, &offset, size - static_cast<std::uint64_t>(offset)) <= 0) break;
    }
    ::close(source);
    ::close(peer);
  });
  const auto start = Clock::now();
  const int fd = connectTo(ntohs(address.sin_port));
  const std::uint64_t got = drain(fd, size, false);
  const auto took = Clock::now() - start;
  ::close(fd);
  sender.join();
  ::close(listener);
  if (got != size) quit(fmt::format("sendfile: {} of {} bytes", got, size));
  return megabytesPerSecond(got, took);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256) << 20;
  const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);

  const testsupport::TempDir scratch;
  const fs::path& dir = scratch.path();
  const fs::path file = dir / "assets" / std::string(kName);
  fs::create_directories(file.parent_path());
  {
    // Random bytes: nothing on the way can make them smaller.
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(
          reinterpret_cast<const char*>(block.data()),
          static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written)));
    }
    if (!out) quit("cannot write the file");
  }

  bench::PageListener page(dir);
  const std::uint16_t port = page.start();

  // One run of each first, so that the file is in the page cache and the listener's threads
  // have their buffers before the resident size is taken.
  (void)throughRoute(port, size);
  (void)bySendfile(file, size);
  const long before = residentKiB();
  std::vector<double> route;
  std::vector<double> reference;
  for (int run = 0; run < runs; ++run) {
    route.push_back(throughRoute(port, size));
    reference.push_back(bySendfile(file, size));
  }
  const long growth = residentKiB() - before;

  std::printf("%llu MiB file, %d runs each\n", static_cast<unsigned long long>(size >> 20), runs);
  std::printf("%-34s %12s %12s\n", "", "median MB/s", "best MB/s");
  std::printf("%-34s %12.0f %12.0f\n", "GET /api/assets/ (connector)", median(route),
              *std::max_element(route.begin(), route.end()));
  std::printf("%-34s %12.0f %12.0f\n", "sendfile(2), plain loopback", median(reference),
              *std::max_element(reference.begin(), reference.end()));
  const bool met = median(route) >= kTargetMBps;
  std::printf(
      "asset streaming %.0f MB/s (target >= %.0f MB/s; sendfile on loopback %.0f MB/s), resident "
      "size %+ld KiB over %d runs%s\n",
      median(route), kTargetMBps, median(reference), growth, runs, met ? "" : "  MISSED");
  return met ? 0 : 1;
}
