#pragma once

// What the terminal tools read from a device over adb: the Agent's STATUS reply, a package's
// installed version and the Android ID. The readers never fail: what cannot be read is empty.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "manager/tooling/adb/adb_kit.h"

namespace scanlume::manager {

// The Agent's reply to its STATUS broadcast; keys the reply lacks keep their empty value, and a
// terminal whose Agent does not answer gives an entirely empty record.
struct AgentStatus {
  std::string name{};
  std::string server_url{};
  std::string device_id{};
  std::string hardware_id{};
  bool token_set = false;
  bool code_set = false;
  std::string client_version{};
  std::string agent_version{};
  bool device_owner = false;
  bool autostart = false;
  bool vnc_active = false;
  std::string last_error{};
  std::string package_version{};
  std::int64_t package_version_code = 0;
  bool transport_online = false;
  std::int64_t transport_last_ok_at = 0;
  std::string transport_error{};
  bool heartbeat_online = false;
  std::int64_t heartbeat_last_ok_at = 0;
  std::string auth_state{};

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

// The STATUS reply decoded from adb's broadcast output: the object between the first "{" and the
// last "}" of what follows the last `data="`. Text that is no JSON object gives an empty record;
// a key whose value has another kind is skipped.
AgentStatus decodeAgentStatus(std::string_view output);

// The record with every key, in the order of the Agent's reply.
json::Value agentStatusJSON(const AgentStatus& status);

// The Agent's STATUS broadcast (20 s), its failure ignored.
AgentStatus readAgentStatus(const AdbKit& kit, const std::filesystem::path& adbPath,
                            std::string_view serial);

// The installed versionName of the package (dumpsys, 15 s); empty when none can be read.
std::string packageVersion(const AdbKit& kit, const std::filesystem::path& adbPath,
                           std::string_view serial, std::string_view packageID);

// packageVersion, up to four attempts, each after waiting up to 12 s for the device, 0.9 s
// apart.
std::string packageVersionRetry(const AdbKit& kit, const std::filesystem::path& adbPath,
                                std::string_view serial, std::string_view packageID);

// The device's Android ID (12 s); empty when none can be read or it is "null".
std::string androidID(const AdbKit& kit, const std::filesystem::path& adbPath,
                      std::string_view serial);

}  // namespace scanlume::manager
