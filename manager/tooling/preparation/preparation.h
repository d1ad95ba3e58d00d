#pragma once

// Preparing a USB-attached Android terminal as a background job: from any state, new or
// prepared before, to a working one, with the Agent, the Client and (on a CC600) DroidVNC-NG
// installed from the verified package cache, the Agent the Device Owner, remote screen set up,
// the terminal named, its credentials from the connector in both apps, needless apps disabled,
// and a reboot that proves it all held. At most one preparation runs per device.
//
//   Preparations preparations(context);
//   router.handle("/api/install-v2", installRoute(preparations));

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/sync/mutex.h"
#include "manager/shell/data/jobs.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/apps/disable_apps.h"
#include "manager/tooling/fleet/records.h"
#include "manager/tooling/probe/probe_device.h"
#include "manager/tooling/repair/agent_repair.h"
#include "manager/tooling/vnc/droidvnc_setup.h"

namespace scanlume::manager {

// What a preparation uses: the tools it shares with Agent repair (authorisation, the manager
// core, the component catalog, its cache and downloads, the device server URL), the probe,
// DroidVNC-NG's set-up and the app disabling.
struct PreparationContext {
  const RepairContext& tools;
  const ProbeContext& probe;
  const DroidVncContext& vnc;
  AppsContext apps;
};

// The terminal a preparation is asked for.
struct PrepareRequest {
  std::string serial;
  std::string profile;
  std::string serverURL;
  std::string deviceName;
};

// The preparation jobs, each a task of the job registry.
class Preparations {
 public:
  explicit Preparations(PreparationContext context) : context_(context) {}
  // Stops and joins the registry's tasks, which may use this object.
  ~Preparations();
  Preparations(const Preparations&) = delete;
  Preparations& operator=(const Preparations&) = delete;

  [[nodiscard]] const PreparationContext& context() const { return context_; }

  // Starts the job's task; the serial, already claimed for the job, is released when it ends.
  // The registry's stop ends the task's adb commands, its downloads, its calls of the manager
  // core and its waits at once, and the job then ends as stopped.
  void start(std::shared_ptr<Job> job, PrepareRequest request);

 private:
  PreparationContext context_;
};

// POST /api/install-v2 {"serial", "profile", "server_url", "device_name", ...}: 200 with the
// job's id at once; 409 with the running job's id while the device has one.
httpserver::Handler installRoute(Preparations& preparations);

// The whole procedure for one terminal; its failure is the job's.
Result<void> prepareDevice(const PreparationContext& context, Job& job,
                           const PrepareRequest& request);

// The steps of the procedure a test drives on its own.
Result<void> checkAgentResponds(const PreparationContext& context, Job& job,
                                const std::filesystem::path& adbPath, std::string_view serial);
Result<void> setDeviceName(const PreparationContext& context, Job& job,
                           const std::filesystem::path& adbPath, std::string_view serial,
                           std::string_view name);
Result<void> configureDataWedge(const PreparationContext& context, Job& job,
                                const std::filesystem::path& adbPath, std::string_view serial);
// The connector's own record of the terminal (its Agent records), none when it cannot be read.
std::optional<DeviceRecord> connectorRecord(const PreparationContext& context,
                                            std::string_view deviceID);
// After the reboot: the device back, booted, and its Agent online with its token by itself,
// while the connector's own record of the terminal shows its link and heartbeat online by the
// connector's times (this computer's clock) and a boot other than that of `beforeReboot`, the
// record as read just before the reboot. The terminal's own times, on a clock that may be set
// anew at boot, decide nothing; without a record from before the reboot the check never passes.
Result<void> verifyAfterReboot(const PreparationContext& context, Job& job,
                               const std::filesystem::path& adbPath, std::string_view serial,
                               std::string_view serverURL, std::string_view deviceID,
                               const std::optional<DeviceRecord>& beforeReboot);

}  // namespace scanlume::manager
