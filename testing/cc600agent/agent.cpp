/*
 * Builds an agent's JSON announcements in layers and signs them. The identity members come first,
 * then the key, time, nonce and acknowledgement, then a signature, and for the LAN form a protocol
 * word on top. The signed text is read back from the body itself, so whatever it covers must be in
 * place before signing.
 */
#include "testing/cc600agent/agent.h"

#include "internal/crypto/crypto.h"
#include "internal/text/trimmed.h"

namespace scanlume::cc600agent {

namespace {

// A missing member gives empty text, and a value that is not a string is written as JSON, so the
// number 1700000000 enters the proof as those ten digits.
std::string member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return {};
  return value->isString() ? value->asString() : json::write(*value);
}

}  // namespace

// 18 is a multiple of 3, so base64 gives 18 / 3 * 4 = 24 characters and needs no padding.
std::string freshNonce() {
  return crypto::base64UrlEncode(crypto::randomBytes(18));
}

Cc600Agent::Cc600Agent(AgentIdentity identity, std::shared_ptr<const AgentKey> key)
    : identity(std::move(identity)), key_(std::move(key)) {}

json::Value Cc600Agent::unsignedAnnouncement() const {
  const AgentIdentity& id = identity;
  return json::Value::object({{"name", id.name},
                              {"device_id", id.device_id},
                              {"hardware_id", id.hardware_id},
                              {"device_type", id.device_type},
                              {"app_version", id.app_version},
                              {"agent_version", id.agent_version},
                              {"agent_version_code", id.agent_version_code},
                              {"boot_id", id.boot_id},
                              {"token_set", id.token_set},
                              {"code_set", id.code_set},
                              {"auth_state", id.auth_state},
                              {"last_error", ""}});
}

json::Value Cc600Agent::announcement(std::int64_t timestamp, std::string_view ack,
                                     std::string nonce) const {
  json::Value body = unsignedAnnouncement();
  json::Object& object = body.asObject();
  object.append("provisioning_public_key", key_->publicKeyBase64());
  object.append("provisioning_timestamp", timestamp);
  object.append("provisioning_nonce", nonce.empty() ? freshNonce() : std::move(nonce));
  object.append("provisioning_ack", ack);
  // Comes last because proofMessage looks its members up in body: a nonce appended after this
  // would be signed as an empty line.
  object.append("provisioning_signature", key_->sign(proofMessage(body)));
  return body;
}

json::Value Cc600Agent::lanAnnouncement(std::int64_t timestamp, std::string nonce) const {
  json::Value body = announcement(timestamp, kLanAck, std::move(nonce));
  // Can follow the signature, since proofMessage does not cover this member.
  body.asObject().append("discovery_protocol", kLanProtocol);
  return body;
}

std::string Cc600Agent::proofMessage(const json::Value& a) {
  std::string message = "sl-agent-provision-v1";
  // The order of the keys is part of the signed text. An absent member still adds its line break,
  // so the later values keep their places.
  for (const char* key : {"device_id", "hardware_id", "boot_id", "provisioning_timestamp",
                          "provisioning_nonce", "provisioning_ack"}) {
    message += '\n';
    message += text::trimmed(member(a, key));
  }
  return message;
}

}  // namespace scanlume::cc600agent
