#pragma once

// Arming a terminal's token for the key it proved, and pushing a LAN-discovered agent its
// rebind envelope (the token and the connector's own URL) to its UDP port 8097. An armed
// envelope lives 120 seconds.

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/connector/terminals/device_record.h"
#include "cmd/connector/terminals/discovery_announce.h"
#include "cmd/connector/terminals/pending_devices.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::terminals {

inline constexpr std::int64_t kEnvelopeLifetimeSeconds = 120;
// Agents receive rebind datagrams from this version code on.
inline constexpr std::int64_t kRebindVersionCode = 3100;

// Whether an envelope good through `expiresAt` has expired at `now`; one dated further ahead than
// its lifetime was armed under a clock that ran ahead.
bool envelopeExpired(std::int64_t expiresAt, std::int64_t now);

// A key proven at `provenAt` may still have a token sealed for it at `now` (60 seconds).
bool isFreshProof(std::int64_t provenAt, std::int64_t now);

struct RebindOptions {
  // Where agents listen for rebind datagrams.
  std::uint16_t agentPort = 8097;
  // The port of the connector's listener, in the URL the envelope gives agents.
  std::string serverPort = "8096";
  // Paces the three copies of a datagram; the machine's clock when null.
  clock::Clock* pacing = nullptr;
};

// "http://" + the connector's own LAN IPv4 address toward the terminal + ":8096" (or the
// port given); errors "lan_rebind_peer_invalid" (not a LAN IPv4 address) and
// "lan_rebind_local_address_unavailable" (the route leaves through loopback or a public
// address).
Result<std::string> lanRebindServerURL(std::string_view address, std::uint16_t agentPort = 8097,
                                       std::string_view serverPort = "8096");

// Seals token, connector URL and the pending entry's identity for the key the entry proved
// within 60 seconds, into the record's envelope fields; the record is changed only on success.
Result<void> armLANRebind(DeviceRecord* record, std::string_view token, std::string_view serverURL,
                          std::int64_t now, const PendingDevice& pending);

// Seals device id and token for the key the record observed within 60 seconds and gives the
// record that token; the record is changed only on success.
Result<void> armProvisioning(DeviceRecord* record, std::string_view token, std::int64_t now);

// Sends the record's unexpired envelope to address:agentPort three times, 120 ms apart.
Result<void> sendLANRebind(std::string_view address, std::int64_t now, const DeviceRecord& record,
                           const RebindOptions& options = {});

// Sends a registered agent (3100 on) that announced itself over LAN discovery its armed
// envelope again; the record is not changed, so a resend never extends the envelope's life.
Result<void> resendLANRebind(DeviceRegistry& registry, std::string_view address, std::int64_t now,
                             const DiscoveryAnnounce& announce, const RebindOptions& options = {});

}  // namespace scanlume::terminals
