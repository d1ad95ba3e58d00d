#pragma once

// Registration of a terminal that the desktop manager prepared: its record is created, or
// found and refreshed, and always ends up with a token.

#include <string>

#include "cmd/connector/terminals/device_record.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/errors/error.h"

namespace scanlume::terminals {

inline constexpr std::string_view kDefaultDeviceName = "Сканлюм";
inline constexpr std::string_view kDefaultDeviceType = "cc600";

struct DeviceRegistration {
  std::string device_id;
  std::string name;
  std::string device_type;
  std::string app_version;
  std::string ip;           // trimmed by the caller
  std::string hardware_id;  // trimmed by the caller

  static constexpr auto jsonFields() {
    using R = DeviceRegistration;
    return json::fields(json::field("device_id", &R::device_id), json::field("name", &R::name),
                        json::field("device_type", &R::device_type),
                        json::field("app_version", &R::app_version), json::field("ip", &R::ip),
                        json::field("hardware_id", &R::hardware_id));
  }
};

// The record of the terminal with this hardware id (any case) or device id (exactly, or by the
// "-" rule) is refreshed: the trimmed id replaces the stored one, non-blank values win, the
// contact is recorded, and a token is made when it has none. Otherwise a new record is added.
// Either way the record notes the activation (activated_at).
// Fails with "device_id_required" for a blank id, or when the registry cannot be read or
// written (nothing is handed out for a record that did not reach the file).
Result<DeviceRecord> registerDevice(DeviceRegistry& registry, const DeviceRegistration& request);

}  // namespace scanlume::terminals
