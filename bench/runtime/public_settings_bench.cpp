// What every terminal asks for every ten seconds, under load: GET /api/public-settings with a
// bundle of a real store's size (40 playlist items, 40 idle video schedules, every media file
// cached) from 128 keep-alive connections, each from a loopback address of its own as 128
// terminals would be, each sending its next request as soon as its reply is read. The listener
// has the connector's options, request limits and front; the routes are the runtime's own, over
// a data folder as in service. The same load on a trivial route of the same listener is the
// reference.
//   bench_public_settings [seconds per run, default 10] [connections, default 128]
// Prints requests/s, median and p99 of both, the CPU time of the whole process (server and clients)
// per request, and the p99 against the target (under 10 ms).

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/runtime/page_listener.h"
#include "cmd/connector/runtime/assets.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/server.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace scanlume;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using httpserver::testing::RawConnection;

constexpr double kTargetP99Millis = 10;
constexpr int kPlaylistItems = 40;
constexpr int kLegacyVideos = 8;  // idle_video_urls beside the playlist's videos
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr std::string_view kMedia = "https://media.example.com/store-17/";

[[noreturn]] void quit(const std::string& what) {
  std::cerr << "public settings bench: " << what << "\n";
  std::exit(1);
}

bool isImage(int item) {
  return item % 5 == 4;
}

std::string itemURL(int item) {
  return fmt::format("{}promo-{:02}.{}", kMedia, item, isImage(item) ? "jpg" : "mp4");
}

std::string legacyVideoURL(int i) {
  return fmt::format("{}idle-{:02}.mp4", kMedia, i);
}

// The schedules a store's staff set up: every mode, zone offsets, repeats, expiries.
json::Object schedule(int i) {
  constexpr std::int64_t kStart = 1735700400;  // 2025-01-01 03:00 UTC
  json::Object s;
  switch (i % 5) {
    case 0:
      s.append("mode", "permanent");
      break;
    case 1:
      s.append("mode", "once");
      s.append("start_at", kStart + i * 86400);
      s.append("end_at", kStart + i * 86400 + 7200);
      break;
    case 2:
      s.append("mode", "daily");
      s.append("start_at", kStart + i * 600);
      s.append("duration_sec", 5400);
      s.append("timezone_offset_min", 180);
      s.append("repeat_every_sec", 1800);
      s.append("repeat_for_sec", 14400);
      break;
    case 3:
      s.append("mode", "weekly");
      s.append("start_at", kStart);
      s.append("duration_sec", 36000);
      s.append("weekdays", json::Value::array({0, 2, 4, 5}));
      s.append("interval", 1 + i % 2);
      s.append("timezone_offset_min", 180);
      break;
    default:
      s.append("mode", "monthly");
      s.append("start_at", kStart);
      s.append("month_day", 31);
      s.append("duration_sec", 86400);
      s.append("expires_at", kStart + 3LL * 365 * 86400);
      break;
  }
  return s;
}

json::Object bundleSettings() {
  json::Object settings;
  settings.append("store_name", "Гипермаркет №17");
  settings.append("logo_url", std::string(kMedia) + "logo.png");
  settings.append("background_url", std::string(kMedia) + "background.jpg");
  settings.append("barcode_image_url", std::string(kMedia) + "barcode.png");
  settings.append("idle_image_url", std::string(kMedia) + "idle.jpg");
  settings.append("idle_image_display_sec", 15);
  settings.append("show_footer_status", true);
  settings.append("show_second_price", true);
  settings.append("admin_pin", "4821");
  settings.append("vnc_password", "vnc-secret");
  settings.append("device_code", "7315");
  json::Array playlist;
  for (int i = 0; i < kPlaylistItems; ++i) {
    json::Object item;
    item.append("id", fmt::format("item-{:02}", i));
    item.append("type", isImage(i) ? "image" : "video");
    item.append("url", itemURL(i));
    item.append("enabled", i % 13 != 12);
    if (isImage(i)) item.append("duration_sec", 8 + i % 7);
    item.append("name", fmt::format("Акция недели {}", i + 1));
    playlist.emplace_back(std::move(item));
  }
  settings.append("cc600_ad_playlist", std::move(playlist));
  json::Array legacy;
  for (int i = 0; i < kLegacyVideos; ++i) legacy.emplace_back(legacyVideoURL(i));
  settings.append("idle_video_urls", std::move(legacy));
  // One schedule per video: the playlist's and the older list's, 40 in all.
  json::Object schedules;
  int made = 0;
  for (int i = 0; i < kPlaylistItems; ++i) {
    if (!isImage(i)) schedules.append(itemURL(i), schedule(made++));
  }
  for (int i = 0; i < kLegacyVideos; ++i) schedules.append(legacyVideoURL(i), schedule(made++));
  settings.append("idle_video_schedules", std::move(schedules));
  return settings;
}

// Every media URL of the settings held in the cache, with a small file each.
void cacheEveryMedia(const fs::path& dir) {
  std::vector<std::string> urls = {
      std::string(kMedia) + "logo.png", std::string(kMedia) + "background.jpg",
      std::string(kMedia) + "barcode.png", std::string(kMedia) + "idle.jpg"};
  for (int i = 0; i < kPlaylistItems; ++i) urls.push_back(itemURL(i));
  for (int i = 0; i < kLegacyVideos; ++i) urls.push_back(legacyVideoURL(i));

  const runtime::AssetPaths paths(dir);
  fs::create_directories(paths.folder);
  runtime::AssetIndex index;
  runtime::AssetState state;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string name = urls[i].substr(kMedia.size());
    std::ofstream(paths.folder / name, std::ios::binary) << "cached media";
    index[urls[i]] = name;
    runtime::AssetRecord& record = state.assets[urls[i]];
    record.filename = name;
    record.sha256 = fmt::format("{:064x}", 0x5eed0000 + i);
    record.content_length = 12;
  }
  if (auto w = runtime::writeJSONAtomic(paths.index, json::encode(index), 0644); !w) {
    quit(w.error().message);
  }
  if (auto w = runtime::writeJSONAtomic(paths.state, json::encode(state), 0644); !w) {
    quit(w.error().message);
  }
}

void prepareDataDir(const fs::path& dir) {
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = "https://central.example";
  config.bundle.payload.store_name = "Магазин 17";
  config.bundle.payload.settings = bundleSettings();
  if (auto saved = runtimecfg::ConfigStore(dir).save(config); !saved) quit(saved.error().message);
  cacheEveryMedia(dir);
}

struct Figures {
  double requestsPerSecond = 0;
  double medianMillis = 0;
  double p99Millis = 0;
  std::int64_t failures = 0;
  // User and system time of the whole process (server and clients) per counted request.
  double cpuMicrosPerRequest = 0;
};

double processCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each connection on its own thread and source address, requests back to back; the first
// kWarmUp of the run is not counted.
Figures load(std::uint16_t port, const std::string& path, int connections,
             std::chrono::seconds seconds) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto measuredFrom = Clock::now() + kWarmUp;
  const auto until = measuredFrom + seconds;
  std::vector<std::vector<double>> millis(static_cast<std::size_t>(connections));
  std::atomic<std::int64_t> failures{0};
  std::atomic<double> cpuAtStart{0};
  std::jthread cpuMark([&] {
    std::this_thread::sleep_until(measuredFrom);
    cpuAtStart = processCPUSeconds();
  });
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        const std::string source = fmt::format("127.0.{}.{}", 1 + c / 250, 2 + c % 250);
        auto connection = std::make_unique<RawConnection>(port, source);
        auto& mine = millis[static_cast<std::size_t>(c)];
        while (Clock::now() < until) {
          const auto start = Clock::now();
          const bool sent = connection->send(request);
          const auto reply = sent ? connection->read() : httpserver::testing::RawResponse{};
          const auto end = Clock::now();
          if (!reply.ok || reply.status != 200) {
            if (start >= measuredFrom) failures.fetch_add(1);
            connection = std::make_unique<RawConnection>(port, source);
            continue;
          }
          if (start >= measuredFrom) {
            mine.push_back(std::chrono::duration<double, std::milli>(end - start).count());
          }
        }
      });
    }
  }
  cpuMark.join();
  const double cpuSeconds = processCPUSeconds() - cpuAtStart.load();
  std::vector<double> all;
  for (const auto& some : millis) all.insert(all.end(), some.begin(), some.end());
  Figures figures;
  figures.failures = failures.load();
  if (all.empty()) return figures;
  std::sort(all.begin(), all.end());
  figures.requestsPerSecond =
      static_cast<double>(all.size()) / static_cast<double>(seconds.count());
  figures.medianMillis = all[all.size() / 2];
  figures.cpuMicrosPerRequest = cpuSeconds * 1e6 / static_cast<double>(all.size());
  figures.p99Millis = all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds seconds(argc > 1 ? std::atoi(argv[1]) : 10);
  const int connections = argc > 2 ? std::atoi(argv[2]) : 128;
  if (auto raised = httpserver::raiseOpenFileLimit(); !raised) {
    std::fprintf(stderr, "%s\n", raised.error().message.c_str());
  }

  const testsupport::TempDir scratch;
  const fs::path& dir = scratch.path();
  prepareDataDir(dir);
  bench::PageListener page(dir);
  page.router.handle("/bench", [](httpserver::Request&, httpserver::ResponseWriter& w) {
    httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
  });
  const std::uint16_t port = page.start();

  // The reply is what a terminal must get: settings with the cached media pointed at this
  // listener and no secrets.
  const auto sample =
      httpserver::testing::exchange(port, "GET /api/public-settings HTTP/1.1\r\nHost: x\r\n\r\n");
  if (sample.status != 200 ||
      sample.body.find("/api/assets/promo-00.mp4?v=") == std::string::npos ||
      sample.body.find("admin_pin") != std::string::npos) {
    quit(fmt::format("unexpected reply {}: {}", sample.status, sample.body.substr(0, 300)));
  }

  const Figures settings = load(port, "/api/public-settings", connections, seconds);
  const Figures trivial = load(port, "/bench", connections, seconds);
  std::printf("%d connections, %lld s each, reply of %zu bytes\n", connections,
              static_cast<long long>(seconds.count()), sample.body.size());
  std::printf("%-26s %12s %10s %10s %9s %12s\n", "route", "requests/s", "median ms", "p99 ms",
              "failures", "CPU us/req");
  for (const auto& [name, f] : {std::pair{"GET /api/public-settings", settings},
                                std::pair{"GET /bench (trivial)", trivial}}) {
    std::printf("%-26s %12.0f %10.2f %10.2f %9lld %12.1f\n", name, f.requestsPerSecond,
                f.medianMillis, f.p99Millis, static_cast<long long>(f.failures),
                f.cpuMicrosPerRequest);
  }
  const bool met = settings.p99Millis < kTargetP99Millis && settings.failures == 0;
  std::printf("public settings p99 %.2f ms (target < %.0f ms; trivial route %.2f ms)%s\n",
              settings.p99Millis, kTargetP99Millis, trivial.p99Millis, met ? "" : "  MISSED");
  return met ? 0 : 1;
}
