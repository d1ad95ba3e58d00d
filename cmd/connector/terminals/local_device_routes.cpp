// Loopback routes of the manager programs for CC600 agents: the list of live agents and
// confirmed pending devices, one pending device, provisioning readiness, arming a token
// envelope, claiming a pending device, and renaming.

#include <algorithm>
#include <set>

#include "cmd/connector/terminals/lan_rebind.h"
#include "cmd/connector/terminals/network_code.h"
#include "cmd/connector/terminals/provisioning.h"
#include "cmd/connector/terminals/register_device.h"
#include "cmd/connector/terminals/terminal_routes.h"
#include "cmd/connector/terminals/text_fields.h"
#include "internal/clock/stored_time.h"
#include "internal/clock/unix_time.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/callers.h"
#include "internal/log/log.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

// Byte limit armProvisioningRoute hands to readPrefix. A body that cannot be read and one that
// does not decode both end in the same 400 bad_json.
constexpr std::size_t kMaxArmBody = 16384;
// The same limit for claimPending, whose body carries more fields.
constexpr std::size_t kMaxClaimBody = 32768;
// Online while the last contact is at most 90 seconds old.
constexpr std::chrono::seconds kOnlineWithin(91);

// Body of the arming route. The route trims the three fields before it looks at them, and the
// token must still have at least 24 bytes after that.
struct ArmProvisioningRequest {
  std::string device_id;
  std::string token;
  // The key the administrator confirmed; when given it must be the one the agent proved.
  std::string fingerprint;
  static constexpr auto jsonFields() {
    using A = ArmProvisioningRequest;
    return json::fields(json::field("device_id", &A::device_id), json::field("token", &A::token),
                        json::field("fingerprint", &A::fingerprint));
  }
};

// Body of the claim route: the pending device as the caller last saw it, plus the credentials it
// is to get. claimPending compares ip and boot_id exactly with the stored entry, and hardware_id
// only when both sides have one. The token must be 24 to 512 bytes and the activation code six
// digits.
struct ClaimPendingRequest {
  std::string device_id;
  std::string hardware_id;
  std::string boot_id;
  std::string ip;
  std::string token;
  std::string activation_code;
  static constexpr auto jsonFields() {
    using C = ClaimPendingRequest;
    return json::fields(
        json::field("device_id", &C::device_id), json::field("hardware_id", &C::hardware_id),
        json::field("boot_id", &C::boot_id), json::field("ip", &C::ip),
        json::field("token", &C::token), json::field("activation_code", &C::activation_code));
  }
};

// Body of the rename route. It is decoded leniently and missing fields keep these defaults, so the
// route must cope with each of them being empty or zero.
struct DeviceNameUpdate {
  // May hold either the device id or the terminal's token; localRename tries both, without
  // trimming.
  std::string device_id;
  std::string name;
  // Zero or less means that the caller gave no stamp, and the registry's clock supplies one.
  std::int64_t updated_at_ms = 0;
  // Optional, so that an absent value can count as true while an explicit false is kept apart. It
  // decides whether the rename is stamped past the stored names.
  std::optional<bool> dirty;
  static constexpr auto jsonFields() {
    using N = DeviceNameUpdate;
    return json::fields(json::field("device_id", &N::device_id), json::field("name", &N::name),
                        json::field("updated_at_ms", &N::updated_at_ms),
                        json::field("dirty", &N::dirty));
  }
};

// Loopback first, then the method when one is required.
bool refused(const httpserver::Request& request, httpserver::ResponseWriter& w,
             std::string_view method = {}) {
  if (!httpserver::isLoopbackRequest(request)) {
    Reply::refusal(403, "loopback_only").writeTo(w);
    // True means that the refusal has already been written, so the caller has to return without
    // writing a reply of its own.
    return true;
  }
  // An empty method accepts whatever the request uses; devicesList and localRename call it that
  // way.
  if (!method.empty() && request.method != method) {
    Reply::refusal(405, "method_not_allowed").writeTo(w);
    return true;
  }
  return false;
}

// Picks one word for the list, strongest evidence first: what the record itself states, then a
// recent heartbeat, then a stored token, then a stored code. With a blank stated state, a token
// set and a heartbeat 200 seconds old, the result is token_present_no_heartbeat.
std::string agentAuthState(const DeviceRecord& record, bool heartbeatOnline) {
  if (!text::trim(record.agent_auth_state).empty()) {
    return std::string(text::trim(record.agent_auth_state));
  }
  if (heartbeatOnline) return "authorized";
  if (record.agent_token_set) return "token_present_no_heartbeat";
  if (record.agent_code_set) return "code_pending";
  return "credentials_missing";
}

// Builds the list item of a registered agent from its encoded record plus computed keys. The
// record is taken by value, so blanking its token changes only this copy.
json::Value registeredAgentJSON(DeviceRecord record, std::int64_t now) {
  // Has to come before json::encode, or the token's value would end up in the reply.
  record.token.clear();
  // A stamp of zero means no contact so far and must not reach the age test as if it were a time.
  // Transport and heartbeat are judged separately, and either one alone makes the agent online.
  const bool transportOnline =
      record.transport_seen_at > 0 && clock::isRecent(record.transport_seen_at, now, kOnlineWithin);
  const bool heartbeatOnline =
      record.agent_seen_at > 0 && clock::isRecent(record.agent_seen_at, now, kOnlineWithin);
  json::Value item = json::encode(record);
  json::Object& object = item.asObject();
  // Adds a key only where the encoded record has none, so a stored value wins over a computed one
  // and no key appears twice.
  auto add = [&](std::string key, json::Value value) {
    if (!object.contains(key)) object.append(std::move(key), std::move(value));
  };
  add("transport_online", transportOnline);
  add("heartbeat_online", heartbeatOnline);
  add("online", transportOnline || heartbeatOnline);
  add("registered", true);
  add("pending", false);
  add("auth_state", agentAuthState(record, heartbeatOnline));
  add("auth_error", record.agent_last_error);
  // Gives the reply a fixed key order, whatever order the keys were appended in.
  json::sortKeys(item);
  return item;
}

// Gives a pending device the same status keys as a registered agent, so both fit in one list. The
// online flags are constants because devicesList passes in only confirmed entries, which were
// heard from within the last 45 seconds; the heartbeat flag is false since nothing is registered
// yet.
json::Value pendingJSON(const PendingDevice& entry) {
  const std::string source(text::trim(entry.discovery_source));
  // A terminal found over UDP can be claimed only if its agent knows LAN rebind.
  // network_claim_supported below repeats the version test by which claimPending refuses, so the
  // two must change together. An entry from another source counts as supported at whatever
  // version.
  const bool udp = text::equalsIgnoreAsciiCase(source, "udp");
  json::Value item = json::Value::object({
      {"device_id", entry.device_id},
      {"hardware_id", entry.hardware_id},
      {"name", entry.name},
      {"device_type", entry.device_type},
      {"app_version", entry.app_version},
      {"agent_version", entry.agent_version},
      {"agent_version_code", entry.agent_version_code},
      {"ip", entry.ip},
      {"online", true},
      {"transport_online", true},
      {"heartbeat_online", false},
      {"registered", false},
      {"pending", true},
      {"pending_probe_count", entry.probe_count},
      {"last_seen_at", entry.last_seen_at},
      {"transport_seen_at", entry.last_seen_at},
      {"pending_last_seen_at", entry.last_seen_at},
      {"transport_online_since_at", entry.first_seen_at},
      {"pending_first_seen_at", entry.first_seen_at},
      {"agent_token_set", entry.token_set},
      {"agent_code_set", entry.code_set},
      {"auth_state", firstNonEmpty(entry.auth_state, "manager_activation_required")},
      {"auth_error", entry.last_error},
      {"discovery_source", source.empty() ? "http" : source},
      {"network_claim_supported", !(udp && entry.agent_version_code < kRebindVersionCode)},
  });
  json::sortKeys(item);
  return item;
}

// The record claim-pending registers for a confirmed pending entry.
DeviceRecord claimedRecord(const PendingDevice& entry, const ClaimPendingRequest& claim,
                           std::int64_t now) {
  // Identity, versions and reported state come from the stored pending entry, not from the claim;
  // the claim supplies only the token and the activation code.
  DeviceRecord record;
  record.token = claim.token;
  record.ip = entry.ip;
  record.device_id = entry.device_id;
  record.hardware_id = entry.hardware_id;
  record.name = firstNonEmpty(entry.name, kDefaultDeviceName);
  record.device_type = firstNonEmpty(entry.device_type, kDefaultDeviceType);
  record.app_version = entry.app_version;
  record.agent_version = entry.agent_version;
  record.agent_version_code = entry.agent_version_code;
  record.agent_boot_id = entry.boot_id;
  record.transport_seen_at = entry.last_seen_at;
  // Keeps the start of the online period from the first probe, so claiming does not restart it.
  // Without a first stamp, the last contact stands in.
  record.transport_online_since_at =
      entry.first_seen_at > 0 ? entry.first_seen_at : entry.last_seen_at;
  record.agent_token_set = entry.token_set;
  record.agent_code_set = entry.code_set;
  record.agent_auth_state = entry.auth_state;
  record.agent_last_error = entry.last_error;
  // Keyed with the same token and device id that this record stores, because verifyNetworkCode
  // computes the digest again from those two. Changing either of them later makes the code stop
  // verifying.
  record.network_auth_code_mac =
      networkCodeMAC(claim.token, entry.device_id, claim.activation_code);
  // Absolute end in Unix seconds: a claim at 1000 gives a code that lasts through 1300.
  record.network_auth_code_until = now + kNetworkCodeLifetime.count();
  // Carries over the key proved while the device was pending, with the time of that proof and not
  // of the claim, since provisioningInfo judges readiness by its age.
  record.provisioning_observed_public_key = entry.provisioning_public_key;
  record.provisioning_observed_fingerprint = entry.provisioning_fingerprint;
  record.provisioning_observed_at = entry.provisioning_proof_at;
  return record;
}

// One matching id is enough. A terminal that comes back under a new device id but with known
// hardware still counts as registered, and claimPending refuses it.
bool denotesSameTerminal(const DeviceRecord& record, const PendingDevice& entry) {
  return deviceIDMatches(record.device_id, entry.device_id) ||
         hardwareIDMatches(entry.hardware_id, record.hardware_id);
}

}  // namespace

// Lists registered agents first and then confirmed pending devices whose id is not among them. A
// registry that cannot be read fails the whole request instead of returning a list of pending
// devices alone.
void TerminalRoutes::devicesList(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refused(request, w)) return;
  auto agents = onlineAgentDevices(devices_);
  if (!agents) return registryFailure(agents.error()).writeTo(w);
  const std::int64_t now = nowUnix();
  json::Array items;
  // Ids already in the reply, trimmed and in lower case. The lookup below has to normalize in the
  // same way, or "CC600-agent-1" and "cc600-agent-1" would appear as two devices.
  std::set<std::string, std::less<>> listed;
  for (const DeviceRecord& record : *agents) {
    listed.insert(text::toLower(text::trim(record.device_id)));
    items.push_back(registeredAgentJSON(record, now));
  }
  for (const PendingDevice& entry : pending_.confirmedPendingDevices(now)) {
    // A terminal can be in both lists, since claimPending leaves the pending entry of a LAN rebind
    // in place. The registered item wins.
    if (listed.contains(text::toLower(text::trim(entry.device_id)))) continue;
    items.push_back(pendingJSON(entry));
  }
  Reply{200, json::Value::object({{"devices", json::Value(std::move(items))}, {"ok", true}}), {}}
      .writeTo(w);
}

// Returns one confirmed entry in its stored form, not in the list form of pendingJSON.
void TerminalRoutes::pendingDevice(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refused(request, w, "GET")) return;
  const std::string deviceID(text::trim(request.query("device_id")));
  if (deviceID.empty()) return Reply::refusal(400, "device_id_required").writeTo(w);
  auto entry = pending_.findConfirmedPending(deviceID, nowUnix());
  // An entry that is not confirmed and an id shared by several entries both give 404 here, told
  // apart by the message; claimPending answers the same errors with 409.
  if (!entry) return Reply::refusal(404, entry.error().message).writeTo(w);
  Reply{200, json::Value::object({{"ok", true}, {"pending", json::encode(*entry)}}), {}}.writeTo(w);
}

// Reports whether a registered agent can be armed now and which key fingerprint an administrator
// would confirm. An agent that is not ready still gets a 200, with ready set to false.
void TerminalRoutes::provisioningInfo(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refused(request, w, "GET")) return;
  const std::string deviceID(text::trim(request.query("device_id")));
  if (deviceID.empty()) return Reply::refusal(400, "device_id_required").writeTo(w);
  auto list = loadDevicesLocked(devices_);
  if (!list) return registryFailure(list.error()).writeTo(w);
  auto record = std::ranges::find_if(
      *list, [&](const DeviceRecord& r) { return deviceIDMatches(r.device_id, deviceID); });
  if (record == list->end()) return Reply::refusal(404, "device_not_registered").writeTo(w);
  const std::int64_t now = nowUnix();
  // The agent must be recent enough to prove a key, and both the key and its fingerprint must be
  // on record from a fresh proof. This is a snapshot: the lock is not kept for a later arming
  // request, which can still be refused.
  const bool ready = record->agent_version_code >= kProofVersionCode &&
                     !record->provisioning_observed_fingerprint.empty() &&
                     !record->provisioning_observed_public_key.empty() &&
                     isFreshProof(record->provisioning_observed_at, now);
  Reply{200,
        json::Value::object({{"agent_version", record->agent_version},
                             {"agent_version_code", record->agent_version_code},
                             {"auth_state", record->agent_auth_state},
                             {"boot_id", record->agent_boot_id},
                             {"device_id", record->device_id},
                             {"fingerprint", record->provisioning_observed_fingerprint},
                             {"hardware_id", record->hardware_id},
                             {"ip", record->ip},
                             {"observed_at", record->provisioning_observed_at},
                             {"ok", true},
                             {"ready", ready},
                             {"token_set", record->agent_token_set}}),
        {}}
      .writeTo(w);
}

// Arms a token envelope for a registered agent. The registry is loaded, checked, changed and saved
// under one hold of its lock, and each refusal leaves before the save, so a refused request stores
// nothing.
void TerminalRoutes::armProvisioningRoute(httpserver::Request& request,
                                          httpserver::ResponseWriter& w) {
  if (refused(request, w, "POST")) return;
  auto body = request.readPrefix(kMaxArmBody);
  auto arm = body ? decodeJSONBody<ArmProvisioningRequest>(*body)
                  : Result<ArmProvisioningRequest>(std::unexpected(body.error()));
  if (!arm) return Reply::refusal(400, "bad_json").writeTo(w);
  text::trimInPlace(arm->device_id);
  text::trimInPlace(arm->token);
  text::trimInPlace(arm->fingerprint);
  // Measured after trimming: a 23-byte token padded with a space to 24 is refused.
  if (arm->device_id.empty() || arm->token.size() < 24) {
    return Reply::refusal(400, "device_id_and_token_required").writeTo(w);
  }
  // Arms under the registry's lock; the reply is written once it is released.
  auto arming = [&]() -> Reply {
    // Held until the lambda returns. Releasing it between the load and the save would let another
    // writer's change be overwritten by this older list.
    auto held = devices_.lock();
    auto list = loadDevices(held);
    if (!list) return registryFailure(list.error());
    auto record = std::ranges::find_if(
        *list, [&](const DeviceRecord& r) { return deviceIDMatches(r.device_id, arm->device_id); });
    if (record == list->end()) return Reply::refusal(404, "device_not_registered");
    // Compared under the lock, so the observed key cannot be replaced between this check and the
    // arming. An empty fingerprint skips the check.
    if (!arm->fingerprint.empty() &&
        !text::equalsIgnoreAsciiCase(arm->fingerprint, record->provisioning_observed_fingerprint)) {
      return Reply::refusal(409, "provisioning_fingerprint_mismatch");
    }
    // Works on the record inside the loaded list, which is what gets saved below.
    if (auto armed = armProvisioning(&*record, arm->token, nowUnix()); !armed) {
      return Reply::refusal(409, armed.error().message);
    }
    // The reply needs values from this record, but the list is moved into saveDevices next and the
    // iterator must not be used after that.
    const DeviceRecord updated = *record;
    if (auto saved = saveDevices(held, std::move(*list)); !saved) {
      return Reply::refusal(500, saved.error().message);
    }
    return Reply{200,
                 json::Value::object({{"armed", true},
                                      {"envelope_id", updated.provisioning_envelope_id},
                                      {"expires_in", kEnvelopeLifetimeSeconds},
                                      {"fingerprint", updated.provisioning_trusted_fingerprint},
                                      {"ok", true}}),
                 {}};
  };
  arming().writeTo(w);
}

// Turns a confirmed pending device into a registered one. The payload is checked first, then
// compared with the stored entry; the record is built, armed and saved under the registry's lock;
// only then follow the runtime sync, the rebind message and the clean-up of the pending entry. A
// refusal at an earlier step leaves the registry as it was.
void TerminalRoutes::claimPending(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refused(request, w, "POST")) return;
  auto body = request.readPrefix(kMaxClaimBody);
  auto claim = body ? decodeJSONBody<ClaimPendingRequest>(*body)
                    : Result<ClaimPendingRequest>(std::unexpected(body.error()));
  if (!claim) return Reply::refusal(400, "bad_json").writeTo(w);
  // Trimmed before the length checks and the identity comparison, so stray blanks neither count
  // towards a length nor cause a mismatch.
  for (std::string* field : {&claim->device_id, &claim->hardware_id, &claim->boot_id, &claim->ip,
                             &claim->token, &claim->activation_code}) {
    text::trimInPlace(*field);
  }
  if (claim->device_id.empty() || claim->token.size() < 24 || claim->token.size() > 512 ||
      claim->activation_code.size() != 6) {
    return Reply::refusal(400, "invalid_claim_payload").writeTo(w);
  }
  // The length is already six bytes here; this turns away a code such as "12345a" with an error of
  // its own.
  if (!std::ranges::all_of(claim->activation_code, [](char c) { return c >= '0' && c <= '9'; })) {
    return Reply::refusal(400, "invalid_activation_code").writeTo(w);
  }
  // The entry must still be confirmed at this moment, not just when the caller listed it.
  auto entry = pending_.findConfirmedPending(claim->device_id, nowUnix());
  if (!entry) return Reply::refusal(409, entry.error().message).writeTo(w);
  // An agent that restarted or changed its address since the caller looked no longer matches and
  // has to be looked up again. A hardware id missing on either side is no contradiction.
  if (claim->ip != entry->ip || claim->boot_id != entry->boot_id ||
      (!entry->hardware_id.empty() && !claim->hardware_id.empty() &&
       text::toLower(entry->hardware_id) != text::toLower(claim->hardware_id))) {
    return Reply::refusal(409, "pending_device_identity_changed").writeTo(w);
  }

  // How the terminal was discovered decides how its token reaches it: by a LAN rebind message for
  // UDP, otherwise by a provisioning envelope or the activation code.
  const bool lanRebind = text::equalsIgnoreAsciiCase(text::trim(entry->discovery_source), "udp");
  // These four live outside the lambda because it fills them under the lock and the steps after it
  // still need them.
  bool armed = false;
  std::string serverURL;
  DeviceRecord record;
  // Registers the terminal under the registry's lock; a refusal is written once it is released.
  auto registered = [&]() -> std::optional<Reply> {
    auto held = devices_.lock();
    auto list = loadDevices(held);
    if (!list) return registryFailure(list.error());
    // Checked under the same lock as the save: of two claims for one terminal, the later finds the
    // record of the earlier and is refused.
    if (std::ranges::any_of(
            *list, [&](const DeviceRecord& r) { return denotesSameTerminal(r, *entry); })) {
      return Reply::refusal(409, "device_already_registered");
    }
    const std::int64_t now = nowUnix();
    record = claimedRecord(*entry, *claim, now);
    if (lanRebind) {
      // On the LAN path arming is required. If the version, the server URL or the sealing fails,
      // the claim is refused before the record joins the list.
      if (entry->agent_version_code < kRebindVersionCode) {
        return Reply::refusal(409, "agent_3_1_lan_rebind_required");
      }
      auto url =
          lanRebindServerURL(entry->ip, context_.rebind.agentPort, context_.rebind.serverPort);
      if (!url) return Reply::refusal(409, url.error().message);
      if (auto sealed = armLANRebind(&record, claim->token, *url, now, *entry); !sealed) {
        return Reply::refusal(409, sealed.error().message);
      }
      armed = true;
      serverURL = std::move(*url);
    } else if (entry->agent_version_code >= kProofVersionCode &&
               !entry->provisioning_public_key.empty() &&
               !entry->provisioning_fingerprint.empty()) {
      // Without a fresh proof the terminal still has its activation code.
      armed = armProvisioning(&record, claim->token, now).has_value();
    }
    // Comes after arming, so the stored record includes what arming wrote into it. A copy is
    // pushed, which leaves `record` usable for the rebind and the reply once the list is moved
    // away.
    list->push_back(record);
    if (auto saved = saveDevices(held, std::move(*list)); !saved) {
      return Reply::refusal(500, saved.error().message);
    }
    // No reply means that the terminal is registered and the request goes on.
    return std::nullopt;
  };
  if (auto refusal = registered()) return refusal->writeTo(w);

  // Optional hook, called with the registry's lock released and the new record already saved.
  if (context_.runtimeSync) context_.runtimeSync();
  bool rebindSent = false;
  if (lanRebind && armed) {
    // A failed send is logged but does not undo the registration: the reply keeps ok true and
    // reports lan_rebind_sent as false.
    auto sent = sendLANRebind(entry->ip, nowUnix(), record, context_.rebind);
    if (!sent) {
      log::line("lan_rebind send_error device_id={} ip={} err={}", log::q(entry->device_id),
                log::q(entry->ip), log::q(sent.error().message));
    }
    rebindSent = sent.has_value();
  }
  // A LAN entry stays, and lapses by itself once 180 seconds pass without a further announcement.
  if (!lanRebind) pending_.removePendingDevice(*entry, nowUnix());
  // The two was_present flags describe the agent as it announced itself before the claim, not the
  // credentials just registered.
  Reply{200,
        json::Value::object({{"agent_code_was_present", entry->code_set},
                             {"agent_token_was_present", entry->token_set},
                             {"device_id", record.device_id},
                             {"lan_rebind", lanRebind},
                             {"lan_rebind_sent", rebindSent},
                             {"lan_rebind_server_url", serverURL},
                             {"ok", true},
                             {"provisioning_armed", armed},
                             {"registered", true}}),
        {}}
      .writeTo(w);
}

// Renames the terminals that the given id or token denotes. The status is 200 once the caller is
// accepted; `ok` tells whether a record matched, so a body that cannot be read or parsed ends in
// ok false, because its device id stays empty.
void TerminalRoutes::localRename(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (refused(request, w)) return;
  DeviceNameUpdate update;
  if (auto body = request.readAll(kMaxRequestBody)) {
    if (auto value = json::parse(*body, {.ignoreTrailingData = true})) {
      update = decodeLeniently<DeviceNameUpdate>(*value);
    }
  }
  const std::string name(text::trim(update.name));
  // In milliseconds, unlike the second stamps used elsewhere in these routes.
  std::int64_t updated =
      update.updated_at_ms > 0 ? update.updated_at_ms : clock::unixMillis(devices_.clock());
  const bool dirty = update.dirty.value_or(true);

  bool matched = false;
  {
    auto held = devices_.lock();
    auto list = loadDevices(held);
    // With a registry that cannot be loaded nothing matches, and nothing is saved over it.
    if (list) {
      // A blank id names no terminal, however many records lack one.
      auto named = [&](const DeviceRecord& record) {
        return !update.device_id.empty() &&
               (record.device_id == update.device_id ||
                crypto::constantTimeEqual(record.token, update.device_id));
      };
      // A local rename wins: its stamp goes past every stored one, though one stamped under a
      // clock that ran ahead lies beyond now.
      if (dirty) {
        // A pass of its own before the writing one, so that several matching records and the reply
        // share a single final stamp. If the request says 4000 and a record holds 5000, the stamp
        // moves past 5000.
        for (const DeviceRecord& record : *list) {
          if (!named(record)) continue;
          updated = clock::stampAfterUnixMillis(record.name_updated_at_ms, updated);
        }
      }
      for (DeviceRecord& record : *list) {
        if (!named(record)) continue;
        matched = true;
        // Matters when dirty is false, as the stamp was not raised then. An update stamped 4000
        // does not replace a local name stamped 5000, but it does replace a name that is not
        // marked dirty. The record counts as matched either way.
        if (updated >= record.name_updated_at_ms || !record.name_dirty) {
          record.name = name;
          record.name_updated_at_ms = updated;
          record.name_dirty = dirty;
        }
      }
      (void)saveDevices(held, std::move(*list));
    }
  }
  Reply{200,
        json::Value::object(
            {{"dirty", dirty}, {"name", name}, {"ok", matched}, {"updated_at_ms", updated}}),
        {}}
      .writeTo(w);
}

}  // namespace scanlume::terminals
