#pragma once

// The one-time network activation code of a claimed agent: the connector keeps only a keyed
// digest of it, bound to the terminal's token and id.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/connector/terminals/device_record.h"

namespace scanlume::terminals {

// How long a network activation code lives.
inline constexpr std::chrono::seconds kNetworkCodeLifetime(300);

// HMAC-SHA-256 of "<device id trimmed>|<code trimmed>" under the token's bytes, as unpadded
// base64url.
std::string networkCodeMAC(std::string_view token, std::string_view deviceID,
                           std::string_view code);

// The record holds an unexpired digest (good through network_auth_code_until) of this code.
bool verifyNetworkCode(std::string_view code, std::int64_t now, const DeviceRecord& record);

}  // namespace scanlume::terminals
