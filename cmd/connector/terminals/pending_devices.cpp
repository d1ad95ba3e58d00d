/*
 * Keeps a short-lived, file-backed list of terminals that announce themselves but are not
 * registered yet. Announcements are meant to pass through normalizeAnnouncement first, since the
 * recording methods do not test eligibility themselves. A first probe creates an entry and a
 * second one confirms it, after which it can be listed, looked up for a claim and removed.
 * Recording, listing and removing each take mutex_, reload the file, which drops expired entries,
 * and write it back, so the file and not memory holds the state.
 */
#include "cmd/connector/terminals/pending_devices.h"

#include <algorithm>

#include "cmd/connector/terminals/device_record.h"
#include "cmd/connector/terminals/provisioning.h"
#include "cmd/connector/terminals/text_fields.h"
#include "internal/clock/stored_time.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

// The limit is inclusive: an entry last seen at 1000 is still loaded at 1180 and dropped at 1181.
constexpr std::int64_t kPendingLifetimeSeconds = 180;
// Confirmed while the last probe is at most 45 seconds old.
constexpr std::chrono::seconds kConfirmedWithin(46);
// Bounds the file however many different terminals announce; recordProvenProbe evicts old entries
// to stay within it.
constexpr std::size_t kMaxPendingDevices = 32;
// Name given to a new entry whose announcement has none.
constexpr std::string_view kDiscoveredName = "Обнаруженный CC600";

// ASCII only, so an id with a space, a slash or a byte of a multi-byte character is not eligible.
bool isDeviceIDCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':';
}

// Expects an announcement already cleaned, as the type is compared in lower case. The prefix has
// 12 characters, so the minimum of 18 asks for six more: "cc600-agent-123456" passes and
// "cc600-agent-12345" does not.
bool isEligible(const DiscoveryAnnounce& a) {
  return a.device_type == "cc600" && text::startsWithIgnoreAsciiCase(a.device_id, "cc600-agent-") &&
         a.device_id.size() >= 18 && a.agent_version_code >= kPendingVersionCode &&
         !a.boot_id.empty() && std::ranges::all_of(a.device_id, isDeviceIDCharacter);
}

// Whether the stored entry denotes the terminal that announced from `ip`; `proof` is the
// announcement's verified key, if any.
bool pendingMatches(std::string_view ip, const PendingDevice& stored,
                    const DiscoveryAnnounce& announce, const std::optional<ProvenKey>& proof) {
  // Device id, address and boot id must all agree, so a terminal that restarts or moves to another
  // address gets a new entry beside its old one.
  if (!deviceIDMatches(stored.device_id, announce.device_id)) return false;
  if (!text::equalsIgnoreAsciiCase(text::trim(stored.ip), text::trim(ip))) return false;
  // A blank boot id matches nothing, not even another blank one.
  if (text::isBlank(stored.boot_id) || text::isBlank(announce.boot_id) ||
      stored.boot_id != announce.boot_id) {
    return false;
  }
  // Hardware ids can only contradict: one missing on either side does not prevent a match.
  if (!text::isBlank(stored.hardware_id) && !text::isBlank(announce.hardware_id) &&
      !hardwareIDMatches(stored.hardware_id, announce.hardware_id)) {
    return false;
  }
  // A terminal that once proved a key keeps its entry when it later announces without proof
  // material, but another key cannot take the entry over.
  const bool carriesProof = !text::isBlank(announce.provisioning_public_key) ||
                            !text::isBlank(announce.provisioning_signature);
  // Proof material that failed verification arrives as an empty `proof`, so it does not match an
  // entry that has a key; the announcement is then recorded as an entry of its own.
  if (!stored.provisioning_fingerprint.empty() && carriesProof) {
    return proof &&
           text::equalsIgnoreAsciiCase(proof->fingerprint, stored.provisioning_fingerprint);
  }
  return true;
}

// Without a proof the earlier key and its time stay as they are. The proof therefore keeps ageing
// while last_seen_at moves on with each probe.
void applyProof(PendingDevice& entry, const std::optional<ProvenKey>& proof, std::int64_t now) {
  if (!proof) return;
  entry.provisioning_public_key = proof->publicKey;
  entry.provisioning_fingerprint = proof->fingerprint;
  entry.provisioning_proof_at = now;
}

}  // namespace

// Returns a cleaned copy together with the verdict on it. Eligibility is judged on the cleaned
// values, which are also the ones to be recorded.
NormalizedAnnouncement normalizeAnnouncement(const DiscoveryAnnounce& announce) {
  DiscoveryAnnounce c = announce;
  c.device_id = cleanField(announce.device_id, 120);
  c.hardware_id = cleanField(announce.hardware_id, 160);
  c.name = cleanField(announce.name, 80);
  c.device_type = text::toLower(cleanField(announce.device_type, 32));
  // Other type names that agents announce are folded into the one that isEligible accepts.
  if (c.device_type == "android" || c.device_type == "android_keyboard") c.device_type = "cc600";
  c.app_version = cleanField(announce.app_version, 32);
  c.agent_version = cleanField(announce.agent_version, 32);
  c.boot_id = cleanField(announce.boot_id, 120);
  c.auth_state = cleanField(announce.auth_state, 80);
  c.last_error = cleanField(announce.last_error, 300);
  c.provisioning_public_key = cleanField(announce.provisioning_public_key, 4096);
  c.provisioning_nonce = cleanField(announce.provisioning_nonce, 96);
  c.provisioning_ack = cleanField(announce.provisioning_ack, 160);
  c.provisioning_signature = cleanField(announce.provisioning_signature, 1024);
  // Worked out before the return, because inside the braces it would read `c` after it had been
  // moved from.
  const bool eligible = isEligible(c);
  return {std::move(c), eligible};
}

// file_ is built from path_, so path_ has to be declared first in the class.
PendingDevices::PendingDevices(std::filesystem::path path)
    : path_(std::move(path)), file_(path_, "pending_devices") {}

// Callers hold mutex_. A file that cannot be read counts as an empty list.
std::vector<PendingDevice> PendingDevices::loadPendingDevices(std::int64_t now) {
  std::vector<PendingDevice> list;
  auto bytes = file_.read();
  if (!bytes) return list;
  auto value = json::parse(*bytes);
  // Tells an empty file content from a damaged one: null, {} and {"items": null} are simply empty,
  // while [], {"items": {}} and text that is not JSON go to file_.damaged with their bytes before
  // an empty list is returned.
  const bool listShaped = value && (value->isNull() || value->isObject());
  const json::Value* items = listShaped && value->isObject() ? value->find("items") : nullptr;
  if (listShaped && (items == nullptr || items->isNull())) return list;  // nothing in it to lose
  if (!listShaped || !items->isArray()) {
    file_.damaged(*bytes, now);
    return list;
  }
  for (const json::Value& item : items->asArray()) {
    PendingDevice entry = decodeLeniently<PendingDevice>(item);
    // Drops entries without a stamp as well as expired ones. One dated ahead of now passes here.
    if (entry.last_seen_at > 0 && entry.last_seen_at >= now - kPendingLifetimeSeconds) {
      list.push_back(std::move(entry));
    }
  }
  return list;
}

// Callers hold mutex_ from the load to this write, or a probe recorded in between would be lost.
void PendingDevices::savePendingDevices(const std::vector<PendingDevice>& list) {
  json::Array items;
  for (const PendingDevice& entry : list) items.push_back(json::encode(entry));
  const json::Value file = json::Value::object({{"items", json::Value(std::move(items))}});
  // A lost write only forgets announcements; the next one records the terminal again.
  (void)file_.replace(json::write(file, {.indent = true}));
}

// Verifies the proof before recordProvenProbe takes the mutex, so signature checks do not hold up
// other callers. A caller that already has the verified key can use recordProvenProbe directly.
PendingDevice PendingDevices::recordPendingProbe(std::string_view ip, std::int64_t now,
                                                 const DiscoveryAnnounce& announce,
                                                 std::string_view source) {
  return recordProvenProbe(ip, now, announce, verifyProvisioningProof(now, announce), source);
}

PendingDevice PendingDevices::recordProvenProbe(std::string_view ip, std::int64_t now,
                                                const DiscoveryAnnounce& announce,
                                                const std::optional<ProvenKey>& proof,
                                                std::string_view source) {
  const std::string word = text::isBlank(source) ? "http" : text::toLower(text::trim(source));
  sync::Lock lock(mutex_);
  std::vector<PendingDevice> list = loadPendingDevices(now);
  PendingDevice result;
  auto stored = std::ranges::find_if(
      list, [&](const PendingDevice& entry) { return pendingMatches(ip, entry, announce, proof); });
  if (stored != list.end()) {
    PendingDevice& entry = *stored;
    // A blank name or hardware id keeps the stored one; the fields below are overwritten even when
    // the announcement leaves them blank, since they describe the agent's present state.
    entry.name = firstNonEmpty(announce.name, entry.name);
    entry.hardware_id = firstNonEmpty(announce.hardware_id, entry.hardware_id);
    entry.device_type = announce.device_type;
    entry.app_version = announce.app_version;
    entry.agent_version = announce.agent_version;
    entry.agent_version_code = announce.agent_version_code;
    entry.token_set = announce.token_set;
    entry.code_set = announce.code_set;
    entry.auth_state = announce.auth_state;
    entry.last_error = announce.last_error;
    applyProof(entry, proof, now);
    entry.last_seen_at = now;
    // The step from one to two is what makes the entry confirmed.
    ++entry.probe_count;
    entry.discovery_source = word;
    result = entry;
  } else {
    PendingDevice entry;
    entry.device_id = announce.device_id;
    entry.hardware_id = announce.hardware_id;
    entry.name = firstNonEmpty(announce.name, kDiscoveredName);
    entry.device_type = announce.device_type;
    entry.app_version = announce.app_version;
    entry.agent_version = announce.agent_version;
    entry.agent_version_code = announce.agent_version_code;
    // Boot id and address are set only here. The branch above need not touch them, because a match
    // already requires them to agree.
    entry.boot_id = announce.boot_id;
    entry.ip = std::string(ip);
    entry.token_set = announce.token_set;
    entry.code_set = announce.code_set;
    entry.auth_state = announce.auth_state;
    entry.last_error = announce.last_error;
    entry.first_seen_at = now;
    entry.last_seen_at = now;
    entry.probe_count = 1;
    entry.discovery_source = word;
    applyProof(entry, proof, now);
    if (list.size() >= kMaxPendingDevices) {
      // Entries dated ahead of now go first: kept, they would outlive the terminals announcing.
      std::ranges::stable_sort(list, {}, [now](const PendingDevice& e) {
        return clock::oldestFirst(e.last_seen_at, now);
      });
      // Leaves the 31 newest so that the new entry makes 32. The sort must come first, as the
      // erasure takes from the front.
      list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxPendingDevices - 1));
    }
    list.push_back(entry);
    result = std::move(entry);
  }
  savePendingDevices(list);
  return result;
}

// Writes the loaded list back so that expired entries leave the file too. The filter then runs on
// the local copy, outside the lock, and the unconfirmed entries it removes stay in the file.
std::vector<PendingDevice> PendingDevices::confirmedPendingDevices(std::int64_t now) {
  std::vector<PendingDevice> list;
  {
    sync::Lock lock(mutex_);
    list = loadPendingDevices(now);
    savePendingDevices(list);
  }
  std::erase_if(list, [&](const PendingDevice& entry) {
    return entry.probe_count < 2 || !clock::isRecent(entry.last_seen_at, now, kConfirmedWithin);
  });
  return list;
}

// Two confirmed entries can share an id, for example just after a restart. Choosing one could
// claim the wrong terminal, so this fails until only one is still confirmed.
Result<PendingDevice> PendingDevices::findConfirmedPending(std::string_view deviceID,
                                                           std::int64_t now) {
  std::vector<PendingDevice> matches = confirmedPendingDevices(now);
  std::erase_if(matches, [&](const PendingDevice& entry) {
    return !deviceIDMatches(entry.device_id, deviceID);
  });
  if (matches.size() > 1) return fail(std::string(kPendingIdentityConflict));
  if (matches.empty()) return fail(std::string(kPendingNotConfirmed));
  return matches.front();
}

// Matches by the same rules as a probe. The identity has no proof material, so an entry with a
// proved key can still be removed, while one from another boot or address stays.
void PendingDevices::removePendingDevice(const PendingDevice& entry, std::int64_t now) {
  DiscoveryAnnounce identity;
  identity.device_id = entry.device_id;
  identity.hardware_id = entry.hardware_id;
  identity.boot_id = entry.boot_id;
  sync::Lock lock(mutex_);
  std::vector<PendingDevice> list = loadPendingDevices(now);
  std::erase_if(list, [&](const PendingDevice& stored) {
    return pendingMatches(entry.ip, stored, identity, std::nullopt);
  });
  savePendingDevices(list);
}

}  // namespace scanlume::terminals
