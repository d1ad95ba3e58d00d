/*
 * Turns off unwanted apps through the manager core and then rereads the package list until Android
 * agrees. The first list decides which apps are chosen; that choice stays fixed, and later lists
 * are only compared with it. Apps still enabled are sent again between checks. Core calls and
 * pauses share the context's stop token, so a stop cuts either short.
 */
#include "manager/tooling/apps/disable_apps.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/url/form.h"
#include "manager/shell/core/restart_wait.h"
#include "manager/tooling/apps/recommended_apps.h"

namespace scanlume::manager {

namespace {

using namespace std::chrono_literals;

// Three checks leave room for two re-sends, as none follows the last check.
constexpr int kChecks = 3;

// The serial is escaped because a character such as "&" would otherwise end the query value. A
// reply without "packages" counts as an empty list, not as an error.
Result<PackagesByName> devicePackages(const AppsContext& apps, std::string_view serial) {
  auto list = RestartWait(apps.clock).core(
      apps.core, "GET", "/api/packages?serial=" + url::queryEscape(serial), nullptr, apps.stop);
  if (!list) return fail(list.error());
  const json::Value* packages = list->find("packages");
  return packages ? packagesByName(*packages) : PackagesByName{};
}

// The core's reply is not consulted beyond its success.
Result<void> applyPackages(const AppsContext& apps, std::string_view serial,
                           std::string_view action, const std::vector<std::string>& ids) {
  // No body means there is nothing to send, which counts as success.
  const std::optional<json::Value> body = applyPackagesBody(serial, action, ids);
  if (!body) return {};
  auto reply =
      RestartWait(apps.clock).core(apps.core, "POST", "/api/packages/apply", &*body, apps.stop);
  if (!reply) return fail(reply.error());
  return {};
}

Result<std::vector<std::string>> packagesDiff(const AppsContext& apps, std::string_view serial,
                                              const std::map<std::string, bool>& wanted) {
  auto byName = devicePackages(apps, serial);
  if (!byName) return fail(byName.error());
  return differingPackages(*byName, wanted);
}

}  // namespace

Result<bool> disableExtraApps(const AppsContext& apps, Job& job, std::string_view serial) {
  auto byName = devicePackages(apps, serial);
  if (!byName) return fail(byName.error());
  const std::vector<std::string> chosen = packagesToDisable(*byName);
  if (auto applied = applyPackages(apps, serial, "disable", chosen); !applied) {
    return fail(applied.error().wrap("команда отключения приложений завершилась ошибкой"));
  }

  std::map<std::string, bool> wanted;
  for (const std::string& id : chosen) wanted[id] = false;
  Result<std::vector<std::string>> differing;
  for (int check = 1; check <= kChecks; ++check) {
    // A check that fails keeps its error here and the loop goes on; a later good check replaces
    // it, and only the last outcome counts.
    differing = packagesDiff(apps, serial, wanted);
    if (differing && differing->empty()) break;
    if (check == kChecks) break;
    // Only apps still enabled are sent again, and nothing is sent after a failed check. The result
    // of the re-send is dropped because the next check shows whether it worked.
    if (differing) {
      apps.jobs.detail(&job, fmt::format("Проверка отключённых приложений {}/{}: повтор для {}",
                                         check, kChecks, fmt::join(*differing, ", ")));
      (void)applyPackages(apps, serial, "disable", *differing);
    }
    if (!apps.clock.sleepFor(1200ms, apps.stop)) break;
  }
  // Tested before the check's result, so a check cut short by the stop is reported as the
  // manager's ending and not as a core failure.
  if (apps.stop.stop_requested()) return managerEnding();
  if (!differing) return fail(differing.error());
  if (!differing->empty()) {
    return fail(
        fmt::format("Android не подтвердил отключение приложений: {}", fmt::join(*differing, ", ")),
        ErrorKind::conflict);
  }

  if (chosen.empty()) {
    apps.jobs.log(job, "Лишние приложения уже отключены");
    return false;
  }
  apps.jobs.log(job, fmt::format("Лишние приложения отключены: {}", chosen.size()));
  return true;
}

}  // namespace scanlume::manager
