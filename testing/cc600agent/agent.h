#pragma once

// A CC600 Agent as the connector meets it on the store's network: it announces itself, signs
// each announcement with its own key, and opens the envelopes that carry its token.
//
//   Cc600Agent agent;                                  // a fresh 2048-bit key
//   json::Value beacon = agent.announcement(now, ack);  // body of POST /api/device/transport
//   json::Value lan = agent.lanAnnouncement(now);       // content of a datagram to UDP 8096

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "testing/cc600agent/agent_key.h"

namespace scanlume::cc600agent {

inline constexpr std::string_view kLanProtocol = "scanlume-agent-lan-v1";
inline constexpr std::string_view kLanAck = "lan-discovery-v1";
inline constexpr std::string_view kRebindProtocol = "scanlume-agent-rebind-v1";

struct AgentIdentity {
  std::string device_id = "cc600-agent-7f3a01";
  std::string hardware_id = "HW-7F3A01";
  std::string boot_id = "b-91";
  std::string name = "Касса 1";
  std::string device_type = "cc600";
  std::string app_version = "3.1.0";
  std::string agent_version = "3.1.0";
  std::int64_t agent_version_code = 3100;
  bool token_set = false;
  bool code_set = false;
  std::string auth_state = "waiting_for_manager";
};

class Cc600Agent {
 public:
  explicit Cc600Agent(AgentIdentity identity = {},
                      std::shared_ptr<const AgentKey> key = std::make_shared<AgentKey>());

  AgentIdentity identity;
  const AgentKey& key() const { return *key_; }

  // The announcement without any proof material.
  json::Value unsignedAnnouncement() const;
  // Signed at `timestamp` with a fresh nonce (or the one given), acknowledging `ack`.
  json::Value announcement(std::int64_t timestamp, std::string_view ack = {},
                           std::string nonce = {}) const;
  // A LAN discovery announcement: the protocol word and the fixed acknowledgement.
  json::Value lanAnnouncement(std::int64_t timestamp, std::string nonce = {}) const;

  // The text an announcement's signature covers, from its own members.
  static std::string proofMessage(const json::Value& announcement);

 private:
  std::shared_ptr<const AgentKey> key_;
};

// A fresh random nonce of 24 characters.
std::string freshNonce();

}  // namespace scanlume::cc600agent
