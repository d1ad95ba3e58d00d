// Routes a terminal calls about itself: login with a code, logout and rename.

#include <algorithm>

#include "cmd/connector/terminals/network_code.h"
#include "cmd/connector/terminals/terminal_routes.h"
#include "cmd/connector/terminals/text_fields.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/callers.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

constexpr std::size_t kMaxAuthBody = 32768;

struct DeviceAuthRequest {
  std::string code;
  std::string name;
  std::string device_id;
  std::string device_type;
  std::string app_version;
  static constexpr auto jsonFields() {
    using A = DeviceAuthRequest;
    return json::fields(json::field("code", &A::code), json::field("name", &A::name),
                        json::field("device_id", &A::device_id),
                        json::field("device_type", &A::device_type),
                        json::field("app_version", &A::app_version));
  }
};

struct DeviceNameChange {
  std::string name;
  static constexpr auto jsonFields() {
    return json::fields(json::field("name", &DeviceNameChange::name));
  }
};

// Both limiters answer through this: the one per client address before the body is read, and the
// one per terminal once its record is found.
Reply tooManyCodeAttempts(clock::Duration wait) {
  Reply reply = Reply::detail(429, "too_many_device_code_attempts");
  reply.retryAfter = httpserver::retryAfterSeconds(wait);
  return reply;
}

// The store's shared code: both non-empty, and equal over every byte.
bool isLocalDeviceCode(std::string_view localCode, std::string_view code) {
  return !localCode.empty() && !code.empty() && crypto::constantTimeEqual(localCode, code);
}

}  // namespace

// The client's wait is checked first, so a blocked address costs neither a body read nor the
// registry lock. authenticateWithCode does the rest and reports through attempt whether a code was
// refused and for which terminal.
void TerminalRoutes::deviceAuth(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return Reply::detail(405, "method_not_allowed").writeTo(w);
  const std::string client = httpserver::clientIP(request);
  auto& clock = devices_.clock();
  if (auto wait = codeLimiter_.retryAfter(client, clock.steadyNow()); wait.count() > 0) {
    return tooManyCodeAttempts(wait).writeTo(w);
  }
  auto body = request.readPrefix(kMaxAuthBody);
  if (!body) return Reply::detail(400, "bad_json").writeTo(w);

  CodeAttempt attempt;
  Reply reply = authenticateWithCode(request, *body, attempt);
  // Set only after a code was compared and failed, so a malformed body, an unknown id or a
  // terminal still waiting adds nothing to either limiter.
  if (attempt.refused) {
    const auto now = clock.steadyNow();
    // A wrong code counts against both the address and the terminal, and the caller is told the
    // longer wait: with 0 s for one and 30 s for the other it gets 30 s.
    const auto wait =
        std::max(codeLimiter_.fail(client, now), deviceCodeLimiter_.fail(attempt.deviceKey, now));
    if (wait.count() > 0) reply.retryAfter = httpserver::retryAfterSeconds(wait);
  } else if (reply.status == 200) {
    // A 200 is reached only past the record lookup, so deviceKey is filled in by now.
    codeLimiter_.clear(client);
    deviceCodeLimiter_.clear(attempt.deviceKey);
  }
  reply.writeTo(w);
}

// Checks the fields, finds the registered terminal, then compares the code, all without writing to
// the limiters. A terminal that is not registered is turned away here, never added.
Reply TerminalRoutes::authenticateWithCode(const httpserver::Request& request,
                                           std::string_view body, CodeAttempt& attempt) {
  auto auth = decodeJSONBody<DeviceAuthRequest>(body);
  if (!auth) return Reply::detail(400, "bad_json");
  if (auto tooLong = oversizedField({{"code", auth->code, kMaxCodeBytes},
                                     {"name", auth->name, kMaxNameBytes},
                                     {"device_id", auth->device_id, kMaxIDBytes},
                                     {"device_type", auth->device_type, kMaxShortBytes},
                                     {"app_version", auth->app_version, kMaxShortBytes}})) {
    return Reply::detail(400, *tooLong);
  }
  for (std::string* field :
       {&auth->code, &auth->name, &auth->device_id, &auth->device_type, &auth->app_version}) {
    // Trimming follows the size check, so surrounding spaces count towards the limits.
    text::trimInPlace(*field);
  }
  if (auth->device_id.empty()) return Reply::detail(400, "device_id_required");
  auto config = loadConfig();
  // A config that fails to load leaves this empty, which isLocalDeviceCode refuses; a network code
  // can still log the terminal in.
  const std::string localCode(config ? text::trim(config->local_device_code) : "");

  // Held from the load to the save, so two logins cannot both spend the same one-time code.
  auto held = devices_.lock();
  auto devices = loadDevices(held);
  if (!devices) return registryFailure(devices.error());
  auto record = std::find_if(devices->begin(), devices->end(), [&](const DeviceRecord& r) {
    // The loose match lets "agent-1" find a record stored as "cc600-agent-1"; the first match in
    // list order is taken.
    return deviceIDMatches(r.device_id, auth->device_id);
  });
  if (record == devices->end()) return Reply::detail(403, "manager_activation_required");
  // Keyed by the registered id, so the keys stay as few as the terminals.
  attempt.deviceKey = record->device_id;
  // Comes before the comparison, so during the wait even the right code gets 429.
  if (auto wait = deviceCodeLimiter_.retryAfter(attempt.deviceKey, devices_.clock().steadyNow());
      wait.count() > 0) {
    return tooManyCodeAttempts(wait);
  }

  const std::int64_t now = nowUnix();
  const bool local = isLocalDeviceCode(localCode, auth->code);
  // Tried only when the shared code did not match, so a login with the shared code leaves a
  // pending one-time code unspent.
  const bool network = !local && verifyNetworkCode(auth->code, now, *record);
  if (!local && !network) {
    attempt.refused = true;
    return Reply::detail(403, "bad_device_code");
  }
  // A blank name keeps the stored one, while app_version below is overwritten even by an empty
  // value.
  record->name = firstNonEmpty(auth->name, record->name);
  record->app_version = auth->app_version;
  recordContact(*record, now);
  record->ip = httpserver::clientIP(request);
  if (network) {
    // Spends the one-time code; the save below makes that last.
    record->network_auth_code_mac.clear();
    record->network_auth_code_until = 0;
  }
  // Copied before the list is moved into saveDevices, because record points into that list.
  const DeviceRecord updated = *record;
  auto saved = saveDevices(held, std::move(*devices));
  // A one-time code that is still on file could be used again: no token for it then.
  if (network && !saved) return registryFailure(saved.error());
  return Reply{200,
               json::Value::object({{"device", json::encode(updated)},
                                    {"name", updated.name},
                                    {"ok", true},
                                    {"token", updated.token}}),
               {}};
}

void TerminalRoutes::logout(httpserver::Request& request, httpserver::ResponseWriter& w) {
  const std::string token = bearerToken(request);
  changeDevices(w, [&](std::vector<DeviceRecord>& devices) {
    // Without this test an empty token would equal that of a record that has none and erase it. A
    // request without a token, or with an unknown one, still gets ok.
    if (!token.empty()) {
      std::erase_if(devices, [&](const DeviceRecord& record) {
        return crypto::constantTimeEqual(record.token, token);
      });
    }
    return Reply{200, json::Value::object({{"ok", true}}), {}};
  });
}

void TerminalRoutes::rename(httpserver::Request& request, httpserver::ResponseWriter& w) {
  auto device = authenticateDevice(devices_, request);
  if (!device) return writeAuthFailure(w, device.error());
  auto change = httpserver::readJSONBodyAs<DeviceNameChange>(request, kRequestBody);
  // A body that cannot be read counts as a blank name and gets empty_name.
  const std::string name(change ? text::trim(change->name) : "");
  if (name.empty()) return Reply::detail(400, "empty_name").writeTo(w);
  if (auto tooLong = oversizedField({{"name", name, kMaxNameBytes}})) {
    return Reply::detail(400, *tooLong).writeTo(w);
  }

  changeDevices(w, [&](std::vector<DeviceRecord>& devices) {
    // Starts from the authenticated record, so the reply still has a device if no record in the
    // list carries the token any more.
    DeviceRecord updated = **device;
    for (DeviceRecord& record : devices) {
      // Every record with this token is renamed, and the last one goes into the reply.
      if (record.token != (*device)->token) continue;
      record.name = name;
      updated = record;
    }
    return Reply{
        200,
        json::Value::object({{"device", json::encode(updated)}, {"name", name}, {"ok", true}}),
        {}};
  });
}

}  // namespace scanlume::terminals
