#include "cmd/connector/runtime/sync.h"

#include <chrono>
#include <system_error>

#include "cmd/connector/runtime/local_urls.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/bundle.h"
#include "internal/runtimecfg/identity.h"
#include "internal/runtimecfg/store.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kFirstRun{3};
constexpr std::chrono::seconds kPeriod{5};
constexpr std::size_t kReplyLimit = 8388608;

httpclient::ClientOptions exchangeOptions() {
  httpclient::ClientOptions options;
  options.timeout = std::chrono::seconds(15);
  // The request carries the installation token and, while unsent, the source passwords.
  options.sameHostRedirectsOnly = true;
  return options;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

RuntimeSync::RuntimeSync(SyncContext context)
    : context_(std::move(context)),
      clock_(context_.clock ? *context_.clock : clock::systemClock()),
      client_(exchangeOptions()),
      commands_(context_.dataDir, context_.managerURL) {
  if (!context_.localURLs) context_.localURLs = localURLs;
}

void RuntimeSync::runtimeSyncLoop(std::stop_token stop) {
  auto nextTick = clock_.steadyNow() + kPeriod;
  if (!clock_.sleepFor(kFirstRun, stop)) return;
  while (!stop.stop_requested()) {
    runtimeSync();
    const auto now = clock_.steadyNow();
    if (nextTick > now) {
      if (!clock_.sleepUntil(nextTick, stop)) return;
      nextTick += kPeriod;
      continue;
    }
    // A tick fell during the run and waited for it; the ticks after it were dropped.
    while (nextTick <= now) nextTick += kPeriod;
  }
}

void RuntimeSync::runtimeSync() {
  std::lock_guard running(runMu_);
  run();
}

void RuntimeSync::run() {
  const runtimecfg::ConfigStore& store = *context_.config;
  auto loaded = store.load();
  if (!loaded || loaded->installation_token.empty() || loaded->server_url.empty()) return;
  runtimecfg::RuntimeConfig config = std::move(*loaded);
  auto failWith = [&](std::string text) {
    config.last_sync_error = std::move(text);
    (void)store.save(config);
  };

  if (auto identity = runtimecfg::EnsureIdentity(config, context_.dataDir); !identity) {
    return failWith(identity.error().message);
  }
  const bool versionDiffers = text::trim(config.version) != kVersion;
  const std::string oldSignature(text::trim(config.bundle.signature));

  std::vector<DevicePresence> devices;
  if (auto records = terminals::loadDevicesLocked(*context_.devices)) {
    const std::int64_t now = context_.devices->nowUnix();
    for (const terminals::DeviceRecord& record : terminals::presentAgents(*records, now)) {
      devices.push_back(devicePresence(record, now));
    }
  }
  auto request =
      httpclient::jsonRequest("POST", centralEndpoint(config, "/api/manager/runtime-sync"),
                              runtimeSyncReport(config, context_.localURLs(), devices));
  request.headers.set("Authorization", "Bearer " + config.installation_token);
  auto response = httpclient::sendReadingAtMost(client_, request, kReplyLimit);
  if (!response) return failWith(response.error().message);
  if (!response->ok()) {
    if (response->status == 401 || response->status == 403) resetInstallation(config);
    return failWith(httpFailureText(response->status, response->body));
  }

  auto body = json::parse(response->body);
  if (!body) return;
  auto answer = json::decode<RuntimeSyncResponse>(*body);
  if (!answer) return;

  bool signatureChanged = false;
  if (!answer->bundle.signature.empty()) {
    signatureChanged = text::trim(answer->bundle.signature) != oldSignature;
    if (auto applied = runtimecfg::ApplyBundle(config, answer->bundle); !applied) {
      return failWith(applied.error().message);
    }
  }
  acknowledgeSource(config, *answer);
  config.last_sync_at =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  config.last_sync_error.clear();
  (void)store.save(config);

  commands_.runManagerCommands(answer->commands, config);
  syncAssets(versionDiffers || signatureChanged, config, context_.dataDir, clock_,
             context_.assetDownloads);
  applyDeviceUpdates(*answer);
}

void RuntimeSync::applyDeviceUpdates(const RuntimeSyncResponse& response) {
  auto held = context_.devices->lock();
  auto records = terminals::loadDevices(held);
  if (!records) return;
  mergeDeviceUpdates(*records, response);
  (void)terminals::saveDevices(held, std::move(*records));
}

void RuntimeSync::resetInstallation(runtimecfg::RuntimeConfig& config) {
  config.installation_token.clear();
  config.setup_profile.clear();
  config.local_device_code.clear();
  config.device_name.clear();
  config.bundle = runtimecfg::SignedBundle();
  config.last_sync_at = 0;

  {
    auto held = context_.devices->lock();
    const fs::path& devices = held.registry().path();
    removeQuietly(devices);
    removeQuietly(fs::path(devices.string() + ".new"));
  }
  {
    auto held = context_.bootstraps->lock();
    const fs::path& codes = context_.bootstraps->path();
    removeQuietly(codes);
    removeQuietly(fs::path(codes.string() + ".new"));
  }
  const AssetPaths assets(context_.dataDir);
  removeQuietly(assets.index);
  removeQuietly(assets.state);
  std::error_code ignored;
  fs::remove_all(assets.folder, ignored);
}

}  // namespace scanlume::runtime
