/*
 * Lists a device's Android packages, switches them on or off, and saves and restores their states
 * over HTTP. Listing, snapshot and restore share the same pm listings, which packageStates sorts
 * into enabled, disabled and removed. A snapshot becomes a JSON file below the data folder;
 * restore takes the newest one of the same device and acts where the present state differs. Apply
 * and restore go on after a failed action: Outcomes gathers logs and failures, and a single
 * failure makes the reply 502.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "cmd/manager-core/android/android.h"
#include "cmd/manager-core/android/packages.h"
#include "cmd/manager-core/android/routes.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
#include "internal/clock/unix_time.h"
#include "internal/files/files.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

namespace fs = std::filesystem;

// One body type serves three routes. Apply reads the serial, action, packages and components,
// snapshot reads the serial and device_name, and restore needs the serial alone.
struct PackageRequest {
  std::string serial;
  std::string action;
  std::string device_name;
  std::vector<std::string> packages;
  std::vector<std::string> components;

  static constexpr auto jsonFields() {
    return json::fields(json::field("serial", &PackageRequest::serial),
                        json::field("action", &PackageRequest::action),
                        json::field("device_name", &PackageRequest::device_name),
                        json::field("packages", &PackageRequest::packages),
                        json::field("components", &PackageRequest::components));
  }
};

// What a snapshot file holds about one device. jsonFields serves the reading, while snapshotFile
// writes the keys by hand, so a new field has to be added in both places. created_at counts Unix
// seconds.
struct PackageSnapshot {
  std::int64_t version = 0;
  std::string serial;
  std::string device_name;
  std::int64_t created_at = 0;
  std::vector<std::string> enabled;
  std::vector<std::string> disabled;
  std::vector<std::string> removed;

  static constexpr auto jsonFields() {
    return json::fields(json::field("version", &PackageSnapshot::version),
                        json::field("serial", &PackageSnapshot::serial),
                        json::field("device_name", &PackageSnapshot::device_name),
                        json::field("created_at", &PackageSnapshot::created_at),
                        json::field("enabled", &PackageSnapshot::enabled),
                        json::field("disabled", &PackageSnapshot::disabled),
                        json::field("removed", &PackageSnapshot::removed));
  }
};

json::Value textList(const std::vector<std::string>& texts) {
  json::Array list;
  for (const std::string& text : texts) list.emplace_back(text);
  return json::Value(std::move(list));
}

// A list that is written as null when empty.
json::Value listOrNull(const std::vector<std::string>& texts) {
  return texts.empty() ? json::Value() : textList(texts);
}

// The snapshot file: two-blank indent, no final line feed, removed left out when empty.
std::string snapshotFile(const PackageSnapshot& snapshot) {
  json::Object record;
  record.append("version", snapshot.version);
  record.append("serial", snapshot.serial);
  record.append("device_name", snapshot.device_name);
  record.append("created_at", snapshot.created_at);
  record.append("enabled", listOrNull(snapshot.enabled));
  record.append("disabled", listOrNull(snapshot.disabled));
  if (!snapshot.removed.empty()) record.append("removed", textList(snapshot.removed));
  return json::write(json::Value(std::move(record)), {.indent = true});
}

fs::path snapshotsFolder(const AndroidContext& context) {
  return context.dataDir / "device-snapshots";
}

fs::path snapshotDir(const AndroidContext& context, std::string_view serial,
                     std::string_view deviceName) {
  // The serial stands last because latestSnapshot finds a device's folders by that ending alone. A
  // device that gets another name therefore still finds the snapshots made under its old one.
  return snapshotsFolder(context) / (snapshotName(deviceName) + "__" + snapshotName(serial));
}

// The path travels with the content so that the reply to a restore can name the file it used.
struct FoundSnapshot {
  fs::path path;
  PackageSnapshot snapshot;
};

// The newest snapshot of the serial: the last path in byte order among the folders named for
// it, so the folder's name decides before the file's.
Result<FoundSnapshot> latestSnapshot(const AndroidContext& context, std::string_view serial) {
  // With an error_code a folder that does not exist, as before the first snapshot, becomes an
  // ordinary failure and not an exception.
  std::error_code error;
  fs::directory_iterator folders(snapshotsFolder(context), error);
  if (error) return fail(snapshotsFolder(context).string() + ": " + error.message());
  const std::string suffix = "__" + snapshotName(serial);
  std::vector<std::string> paths;
  for (const fs::directory_entry& folder : folders) {
    if (!folder.is_directory(error) || !folder.path().filename().string().ends_with(suffix)) {
      continue;
    }
    // A folder that cannot be opened gives an iterator already at its end, so it adds nothing and
    // the other folders still count.
    for (const fs::directory_entry& file : fs::directory_iterator(folder.path(), error)) {
      if (!file.is_directory(error) &&
          text::toLower(file.path().filename().string()).ends_with(".json")) {
        paths.push_back(file.path().string());
      }
    }
  }
  // This must come before max_element, which for an empty list gives end(), and that may not be
  // dereferenced.
  if (paths.empty()) return fail("снимок пакетов отсутствует");
  // File names carry a time stamp of fixed width, so within one folder byte order is time order:
  // "T095959Z.json" sorts before "T100000Z.json" of the same day.
  const std::string newest = *std::max_element(paths.begin(), paths.end());
  auto content = files::readFile(newest);
  if (!content) return std::unexpected(content.error());
  auto value = json::parse(*content);
  if (!value) return std::unexpected(value.error());
  auto snapshot = json::decode<PackageSnapshot>(*value);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The folder was matched only by an ending made with snapshotName. The serial stored in the file
  // has to be equal to the one asked for, so that one device never gets another's package states.
  if (snapshot->serial != serial) return fail("снимок принадлежит другому устройству");
  return FoundSnapshot{newest, std::move(*snapshot)};
}

// An empty result means that the reply, 405 or 400, is already written; the caller must return
// without writing another.
std::optional<PackageRequest> decodeRequest(httpserver::Request& request,
                                            httpserver::ResponseWriter& w) {
  if (request.method != "POST") {
    methodNotAllowed(w);
    return std::nullopt;
  }
  auto body = decodeJSONBody(request);
  PackageRequest decoded;
  if (body) {
    // A body that is JSON but does not fit PackageRequest puts its error into body, so both kinds
    // of bad body leave through the one reply below.
    if (auto read = json::decodeInto(*body, decoded); !read) body = std::unexpected(read.error());
  }
  if (!body) {
    writeError(w, 400, body.error().message);
    return std::nullopt;
  }
  return decoded;
}

// These four go to packageStates in the order they stand here. -e gives the enabled packages, -d
// the disabled ones, and -u adds uninstalled packages to the plain listing.
const std::vector<std::string> kEnabledListing = {"shell", "pm", "list", "packages", "-e"};
const std::vector<std::string> kDisabledListing = {"shell", "pm", "list", "packages", "-d"};
const std::vector<std::string> kInstalledListing = {"shell", "pm", "list", "packages"};
const std::vector<std::string> kAllListing = {"shell", "pm", "list", "packages", "-u"};

// What the actions of one request did: log texts and failures.
struct Outcomes {
  json::Array logs;
  json::Array failures;

  // A result can carry text and an error at once and then adds to both lists; one with neither
  // leaves no trace.
  void add(std::string_view entry, const ActionResult& result) {
    if (!result.text.empty())
      logs.emplace_back(std::string(text::trim(entry)) + ": " + result.text);
    if (result.error) failures.emplace_back(result.error->message);
  }
  // A refused entry is not sent to the device, yet it counts as a failure and so turns the whole
  // reply into a 502.
  void refuse(std::string_view entry, std::string_view reason) {
    failures.emplace_back(std::string(text::trim(entry)) + ": " + std::string(reason));
  }
};

constexpr std::string_view kInvalidPackage = "недопустимое имя пакета";
constexpr std::string_view kInvalidComponent = "недопустимое имя компонента";

// Four listings have to succeed before anything is answered; the third-party listing and the
// launcher query after them only add detail. The results are then merged into one record for each
// package name.
void handlePackages(const AndroidContext& context, httpserver::Request& request,
                    httpserver::ResponseWriter& w) {
  const runtimecfg::RuntimeConfig config = configOrDefaults(context);
  const std::string serial(text::trim(request.query("serial")));
  if (serial.empty()) return writeError(w, 400, "serial_required");
  PackageActions device(context, serial, config);
  // Each listing is paired with the start of its error message. The order of the rows matters,
  // because outputs is later read by position. The pointers refer to constants that live as long
  // as the program.
  const std::pair<const std::vector<std::string>*, std::string_view> listings[] = {
      {&kEnabledListing, "не удалось прочитать включённые приложения: "},
      {&kDisabledListing, "не удалось прочитать отключённые приложения: "},
      {&kInstalledListing, "не удалось прочитать приложения пользователя 0: "},
      {&kAllListing, "не удалось прочитать полный список приложений: "},
  };
  std::vector<std::string> outputs;
  for (const auto& [arguments, what] : listings) {
    auto listing = device.run(*arguments);
    // The states are told by comparing all four listings, so the first failure ends the request
    // rather than giving a list with wrong states.
    if (listing.error) return writeError(w, 502, std::string(what) + listing.error->message);
    outputs.push_back(std::move(listing.output));
  }
  const PackageStates states = packageStates(outputs[0], outputs[1], outputs[2], outputs[3]);
  // The error of this run is not looked at: an empty output marks no package as third-party, and
  // the list is still sent.
  const std::vector<std::string> thirdPartyNames =
      parsePackageList(device.run({"shell", "pm", "list", "packages", "-3"}).output);
  const std::set<std::string> thirdParty(thirdPartyNames.begin(), thirdPartyNames.end());
  std::map<std::string, json::Array> launchers;
  const std::string activities =
      device
          .run({"shell", "cmd", "package", "query-activities", "--brief", "-a",
                "android.intent.action.MAIN", "-c", "android.intent.category.LAUNCHER"})
          .output;
  for (std::string_view rest = activities; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    const std::size_t slash = line.find('/');
    // Only lines with a package before the slash count. "com.x/.Main" is filed under "com.x" as a
    // whole line, and a second activity of that package joins the same array.
    if (slash == std::string_view::npos || slash == 0) continue;
    launchers[std::string(line.substr(0, slash))].emplace_back(std::string(line));
  }

  // The set holds a name once even if several states list it, and it puts the records in byte
  // order.
  std::set<std::string> names(states.enabled.begin(), states.enabled.end());
  names.insert(states.disabled.begin(), states.disabled.end());
  names.insert(states.removed.begin(), states.removed.end());
  const auto in = [](const std::vector<std::string>& list, const std::string& name) {
    // binary_search works only on sorted lists, so packageStates has to deliver its three in
    // string order; in an unsorted list names would be missed without an error.
    return std::binary_search(list.begin(), list.end(), name);
  };
  json::Array records;
  for (const std::string& name : names) {
    const bool removed = in(states.removed, name);
    const auto launcher = launchers.find(name);
    json::Object record;
    record.append("name", name);
    record.append("description", name);
    // Being disabled or removed outweighs the enabled listing: a name found in both the enabled
    // and the disabled list is reported as not enabled.
    record.append("enabled", !in(states.disabled, name) && !removed);
    record.append("removed", removed);
    // Judged by the name alone, without asking the device: "com.android.settings" counts as
    // system, "com.symbol.datawedge" does not.
    record.append("system", name.starts_with("com.android") || name.starts_with("com.google"));
    record.append("recommended", isRecommendedToDisable(name));
    record.append("protected", isProtectedPackage(name, context.options));
    record.append("third_party", thirdParty.contains(name));
    record.append("launchable", launcher != launchers.end());
    // A package without a launcher activity gets null here, not an empty array.
    record.append("launcher_components",
                  launcher != launchers.end() ? json::Value(launcher->second) : json::Value());
    records.emplace_back(std::move(record));
  }
  writeJSON(w, 200, mapObject({{"ok", true}, {"packages", std::move(records)}, {"user_id", 0}}));
}

// Handles the components first, then the packages, each entry by itself. A refused or failed entry
// does not stop the ones after it, and what has been applied is not undone.
void handleApply(const AndroidContext& context, httpserver::Request& request,
                 httpserver::ResponseWriter& w) {
  auto body = decodeRequest(request, w);
  if (!body) return;
  // Trimmed and in lower case, so " Enable " is accepted, and the comparisons below need just one
  // spelling.
  const std::string action = text::toLower(text::trim(body->action));
  if (action != "enable" && action != "disable") {
    return writeError(w, 400, "action должен быть enable или disable");
  }
  PackageActions device(context, body->serial, configOrDefaults(context));
  Outcomes outcomes;
  for (const std::string& given : body->components) {
    const std::string entry(text::trim(given));
    const std::size_t slash = entry.find('/');
    // Text without a slash is no component and is passed over in silence. Text with a slash but a
    // wrong form goes on to be refused and reported.
    if (entry.empty() || slash == std::string::npos) continue;
    const std::string package = entry.substr(0, slash);
    // The form is checked before protection, and protection stops only "disable". One exception
    // exists: "com.symbol.datawedge/.DWDemo" may be disabled because it contains "dwdemo" in lower
    // case, while "com.symbol.datawedge/.Main" is refused if its package is protected.
    if (!isComponentName(entry)) {
      outcomes.refuse(entry, kInvalidComponent);
    } else if (action == "disable" && isProtectedPackage(package, context.options) &&
               !(package == "com.symbol.datawedge" && text::toLower(entry).contains("dwdemo"))) {
      outcomes.refuse(entry, "защищённый компонент");
    } else {
      // The last argument is true for a component and false for the whole packages below.
      outcomes.add(entry, device.applyPackageAction(action, entry, true));
    }
  }
  for (const std::string& given : body->packages) {
    const std::string entry(text::trim(given));
    if (entry.empty()) continue;
    if (!isPackageName(entry)) {
      outcomes.refuse(entry, kInvalidPackage);
    } else if (action == "disable" && isProtectedPackage(entry, context.options)) {
      outcomes.refuse(entry, "защищён от отключения");
    } else {
      outcomes.add(entry, device.applyPackageAction(action, entry, false));
    }
  }
  if (!outcomes.failures.empty()) {
    // The logs go along with the failures, so the caller can tell which entries did take effect.
    return writeJSON(w, 502,
                     mapObject({{"ok", false},
                                {"error", "не удалось применить состояние Android-приложений"},
                                {"failures", std::move(outcomes.failures)},
                                {"logs", std::move(outcomes.logs)}}));
  }
  writeJSON(w, 200, mapObject({{"ok", true}, {"logs", std::move(outcomes.logs)}}));
}

void handleSnapshot(const AndroidContext& context, httpserver::Request& request,
                    httpserver::ResponseWriter& w) {
  auto body = decodeRequest(request, w);
  if (!body) return;
  const std::string serial(text::trim(body->serial));
  if (serial.empty()) return writeError(w, 400, "serial_required");
  PackageActions device(context, serial, configOrDefaults(context));
  std::string name(text::trim(body->device_name));
  // The name shapes the folder and the record but not the later search, which goes by serial, so
  // any name will do for a restore.
  if (name.empty()) {
    name = text::trim(
        device.run({"shell", "settings", "get", "secure", "scanlume_device_name"}).output);
  }
  std::vector<std::string> outputs;
  for (const auto* listing :
       {&kEnabledListing, &kDisabledListing, &kInstalledListing, &kAllListing}) {
    auto result = device.run(*listing);
    // Nothing is written until all four listings have succeeded; a snapshot from half of them
    // would make a later restore act on wrong states.
    if (result.error) return writeError(w, 502, result.error->message);
    outputs.push_back(std::move(result.output));
  }
  PackageStates states = packageStates(outputs[0], outputs[1], outputs[2], outputs[3]);
  // The clock is read once, so created_at and the file name tell the same moment.
  const auto now = context.clock->now();
  // The lists are moved out of states, so the counts in the reply have to come from the snapshot.
  PackageSnapshot snapshot{
      .version = 2,
      .serial = serial,
      .device_name = name,
      .created_at = clock::unixSeconds(now),
      .enabled = std::move(states.enabled),
      .disabled = std::move(states.disabled),
      .removed = std::move(states.removed),
  };
  const fs::path folder = snapshotDir(context, serial, name);
  if (auto made = files::ensureDir(folder, 0750); !made)
    return writeError(w, 500, made.error().message);
  // Cast to whole seconds because %S would otherwise write the fraction into the name as well. Two
  // snapshots within one second, under the same name and serial, get the same path.
  const fs::path file =
      folder / fmt::format("{:%Y%m%dT%H%M%S}Z.json",
                           std::chrono::time_point_cast<std::chrono::seconds>(now));
  // Written atomically so that a restore at the same time does not read half a file. 0600 leaves
  // it to the owner alone.
  if (auto written = files::writeFileAtomic(file, snapshotFile(snapshot), 0600); !written) {
    return writeError(w, 500, written.error().message);
  }
  writeJSON(w, 200,
            mapObject({{"ok", true},
                       {"backup", file.string()},
                       {"enabled", snapshot.enabled.size()},
                       {"disabled", snapshot.disabled.size()},
                       {"removed", snapshot.removed.size()}}));
}

// Works through the snapshot in three passes: enabled, disabled, removed. Each compares with the
// states read once before the first action and skips packages already as recorded. Packages that
// the snapshot does not name are left alone.
void handleRestore(const AndroidContext& context, httpserver::Request& request,
                   httpserver::ResponseWriter& w) {
  auto body = decodeRequest(request, w);
  if (!body) return;
  const std::string serial(text::trim(body->serial));
  auto found = latestSnapshot(context, serial);
  // Covers a snapshot that is absent, unreadable or another device's. No command has gone to the
  // device by then.
  if (!found) return writeError(w, 409, found.error().message);
  PackageActions device(context, serial, configOrDefaults(context));
  const PackageStates now =
      packageStates(device.run(kEnabledListing).output, device.run(kDisabledListing).output,
                    device.run(kInstalledListing).output, device.run(kAllListing).output);
  const auto in = [](const std::vector<std::string>& list, const std::string& name) {
    // Only the lists in now are searched and must be sorted; those from the file are merely walked
    // through, so their order is free.
    return std::binary_search(list.begin(), list.end(), name);
  };
  const auto isProtected = [&](const std::string& name) {
    return isProtectedPackage(name, context.options);
  };
  Outcomes outcomes;
  // A name from the file reaches the device only when it is a package name.
  const auto valid = [&](const std::string& name) {
    // A refusal is recorded as a side effect. Where this check stands last in a condition, a bad
    // name is reported only if an action was due; the disabled pass asks it first and reports
    // every bad name.
    if (isPackageName(name)) return true;
    outcomes.refuse(name, kInvalidPackage);
    return false;
  };
  const PackageSnapshot& snapshot = found->snapshot;
  for (const std::string& name : snapshot.enabled) {
    // Protection is not asked here, since it guards against switching off; a protected package may
    // always be enabled again.
    if (!in(now.enabled, name) && valid(name)) {
      outcomes.add(name, device.applyPackageAction("enable", name, false));
    }
  }
  for (const std::string& name : snapshot.disabled) {
    if (!valid(name)) continue;
    // A package that is removed or not listed at all must first be brought back. If "com.x" was
    // saved as disabled and is removed now, it is enabled here and disabled below, which can leave
    // two log entries.
    if (in(now.removed, name) || (!in(now.enabled, name) && !in(now.disabled, name))) {
      const ActionResult restored = device.applyPackageAction("enable", name, false);
      outcomes.add(name, restored);
      // If the package did not come back there is nothing to disable, so the failure is recorded
      // once and the next name follows.
      if (restored.error) continue;
    }
    // now is not read again, so a package just brought back still counts as not disabled and is
    // handled here. The call is setPackageEnabled, not the applyPackageAction that the removed
    // pass uses with the same "disable", because the two recorded states differ.
    if (!in(now.disabled, name) && !isProtected(name)) {
      outcomes.add(name, device.setPackageEnabled("disable", name, false));
    }
  }
  for (const std::string& name : snapshot.removed) {
    // A protected package stays as it is even if the snapshot has it as removed, and this is not
    // reported as a failure.
    if (!in(now.removed, name) && !isProtected(name) && valid(name)) {
      outcomes.add(name, device.applyPackageAction("disable", name, false));
    }
  }
  if (!outcomes.failures.empty()) {
    // Actions that succeeded stay in force. A repeated restore reads the states afresh and acts
    // only on what still differs.
    return writeJSON(w, 502,
                     mapObject({{"ok", false},
                                {"error", "восстановление снимка завершено с ошибками"},
                                {"failures", std::move(outcomes.failures)},
                                {"logs", std::move(outcomes.logs)},
                                {"backup", found->path.string()}}));
  }
  writeJSON(
      w, 200,
      mapObject(
          {{"ok", true}, {"logs", std::move(outcomes.logs)}, {"backup", found->path.string()}}));
}

}  // namespace

// The handlers are local to this source, so this table is what makes them reachable from outside.
void registerPackageRoutes(httpserver::Router& router, AndroidContext context) {
  registerContextRoutes(router, std::move(context),
                        {
                            {"/api/packages", handlePackages},
                            {"/api/packages/apply", handleApply},
                            {"/api/packages/snapshot", handleSnapshot},
                            {"/api/packages/restore", handleRestore},
                        });
}

}  // namespace scanlume::managercore
