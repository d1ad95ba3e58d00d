#pragma once

// The 1C integration install: one background job at a time that takes the package of the
// store's configuration from the manager core's extension catalog, downloads and checks it,
// unpacks it into a folder only this user can reach, checks its contract, hands the 1C password
// over in a file of its own (deleted whatever the outcome) and runs the package's script
// elevated, then reads the script's result.json.
//
//   OneCInstaller installer({.folder = root, .jobs = jobs, .core = core, .clock = clock,
//                            .powershell = powerShellProgram()});
//   auto id = installer.start(std::move(request));   // 409 texts while one runs

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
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

// What the start route answers besides success.
struct StartRefusal {
  int status = 0;
  std::string error;
  // The running job's id, for a second start while one runs.
  std::string runningJob{};
};

class OneCInstaller {
 public:
  explicit OneCInstaller(InstallerContext context) : context_(std::move(context)) {}
  OneCInstaller(const OneCInstaller&) = delete;
  OneCInstaller& operator=(const OneCInstaller&) = delete;
  // Waits for running jobs, whose task uses this object.
  ~OneCInstaller();

  // Validates the request, checks that the catalog has a package for it, takes the single
  // install slot and starts the job; its id.
  std::expected<std::string, StartRefusal> start(OneCInstallRequest request);

  // Whether an install job holds the slot.
  [[nodiscard]] bool running();

  // The process ends next without waiting for a running install: its password file goes now,
  // since the end would leave it behind, and no install writes one from here on.
  void endWithProcess();

  // The catalog's entries from the manager core.
  Result<std::vector<ExtensionPackage>> listExtensions();

 private:
  void runJob(std::shared_ptr<Job> job, OneCInstallRequest request);
  Result<void> install(Job& job, OneCInstallRequest& request);
  Result<ExtensionPackage> choosePackage(const OneCInstallRequest& request);
  // Writes the running install's password file, unless the process is ending.
  Result<void> writePasswordFile(const std::filesystem::path& path, const std::string& password);
  void removePasswordFile();

  InstallerContext context_;
  sync::Mutex slotMutex_;
  std::string runningJob_ GUARDED_BY(slotMutex_);
  sync::Mutex passwordMutex_;
  bool ending_ GUARDED_BY(passwordMutex_) = false;
  std::optional<std::filesystem::path> passwordFile_ GUARDED_BY(passwordMutex_);
  sync::Mutex tasksMutex_;
  std::vector<std::jthread> tasks_ GUARDED_BY(tasksMutex_);
};

}  // namespace scanlume::manager::onec
