/*
 * Reads facts about a device from the text its shell commands print: the Agent's status reply, an
 * installed package's version and the Android id. One table of keys and member pointers drives
 * both directions of the status record, decoding the reply and writing it back as JSON, so the two
 * cannot drift apart. The readers report no errors; what cannot be read comes back as an empty
 * string or as a status with its default values, and callers have to treat that as unknown.
 */
#include "manager/tooling/adb/device_readers.h"

#include <chrono>
#include <variant>

#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Field =
    std::variant<std::string AgentStatus::*, bool AgentStatus::*, std::int64_t AgentStatus::*>;

// Joins a JSON key to the member it fills. The variant keeps the member's type, which lets
// std::visit choose the matching handler; a member of a fourth type needs a new alternative in
// Field and an overload in SetMember.
struct StatusKey {
  std::string_view key;
  Field field;
};

// The reply's keys in the order the record is written.
const StatusKey kStatusKeys[] = {
    {"name", &AgentStatus::name},
    {"server_url", &AgentStatus::server_url},
    {"device_id", &AgentStatus::device_id},
    {"hardware_id", &AgentStatus::hardware_id},
    {"token_set", &AgentStatus::token_set},
    {"code_set", &AgentStatus::code_set},
    {"client_version", &AgentStatus::client_version},
    {"agent_version", &AgentStatus::agent_version},
    {"device_owner", &AgentStatus::device_owner},
    {"autostart", &AgentStatus::autostart},
    {"vnc_active", &AgentStatus::vnc_active},
    {"last_error", &AgentStatus::last_error},
    {"package_version", &AgentStatus::package_version},
    {"package_version_code", &AgentStatus::package_version_code},
    {"transport_online", &AgentStatus::transport_online},
    {"transport_last_ok_at", &AgentStatus::transport_last_ok_at},
    {"transport_error", &AgentStatus::transport_error},
    {"heartbeat_online", &AgentStatus::heartbeat_online},
    {"heartbeat_last_ok_at", &AgentStatus::heartbeat_last_ok_at},
    {"auth_state", &AgentStatus::auth_state},
};

// Sets the member from a value of its own kind; any other kind leaves it as it is.
struct SetMember {
  AgentStatus& status;
  const json::Value& value;

  void operator()(std::string AgentStatus::*member) const {
    if (value.isString()) status.*member = value.asString();
  }
  void operator()(bool AgentStatus::*member) const {
    if (value.isBool()) status.*member = value.asBool();
  }
  void operator()(std::int64_t AgentStatus::*member) const {
    if (const auto number = value.toInt64()) status.*member = *number;
  }
};

// Appends the member's value under the key.
struct AppendMember {
  const AgentStatus& status;
  json::Object& out;
  std::string_view key;

  // One template serves all three member types, because appending needs no check of the kind as
  // reading does.
  template <class T>
  void operator()(T AgentStatus::*member) const {
    out.append(std::string(key), status.*member);
  }
};

}  // namespace

// Every key is written, also those the Agent did not send, which then carry the record's default
// values.
json::Value agentStatusJSON(const AgentStatus& status) {
  json::Object out;
  for (const StatusKey& key : kStatusKeys) {
    std::visit(AppendMember{status, out, key.key}, key.field);
  }
  return json::Value(std::move(out));
}

AgentStatus decodeAgentStatus(std::string_view output) {
  constexpr std::string_view kData = "data=\"";
  // The last marker is taken, so text printed before the reply's data, braces included, cannot be
  // mistaken for the start of the JSON. Without a marker the whole output is searched.
  if (const std::size_t data = output.rfind(kData); data != std::string_view::npos) {
    output.remove_prefix(data + kData.size());
  }
  AgentStatus status;
  const std::size_t open = output.find('{');
  const std::size_t close = output.rfind('}');
  // The last test also rejects a closing brace that comes before the first opening one, which
  // would make the length below wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return status;
  }
  // From the first "{" to the last "}" inclusive: for data="{"name":"A"}" this parses {"name":"A"}
  // and leaves the closing quote out.
  const auto decoded = json::parse(output.substr(open, close - open + 1));
  if (!decoded || !decoded->isObject()) return status;
  for (const StatusKey& key : kStatusKeys) {
    // A key that is absent leaves its member at the default, so an Agent that sends fewer keys
    // still gives a usable record.
    if (const json::Value* value = decoded->find(key.key)) {
      std::visit(SetMember{status, *value}, key.field);
    }
  }
  return status;
}

AgentStatus readAgentStatus(const AdbKit& kit, const fs::path& adbPath, std::string_view serial) {
  const CommandResult reply =
      adbDevice(kit, 20s, adbPath, serial,
                {"shell", "am", "broadcast", "-a", kit.agentPackage + ".STATUS", "-n",
                 kit.agentPackage + "/.ControlReceiver"});
  // The command's error is not looked at: a failed broadcast usually has no JSON in its output and
  // so decodes to the default status.
  return decodeAgentStatus(reply.output);
}

std::string packageVersion(const AdbKit& kit, const fs::path& adbPath, std::string_view serial,
                           std::string_view packageID) {
  const CommandResult dump =
      adbDevice(kit, 15s, adbPath, serial, {"shell", "dumpsys", "package", std::string(packageID)});
  if (dump.error) return {};
  constexpr std::string_view kVersionName = "versionName=";
  std::string_view rest = dump.output;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // On a last line without a line break, end is npos and substr takes all that remains.
    const std::string_view line = text::trim(rest.substr(0, end));
    if (line.starts_with(kVersionName)) {
      // The first such line wins if the dump names several versions.
      return std::string(text::trim(line.substr(kVersionName.size())));
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return {};
}

std::string packageVersionRetry(const AdbKit& kit, const fs::path& adbPath, std::string_view serial,
                                std::string_view packageID) {
  constexpr int kAttempts = 4;
  // The result of the wait is dropped, so the version is asked for even when the device did not
  // answer. With no device the waits and pauses alone come to about 4 × 12 + 3 × 0.9 = 50.7 s, so
  // this suits a job better than a quick request.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    (void)waitForAdbDevice(kit, nullptr, adbPath, serial, 12s);
    std::string version = packageVersion(kit, adbPath, serial, packageID);
    if (!version.empty()) return version;
    if (attempt < kAttempts) kit.clock.sleepFor(900ms, kit.stop);
  }
  return {};
}

std::string androidID(const AdbKit& kit, const fs::path& adbPath, std::string_view serial) {
  const CommandResult id =
      adbDevice(kit, 12s, adbPath, serial, {"shell", "settings", "get", "secure", "android_id"});
  if (id.error) return {};
  const std::string_view value = text::trim(id.output);
  // The settings command prints the word "null" for a value that is not set and still succeeds, so
  // it has to be turned into an empty id here.
  if (text::equalsIgnoreAsciiCase(value, "null")) return {};
  return std::string(value);
}

}  // namespace scanlume::manager
