// The CC600 Agent's beacon and the heartbeat of both apps.

#include <algorithm>

#include "cmd/connector/terminals/heartbeat.h"
#include "cmd/connector/terminals/lan_rebind.h"
#include "cmd/connector/terminals/pending_devices.h"
#include "cmd/connector/terminals/provisioning.h"
#include "cmd/connector/terminals/terminal_routes.h"
#include "cmd/connector/terminals/text_fields.h"
#include "cmd/connector/terminals/update_info.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/callers.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

constexpr std::size_t kMaxTransportBody = 32768;
constexpr std::size_t kMaxHeartbeatBody = 1048576;

// An empty id with expiry 0 is how the code below reads "no envelope". The trusted fingerprint and
// the observed key stay, so the same key can still prove itself afterwards.
void clearEnvelope(DeviceRecord& record) {
  record.provisioning_envelope_id.clear();
  record.provisioning_encrypted_key.clear();
  record.provisioning_nonce.clear();
  record.provisioning_ciphertext.clear();
  record.provisioning_expires_at = 0;
}

// Case is ignored, so a fingerprint stored as "AB12" matches a proven "ab12".
bool isTrustedKey(const DeviceRecord& record, const ProvenKey& proof) {
  return text::equalsIgnoreAsciiCase(record.provisioning_trusted_fingerprint, proof.fingerprint);
}

// What a registered agent's beacon changes in its record, and the reply it gets.
Reply applyBeacon(DeviceRecord& record, const DiscoveryAnnounce& announce, std::string_view ip,
                  std::int64_t now) {
  applyPresence(record.transport_online_since_at, record.transport_seen_at, now);
  record.ip = std::string(ip);
  // Only blank ids are filled in: a record known by one id can gain the other, but a beacon never
  // overwrites an id already held.
  if (text::trim(record.device_id).empty()) record.device_id = announce.device_id;
  if (text::trim(record.hardware_id).empty()) record.hardware_id = announce.hardware_id;
  // A blank field keeps the stored value: " 1.4 " is stored as "1.4", while "  " leaves the old
  // version in place.
  record.device_type = firstNonEmpty(announce.device_type, record.device_type);
  record.app_version = firstNonEmpty(announce.app_version, record.app_version);
  record.agent_version = firstNonEmpty(announce.agent_version, record.agent_version);
  if (announce.agent_version_code > 0) record.agent_version_code = announce.agent_version_code;
  record.agent_boot_id = firstNonEmpty(announce.boot_id, record.agent_boot_id);
  // Unlike the fields above, these follow every beacon even when empty, so an error the agent no
  // longer reports disappears from the record. The texts are cut to 80 and 300 bytes.
  record.agent_token_set = announce.token_set;
  record.agent_code_set = announce.code_set;
  record.agent_auth_state = cleanField(announce.auth_state, 80);
  record.agent_last_error = cleanField(announce.last_error, 300);

  std::optional<ProvenKey> proof = verifyProvisioningProof(now, announce);
  // Once a key is trusted, another key proves nothing: it must neither become the observed key
  // (which a re-arm would seal the token for) nor acknowledge the envelope.
  if (proof && !record.provisioning_trusted_fingerprint.empty() && !isTrustedKey(record, *proof)) {
    log::event("transport", {{"provisioning_key_mismatch", log::bare("")},
                             {"device_id", record.device_id},
                             {"fingerprint", proof->fingerprint}});
    // From here the beacon counts as unproven: no key is noted, no envelope is acknowledged or
    // sent, and the reply says provisioning_proof false. The fields set above are still kept.
    proof.reset();
  }
  // While no fingerprint is trusted, the latest proven key replaces the one noted before. Noting a
  // key does not make it trusted; both envelope steps below still ask isTrustedKey.
  if (proof) {
    record.provisioning_observed_public_key = proof->publicKey;
    record.provisioning_observed_fingerprint = proof->fingerprint;
    record.provisioning_observed_at = now;
  }
  bool acknowledged = false;
  // The id must be non-empty, or a beacon without an acknowledgement would match a record without
  // an envelope ("" == ""). This runs before the expiry step, so an acknowledgement that arrives
  // late is still reported as one.
  if (proof && !record.provisioning_envelope_id.empty() &&
      text::trim(announce.provisioning_ack) == record.provisioning_envelope_id &&
      isTrustedKey(record, *proof)) {
    clearEnvelope(record);
    acknowledged = true;
  }
  // Needs no proof: any beacon for the record drops an expired envelope. After an acknowledgement
  // the expiry is already 0 and this is skipped.
  if (record.provisioning_expires_at > 0 && envelopeExpired(record.provisioning_expires_at, now)) {
    clearEnvelope(record);
  }

  json::Object body;
  body.append("auth_state", record.agent_auth_state);
  body.append("device_id", record.device_id);
  body.append("ok", true);
  // The envelope is repeated in each reply to the trusted key until it is acknowledged or expires.
  // A beacon that has just acknowledged it gets none, since its id is now empty.
  if (proof && !record.provisioning_envelope_id.empty() &&
      !envelopeExpired(record.provisioning_expires_at, now) && isTrustedKey(record, *proof)) {
    body.append("provisioning",
                envelopeJSON(record.provisioning_envelope_id,
                             {record.provisioning_encrypted_key, record.provisioning_nonce,
                              record.provisioning_ciphertext},
                             record.provisioning_expires_at));
  }
  body.append("provisioning_acknowledged", acknowledged);
  body.append("provisioning_proof", proof.has_value());
  body.append("registered", true);
  body.append("transport_online", true);
  return Reply{200, json::Value(std::move(body)), {}};
}

// Null stands for a configuration that could not be loaded. That, a missing or null setting, and
// one that prints as empty text all lead to the default.
std::string vncPassword(const runtimecfg::RuntimeConfig* config) {
  if (config != nullptr && config->bundle.payload.settings) {
    const json::Value* value = config->bundle.payload.settings->find("vnc_password");
    if (value != nullptr && !value->isNull()) {
      std::string password = runtimecfg::printedValue(value);
      if (!password.empty()) return password;
    }
  }
  return defaultVNCPassword.value();
}

}  // namespace

// A registered agent's record is updated under the registry lock; an unknown but eligible one is
// noted as pending after that lock is released. Either way the reply is written last, with no
// registry lock held.
void TerminalRoutes::transport(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return Reply::refusal(405, "method_not_allowed").writeTo(w);
  if (!httpserver::isPrivateLANRequest(request)) {
    return Reply::refusal(403, "private_lan_only").writeTo(w);
  }
  auto body = request.readPrefix(kMaxTransportBody);
  // A failed read and a failed parse end in the same Result, so both are answered with bad_json.
  auto announce = body ? decodeJSONBody<DiscoveryAnnounce>(*body)
                       : Result<DiscoveryAnnounce>(std::unexpected(body.error()));
  if (!announce) return Reply::refusal(400, "bad_json").writeTo(w);
  // Trimmed before the check and the lookup, so an id of spaces counts as missing. One of the two
  // ids is enough.
  announce->device_id = std::string(text::trim(announce->device_id));
  announce->hardware_id = std::string(text::trim(announce->hardware_id));
  if (announce->device_id.empty() && announce->hardware_id.empty()) {
    return Reply::refusal(400, "device_identity_required").writeTo(w);
  }
  const std::string ip = httpserver::clientIP(request);

  // Still empty after the block means that no record matched. An unreadable registry sets it too,
  // so a registered agent is not taken for a new one.
  std::optional<Reply> reply;
  {
    auto held = devices_.lock();
    auto devices = loadDevices(held);
    if (!devices) {
      reply = registryFailure(devices.error());
    } else if (auto record =
                   findAnnouncedDevice(*devices, announce->device_id, announce->hardware_id);
               record != devices->end()) {
      // `record` points into the list, so it must be used before the list is moved into
      // saveDevices. The reply holds its own JSON and outlives both.
      reply = applyBeacon(*record, *announce, ip, nowUnix());
      (void)saveDevices(held, std::move(*devices));
    }
  }
  if (!reply) {
    const NormalizedAnnouncement normalized = normalizeAnnouncement(*announce);
    if (!normalized.eligible) {
      reply = Reply::refusal(404, "device_not_registered");
    } else {
      const PendingDevice entry = pending_.recordPendingProbe(ip, nowUnix(), normalized.announce);
      // Confirmed from the second probe on: probe_count 1 gives false, 2 gives true.
      reply = Reply{202,
                    json::Value::object({{"confirmed", entry.probe_count >= 2},
                                         {"detail", "manager_activation_required"},
                                         {"device_id", entry.device_id},
                                         {"ok", true},
                                         {"pending", true},
                                         {"registered", false}}),
                    {}};
    }
  }
  reply->writeTo(w);
}

// Authentication comes first and on its own; the registry is then loaded again under its lock and
// the record found anew by token. The reply is built from a copy, after the lock is released.
void TerminalRoutes::heartbeat(httpserver::Request& request, httpserver::ResponseWriter& w) {
  auto device = authenticateDevice(devices_, request);
  if (!device) return writeAuthFailure(w, device.error());
  auto body = request.readPrefix(kMaxHeartbeatBody);
  auto beat = body ? decodeJSONBody<ClientHeartbeat>(*body)
                   : Result<ClientHeartbeat>(std::unexpected(body.error()));
  if (!beat) return Reply::detail(400, "bad_json").writeTo(w);
  const std::string ip = httpserver::clientIP(request);

  // Starts as the record authentication found, so the reply still describes a device if its token
  // has left the registry before the second load.
  DeviceRecord updated = **device;
  std::optional<Error> unreadable;
  {
    auto held = devices_.lock();
    auto devices = loadDevices(held);
    if (!devices) {
      unreadable = devices.error();
    } else {
      const std::int64_t now = nowUnix();
      for (DeviceRecord& record : *devices) {
        // Matched by token because the list may have changed since authentication. The loop does
        // not stop at a match: were two records to share the token, both would be updated and the
        // last one answered.
        if (record.token != (*device)->token) continue;
        applyHeartbeat(record, now, *beat);
        record.ip = ip;
        updated = record;
      }
      (void)saveDevices(held, std::move(*devices));
    }
  }
  if (unreadable) return registryFailure(*unreadable).writeTo(w);

  // Logged only for beats that carry no agent version. The token itself stays out of the log: four
  // bytes of its SHA-256, eight hex digits, stand for it.
  if (text::trim(beat->agent_version).empty()) {
    log::line(
        "client heartbeat ack token_sha256={} matched_device_id={} request_device_id={} "
        "app_version={} client_ready={} client_seen_at={} client_bootstrap_at={}",
        crypto::hexEncode(crypto::sha256((*device)->token).substr(0, 4)), log::q(updated.device_id),
        log::q(text::trim(beat->device_id)), log::q(text::trim(beat->app_version)),
        beat->client_ready, updated.client_seen_at, updated.client_bootstrap_at);
  }

  // A configuration that cannot be loaded does not fail the beat: default settings fill the update
  // and store members. `fallback` is a named local because `settings` may refer to it until the
  // reply is built.
  auto config = loadConfig();
  const runtimecfg::RuntimeConfig fallback;
  const runtimecfg::RuntimeConfig& settings = config ? *config : fallback;
  const CC600UpdateInfo update = cc600UpdateInfo(updated.app_version, settings);
  json::Object reply;
  if (update.available) {
    // The download address repeats the Host the terminal used for this request, so it points to a
    // name the terminal has already reached. The key is left out when there is no update; the
    // other update keys are sent regardless.
    const std::string_view host = text::trim(request.host());
    reply.append("cc600_update_apk_url", "http://" +
                                             std::string(host.empty() ? "0.0.0.0:8096" : host) +
                                             "/api/cc600/update-file/Scanlume.apk");
  }
  reply.append("cc600_update_available", update.available);
  reply.append("cc600_update_enabled", update.enabled);
  reply.append("cc600_update_version", update.version);
  reply.append("cc600_vnc_enabled", updated.vnc_requested);
  reply.append("cc600_vnc_password", vncPassword(config ? &*config : nullptr));
  reply.append("device", json::encode(updated));
  reply.append("name", updated.name);
  reply.append("ok", true);
  reply.append("store", json::Value::object({{"id", settings.bundle.payload.store_id},
                                             {"name", settings.bundle.payload.store_name}}));
  Reply{200, json::Value(std::move(reply)), {}}.writeTo(w);
}

}  // namespace scanlume::terminals
