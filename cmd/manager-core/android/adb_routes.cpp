/*
 * Answers the HTTP routes that find or install adb, list the attached devices and report on a
 * single device. The handlers keep no state between requests: they load the configuration anew, go
 * through findADB, installPlatformTools or runADB, and turn the result into JSON. A path found by
 * detection is written to the configuration, where later searches try it first. A failed adb run
 * makes the device list answer 502, whereas the status and diagnostics routes still answer 200 and
 * show what they got.
 */
#include "cmd/manager-core/android/android.h"
#include "cmd/manager-core/android/routes.h"
#include "cmd/manager-core/android/tools_install.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

void handleDetect(const AndroidContext& context, httpserver::Request& request,
                  httpserver::ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  runtimecfg::RuntimeConfig config = configOrDefaults(context);
  // The saved path is the first candidate, so detecting again keeps it for as long as that file
  // exists.
  const std::filesystem::path found = findADB(context, config.adb_path);
  if (found.empty()) {
    return writeError(w, 404,
                      "adb.exe не найден; установите Android Platform Tools или положите "
                      "platform-tools рядом с Manager");
  }
  const runtimecfg::RuntimeConfig loaded = config;
  config.adb_path = found.string();
  (void)context.config->save(loaded, config);
  writeJSON(w, 200, mapObject({{"ok", true}, {"path", found.string()}}));
}

void handleInstall(const AndroidContext& context, httpserver::Request& request,
                   httpserver::ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  runtimecfg::RuntimeConfig config = configOrDefaults(context);
  auto installed = installPlatformTools(context, config);
  if (!installed) {
    return writeError(w, installed.error().is(ErrorKind::unavailable) ? 502 : 500,
                      installed.error().message);
  }
  writeJSON(w, 200,
            mapObject({{"ok", true}, {"path", installed->path}, {"message", installed->message}}));
}

// Splits at runs of white space, moving by whole decoded runes so that a multi-byte character is
// not cut. " a  b " gives "a" and "b"; a blank line gives nothing. Progress depends on decodeRune
// giving a size of at least 1 for text that is not empty.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> result;
  std::size_t i = 0;
  while (i < line.size()) {
    const text::DecodedRune rune = text::decodeRune(line.substr(i));
    if (text::isSpace(rune.rune)) {
      i += rune.size;
      continue;
    }
    // The rune at i is known not to be white space, so end passes i and no empty field is stored.
    std::size_t end = i;
    while (end < line.size()) {
      const text::DecodedRune inside = text::decodeRune(line.substr(end));
      if (text::isSpace(inside.rune)) break;
      end += inside.size;
    }
    result.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return result;
}

// The attached devices of "adb devices -l" in state "device", in the order listed.
json::Array deviceRecords(std::string_view output) {
  json::Array records;
  std::size_t start = 0;
  // With <= the text after the last line feed is a line too, even an empty one. For "a\n" start
  // goes 0, 2, 3 and the loop ends.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    start = end + 1;
    const std::vector<std::string> parts = fields(text::trim(line));
    if (parts.size() < 2 || line.starts_with("List of") || parts[1] != "device") continue;
    json::Object record;
    record.append("serial", parts[0]);
    record.append("state", parts[1]);
    for (std::size_t i = 2; i < parts.size(); ++i) {
      // The first colon splits key from value, so the value may hold more colons. Words without a
      // key are skipped.
      const std::size_t colon = parts[i].find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string value = parts[i].substr(colon + 1);
      // "model:CC600_kiosk" is shown as "CC600 kiosk".
      std::replace(value.begin(), value.end(), '_', ' ');
      record.set(parts[i].substr(0, colon), std::move(value));
    }
    records.emplace_back(mapObject(std::move(record)));
  }
  return records;
}

void handleDevices(const AndroidContext& context, httpserver::Request&,
                   httpserver::ResponseWriter& w) {
  const ADBRun run = runADB(context, "", {"devices", "-l"}, configOrDefaults(context));
  if (run.error) return writeError(w, 502, run.error->message);
  writeJSON(w, 200, mapObject({{"ok", true}, {"devices", deviceRecords(run.output)}}));
}

void handleDeviceStatus(const AndroidContext& context, httpserver::Request& request,
                        httpserver::ResponseWriter& w) {
  const std::string serial = request.query("serial");
  const ADBRun run =
      runADB(context, serial, {"shell", "settings", "get", "secure", "scanlume_device_name"},
             configOrDefaults(context));
  // run.error is not consulted: without an adb the output is empty and so is the name.
  writeJSON(w, 200,
            mapObject({{"ok", true},
                       {"device", mapObject({{"serial", serial},
                                             {"name", std::string(text::trim(run.output))}})}}));
}

void handleDiagnostics(const AndroidContext& context, httpserver::Request& request,
                       httpserver::ResponseWriter& w) {
  const std::string serial = request.query("serial");
  const runtimecfg::RuntimeConfig config = configOrDefaults(context);
  const std::vector<std::vector<std::string>> commands = {
      {"get-state"},
      {"shell", "getprop", "ro.product.model"},
      {"shell", "dumpsys", "device_policy"},
      {"shell", "dumpsys", "package", context.options.agentPackage},
      {"shell", "dumpsys", "package", context.options.clientPackage},
  };
  std::string report;
  // The commands run one after another, each under runADB's own limit of 120 s, so five hanging
  // ones take ten minutes.
  for (const auto& command : commands) {
    if (!report.empty()) report += "\n\n";
    const ADBRun run = runADB(context, serial, command, config);
    report += "$ adb";
    for (const std::string& argument : command) report += " " + argument;
    // A failure does not end the report. Its output then shows twice, raw and again trimmed inside
    // the message.
    report += "\n" + run.output + (run.error ? run.error->message : "<nil>");
  }
  writeJSON(w, 200, mapObject({{"ok", true}, {"text", report}}));
}

}  // namespace

void registerADBRoutes(httpserver::Router& router, AndroidContext context) {
  registerContextRoutes(router, std::move(context),
                        {
                            {"/api/adb/detect", handleDetect},
                            {"/api/adb/install", handleInstall},
                            {"/api/devices", handleDevices},
                            {"/api/device/status", handleDeviceStatus},
                            {"/api/diagnostics", handleDiagnostics},
                        });
}

}  // namespace scanlume::managercore
