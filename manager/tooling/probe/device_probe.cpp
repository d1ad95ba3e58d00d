/*
 * Judges a terminal from facts gathered beforehand, without talking to the device itself.
 * buildDeviceProbe settles the id and name, reduces the facts to the signs isPrepared weighs, then
 * lets needsUpdate compare installed versions with the catalog's. The caller must run the
 * DroidVNC-NG set-up before that, since its error adds to the update list and so decides whether
 * the terminal is up to date. The finished probe feeds both the JSON reply and the preparation,
 * which skips unlisted components on a prepared terminal.
 */
#include "manager/tooling/probe/device_probe.h"

#include <algorithm>

#include "internal/json/json.h"
#include "internal/json/present_text.h"
#include "internal/text/text.h"
#include "manager/shell/versions/versions.h"

namespace scanlume::manager {
namespace {

// A missing key and an empty version both come back as "", so callers test one condition for "not
// installed" or "not in the catalog". Using find leaves the const map untouched.
std::string versionOf(const std::map<std::string, std::string>& versions, std::string_view key) {
  const auto found = versions.find(std::string(key));
  return found == versions.end() ? std::string() : found->second;
}

bool listed(const std::vector<std::string>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

// std::map iterates in key order, which is what makes the reply's maps sorted.
json::Value textMap(const std::map<std::string, std::string>& map) {
  json::Object object;
  for (const auto& [key, value] : map) object.append(key, value);
  return object;
}

json::Value textList(const std::vector<std::string>& list) {
  json::Array array;
  for (const std::string& item : list) array.emplace_back(item);
  return array;
}

}  // namespace

bool isPrepared(std::string_view profile, const PreparedSigns& s) {
  if (profile == kProfileCC600) {
    return s.agentInstalled &&
           (s.deviceOwner || s.inFleet || (s.clientInstalled && s.agentHasServer));
  }
  if (profile == kProfileKeyboard) {
    return s.agentInstalled && s.clientInstalled && (s.inFleet || s.agentHasServer);
  }
  // Also reached by an empty or unknown profile, so a mistyped one gets this rule rather than an
  // error.
  return s.agentInstalled && s.clientInstalled && (s.inFleet || s.agentHasServer || s.deviceOwner);
}

std::vector<std::string> needsUpdate(std::string_view profile,
                                     const std::map<std::string, std::string>& targets,
                                     const std::map<std::string, std::string>& versions) {
  std::vector<std::string_view> keys = {kAgentKey, kClientKey};
  if (profile == kProfileCC600) keys.push_back(kDroidVncKey);
  std::vector<std::string> wanted;
  for (std::string_view key : keys) {
    const std::string target = versionOf(targets, key);
    const std::string installed = versionOf(versions, key);
    // The empty checks come first, so versionAtLeast sees two non-empty versions. Installed 2.9
    // against target 2.10 is listed, 2.10.1 is not; with no target even an installed 9.9 is
    // listed.
    if (target.empty() || installed.empty() || !versionAtLeast(installed, target)) {
      wanted.emplace_back(key);
    }
  }
  return wanted;
}

bool probeSetsUpDroidVnc(const ProbeFacts& facts) {
  return facts.profile == kProfileCC600 && !versionOf(facts.versions, kDroidVncKey).empty();
}

DeviceProbe buildDeviceProbe(const ProbeFacts& facts) {
  // The three app keys are written even when nothing is installed, whereas targets passes through
  // whole, including components the terminal does not use.
  DeviceProbe probe{
      .serial = facts.serial,
      .tokenSet = facts.agentTokenSet,
      .deviceOwner = facts.deviceOwner,
      .versions = {{std::string(kAgentKey), versionOf(facts.versions, kAgentKey)},
                   {std::string(kClientKey), versionOf(facts.versions, kClientKey)},
                   {std::string(kDroidVncKey), versionOf(facts.versions, kDroidVncKey)}},
      .targets = facts.targets};
  const std::string_view agentID = text::trim(facts.agentDeviceID);
  probe.deviceID = agentID.empty() ? facts.androidID : std::string(agentID);
  probe.deviceName = text::trim(facts.agentName);
  if (facts.fleetRecord) {
    // A blank or absent fleet name leaves the Agent's name in place.
    if (std::string name = json::presentText(facts.fleetRecord->find("name")); !name.empty()) {
      probe.deviceName = std::move(name);
    }
    const json::Value* online = facts.fleetRecord->find("online");
    // Only a JSON true counts: the string "true" or a missing key reads as offline.
    probe.agentOnline = online != nullptr && online->isBool() && online->asBool();
  }

  const PreparedSigns signs{.agentInstalled = !versionOf(facts.versions, kAgentKey).empty(),
                            .clientInstalled = !versionOf(facts.versions, kClientKey).empty(),
                            .inFleet = facts.fleetRecord.has_value(),
                            .agentHasServer = !text::trim(facts.agentServerURL).empty(),
                            .deviceOwner = facts.deviceOwner};
  probe.agentConfigured = signs.inFleet || signs.agentHasServer;
  probe.prepared = isPrepared(facts.profile, signs);

  probe.needsUpdate = needsUpdate(facts.profile, facts.targets, facts.versions);
  if (facts.vncSetupError) {
    probe.warnings.push_back(*facts.vncSetupError);
    // DroidVNC-NG may be listed already for its version; the check keeps the key from appearing
    // twice.
    if (!listed(probe.needsUpdate, kDroidVncKey)) probe.needsUpdate.emplace_back(kDroidVncKey);
  }
  // An unprepared terminal gets no such warning, as the preparation makes the Agent owner on this
  // profile.
  if (facts.profile == kProfileCC600 && probe.prepared && !facts.deviceOwner) {
    probe.warnings.emplace_back("Device Owner не подтверждён");
  }
  if (signs.inFleet && !facts.agentTokenSet) {
    probe.warnings.emplace_back("токен Agent будет восстановлен автоматически");
  }
  // Must follow the set-up error above: a current DroidVNC-NG whose set-up failed still makes this
  // false.
  probe.upToDate = probe.prepared && probe.needsUpdate.empty();
  probe.mode = probe.prepared ? "update" : "prepare";
  return probe;
}

json::Value deviceProbeJSON(const DeviceProbe& probe) {
  return json::Object{{"serial", probe.serial},
                      {"device_id", probe.deviceID},
                      {"device_name", probe.deviceName},
                      {"prepared", probe.prepared},
                      {"agent_configured", probe.agentConfigured},
                      {"token_set", probe.tokenSet},
                      {"device_owner", probe.deviceOwner},
                      {"agent_online", probe.agentOnline},
                      {"versions", textMap(probe.versions)},
                      {"targets", textMap(probe.targets)},
                      {"needs_update", textList(probe.needsUpdate)},
                      {"warnings", textList(probe.warnings)},
                      {"up_to_date", probe.upToDate},
                      {"mode", probe.mode}};
}

}  // namespace scanlume::manager
