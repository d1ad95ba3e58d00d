#pragma once

// A CC600 Agent's announcement of itself: the body of its HTTP beacon and the content of its
// LAN discovery datagram. Absent keys read as empty, 0 or false. Whether an address belongs to
// the store's network is httpserver::isLANAddress.

#include <cstdint>
#include <string>

#include "internal/json/json.h"

namespace scanlume::terminals {

struct DiscoveryAnnounce {
  std::string discovery_protocol;
  std::string name;
  std::string device_id;
  std::string hardware_id;
  std::string device_type;
  std::string app_version;
  std::string agent_version;
  std::int64_t agent_version_code = 0;
  std::string boot_id;
  bool token_set = false;
  bool code_set = false;
  std::string auth_state;
  std::string last_error;
  std::string provisioning_public_key;
  std::int64_t provisioning_timestamp = 0;
  std::string provisioning_nonce;
  std::string provisioning_ack;
  std::string provisioning_signature;

  static constexpr auto jsonFields() {
    using A = DiscoveryAnnounce;
    return json::fields(
        json::field("discovery_protocol", &A::discovery_protocol), json::field("name", &A::name),
        json::field("device_id", &A::device_id), json::field("hardware_id", &A::hardware_id),
        json::field("device_type", &A::device_type), json::field("app_version", &A::app_version),
        json::field("agent_version", &A::agent_version),
        json::field("agent_version_code", &A::agent_version_code),
        json::field("boot_id", &A::boot_id), json::field("token_set", &A::token_set),
        json::field("code_set", &A::code_set), json::field("auth_state", &A::auth_state),
        json::field("last_error", &A::last_error),
        json::field("provisioning_public_key", &A::provisioning_public_key),
        json::field("provisioning_timestamp", &A::provisioning_timestamp),
        json::field("provisioning_nonce", &A::provisioning_nonce),
        json::field("provisioning_ack", &A::provisioning_ack),
        json::field("provisioning_signature", &A::provisioning_signature));
  }
};

}  // namespace scanlume::terminals
