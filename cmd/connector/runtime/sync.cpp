/*
 * Runs the periodic exchange with the central service and applies its answer. A run goes through
 * exchange, which loads the configuration, sends the report and saves the outcome, and then
 * follow, which handles commands, media and terminal updates. runMu_ keeps whole runs apart,
 * whether they come from the loop or from runtimeSync. turnMu_ guards the request counters through
 * which runtimeSyncNow wakes the loop and learns that its exchange is over. It is held briefly and
 * is not kept while waiting for runMu_.
 */
#include "cmd/connector/runtime/sync.h"

#include <chrono>
#include <system_error>

#include "cmd/connector/runtime/local_urls.h"
#include "internal/clock/unix_time.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/bundle.h"
#include "internal/runtimecfg/identity.h"
#include "internal/runtimecfg/store.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kFirstRun{3};
constexpr std::chrono::seconds kPeriod{5};
// Used twice: as the HTTP client's timeout and as the longest wait of runtimeSyncNow. Changing it
// moves both.
constexpr std::chrono::seconds kExchangeLimit{15};
constexpr std::size_t kReplyLimit = 8388608;

httpclient::ClientOptions exchangeOptions() {
  httpclient::ClientOptions options;
  options.timeout = kExchangeLimit;
  // The request carries the installation token and, while unsent, the source passwords.
  options.sameHostRedirectsOnly = true;
  return options;
}

// The error_code overload does not throw on a file-system error, so a missing or locked file does
// not stop the deletions that follow.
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
  if (!context_.localURLs) context_.localURLs = [] { return localURLs("8096"); };
}

void RuntimeSync::runtimeSyncLoop(std::stop_token stop) {
  {
    sync::Lock lock(turnMu_);
    loopEnded_ = false;
  }
  // Times from a start at 0: nextTick is 5 and due is 3. The run at 3 leaves nextTick at 5; the
  // run at 5 moves it to 10. If that run lasts until 12, the next one starts at once and nextTick
  // goes to 15, so the tick at 10 is made up for and the rhythm of 5 is kept.
  auto nextTick = clock_.steadyNow() + kPeriod;
  auto due = clock_.steadyNow() + kFirstRun;
  for (;;) {
    const Turn turn = waitForTurn(due, stop);
    if (turn == Turn::stop) break;
    if (turn == Turn::scheduled) {
      // The tick that made the run due is taken, and with it those that fell during a long
      // run: they were dropped, as a ticker keeps one waiting at most.
      const auto now = clock_.steadyNow();
      while (nextTick <= now) nextTick += kPeriod;
      due = nextTick;
    }
    // An asked run leaves due as it was, so extra requests do not push back the scheduled run.
    loopRun();
  }
  sync::Lock lock(turnMu_);
  // Releases requests still waiting in runtimeSyncNow, which no further run of this loop would
  // serve.
  loopEnded_ = true;
  turnChanged_.notify_all();
}

RuntimeSync::Turn RuntimeSync::waitForTurn(clock::SteadyTime due, std::stop_token stop) {
  sync::Lock lock(turnMu_);
  clock_.waitUntil(lock.native(), turnChanged_, due, stop,
                   [&]() REQUIRES(turnMu_) { return asked_ > taken_; });
  if (stop.stop_requested()) return Turn::stop;
  // A run that is due serves the requests too.
  return clock_.steadyNow() >= due ? Turn::scheduled : Turn::asked;
}

void RuntimeSync::loopRun() {
  std::uint64_t serving = 0;
  {
    sync::Lock lock(turnMu_);
    // The number is fixed before the exchange reads anything. With asked_ at 3 this run serves
    // tickets up to 3; a request arriving during the exchange gets 4 and makes waitForTurn start
    // another run, because this report may already have been built without its news.
    serving = taken_ = asked_;
  }
  sync::Lock running(runMu_);
  auto exchanged = exchange();
  {
    sync::Lock lock(turnMu_);
    // Set after a failed exchange too, so waiters do not sit out the time limit. It comes before
    // follow, whose commands and downloads they need not wait for, though runMu_ stays held until
    // those are done.
    exchanged_ = serving;
    turnChanged_.notify_all();
  }
  if (exchanged) follow(*exchanged);
}

void RuntimeSync::runtimeSyncNow() {
  sync::Lock lock(turnMu_);
  const std::uint64_t ticket = ++asked_;
  turnChanged_.notify_all();
  clock_.waitUntil(lock.native(), turnChanged_, clock_.steadyNow() + kExchangeLimit, {},
                   [&]() REQUIRES(turnMu_) { return exchanged_ >= ticket || loopEnded_; });
}

void RuntimeSync::runtimeSync() {
  sync::Lock running(runMu_);
  if (auto exchanged = exchange()) follow(*exchanged);
}

// An empty result means that nothing is to follow: the connector has no token or server address,
// the exchange failed, or the answer could not be read.
std::optional<RuntimeSync::Exchanged> RuntimeSync::exchange() {
  const runtimecfg::ConfigStore& store = *context_.config;
  auto loaded = store.load();
  if (!loaded || loaded->installation_token.empty() || loaded->server_url.empty()) {
    return std::nullopt;
  }
  // Saves write only what this exchange changed: the manager core saves settings meanwhile.
  const runtimecfg::RuntimeConfig base = *loaded;
  runtimecfg::RuntimeConfig config = std::move(*loaded);
  // Holds config by reference, so the save also carries what was changed before the failure, such
  // as the fields cleared by resetInstallation.
  auto failWith = [&](std::string text) -> std::optional<Exchanged> {
    config.last_sync_error = std::move(text);
    (void)store.saveChanges(base, config);
    return std::nullopt;
  };

  if (auto identity = runtimecfg::EnsureIdentity(config, context_.dataDir); !identity) {
    return failWith(identity.error().message);
  }
  const bool versionDiffers = text::trim(config.version) != kVersion;
  // Copied into a string of its own before ApplyBundle gets config, since a view into the old
  // bundle could be left dangling.
  const std::string oldSignature(text::trim(config.bundle.signature));

  std::vector<DevicePresence> devices;
  // When the registry cannot be loaded, the report still goes out, with an empty terminal list.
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
    // The reset comes before failWith so that the cleared token is saved with the error text; once
    // it is stored, later runs stop at the token check above.
    if (response->status == 401 || response->status == 403) resetInstallation(config);
    return failWith(httpFailureText(response->status, response->body));
  }

  auto body = json::parse(response->body);
  if (!body) return std::nullopt;
  auto answer = json::decode<RuntimeSyncResponse>(*body);
  if (!answer) return std::nullopt;

  bool signatureChanged = false;
  // An answer without a signature leaves the stored bundle as it is and does not count as a
  // change.
  if (!answer->bundle.signature.empty()) {
    signatureChanged = text::trim(answer->bundle.signature) != oldSignature;
    if (auto applied = runtimecfg::ApplyBundle(config, answer->bundle); !applied) {
      return failWith(applied.error().message);
    }
  }
  acknowledgeSource(config, *answer);
  config.last_sync_at = clock::unixSeconds(clock_);
  config.last_sync_error.clear();
  (void)store.saveChanges(base, config);
  // The flag forces the assets when the stored version differed from kVersion or a bundle with
  // another signature was applied.
  return Exchanged{std::move(*answer), std::move(config), versionDiffers || signatureChanged};
}

void RuntimeSync::follow(const Exchanged& exchanged) {
  commands_.runManagerCommands(exchanged.answer.commands, exchanged.config);
  syncAssets(exchanged.forceAssets, exchanged.config, context_.dataDir, clock_,
             context_.assetDownloads);
  applyDeviceUpdates(exchanged.answer);
}

// One lock spans the load, the merge and the save, so that a change made by another holder of the
// lock cannot fall between them and be overwritten.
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
    // The registry's lock is released at the end of this block, before the bootstrap store's is
    // taken, so the two are not held together here.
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
