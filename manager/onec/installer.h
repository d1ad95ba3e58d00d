#pragma once

// The 1C integration install: one background job at a time that takes the package of the
// store's configuration from the manager core's extension catalog, downloads and checks it,
// unpacks it into a folder only this user can reach, checks its contract, hands the 1C password
// over in a file of its own (deleted whatever the outcome) and runs the package's script
// elevated, then reads the script's result.json.
//
//   OneCInstaller installer({.folder = root, .jobs = jobs, .core = core, .clock = clock,
//                            .powershell = powerShellProgram()});
//   std::string running;
//   auto id = installer.start(std::move(request), running);   // conflict while one runs

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "manager/onec/elevated.h"
#include "internal/sync/mutex.h"
#include "manager/onec/request.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/data/jobs.h"

namespace scanlume::manager::onec {

struct InstallerContext {
  // The desktop manager's data folder; the installer works in its "1c-installer" folder.
  std::filesystem::path folder;
  JobRegistry& jobs;
  CoreClient& core;
  // Job ids (Unix nanoseconds) and the launcher's wait.
  clock::Clock& clock;
  // The PowerShell program that runs the launcher.
  std::filesystem::path powershell;
};

class OneCInstaller {
 public:
  explicit OneCInstaller(InstallerContext context) : context_(std::move(context)) {}
  OneCInstaller(const OneCInstaller&) = delete;
  OneCInstaller& operator=(const OneCInstaller&) = delete;
  // Stops and joins the registry's tasks, which may use this object.
  ~OneCInstaller();

  // Validates the request (invalidInput), checks that the catalog has a package for it
  // (conflict), takes the single install slot (conflict, with the running job's id in
  // `runningJob`) and starts the job as a task of the registry; its id. A stopped task removes
  // its password file (and its download) and ends the job as stopped.
  Result<std::string> start(OneCInstallRequest request, std::string& runningJob);

  // Whether an install job holds the slot.
  [[nodiscard]] bool running();

  // The catalog's entries from the manager core; a stop request ends the call.
  Result<std::vector<ExtensionPackage>> listExtensions(std::stop_token stop = {});

 private:
  void runJob(std::shared_ptr<Job> job, OneCInstallRequest request, std::stop_token stop);
  Result<void> install(Job& job, OneCInstallRequest& request, std::stop_token stop);
  // The password file written and the installer run elevated; a launcher failure that still
  // left a result.json is kept in `launcherError` for the result to be judged with.
  Result<void> runElevated(Job& job, const ElevatedInstall& elevated, OneCInstallRequest& request,
                           std::optional<Error>& launcherError, std::stop_token stop);
  Result<ExtensionPackage> choosePackage(const OneCInstallRequest& request,
                                         std::stop_token stop = {});

  InstallerContext context_;
  sync::Mutex slotMutex_;
  std::string runningJob_ GUARDED_BY(slotMutex_);
};

}  // namespace scanlume::manager::onec
