/*
 * Keeps the list of bootstrap codes that can still be spent, in a file rewritten as a whole. Each
 * operation on the file takes a BootstrapsLock, so a caller holds one lock across load, change and
 * save. Loading filters out ended codes, issuing makes an entry and notes its monotonic start, and
 * taking removes an entry from the caller's list. Neither of the last two writes the file: the
 * change lasts only if saveBootstraps follows under the same lock.
 */
#include "cmd/connector/terminals/bootstraps.h"

#include <algorithm>

#include "cmd/connector/terminals/device_record.h"
#include "internal/clock/stored_time.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

struct BootstrapFile {
  std::vector<BootstrapEntry> items;
  static constexpr auto jsonFields() {
    return json::fields(json::field("items", &BootstrapFile::items));
  }
};

}  // namespace

// The body and file_ use the member path_, since the parameter has been moved from. That relies on
// path_ being declared before file_ in the class.
BootstrapStore::BootstrapStore(std::filesystem::path path)
    : path_(std::move(path)), file_(path_, "bootstraps") {
  files::removeLeftoverTemporaries(path_.parent_path(), path_.filename().string());
}

void BootstrapStore::heldBy(const BootstrapsLock& held) const {
  (void)held;  // a BootstrapsLock exists only while its store's lock is held
}

BootstrapsLock::BootstrapsLock(BootstrapStore& store) : store_(store), guard_(store.mutex_) {}

// The lock object is built directly in the caller's variable, as it can be neither copied nor
// moved. The analysis is switched off because the mutex stays locked when this function returns.
BootstrapsLock BootstrapStore::lock() NO_THREAD_SAFETY_ANALYSIS {
  return BootstrapsLock(*this);
}

std::vector<BootstrapEntry> loadBootstraps(BootstrapsLock& held, std::int64_t now,
                                           clock::SteadyTime steadyNow) {
  BootstrapStore& store = held.store_;
  store.heldBy(held);
  auto bytes = store.file_.read();
  if (!bytes) return {};
  auto root = json::parse(*bytes);
  // A parse error is carried into file, so broken JSON and JSON of the wrong shape take the same
  // path below.
  auto file = root ? json::decode<BootstrapFile>(*root) : fail(root.error());
  if (!file) {
    // A terminal in the middle of its activation may still need a code in there.
    store.file_.damaged(*bytes, now);
    return {};
  }
  static constexpr std::chrono::seconds kLifetime(kBootstrapLifetimeSeconds);
  std::vector<BootstrapEntry> live;
  for (BootstrapEntry& entry : file->items) {
    // The extra second matches the inclusive end on file: a code issued at 1000 ends at 1300 and
    // still works during that second, so here it ends after 301 elapsed seconds, not 300.
    const auto issued = store.issued_.find(entry.code);
    // Issued before a restart: one whose end lies further ahead than a code lives was made
    // under a clock that ran ahead.
    const bool ended = issued != store.issued_.end()
                           ? steadyNow - issued->second >= kLifetime + std::chrono::seconds(1)
                           : clock::validityEnded(entry.expires_at, now, kLifetime);
    if (!ended) live.push_back(std::move(entry));
  }
  // Keeps issued_ from outgrowing the file. It also drops the time of a code whose save failed,
  // since that code is on no list.
  for (auto issued = store.issued_.begin(); issued != store.issued_.end();) {
    const bool onFile = std::ranges::any_of(
        live, [&](const BootstrapEntry& e) { return e.code == issued->first; });
    issued = onFile ? std::next(issued) : store.issued_.erase(issued);
  }
  return live;
}

Result<void> saveBootstraps(BootstrapsLock& held, const std::vector<BootstrapEntry>& entries) {
  BootstrapStore& store = held.store_;
  store.heldBy(held);
  return store.file_.replace(json::write(json::encode(BootstrapFile{entries}), {.indent = true}));
}

BootstrapEntry issueBootstrap(BootstrapsLock& held, std::string_view code, std::string deviceID,
                              std::string token, std::int64_t now, clock::SteadyTime steadyNow) {
  BootstrapStore& store = held.store_;
  store.heldBy(held);
  BootstrapEntry entry{crypto::sha256Hex(code), std::move(deviceID), std::move(token),
                       now + kBootstrapLifetimeSeconds};
  store.issued_.insert_or_assign(entry.code, steadyNow);
  return entry;
}

// The code and the device id must both match. A right code with a wrong id leaves the entry in
// place, so the proper terminal can still use it.
std::optional<BootstrapEntry> takeBootstrap(std::vector<BootstrapEntry>& entries,
                                            std::string_view presentedCode,
                                            std::string_view deviceID) {
  const std::string_view code = text::trim(presentedCode);
  if (code.empty()) return std::nullopt;
  const std::string digest = crypto::sha256Hex(code);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const BootstrapEntry& e) {
    return crypto::constantTimeEqual(e.code, digest) &&
           deviceIDMatchesExactly(e.device_id, deviceID);
  });
  if (it == entries.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator.
  BootstrapEntry taken = std::move(*it);
  entries.erase(it);
  return taken;
}

}  // namespace scanlume::terminals
