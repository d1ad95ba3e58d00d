// Loopback routes of the desktop manager (activation, address, remote screen) and the
// bootstrap exchange of the Client app.

#include "cmd/connector/terminals/register_device.h"
#include "cmd/connector/terminals/terminal_routes.h"
#include "cmd/connector/terminals/text_fields.h"
#include "internal/clock/stored_time.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/callers.h"
#include "internal/log/log.h"
#include "internal/netaddr/ip.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

// The address arrives as raw text; network() trims and checks it before it reaches a record.
struct DeviceNetworkUpdate {
  std::string device_id;
  std::string ip;
  static constexpr auto jsonFields() {
    return json::fields(json::field("device_id", &DeviceNetworkUpdate::device_id),
                        json::field("ip", &DeviceNetworkUpdate::ip));
  }
};

struct DeviceVNCRequest {
  std::string device_id;
  bool enabled = false;
  static constexpr auto jsonFields() {
    return json::fields(json::field("device_id", &DeviceVNCRequest::device_id),
                        json::field("enabled", &DeviceVNCRequest::enabled));
  }
};

struct BootstrapExchangeRequest {
  std::string bootstrap_code;
  std::string device_id;
  static constexpr auto jsonFields() {
    return json::fields(json::field("bootstrap_code", &BootstrapExchangeRequest::bootstrap_code),
                        json::field("device_id", &BootstrapExchangeRequest::device_id));
  }
};

// The answer to a successful activation, and the one place where the bootstrap code appears in the
// clear, since the store keeps its digest. bootstrap_expires_sec is a duration counted from the
// reply, not a point in time.
struct LocalBootstrap {
  bool ok = true;
  std::string agent_code;
  std::string bootstrap_code;
  std::int64_t bootstrap_expires_sec = kBootstrapLifetimeSeconds;
  std::string device_token;
  DeviceRecord device;
  static constexpr auto jsonFields() {
    using L = LocalBootstrap;
    return json::fields(json::field("ok", &L::ok), json::field("agent_code", &L::agent_code),
                        json::field("bootstrap_code", &L::bootstrap_code),
                        json::field("bootstrap_expires_sec", &L::bootstrap_expires_sec),
                        json::field("device_token", &L::device_token),
                        json::field("device", &L::device));
  }
};

// ok stays false when no record matched the device id, while enabled repeats the requested state
// even then. A caller must therefore read ok before relying on enabled.
struct VncSwitchResult {
  bool ok = false;
  bool online = false;
  bool enabled = false;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &VncSwitchResult::ok),
                        json::field("online", &VncSwitchResult::online),
                        json::field("enabled", &VncSwitchResult::enabled));
  }
};

// A dotted IPv4 address, or an IPv4-mapped IPv6 one, that is not loopback.
bool isUsableIPv4(const std::string& text) {
  const auto ip = netaddr::parseIP(text);
  return ip && netaddr::isV4(*ip) && !netaddr::isLoopback(*ip);
}

// Returns true when the 403 has already been written, so the caller must return at once and write
// nothing more. False means that the response is untouched.
bool refuseNonLoopback(const httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (httpserver::isLoopbackRequest(request)) return false;
  Reply::detail(403, "local_only").writeTo(w);
  return true;
}

}  // namespace

// Registers the terminal, then issues a bootstrap code bound to its device id and token, which
// exchange() later trades for that token. Each check answers and returns on its own, so nothing is
// registered until the method, body, field sizes and config have all passed.
void TerminalRoutes::activate(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refuseNonLoopback(request, w)) return;
  if (request.method != "POST") return Reply::detail(405, "method_not_allowed").writeTo(w);
  auto registration = httpserver::readJSONBodyAs<DeviceRegistration>(request, kRequestBody);
  if (!registration) return Reply::detail(400, "bad_json").writeTo(w);
  // Sizes are checked on the fields as sent, before the trimming below, so surrounding blanks
  // count towards the limits.
  if (auto tooLong = oversizedField({{"device_id", registration->device_id, kMaxIDBytes},
                                     {"name", registration->name, kMaxNameBytes},
                                     {"device_type", registration->device_type, kMaxShortBytes},
                                     {"app_version", registration->app_version, kMaxShortBytes},
                                     {"ip", registration->ip, kMaxShortBytes},
                                     {"hardware_id", registration->hardware_id, kMaxIDBytes}})) {
    return Reply::detail(400, *tooLong).writeTo(w);
  }
  // Only a probe: the loaded value is dropped. It runs ahead of registerDevice so that an
  // unreadable config ends the request before the registry is changed.
  if (auto config = loadConfig(); !config) {
    return Reply::detail(500, config.error().message).writeTo(w);
  }
  registration->ip = std::string(text::trim(registration->ip));
  registration->hardware_id = std::string(text::trim(registration->hardware_id));
  auto registered = registerDevice(devices_, *registration);
  if (!registered) return Reply::detail(403, registered.error().message).writeTo(w);

  if (context_.runtimeSync) context_.runtimeSync();
  // Read anew after the registration and the optional sync instead of reusing the probe above. By
  // now the device is registered, so a failure here does not end the activation but leaves
  // agent_code empty.
  auto config = loadConfig();

  LocalBootstrap reply;
  reply.agent_code = config ? config->local_device_code : std::string();
  reply.bootstrap_code = crypto::newToken();
  reply.device_token = registered->token;
  reply.device = *registered;
  // Declared outside the block so that the bootstrap lock is released before any reply is written.
  Result<void> saved;
  {
    // Load, append and save share one hold of the lock. If it were released in between, an
    // exchange could spend a code and this save would write the spent entry back.
    auto held = bootstraps_.lock();
    const std::int64_t now = nowUnix();
    const clock::SteadyTime steadyNow = devices_.clock().steadyNow();
    // Loading has to come before issueBootstrap: a load forgets the issue time of codes that are
    // not in the file, and the new one is not there until the save.
    auto entries = loadBootstraps(held, now, steadyNow);
    entries.push_back(issueBootstrap(held, reply.bootstrap_code, registered->device_id,
                                     registered->token, now, steadyNow));
    saved = saveBootstraps(held, entries);
  }
  // A code that never reached the file would be refused by every exchange.
  if (!saved) return Reply::detail(500, saved.error().message).writeTo(w);
  Reply{200, json::encode(reply), {}}.writeTo(w);
}

// Stores the address in the registry under the given device id. An id that matches no record is
// not an error status: the reply is 200 with ok false.
void TerminalRoutes::network(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refuseNonLoopback(request, w)) return;
  auto update = httpserver::readJSONBodyAs<DeviceNetworkUpdate>(request, kRequestBody);
  if (!update) return Reply::detail(400, "bad_json").writeTo(w);
  if (auto tooLong = oversizedField(
          {{"device_id", update->device_id, kMaxIDBytes}, {"ip", update->ip, kMaxShortBytes}})) {
    return Reply::detail(400, *tooLong).writeTo(w);
  }
  const std::string ip(text::trim(update->ip));
  if (!isUsableIPv4(ip)) return Reply::detail(400, "bad_ip").writeTo(w);

  changeDevices(w, [&](std::vector<DeviceRecord>& devices) {
    bool matched = false;
    // There is no early exit, so when several records match the id they all get the address.
    for (DeviceRecord& record : devices) {
      if (!deviceIDMatches(record.device_id, update->device_id)) continue;
      record.ip = ip;
      matched = true;
    }
    return Reply{200, json::Value::object({{"ip", ip}, {"ok", matched}}), {}};
  });
}

// Records the wanted state in vnc_requested; nothing here starts or stops a VNC service, and the
// reply confirms the request, not its effect.
void TerminalRoutes::vnc(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refuseNonLoopback(request, w)) return;
  auto change = httpserver::readJSONBodyAs<DeviceVNCRequest>(request, kRequestBody);
  if (!change) return Reply::detail(400, "bad_json").writeTo(w);
  if (auto tooLong = oversizedField({{"device_id", change->device_id, kMaxIDBytes}})) {
    return Reply::detail(400, *tooLong).writeTo(w);
  }

  changeDevices(w, [&](std::vector<DeviceRecord>& devices) {
    const std::int64_t now = nowUnix();
    VncSwitchResult result{.enabled = change->enabled};
    for (DeviceRecord& record : devices) {
      if (!deviceIDMatchesExactly(record.device_id, change->device_id)) continue;
      record.vnc_requested = change->enabled;
      result.ok = true;
      // Tells the caller whether the terminal is in contact at the moment: last seen 60 seconds
      // ago counts as online, 120 seconds ago does not. With several matching records the last one
      // decides.
      result.online = clock::isRecent(record.last_seen_at, now, std::chrono::seconds(90));
    }
    return Reply{200, json::encode(result), {}};
  });
}

// Has no loopback check, unlike the routes above: the caller is a terminal's Client app, which
// identifies itself with the code and the device id it was issued for.
void TerminalRoutes::bootstrapExchange(httpserver::Request& request,
                                       httpserver::ResponseWriter& w) {
  if (request.method != "POST") return Reply::detail(405, "method_not_allowed").writeTo(w);
  auto exchangeRequest =
      httpserver::readJSONBodyAs<BootstrapExchangeRequest>(request, kRequestBody);
  if (!exchangeRequest) return Reply::detail(400, "bad_json").writeTo(w);
  if (auto tooLong =
          oversizedField({{"bootstrap_code", exchangeRequest->bootstrap_code, kMaxCodeBytes},
                          {"device_id", exchangeRequest->device_id, kMaxIDBytes}})) {
    return Reply::detail(400, *tooLong).writeTo(w);
  }
  exchange(exchangeRequest->bootstrap_code, exchangeRequest->device_id, nowUnix()).writeTo(w);
}

// Spends the code and returns the token of the record it was issued for. The order is the
// contract: find the code, read the registry, write the code's removal, and only then look up the
// record and answer.
Reply TerminalRoutes::exchange(std::string_view code, std::string_view deviceID, std::int64_t now) {
  // A config that cannot be read does not stop the exchange; the reply then carries store id 0 and
  // an empty name.
  auto config = loadConfig();
  auto heldCodes = bootstraps_.lock();
  auto entries = loadBootstraps(heldCodes, now, devices_.clock().steadyNow());
  // Removes the entry from the list in memory only. The code counts as spent once saveBootstraps
  // has written that list.
  auto taken = takeBootstrap(entries, code, deviceID);
  if (!taken) {
    // Rewritten all the same, so expired codes leave the file.
    (void)saveBootstraps(heldCodes, entries);
    // Unknown, expired and wrong-device codes share one answer, so the caller cannot tell which it
    // was.
    return Reply::detail(403, "bootstrap_expired_or_mismatch");
  }

  // Taken while the bootstrap lock is still held. Code that took the two locks in the opposite
  // order could deadlock with this.
  auto heldDevices = devices_.lock();
  auto devices = loadDevices(heldDevices);
  // The code stays unspent while the registry cannot be read.
  if (!devices) return registryFailure(devices.error());
  // A code is good once: unless its removal reached the file, no token is handed out.
  if (auto saved = saveBootstraps(heldCodes, entries); !saved) {
    log::event("bootstraps", {{"save_error", saved.error().message}});
    return Reply::detail(500, "bootstrap_unavailable");
  }
  // The record is found by the token kept with the code, not by the device id. If the terminal's
  // token was replaced after the activation, nothing matches and the answer is 404 with the code
  // already spent. The emptiness test keeps an entry without a token from matching a record
  // without one.
  auto record = std::find_if(devices->begin(), devices->end(), [&](const DeviceRecord& r) {
    return !taken->token.empty() && crypto::constantTimeEqual(r.token, taken->token);
  });
  if (record == devices->end()) return Reply::detail(404, "device_not_found");
  // Only contact times change here, so the outcome of the save below is ignored: losing them does
  // not justify withholding the token.
  record->client_bootstrap_at = now;
  recordContact(*record, now);
  // Copied because record points into the list, which the save moves away; the reply below must
  // not read through the iterator.
  const DeviceRecord exchanged = *record;
  (void)saveDevices(heldDevices, std::move(*devices));

  json::Object store;
  store.append("id", config ? config->bundle.payload.store_id : 0);
  store.append("name", config ? config->bundle.payload.store_name : std::string());
  return Reply{200,
               json::Value::object({{"device", json::encode(exchanged)},
                                    {"ok", true},
                                    {"store", json::Value(std::move(store))},
                                    {"token", exchanged.token}}),
               {}};
}

}  // namespace scanlume::terminals
