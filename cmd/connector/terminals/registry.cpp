#include "cmd/connector/terminals/registry.h"

#include <chrono>

#include "internal/clock/unix_time.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

// The file's top level as the reader sees it before records are read one by one.
struct RawDeviceList {
  json::Value devices;
  static constexpr auto jsonFields() {
    return json::fields(json::field("devices", &RawDeviceList::devices));
  }
};

// The records of a parsed file; none when the file is not a registry at all (and saving over
// it would lose what it holds).
std::optional<std::vector<DeviceRecord>> readDeviceList(std::string_view bytes) {
  auto root = json::parse(bytes);
  if (!root) return std::nullopt;
  if (root->isNull()) return std::vector<DeviceRecord>{};
  auto raw = json::decode<RawDeviceList>(*root);
  if (!raw) return std::nullopt;
  if (raw->devices.isNull()) return std::vector<DeviceRecord>{};
  if (!raw->devices.isArray()) return std::nullopt;
  std::vector<DeviceRecord> list;
  list.reserve(raw->devices.asArray().size());
  for (const json::Value& item : raw->devices.asArray()) list.push_back(decodeDeviceRecord(item));
  return list;
}

}  // namespace

// The analysis of clang 16 does not follow a scoped lock handed to the caller; the callers see
// the lock taken.
DevicesLock DeviceRegistry::lock() NO_THREAD_SAFETY_ANALYSIS {
  return DevicesLock(*this);
}

void DeviceRegistry::heldBy(const DevicesLock& held) const {
  (void)held;  // a DevicesLock exists only while its registry's lock is held
}

DeviceRegistry::DeviceRegistry(std::filesystem::path path, clock::Clock& clock,
                               files::Watcher* changes)
    : path_(std::move(path)), clock_(clock), watch_(path_, changes), damaged_("devices") {
  // Nothing writes the registry before it exists: what is there was left by a crash.
  files::removeLeftoverTemporaries(path_.parent_path(), path_.filename().string());
}

std::int64_t DeviceRegistry::nowUnix() const {
  return clock::unixSeconds(clock_);
}

DeviceRegistry::Snapshot DeviceRegistry::cachedFor(const std::optional<FileIdentity>& identity) {
  sync::Lock lock(cacheMu_);
  if (cachedIdentity_ && *cachedIdentity_ == identity) return cached_;
  return nullptr;
}

void DeviceRegistry::setCache(std::optional<std::optional<FileIdentity>> identity, Snapshot list) {
  sync::Lock lock(cacheMu_);
  cachedIdentity_ = std::move(identity);
  cached_ = std::move(list);
  confirmed_.reset();
}

Result<DeviceRegistry::Snapshot> DeviceRegistry::currentForReading(files::Since since) {
  // Taken before the look: a change after it moves the generation again.
  const std::optional<std::uint64_t> generation = watch_.generation(since);
  if (generation) {
    sync::Lock lock(cacheMu_);
    if (cached_ && confirmed_ == generation) return cached_;
  }
  auto read = [&]() -> Result<Snapshot> {
    auto looked = files::fileIdentity(path_);
    if (!looked) return fail(looked.error());
    if (Snapshot kept = cachedFor(*looked)) return kept;
    auto held = lock();
    return current();
  }();
  if (read) {
    sync::Lock lock(cacheMu_);
    // Only for the list it found: one written since has cleared the mark and stays unconfirmed.
    if (cached_ == *read) confirmed_ = generation;
  }
  return read;
}

Result<DeviceRegistry::Snapshot> DeviceRegistry::current() {
  auto looked = files::fileIdentity(path_);
  if (!looked) return fail(looked.error());
  const std::optional<FileIdentity> identity = *looked;
  if (Snapshot kept = cachedFor(identity)) return kept;

  auto empty = std::make_shared<const std::vector<DeviceRecord>>();
  if (!identity) {
    setCache(identity, empty);
    return empty;
  }
  auto bytes = files::readFileIfExists(path_);
  if (!bytes) return fail(bytes.error());
  // Removed between the look and the read: empty now, looked at again next time.
  if (!*bytes) return empty;

  auto list = readDeviceList(**bytes);
  if (!list) {
    if (auto kept = damaged_.keep(path_, *identity, **bytes, nowUnix()); !kept) {
      return fail(kept.error());
    }
    list.emplace();
  }
  // The identity was taken before the read: a change in between shows at the next look.
  auto read = std::make_shared<const std::vector<DeviceRecord>>(dedupeDevices(std::move(*list)));
  setCache(identity, read);
  return read;
}

Result<std::vector<DeviceRecord>> loadDevices(DevicesLock& held) {
  DeviceRegistry& registry = held.registry();
  registry.heldBy(held);
  auto snapshot = registry.current();
  if (!snapshot) return fail(snapshot.error());
  return **snapshot;
}

Result<void> saveDevices(DevicesLock& held, std::vector<DeviceRecord> list) {
  DeviceRegistry& registry = held.registry();
  const DeviceList content{dedupeDevices(std::move(list))};
  const std::string bytes = json::write(json::encode(content), {.indent = true});
  if (auto written = files::writeFileThroughNew(registry.path_, bytes, 0600); !written) {
    return written;
  }
  // The next look reads the new file once instead of trusting a second look at it now.
  registry.setCache(std::nullopt, nullptr);
  return {};
}

Result<std::vector<DeviceRecord>> loadDevicesLocked(DeviceRegistry& registry) {
  auto held = registry.lock();
  return loadDevices(held);
}

Result<std::shared_ptr<const std::vector<DeviceRecord>>> readDevices(DeviceRegistry& registry,
                                                                     files::Since since) {
  return registry.currentForReading(since);
}

namespace {

Result<std::shared_ptr<const DeviceRecord>> recordWithToken(
    const std::shared_ptr<const std::vector<DeviceRecord>>& list, std::string_view token) {
  for (const DeviceRecord& record : *list) {
    if (crypto::constantTimeEqual(record.token, token)) {
      return std::shared_ptr<const DeviceRecord>(list, &record);
    }
  }
  return fail(std::string(kDeviceNotAuthorized), ErrorKind::unauthorized);
}

}  // namespace

std::string bearerToken(const httpserver::Request& request) {
  const std::string header = request.headers.get("Authorization");
  const std::string_view value = text::trim(header);
  constexpr std::string_view kScheme = "bearer ";
  if (!text::startsWithIgnoreAsciiCase(value, kScheme)) return {};
  return std::string(text::trim(value.substr(kScheme.size())));
}

Result<std::shared_ptr<const DeviceRecord>> authenticateDevice(DeviceRegistry& registry,
                                                               const httpserver::Request& request,
                                                               files::Since since) {
  const std::string token = bearerToken(request);
  if (token.empty()) return fail(std::string(kDeviceNotAuthorized), ErrorKind::unauthorized);
  auto snapshot = readDevices(registry, since);
  if (!snapshot) return fail(snapshot.error());
  return recordWithToken(*snapshot, token);
}

Result<std::vector<DeviceRecord>> onlineAgentDevices(DeviceRegistry& registry) {
  auto list = loadDevicesLocked(registry);
  if (!list) return list;
  return presentAgents(*list, registry.nowUnix());
}

}  // namespace scanlume::terminals
