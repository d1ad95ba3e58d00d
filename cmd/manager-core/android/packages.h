#pragma once

// The Android packages of one terminal: their states read from the package manager's
// listings, which of them may never be disabled, and the actions that hide, bring back, enable
// or disable a package or a component for the terminal's user 0, all through runADB.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/manager-core/android/android.h"
#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

// The names of a "pm list packages" listing, each once, in ascending byte order.
std::vector<std::string> parsePackageList(std::string_view output);

struct PackageStates {
  std::vector<std::string> enabled, disabled, removed;  // each sorted, each name once
};

// From the outputs of the -e, -d, plain and -u listings; removed: listed by -u only.
PackageStates packageStates(std::string_view enabled, std::string_view disabled,
                            std::string_view installed, std::string_view all);

bool isTTSPackage(std::string_view name);
bool isProtectedPackage(std::string_view name, const AndroidOptions& android);
bool isRecommendedToDisable(std::string_view name);

// Names that reach the device's shell: a package ("com.example.app", "android") or a component
// (package "/" class, the class possibly starting with ".").
bool isPackageName(std::string_view name);
bool isComponentName(std::string_view name);

// A failure of a package command: runADB's error with the output added, or, for a command that
// ended well, an output that reports an error.
std::optional<Error> adbOutputError(std::string_view output, const std::optional<Error>& error);

struct ActionResult {
  std::string text;
  std::optional<Error> error;
};

// The commands of one terminal's package actions, with its configuration.
class PackageActions {
 public:
  PackageActions(AndroidContext context, std::string serial, runtimecfg::RuntimeConfig config)
      : context_(std::move(context)), serial_(std::move(serial)), config_(std::move(config)) {}

  // The output of one listing or query; an error when it failed.
  struct Listing {
    std::string output;
    std::optional<Error> error;
  };
  Listing run(const std::vector<std::string>& arguments);

  // pm enable, or pm disable-user for user 0 (then a force-stop unless skipped), up to three
  // attempts with pauses of 0.7 s and 1.4 s between them.
  ActionResult setPackageEnabled(std::string_view action, const std::string& target,
                                 bool skipForceStop);
  // install-existing for user 0, through cmd package, then through pm.
  ActionResult restorePackage(const std::string& package);
  // A component enabled or disabled, a package hidden from user 0 ("disable") or brought back
  // and enabled ("enable").
  ActionResult applyPackageAction(std::string_view action, const std::string& target,
                                  bool component);

 private:
  AndroidContext context_;
  std::string serial_;
  runtimecfg::RuntimeConfig config_;
};

// The folder-name part made of a device's name or serial.
std::string snapshotName(std::string_view text);

}  // namespace scanlume::managercore
