/*
 * Seals a terminal's token for a public key the terminal has proved, keeps the sealed envelope in
 * its device record, and sends it over UDP. The two arming functions check token and proof, seal,
 * and touch the record last, through storeEnvelope(); they change only the record they are given
 * and do not save the registry. sendLANRebind() rebuilds the datagram from the stored fields, so
 * each resend carries the same envelope and expiry. lanRebindServerURL() supplies the connector
 * URL that armLANRebind() seals in.
 */
#include "cmd/connector/terminals/lan_rebind.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "cmd/connector/terminals/provisioning.h"
#include "internal/clock/stored_time.h"
#include "internal/errors/system_error.h"
#include "internal/httpserver/callers.h"
#include "internal/netaddr/ip.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

// A proof is fresh while at most 60 seconds old.
constexpr std::chrono::seconds kFreshProofWithin(61);
// Both token limits are inclusive and apply to the trimmed text.
constexpr std::size_t kMinTokenBytes = 24;
constexpr std::size_t kMaxTokenBytes = 512;
constexpr std::size_t kMaxDatagramBytes = 16384;
constexpr auto kCopyInterval = std::chrono::milliseconds(120);

// Yields a value only for a literal IPv4 address that also counts as a LAN address; a host name,
// an IPv6 address or a public address gives nullopt.
std::optional<netaddr::IP> lanIPv4(std::string_view address) {
  const std::string_view trimmed = text::trim(address);
  auto ip = netaddr::parseIP(trimmed);
  if (!ip || !netaddr::isV4(*ip) || !httpserver::isLANAddress(trimmed)) return std::nullopt;
  return ip;
}

sockaddr_in socketAddress(const netaddr::IP& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // An IPv4 address sits in the last four bytes of the 16-byte form, after the ::ffff: prefix.
  // They are already in network order, so unlike the port they need no conversion. Callers must
  // pass an IPv4 address, which lanIPv4() ensures.
  std::memcpy(&address.sin_addr, ip.data() + 12, 4);
  return address;
}

// A UDP socket over IPv4 "connected" to the address: the system picks the route and the local
// address, and datagrams go there without naming it again.
class ConnectedUdp {
 public:
  // Connecting a UDP socket sends no packet, so success shows that a route exists, not that an
  // agent is listening.
  static Result<ConnectedUdp> open(const netaddr::IP& ip, std::uint16_t port) {
    sys::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(systemError("dial udp"));
    const sockaddr_in peer = socketAddress(ip, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
      return fail(systemError("dial udp"));
    }
    return ConnectedUdp(std::move(fd));
  }

  std::optional<netaddr::IP> localIP() const {
    sockaddr_storage local{};
    socklen_t size = sizeof(local);
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
      return std::nullopt;
    return netaddr::ipOf(reinterpret_cast<const sockaddr*>(&local));
  }
  Result<void> send(std::string_view bytes) const {
    if (::send(fd_.get(), bytes.data(), bytes.size(), 0) < 0) return fail(systemError("write udp"));
    return {};
  }

 private:
  explicit ConnectedUdp(sys::Fd fd) : fd_(std::move(fd)) {}
  sys::Fd fd_;
};

// Returns the trimmed copy, and callers use that copy from then on: the sealed token and the one
// kept in the record are the same text.
Result<std::string> validToken(std::string_view token) {
  const std::string_view trimmed = text::trim(token);
  if (trimmed.size() < kMinTokenBytes || trimmed.size() > kMaxTokenBytes) {
    return fail("device_token_invalid");
  }
  return std::string(trimmed);
}

// Replaces the token and all envelope fields together, so id, key, nonce, ciphertext and expiry in
// a record come from one sealing. An envelope armed earlier is overwritten.
void storeEnvelope(DeviceRecord& record, std::string token, std::string fingerprint, std::string id,
                   SealedPayload sealed, std::int64_t expiresAt) {
  record.token = std::move(token);
  record.provisioning_trusted_fingerprint = std::move(fingerprint);
  record.provisioning_envelope_id = std::move(id);
  record.provisioning_encrypted_key = std::move(sealed.encrypted_key);
  record.provisioning_nonce = std::move(sealed.nonce);
  record.provisioning_ciphertext = std::move(sealed.ciphertext);
  record.provisioning_expires_at = expiresAt;
}

}  // namespace

bool envelopeExpired(std::int64_t expiresAt, std::int64_t now) {
  return clock::validityEnded(expiresAt, now, std::chrono::seconds(kEnvelopeLifetimeSeconds));
}

bool isFreshProof(std::int64_t provenAt, std::int64_t now) {
  // A zero time means no proof was recorded and is refused before the clock is compared.
  return provenAt > 0 && clock::isRecent(provenAt, now, kFreshProofWithin);
}

Result<std::string> lanRebindServerURL(std::string_view address, std::uint16_t agentPort,
                                       std::string_view serverPort) {
  auto peer = lanIPv4(address);
  if (!peer) return fail("lan_rebind_peer_invalid");
  auto socket = ConnectedUdp::open(*peer, agentPort);
  if (!socket) return std::unexpected(socket.error());
  const auto local = socket->localIP();
  if (!local || !netaddr::isV4(*local) || netaddr::isLoopback(*local) ||
      !httpserver::isLANAddress(netaddr::formatIP(*local))) {
    return fail("lan_rebind_local_address_unavailable");
  }
  return "http://" + netaddr::formatIP(*local) + ":" + std::string(serverPort);
}

Result<void> armLANRebind(DeviceRecord* record, std::string_view token, std::string_view serverURL,
                          std::int64_t now, const PendingDevice& pending) {
  if (record == nullptr) return fail("device_missing");
  const std::string_view url = text::trim(serverURL);
  // The order of the checks decides which error a caller sees when several apply: version, token,
  // proof, then URL.
  if (pending.agent_version_code < kRebindVersionCode) return fail("agent_3_1_lan_rebind_required");
  auto checkedToken = validToken(token);
  if (!checkedToken) return std::unexpected(checkedToken.error());
  if (pending.provisioning_public_key.empty() || pending.provisioning_fingerprint.empty() ||
      !isFreshProof(pending.provisioning_proof_at, now)) {
    return fail("fresh_agent_provisioning_proof_required");
  }
  if (url.empty()) return fail("lan_rebind_server_url_missing");
  // The same value goes into the sealed payload and into the record, so both carry one deadline:
  // armed at 1000, it is 1120.
  const std::int64_t expiresAt = now + kEnvelopeLifetimeSeconds;
  std::string id = newEnvelopeID();
  auto sealed = sealProvisioningPayload(pending.provisioning_public_key,
                                        json::Value::object({{"boot_id", pending.boot_id},
                                                             {"device_id", pending.device_id},
                                                             {"expires_at", expiresAt},
                                                             {"hardware_id", pending.hardware_id},
                                                             {"server_url", url},
                                                             {"token", *checkedToken}}));
  if (!sealed) return std::unexpected(sealed.error());
  storeEnvelope(*record, std::move(*checkedToken), pending.provisioning_fingerprint, std::move(id),
                std::move(*sealed), expiresAt);
  return {};
}

// Works from the key observed in the record itself instead of a pending entry, and seals no server
// URL, boot id or hardware id.
Result<void> armProvisioning(DeviceRecord* record, std::string_view token, std::int64_t now) {
  if (record == nullptr) return fail("device_missing");
  auto checkedToken = validToken(token);
  if (!checkedToken) return std::unexpected(checkedToken.error());
  if (record->agent_version_code < kProofVersionCode ||
      record->provisioning_observed_public_key.empty() ||
      record->provisioning_observed_fingerprint.empty() ||
      !isFreshProof(record->provisioning_observed_at, now)) {
    return fail("agent_2_9_provisioning_proof_required");
  }
  const std::int64_t expiresAt = now + kEnvelopeLifetimeSeconds;
  std::string id = newEnvelopeID();
  auto sealed = sealProvisioningPayload(
      record->provisioning_observed_public_key,
      json::Value::object(
          {{"device_id", record->device_id}, {"expires_at", expiresAt}, {"token", *checkedToken}}));
  if (!sealed) return std::unexpected(sealed.error());
  // The observed fingerprint is copied, not moved, because the record keeps its observed proof
  // next to the newly stored envelope.
  storeEnvelope(*record, std::move(*checkedToken), record->provisioning_observed_fingerprint,
                std::move(id), std::move(*sealed), expiresAt);
  return {};
}

Result<void> sendLANRebind(std::string_view address, std::int64_t now, const DeviceRecord& record,
                           const RebindOptions& options) {
  // An envelope with one of its parts missing and one past its expiry are both reported as not
  // armed, before the address is looked at.
  if (record.provisioning_envelope_id.empty() || record.provisioning_encrypted_key.empty() ||
      record.provisioning_nonce.empty() || record.provisioning_ciphertext.empty() ||
      envelopeExpired(record.provisioning_expires_at, now)) {
    return fail("lan_rebind_not_armed");
  }
  auto peer = lanIPv4(address);
  if (!peer) return fail("lan_rebind_peer_invalid");
  const SealedPayload sealed{record.provisioning_encrypted_key, record.provisioning_nonce,
                             record.provisioning_ciphertext};
  const std::string datagram = json::write(
      json::Value::object({{"protocol", "scanlume-agent-rebind-v1"},
                           {"provisioning", envelopeJSON(record.provisioning_envelope_id, sealed,
                                                         record.provisioning_expires_at)}}));
  if (datagram.size() > kMaxDatagramBytes) return fail("lan_rebind_packet_invalid");
  auto socket = ConnectedUdp::open(*peer, options.agentPort);
  if (!socket) return std::unexpected(socket.error());
  clock::Clock& pacing = options.pacing ? *options.pacing : clock::systemClock();
  // UDP may lose a datagram, so identical copies go out. The two pauses hold the caller for about
  // 240 ms; when the discovery task is the caller, it reads no other datagram meanwhile.
  for (int copy = 0; copy < 3; ++copy) {
    if (copy > 0) pacing.sleepFor(kCopyInterval);
    // On a connected socket, an ICMP "port unreachable" answer to an earlier copy can surface as
    // an error here. The remaining copies are then skipped.
    if (auto sent = socket->send(datagram); !sent) return sent;
  }
  return {};
}

// The envelope goes to the address the announcement came from, not to an address stored in the
// record.
Result<void> resendLANRebind(DeviceRegistry& registry, std::string_view address, std::int64_t now,
                             const DiscoveryAnnounce& announce, const RebindOptions& options) {
  std::optional<DeviceRecord> record;
  {
    // The record is copied out so that the registry lock is released before the paced sends begin.
    auto held = registry.lock();
    auto devices = loadDevices(held);
    if (devices) {
      auto found = findAnnouncedDevice(*devices, announce.device_id, announce.hardware_id);
      if (found != devices->end()) record = *found;
    }
  }
  // An unreadable registry, an unknown terminal and an agent below 3100 all end in this one error.
  if (!record || record->agent_version_code < kRebindVersionCode) {
    return fail("lan_rebind_device_not_armed");
  }
  return sendLANRebind(address, now, *record, options);
}

}  // namespace scanlume::terminals
