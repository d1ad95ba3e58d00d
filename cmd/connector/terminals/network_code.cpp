#include "cmd/connector/terminals/network_code.h"

#include "internal/clock/stored_time.h"
#include "internal/crypto/crypto.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

std::string networkCodeMAC(std::string_view token, std::string_view deviceID,
                           std::string_view code) {
  std::string message(text::trim(deviceID));
  message += '|';
  message += text::trim(code);
  return crypto::base64UrlEncode(crypto::hmacSha256(token, message));
}

bool verifyNetworkCode(std::string_view code, std::int64_t now, const DeviceRecord& record) {
  // A digest dated further ahead than a code lives was made under a clock that ran ahead.
  if (record.network_auth_code_mac.empty() ||
      clock::validityEnded(record.network_auth_code_until, now, kNetworkCodeLifetime)) {
    return false;
  }
  if (text::trim(record.token).empty()) return false;
  const std::string mac = networkCodeMAC(record.token, record.device_id, code);
  return crypto::constantTimeEqual(mac, record.network_auth_code_mac);
}

}  // namespace scanlume::terminals
