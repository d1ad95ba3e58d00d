/*
 * Gets the store's terminal settings from the central service and turns to the manager core when
 * that request fails or its reply cannot be decoded. Replies from both go through one decoder,
 * which reads each field by its JSON kind and then trims and applies defaults. A key that is
 * absent or null keeps the field's default, while a value of the wrong kind fails the whole reply.
 */
#include "manager/tooling/deviceconfig/device_config.h"

#include <string_view>

#include "internal/json/json.h"
#include "internal/text/text.h"

namespace scanlume::manager {

namespace {

constexpr int kDefaultVncPort = 5900;

// A key whose value has another kind than the record's field makes the whole reply unreadable,
// so a malformed central answer falls back to the core rather than half-filling the record.
Error malformed(std::string_view key) {
  return Error{std::string("device config: unexpected value of ") + std::string(key)};
}

Result<void> readText(const json::Value& reply, std::string_view key, std::string& into) {
  const json::Value* value = reply.find(key);
  if (!value || value->isNull()) return {};
  if (!value->isString()) return std::unexpected(malformed(key));
  into = value->asString();
  return {};
}

Result<void> readInteger(const json::Value& reply, std::string_view key, std::int64_t& into) {
  const json::Value* value = reply.find(key);
  if (!value || value->isNull()) return {};
  auto number = value->toInt64();
  if (!number) return std::unexpected(malformed(key));
  into = *number;
  return {};
}

Result<void> readFlag(const json::Value& reply, std::string_view key, bool& into) {
  const json::Value* value = reply.find(key);
  if (!value || value->isNull()) return {};
  if (!value->isBool()) return std::unexpected(malformed(key));
  into = value->asBool();
  return {};
}

Result<DeviceConfig> decodeDeviceConfig(const json::Value& reply) {
  if (!reply.isObject()) return fail("device config: the reply is no JSON object");
  DeviceConfig config;
  // The port stays 64 bits wide until vncPortOrDefault has checked its range; 0 stands for an
  // absent port and ends as 5900.
  std::int64_t port = 0;
  // All the reads run, in the order written, before the loop looks at the first result. The
  // earliest failure gives the error, and values already stored go away with the local record.
  for (auto read :
       {readInteger(reply, "store_id", config.storeID),
        readText(reply, "store_name", config.storeName),
        readText(reply, "store_code", config.storeCode),
        readText(reply, "vnc_password", config.vncPassword), readInteger(reply, "vnc_port", port),
        readText(reply, "config_sha256", config.configSha256),
        readFlag(reply, "mk500_voice_enabled", config.mk500VoiceEnabled)}) {
    if (!read) return std::unexpected(read.error());
  }
  config.storeCode = std::string(text::trim(config.storeCode));
  config.vncPassword = vncPasswordOrDefault(config.vncPassword);
  config.vncPort = vncPortOrDefault(port);
  return config;
}

}  // namespace

std::string vncPasswordOrDefault(std::string_view password) {
  const std::string_view trimmed = text::trim(password);
  return trimmed.empty() ? kDefaultVncPassword.value() : std::string(trimmed);
}

int vncPortOrDefault(std::int64_t port) {
  // The range is tested before the cast, because narrowing 4294967297 to int first would give 1,
  // which looks like a valid port.
  return port >= 1 && port <= 65535 ? static_cast<int>(port) : kDefaultVncPort;
}

Result<DeviceConfig> fetchDeviceConfig(ServiceClients& clients) {
  auto central = clients.centralRequest("GET", "/api/connector/manager/device-config");
  Result<DeviceConfig> config = central ? decodeDeviceConfig(*central)
                                        : Result<DeviceConfig>(std::unexpected(central.error()));
  if (config) return config;
  auto local = clients.coreRequest("GET", "/api/device-config");
  if (local) {
    // A core reply that cannot be decoded is dropped without its error, so config still carries
    // the central one to the return below.
    if (auto fromCore = decodeDeviceConfig(*local)) return fromCore;
  }
  return config;
}

}  // namespace scanlume::manager
