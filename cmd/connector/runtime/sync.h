#pragma once

// The runtime sync with the central service: every few seconds the connector reports itself
// and its present Agent terminals (and the local source settings while they are unsent), and
// applies what the answer brings: a signed settings bundle, the acknowledgement of the source
// settings, manager commands, terminal names and remote-screen requests. A 401 or 403 makes
// the connector forget its installation.
//
//   runtime::RuntimeSync sync({.dataDir = dir, .clock = &clock, .config = &store,
//                              .devices = &devices, .bootstraps = &bootstraps});
//   std::jthread loop([&](std::stop_token stop) { sync.runtimeSyncLoop(stop); });
//   sync.runtimeSyncNow();  // inside a terminal's activation: the loop reports it at once
//
// The outcome of each exchange is left in config.json (last_sync_at, last_sync_error).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/connector/runtime/assets.h"
#include "cmd/connector/runtime/commands.h"
#include "cmd/connector/terminals/bootstraps.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/clock/clock.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "internal/sync/mutex.h"

namespace scanlume::runtime {

// One present Agent terminal in the report; never its token.
struct DevicePresence {
  std::string device_id;
  std::string hardware_id;
  std::string name;
  std::int64_t name_updated_at_ms = 0;
  bool name_dirty = false;
  std::string device_type;
  std::string app_version;
  std::string agent_version;
  std::string boot_id;
  std::string ip;
  std::int64_t last_seen_at = 0;
  std::int64_t online_since_at = 0;
  std::int64_t last_seen_age_sec = 0;
  std::int64_t online_duration_sec = 0;
  std::int64_t transport_seen_at = 0;
  std::int64_t transport_online_since_at = 0;
  bool agent_token_set = false;
  bool agent_code_set = false;
  std::string agent_auth_state;
  std::string agent_last_error;
  bool vnc_active = false;
  std::string vnc_status;
  bool vnc_service_running = false;
  bool vnc_port_open = false;
  std::int64_t client_bootstrap_at = 0;
  std::int64_t agent_seen_at = 0;
  std::int64_t client_seen_at = 0;

  static constexpr auto jsonFields() {
    using P = DevicePresence;
    return json::fields(
        json::field("device_id", &P::device_id), json::field("hardware_id", &P::hardware_id),
        json::field("name", &P::name), json::field("name_updated_at_ms", &P::name_updated_at_ms),
        json::field("name_dirty", &P::name_dirty), json::field("device_type", &P::device_type),
        json::field("app_version", &P::app_version),
        json::field("agent_version", &P::agent_version), json::field("boot_id", &P::boot_id),
        json::field("ip", &P::ip), json::field("last_seen_at", &P::last_seen_at),
        json::field("online_since_at", &P::online_since_at),
        json::field("last_seen_age_sec", &P::last_seen_age_sec),
        json::field("online_duration_sec", &P::online_duration_sec),
        json::field("transport_seen_at", &P::transport_seen_at),
        json::field("transport_online_since_at", &P::transport_online_since_at),
        json::field("agent_token_set", &P::agent_token_set),
        json::field("agent_code_set", &P::agent_code_set),
        json::field("agent_auth_state", &P::agent_auth_state),
        json::field("agent_last_error", &P::agent_last_error),
        json::field("vnc_active", &P::vnc_active), json::field("vnc_status", &P::vnc_status),
        json::field("vnc_service_running", &P::vnc_service_running),
        json::field("vnc_port_open", &P::vnc_port_open),
        json::field("client_bootstrap_at", &P::client_bootstrap_at),
        json::field("agent_seen_at", &P::agent_seen_at),
        json::field("client_seen_at", &P::client_seen_at));
  }
};

// What the connector reads of the central service's answer; other keys are ignored.
struct RuntimeSyncResponse {
  bool ok = false;
  runtimecfg::SignedBundle bundle;
  bool source_applied = false;
  std::int64_t source_updated_at_ms = 0;
  std::vector<ManagerCommand> commands;
  std::map<std::string, bool> vnc_requests;
  std::map<std::string, std::string> names;
  std::map<std::string, std::int64_t> name_updated_at;

  static constexpr auto jsonFields() {
    using R = RuntimeSyncResponse;
    return json::fields(
        json::field("ok", &R::ok), json::field("bundle", &R::bundle),
        json::field("source_applied", &R::source_applied),
        json::field("source_updated_at_ms", &R::source_updated_at_ms),
        json::field("commands", &R::commands), json::field("vnc_requests", &R::vnc_requests),
        json::field("names", &R::names), json::field("name_updated_at", &R::name_updated_at));
  }
};

// The presence entry of a registry record at `now` (Unix seconds).
DevicePresence devicePresence(const terminals::DeviceRecord& record, std::int64_t now);

// The local source settings as the report carries them: the web-service keys or the
// PostgreSQL keys, as the connection mode says, never both.
json::Object sourceSnapshot(const runtimecfg::RuntimeConfig& config);

// The report's body.
json::Value runtimeSyncReport(const runtimecfg::RuntimeConfig& config,
                              const std::vector<std::string>& localURLs,
                              const std::vector<DevicePresence>& devices);

// Takes the answer's acknowledgement of the source settings: their time, and clean.
void acknowledgeSource(runtimecfg::RuntimeConfig& config, const RuntimeSyncResponse& response);

// Applies the answer's remote-screen requests and names to every record (an unsent local name
// newer than the answer's stays).
void mergeDeviceUpdates(std::vector<terminals::DeviceRecord>& records,
                        const RuntimeSyncResponse& response);

// "HTTP <status>: <body>", the body trimmed and cut to at most 2000 bytes on a character
// boundary: the peer's whole body would otherwise land in config.json.
std::string httpFailureText(int status, std::string_view body);

struct SyncContext {
  // The data folder: config.json, devices.json, bootstraps.json and the asset cache.
  std::filesystem::path dataDir;
  clock::Clock* clock = nullptr;  // the machine's when null
  // The program's configuration store; required, and must outlive the sync.
  const runtimecfg::ConfigStore* config = nullptr;
  // The connector's registry and bootstrap codes; required, and must outlive the sync.
  terminals::DeviceRegistry* devices = nullptr;
  terminals::BootstrapStore* bootstraps = nullptr;
  // The addresses the report gives; localURLs("8096") when empty.
  std::function<std::vector<std::string>()> localURLs;
  // The desktop manager's listener, which opens the remote display.
  std::string managerURL = std::string(kDesktopManagerURL);
  DownloadOptions assetDownloads;
};

class RuntimeSync {
 public:
  explicit RuntimeSync(SyncContext context);
  RuntimeSync(const RuntimeSync&) = delete;
  RuntimeSync& operator=(const RuntimeSync&) = delete;

  // One exchange with the central service and what follows from its answer. Runs one at a
  // time, so that no run saves over what another applied (a bundle, an acknowledgement, a
  // reset). The caller must not hold the registry's lock.
  void runtimeSync();

  // The first run after 3 s, then one at every 5-second tick; a tick that falls during a run
  // makes the next run follow at once (at most one waits). A run asked for by
  // runtimeSyncNow comes in between at once. Returns when `stop` is requested.
  void runtimeSyncLoop(std::stop_token stop);

  // For a request that brings news for the central service (a new terminal): the loop starts a
  // run at once, or as soon as the run under way has ended, and the caller waits until that
  // run has exchanged with the central service and saved, but never longer than one exchange
  // may take (15 s), so a slow or silent central service cannot hold the request. The commands
  // and media of the answer follow in the loop, not in the request. The caller must not hold
  // the registry's lock.
  void runtimeSyncNow();

  // Clears the installation's token, profile, device code, name, bundle and last sync time in
  // the record (the caller saves it) and deletes the terminals, bootstrap codes and media
  // cache of the data folder.
  void resetInstallation(runtimecfg::RuntimeConfig& config);

 private:
  // An answer taken into the configuration, with what is left to do with it.
  struct Exchanged {
    RuntimeSyncResponse answer;
    runtimecfg::RuntimeConfig config;
    bool forceAssets = false;
  };
  enum class Turn { stop, scheduled, asked };

  // The exchange and the saving of its outcome; the answer when the rest is to follow.
  std::optional<Exchanged> exchange();
  // The answer's commands, the media cache and the terminals' names and remote screens.
  void follow(const Exchanged& exchanged);
  void applyDeviceUpdates(const RuntimeSyncResponse& response);

  // Waits until the scheduled run is due or a request asks for one.
  Turn waitForTurn(clock::SteadyTime due, std::stop_token stop);
  // A run of the loop, serving every request asked so far.
  void loopRun();

  SyncContext context_;
  clock::Clock& clock_;
  httpclient::Client client_;
  ManagerCommands commands_;
  sync::Mutex runMu_;

  // Where the loop and waiting requests meet: requests are numbered as they ask; a run serves
  // those asked before it began and tells them once it has exchanged.
  sync::Mutex turnMu_;
  std::condition_variable_any turnChanged_;
  std::uint64_t asked_ GUARDED_BY(turnMu_) = 0;
  std::uint64_t taken_ GUARDED_BY(turnMu_) = 0;
  std::uint64_t exchanged_ GUARDED_BY(turnMu_) = 0;
  bool loopEnded_ GUARDED_BY(turnMu_) = false;
};

}  // namespace scanlume::runtime
