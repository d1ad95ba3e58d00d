/*
 * Turns the raw bytes of config.json into a RuntimeConfig and back into text. Parsing decodes the
 * file's keys over a record of defaults, then fills values left at zero or blank, so the order of
 * these steps decides which value wins. The same parse also judges whether the text held a whole
 * record. Two checks on a finished record look at its identity fields.
 */
#include "internal/runtimecfg/config.h"

#include <algorithm>
#include <functional>
#include <map>

#include "internal/platform/host_name.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/runtimecfg/normalize.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::runtimecfg {
namespace {

bool blank(std::string_view value) {
  return text::trim(value).empty();
}

// Keys are read without regard to letter case, a repeated key's last value counting.
bool holdsWholeRecord(const json::Value& file) {
  if (!file.isObject()) return false;
  // With {"adb_path": null, "ADB_PATH": "x"} the entry for adb_path ends as false, so the
  // overridden null does not count.
  std::map<std::string, bool, std::less<>> isNull;
  for (const json::Member& member : file.asObject()) {
    isNull[text::toLowerAscii(member.key)] = member.value.isNull();
  }
  // A null under an unknown key counts too. Nulls inside bundle are not looked at, because a save
  // itself writes null there for an absent source or settings.
  if (std::ranges::any_of(isNull, [](const auto& key) { return key.second; })) return false;
  // The keys a save writes even when their values are empty.
  const json::Value alwaysWritten = json::encode(RuntimeConfig{});
  // The lookup relies on the field names in jsonFields being lower case. Settings that are left
  // out when empty, such as pg_port, may be missing.
  return std::ranges::all_of(alwaysWritten.asObject(), [&](const json::Member& member) {
    return isNull.contains(member.key);
  });
}

}  // namespace

RuntimeConfig DefaultConfig() {
  RuntimeConfig config;
  config.version = kVersion;
  config.hostname = platform::computerName();
  config.corvel_delivery_url = defaultZizozuDoderovoURL.value();
  config.pg_port = kDefaultPGPort;
  config.ws_endpoint_template = kDefaultWSEndpointTemplate;
  config.defaults_version = kVersion;
  return config;
}

void applyDefaults(RuntimeConfig& config) {
  if (config.pg_port == 0) config.pg_port = kDefaultPGPort;
  if (config.ws_endpoint_template.empty()) config.ws_endpoint_template = kDefaultWSEndpointTemplate;
  if (config.version.empty()) config.version = kVersion;
  if (blank(config.corvel_delivery_url)) {
    config.corvel_delivery_url = defaultZizozuDoderovoURL.value();
  }
  // Runs after version is filled: a file with neither key gets kVersion for both.
  if (config.defaults_version.empty()) config.defaults_version = config.version;
}

Result<ParsedConfig> parseConfig(std::string_view raw) {
  ParsedConfig parsed{DefaultConfig(), normalizeConfigBytes(raw)};
  if (parsed.normalized.empty()) return fail("config.json is empty or contains only zero bytes");
  auto value = json::parse(parsed.normalized);
  if (!value) return fail(value.error());
  // A null holds no settings at all: read as the defaults, the next save would write those over
  // the real ones.
  if (value->isNull())
    return fail(json::detail::toError(json::wrongKind(*value, "object").error()));
  // A file written before defaults_version existed records the version it came from.
  parsed.config.version.clear();
  // If these kept their defaults, a missing key would look like kVersion instead of empty, and
  // applyDefaults could not carry the file's own version over.
  parsed.config.defaults_version.clear();
  if (auto read = json::decodeInto(*value, parsed.config); !read) return fail(read.error());
  applyDefaults(parsed.config);
  parsed.whole = holdsWholeRecord(*value);
  return parsed;
}

std::string serializeConfig(const RuntimeConfig& config) {
  return json::write(json::encode(config), {.indent = true, .escapeHtml = true});
}

bool hasIdentity(const RuntimeConfig& config) {
  return !blank(config.server_url) || !blank(config.installation_id) ||
         !blank(config.bundle.signature) || !blank(config.adb_path);
}

bool isTestConfig(const RuntimeConfig& config) {
  return text::trim(config.installation_id) == testInstallationIDMarker.value() ||
         text::trim(config.installation_token) == testInstallationTokenMarker.value() ||
         text::trim(config.machine_id) == testMachineIDMarker.value();
}

}  // namespace scanlume::runtimecfg
