/*
 * Publishes one installer entry and the files it can point to. Handlers and setters share a locked
 * State, which the handlers keep alive through their own shared_ptr. publish() sets entry and file
 * together so that they agree, while setEntry() and setFile() each change one side alone, which is
 * how a test gets a wrong size, hash or missing file.
 */
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/installer.h"

#include "internal/crypto/crypto.h"

namespace scanlume::fakedelivery {

ManagerInstaller::ManagerInstaller(Service& service) {
  service.route(std::string(kInstallerEntryPath), Credentials::none, [state = state_](const Call&) {
    sync::Lock lock(state->mu);
    return jsonReply(200, json::Value::object({{"ok", true}, {"component", state->entry}}));
  });
  service.route(
      std::string(kInstallerFilesPath), Credentials::none,
      [state = state_](const Call& call) -> Reply {
        sync::Lock lock(state->mu);
        // Files are keyed by full path, so setFile() needs the prefix in its path too.
        auto found = state->files.find(call.path);
        if (found == state->files.end()) return {.status = 404, .body = "no such file"};
        return {.status = 200, .body = found->second, .contentType = "application/octet-stream"};
      });
}

void ManagerInstaller::publish(std::string version, std::string content) {
  const std::string path = std::string(kInstallerFilesPath) + version + ".exe";
  // Size and hash are read here, before `content` is moved into the map below.
  json::Object entry{{"key", "manager_windows"},
                     {"label", "Corvel Manager"},
                     {"kind", "exe"},
                     {"available", true},
                     {"version", version},
                     {"size", content.size()},
                     {"sha256", crypto::sha256Hex(content)},
                     {"url", path},
                     {"filename", "ScanlumeConnectorSetup.exe"},
                     {"updated_at", "2026-01-01T00:00:00Z"}};
  // One lock covers both changes, so no request sees the new entry without its file. Files of
  // earlier versions stay available.
  sync::Lock lock(state_->mu);
  state_->entry = std::move(entry);
  state_->files[path] = std::move(content);
}

// Returns a copy; edits to it take effect only through setEntry().
json::Object ManagerInstaller::entry() const {
  sync::Lock lock(state_->mu);
  return state_->entry;
}

void ManagerInstaller::setEntry(json::Object entry) {
  sync::Lock lock(state_->mu);
  state_->entry = std::move(entry);
}

void ManagerInstaller::setFile(std::string path, std::string content) {
  sync::Lock lock(state_->mu);
  state_->files[std::move(path)] = std::move(content);
}

}  // namespace scanlume::fakedelivery
