#include "cmd/connector/products/mk500_terminal.h"

#include <algorithm>

#include "cmd/connector/products/mk500_reply.h"
#include "cmd/connector/terminals/text_fields.h"
#include "internal/clock/stored_time.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/callers.h"
#include "internal/text/text.h"

namespace scanlume::products {
namespace {

std::string param(const httpserver::Request& request, std::string_view key) {
  return std::string(text::trim(request.query(key)));
}

bool sameTerminal(const terminals::DeviceRecord& record, std::string_view deviceID) {
  if (terminals::deviceIDMatches(record.device_id, deviceID)) return true;
  std::string_view hardware = text::trim(record.hardware_id);
  return !hardware.empty() && text::toLower(hardware) == text::toLower(deviceID);
}

bool isMK500(const terminals::DeviceRecord& record) {
  return record.device_type == "mk500";
}

// The terminal's current streak (the presence rule's online_since_at) began minutes before its
// latest contact. Every version has stored both stamps, so this also knows a working terminal
// that an older version recorded, while a record a single check made (both stamps one moment)
// never passes.
bool streakShowsWork(const terminals::DeviceRecord& record) {
  return record.online_since_at > 0 &&
         record.last_seen_at - record.online_since_at >= kEstablishedMK500Seconds;
}

// Seen within kMK500AtWorkLapse; a last contact stamped ahead of now was stamped under a wrong
// clock and proves nothing.
bool seenLately(const terminals::DeviceRecord& record, std::int64_t now) {
  return clock::isRecent(record.last_seen_at, now, kMK500AtWorkLapse);
}

bool atWork(const terminals::DeviceRecord& record, std::int64_t now) {
  return (record.established_at > 0 || streakShowsWork(record)) && seenLately(record, now);
}

// Away for longer than kMK500AtWorkLapse: its last contact lies that far back. A contact ahead
// of now is no pause: it was stamped before the clock was set back, and the terminal is here.
bool awayPastLapse(const terminals::DeviceRecord& record, std::int64_t now) {
  return record.last_seen_at <= now - std::chrono::seconds(kMK500AtWorkLapse).count();
}

// Notes the terminal at work, as it checks, once its streak shows it, so that the next pause,
// which starts a new streak, does not make it look like a flood's record again; a pause past
// the lapse ends the note, and the terminal earns it again as it did first.
void noteAtWork(terminals::DeviceRecord& record, std::int64_t now) {
  if (awayPastLapse(record, now)) {
    record.established_at = 0;
  } else if (record.established_at == 0 && streakShowsWork(record)) {
    record.established_at = now;
  }
}

// The manager deployed the terminal, the manager or the central service named it, or it is at
// work: its record stays whatever a flood of new ids does.
bool mustStay(const terminals::DeviceRecord& record, std::int64_t now) {
  return record.activated_at > 0 || record.name_updated_at_ms > 0 || atWork(record, now);
}

// Removes the MK500 records seen longest ago (those seen ahead of now first) that need not stay
// until one more fits under kMaxMK500Records. False, with nothing removed, when even that would
// leave no room.
bool makeRoom(std::vector<terminals::DeviceRecord>& list, std::int64_t now) {
  const auto count = static_cast<std::size_t>(std::ranges::count_if(list, isMK500));
  const auto mayGo = [now](const terminals::DeviceRecord& r) {
    return isMK500(r) && !mustStay(r, now);
  };
  const auto removable = static_cast<std::size_t>(std::ranges::count_if(list, mayGo));
  const auto age = [now](const terminals::DeviceRecord& r) {
    return clock::oldestFirst(r.last_seen_at, now);
  };
  if (count - removable >= kMaxMK500Records) return false;
  for (std::size_t left = count; left >= kMaxMK500Records; --left) {
    auto oldest = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (mayGo(*it) && (oldest == list.end() || age(*it) < age(*oldest))) {
        oldest = it;
      }
    }
    list.erase(oldest);
  }
  return true;
}

// Whether the registry holds the terminal, looked at without the registry's lock.
Result<bool> isRegistered(terminals::DeviceRegistry& devices, std::string_view deviceID) {
  auto list = terminals::readDevices(devices);
  if (!list) return fail(list.error());
  return std::ranges::any_of(
      **list, [&](const terminals::DeviceRecord& r) { return sameTerminal(r, deviceID); });
}

}  // namespace

clock::Duration NewMK500Limits::waitHeld(const std::string& address, clock::SteadyTime now) {
  return std::max<clock::Duration>(perAddress_.retryAfter(address, now), nextFromAnywhere_ - now);
}

clock::Duration NewMK500Limits::wait(const std::string& address, clock::SteadyTime now) {
  sync::Lock looking(mu_);
  return waitHeld(address, now);
}

clock::Duration NewMK500Limits::admit(const std::string& address, clock::SteadyTime now) {
  sync::Lock admitting(mu_);
  const clock::Duration wait = waitHeld(address, now);
  if (wait.count() > 0) return wait;
  perAddress_.fail(address, now);
  nextFromAnywhere_ = now + kSpacing;
  return clock::Duration::zero();
}

MK500Params mk500Params(const httpserver::Request& request) {
  MK500Params params{param(request, "device_id"), param(request, "device_name"),
                     param(request, "app_version"), param(request, "updater_version")};
  if (params.deviceName.empty()) params.deviceName = "MK500";
  return params;
}

TouchedDevice touchMK500Device(terminals::DeviceRegistry& devices, NewMK500Limits& limits,
                               const httpserver::Request& request, bool fromAgent) {
  const MK500Params params = mk500Params(request);
  if (params.deviceID.empty()) return {400, "device_id_required", {}};
  if (auto tooLong = terminals::oversizedField(
          {{"device_id", params.deviceID, terminals::kMaxIDBytes},
           {"device_name", params.deviceName, terminals::kMaxNameBytes},
           {"app_version", params.appVersion, terminals::kMaxShortBytes},
           {"updater_version", params.updaterVersion, terminals::kMaxShortBytes}})) {
    return {400, *tooLong, {}};
  }
  const std::string ip = httpserver::clientIP(request);
  // An id the limits refuse neither waits for the registry's lock nor makes a save: a flood of
  // them must not hold up the terminals that are registered. One refused for want of room is
  // refused under the lock, after a look at the records the registry keeps in memory, and
  // makes no save either.
  auto registered = isRegistered(devices, params.deviceID);
  if (!registered) return {500, "local_device_save_failed", {}};
  if (!*registered) {
    if (auto wait = limits.wait(ip, devices.clock().steadyNow()); wait.count() > 0) {
      return {429, "too_many_new_devices", {}, wait};
    }
  }

  auto held = devices.lock();
  auto list = terminals::loadDevices(held);
  if (!list) return {500, "local_device_save_failed", {}};
  const std::int64_t now = devices.nowUnix();
  auto record = std::ranges::find_if(
      *list, [&](const terminals::DeviceRecord& r) { return sameTerminal(r, params.deviceID); });
  if (record == list->end()) {
    // Counted only once there is room: a refusal for want of it spends nothing of the limits.
    if (!makeRoom(*list, now)) return {429, "too_many_new_devices", {}, kMK500RegistryFullWait};
    if (auto wait = limits.admit(ip, devices.clock().steadyNow()); wait.count() > 0) {
      return {429, "too_many_new_devices", {}, wait};
    }
    terminals::DeviceRecord fresh;
    fresh.token = crypto::newToken();
    fresh.hardware_id = params.deviceID;
    fresh.app_version = params.appVersion;
    list->push_back(std::move(fresh));
    record = std::prev(list->end());
  }
  record->device_id = params.deviceID;
  record->hardware_id = terminals::firstNonEmpty(record->hardware_id, params.deviceID);
  record->name = params.deviceName;
  record->device_type = "mk500";
  record->app_version = terminals::firstNonEmpty(params.appVersion, record->app_version);
  record->ip = ip;
  noteAtWork(*record, now);  // the streak an older version stored, before a pause ends it
  terminals::recordContact(*record, now);
  noteAtWork(*record, now);
  if (fromAgent) {
    record->agent_seen_at = now;
    record->agent_version = terminals::firstNonEmpty(params.updaterVersion, record->agent_version);
  }
  TouchedDevice touched{200, "", *record};
  if (auto saved = terminals::saveDevices(held, std::move(*list)); !saved) {
    return {500, "local_device_save_failed", {}};
  }
  return touched;
}

void writeTextLines(httpserver::ResponseWriter& w, const httpserver::Request& request, int status,
                    std::string_view lines) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  if (request.method != "HEAD") w.write(lines);
}

void writeGatewayError(httpserver::ResponseWriter& w, const httpserver::Request& request,
                       int status, std::string_view code, const Error* cause) {
  writeTextLines(w, request, status, gatewayErrorLines(code, cause));
}

}  // namespace scanlume::products
