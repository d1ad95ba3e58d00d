/*
 * Finds or creates a terminal's record for a registration request and returns it once it is on
 * disk. One hold of the registry lock spans the load, the search, the change and the save, so two
 * registrations cannot overwrite each other's record. The file-local helpers decide which record
 * matches and fill it in; registerDevice owns the order and the failures.
 */
#include "cmd/connector/terminals/register_device.h"

#include <algorithm>

#include "cmd/connector/terminals/text_fields.h"
#include "internal/crypto/crypto.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

// Only the stored hardware id is trimmed here; the request's one must arrive trimmed, or it would
// not match.
bool isTerminalsRecord(const DeviceRecord& record, std::string_view deviceID,
                       std::string_view hardwareID) {
  // Without the emptiness check, a request that sends no hardware id would match the first record
  // that has none either.
  if (!hardwareID.empty() &&
      text::toLower(text::trim(record.hardware_id)) == text::toLower(hardwareID)) {
    return true;
  }
  return deviceIDMatchesExactly(record.device_id, deviceID);
}

void refresh(DeviceRecord& record, const DeviceRegistration& request, std::string_view deviceID,
             std::int64_t now) {
  record.device_id = std::string(deviceID);
  record.hardware_id = firstNonEmpty(request.hardware_id, record.hardware_id);
  record.name = firstNonEmpty(request.name, record.name);
  record.device_type = firstNonEmpty(request.device_type, record.device_type);
  record.app_version = firstNonEmpty(request.app_version, record.app_version);
  record.ip = firstNonEmpty(request.ip, record.ip);
  recordContact(record, now);
  record.activated_at = now;
  // An existing token is kept, so a terminal already using it stays authorized after registering
  // again.
  if (record.token.empty()) record.token = crypto::newToken();
}

DeviceRecord newRecord(const DeviceRegistration& request, std::string_view deviceID,
                       std::int64_t now) {
  DeviceRecord record;
  record.token = crypto::newToken();
  record.device_id = std::string(deviceID);
  record.hardware_id = request.hardware_id;
  record.name = firstNonEmpty(request.name, kDefaultDeviceName);
  record.device_type = firstNonEmpty(request.device_type, kDefaultDeviceType);
  record.app_version = request.app_version;
  record.ip = request.ip;
  record.last_seen_at = now;
  record.online_since_at = now;
  record.activated_at = now;
  return record;
}

}  // namespace

Result<DeviceRecord> registerDevice(DeviceRegistry& registry, const DeviceRegistration& request) {
  // A view into the request, which is why the records store their own std::string copies.
  const std::string_view deviceID = text::trim(request.device_id);
  if (deviceID.empty()) return fail("device_id_required");

  auto held = registry.lock();
  auto devices = loadDevices(held);
  if (!devices) return fail(devices.error());
  const std::int64_t now = registry.nowUnix();

  DeviceRecord registered;
  auto found = std::find_if(devices->begin(), devices->end(), [&](const DeviceRecord& record) {
    return isTerminalsRecord(record, deviceID, request.hardware_id);
  });
  if (found != devices->end()) {
    refresh(*found, request, deviceID, now);
    // Copied out because the save below consumes the list.
    registered = *found;
  } else {
    registered = newRecord(request, deviceID, now);
    devices->push_back(registered);
  }
  if (auto saved = saveDevices(held, std::move(*devices)); !saved) return fail(saved.error());
  return registered;
}

}  // namespace scanlume::terminals
