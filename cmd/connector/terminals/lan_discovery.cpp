/*
 * Listens for announcement datagrams on an IPv4 UDP socket and turns each accepted one into a
 * rebind resend or a pending-device record. start() opens the socket and an eventfd and then
 * launches the task. run() waits on both descriptors and passes the sender's address and the bytes
 * to handleDatagram(), which parses, normalizes, checks the proof and the replay history, and only
 * then consults the registry. The destructor must write to the eventfd, because a stop request
 * alone does not wake poll().
 */
#include "cmd/connector/terminals/lan_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "cmd/connector/terminals/provisioning.h"
#include "internal/errors/system_error.h"
#include "internal/httpserver/callers.h"
#include "internal/log/log.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

constexpr std::size_t kReadBufferBytes = 16384;
constexpr int kReceiveBufferBytes = 65536;
// Outlasts the acceptance window: an announcement stamped 15 seconds ahead passes the age test for
// 60 seconds after it arrives, so its entry is still held for all of that time.
constexpr std::int64_t kReplayLifetimeSeconds = 180;
constexpr std::int64_t kMaxAgeSeconds = 45;
constexpr std::int64_t kMaxAheadSeconds = 15;

}  // namespace

bool DiscoveryReplay::acceptDiscovery(std::string_view address, std::int64_t now,
                                      const DiscoveryAnnounce& announce) {
  if (announce.discovery_protocol != kLanDiscoveryProtocol) return false;
  if (announce.agent_version_code < kLanDiscoveryVersionCode) return false;
  if (text::trim(announce.provisioning_ack) != kLanDiscoveryAck) return false;
  // Both ends are inclusive: with now = 1000, stamps 955 to 1015 pass, while 954 and 1016 are
  // refused.
  if (announce.provisioning_timestamp < now - kMaxAgeSeconds ||
      announce.provisioning_timestamp > now + kMaxAheadSeconds) {
    return false;
  }
  // Case and outer spaces in the device id do not make a new key. A new boot id or sender address
  // does, and such a key starts without any timestamp history.
  std::string key = text::toLower(text::trim(announce.device_id));
  key += '|';
  key += text::trim(announce.boot_id);
  key += '|';
  key += text::trim(address);
  const std::string nonce(text::trim(announce.provisioning_nonce));

  sync::Lock lock(discoveryReplayMu_);
  // Pruning happens only here, before the lookup. An entry seen at 1000 survives a call at 1180
  // and is gone at 1181.
  std::erase_if(discoveryReplay_, [&](const auto& item) {
    return item.second.SeenAt < now - kReplayLifetimeSeconds;
  });
  if (auto found = discoveryReplay_.find(key); found != discoveryReplay_.end()) {
    const Entry& entry = found->second;
    // Stamps under one key may not go backwards. An equal stamp passes if the nonce differs, so
    // two announcements made within one second are both accepted.
    if (announce.provisioning_timestamp < entry.Timestamp) return false;
    if (announce.provisioning_timestamp == entry.Timestamp && nonce == entry.Nonce) return false;
  }
  // Reached only on acceptance, so a refused announcement neither replaces the entry nor prolongs
  // it.
  discoveryReplay_[key] = Entry{announce.provisioning_timestamp, nonce, now};
  return true;
}

bool isKnownDevice(DeviceRegistry& registry, std::string_view deviceID,
                   std::string_view hardwareID) {
  // A registry that fails to load counts as not knowing the terminal, and the caller then takes
  // the pending path.
  auto held = registry.lock();
  auto devices = loadDevices(held);
  return devices && findAnnouncedDevice(*devices, deviceID, hardwareID) != devices->end();
}

LanDiscovery::LanDiscovery(DeviceRegistry& devices, PendingDevices& pending,
                           LanDiscoveryOptions options)
    : devices_(devices), pending_(pending), options_(std::move(options)) {}

// Joining here, before the members are destroyed, keeps the task from using closed descriptors. If
// start() failed or never ran, there is no thread and nothing to wake.
LanDiscovery::~LanDiscovery() {
  if (task_.joinable()) {
    task_.request_stop();
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof(one));
    task_.join();
  }
}

Result<void> LanDiscovery::start() {
  auto failed = [&](std::string what) -> Result<void> {
    log::line("lan_discovery listen_error={}", log::q(what));
    return fail(std::move(what));
  };
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.address.c_str(), &local.sin_addr) != 1) {
    return failed("listen udp4 " + options_.address + ": not an IPv4 address");
  }
  socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_) return failed("socket: " + systemMessage(errno));
  // getsockname() overwrites `local` with the address actually bound, so with port 0 in the
  // options port_ still reports the port the system picked.
  socklen_t size = sizeof(local);
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return failed("listen udp4 " + options_.address + ":" + std::to_string(options_.port) + ": " +
                  systemMessage(errno));
  }
  (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof(kReceiveBufferBytes));
  wake_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_) return failed("eventfd: " + systemMessage(errno));
  port_ = ntohs(local.sin_port);
  log::line("Scanlume LAN discovery listening udp/{}:{}", options_.address, port_);
  // Started last, because run() uses socket_ and wake_ without a lock.
  task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  return {};
}

void LanDiscovery::run(std::stop_token stop) {
  std::vector<char> buffer(kReadBufferBytes);
  while (!stop.stop_requested()) {
    pollfd watched[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
    } else if (watched[1].revents != 0) {
      return;
    }
    sockaddr_storage from{};
    iovec chunk{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &chunk;
    message.msg_iovlen = 1;
    // recvmsg() reports the message flags, which the truncation test below relies on.
    const ssize_t got = ::recvmsg(socket_.get(), &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      log::line("lan_discovery read_error={}", log::q(systemMessage(errno)));
      // Without the pause a lasting socket error would fill the log in a tight loop.
      devices_.clock().sleepFor(std::chrono::seconds(1), stop);
      continue;
    }
    // A datagram longer than the buffer arrives cut; it is never an announcement.
    if ((message.msg_flags & MSG_TRUNC) != 0 || from.ss_family != AF_INET) continue;
    char sender[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, sender,
                sizeof(sender));
    (void)handleDatagram(sender, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
}

DiscoveryOutcome LanDiscovery::handleDatagram(std::string_view sender, std::string_view bytes) {
  if (sender.empty() || !httpserver::isLANAddress(sender) || bytes.empty()) {
    return DiscoveryOutcome::dropped;
  }
  auto value = json::parse(bytes);
  if (!value || !value->isObject()) return DiscoveryOutcome::dropped;
  auto decoded = json::decode<DiscoveryAnnounce>(*value);
  if (!decoded) return DiscoveryOutcome::dropped;
  NormalizedAnnouncement normalized = normalizeAnnouncement(*decoded);
  DiscoveryAnnounce& announce = normalized.announce;
  if (!normalized.eligible || announce.agent_version_code < kLanDiscoveryVersionCode) {
    return DiscoveryOutcome::dropped;
  }
  // acceptDiscovery() compares the protocol untrimmed, so the trimmed text has to be stored back;
  // the acknowledgement is trimmed in both places.
  announce.discovery_protocol = std::string(text::trim(announce.discovery_protocol));
  if (announce.discovery_protocol != kLanDiscoveryProtocol ||
      text::trim(announce.provisioning_ack) != kLanDiscoveryAck) {
    return DiscoveryOutcome::dropped;
  }
  const auto proof = verifyProvisioningProof(devices_.nowUnix(), announce);
  if (!proof) return DiscoveryOutcome::dropped;
  const std::int64_t now = devices_.nowUnix();
  // Comes after the proof, so an unproven datagram with a later stamp cannot take over a
  // terminal's replay entry and make its real announcements look old.
  if (!replay_.acceptDiscovery(sender, now, announce)) return DiscoveryOutcome::dropped;
  // The outcome is resentRebind even if nothing was sent, for instance because no envelope is
  // armed: the result of the resend is dropped.
  if (isKnownDevice(devices_, announce.device_id, announce.hardware_id)) {
    (void)resendLANRebind(devices_, sender, now, announce, options_.rebind);
    return DiscoveryOutcome::resentRebind;
  }
  pending_.recordProvenProbe(sender, now, announce, proof, "udp");
  return DiscoveryOutcome::recordedPending;
}

}  // namespace scanlume::terminals
