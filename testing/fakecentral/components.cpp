/*
 * Keeps component entries and their file contents in memory and answers catalog and download
 * requests from them. publish() derives an entry from its content and stores both, while amend()
 * touches only the entry and replaceFile() only the content, which is how a test makes the two
 * disagree. Each public method holds `mu_` throughout its access to the shared state, so tests may
 * change the catalog while requests are being served.
 */
#include "internal/sync/mutex.h"
#include "testing/fakecentral/components.h"

#include "internal/crypto/crypto.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"

namespace scanlume::fakecentral {

namespace {

// Serves both as the entry's "url" and as the key in `files_`, so a download's request path finds
// its content directly: "client" gives "/files/components/client".
std::string filePath(std::string_view key) {
  return std::string(kComponentFilesPath) + std::string(key);
}

// The pointer leads into `entries` and is good only until the array changes, so callers keep
// holding the lock while they use it.
json::Value* findEntry(json::Array& entries, std::string_view key) {
  for (json::Value& entry : entries) {
    const json::Value* found = entry.find("key");
    if (found && found->isString() && found->asString() == key) return &entry;
  }
  return nullptr;
}

}  // namespace

void ComponentCatalog::publish(std::string key, std::string label, std::string version,
                               std::string content) {
  // Size and digest are taken here, before the content is moved into `files_`, and outside the
  // lock.
  json::Value entry = json::Value::object(
      {{"key", key},
       {"label", std::move(label)},
       {"kind", key == "agent" || key == "client" || key == "droidvnc" ? "apk" : "exe"},
       {"available", true},
       {"version", std::move(version)},
       {"size", content.size()},
       {"sha256", crypto::sha256Hex(content)},
       {"url", filePath(key)},
       {"filename", key + ".bin"},
       {"updated_at", "2026-01-01T00:00:00Z"}});
  sync::Lock lock(mu_);
  files_[filePath(key)] = std::move(content);
  if (json::Value* existing = findEntry(entries_, key)) {
    *existing = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
}

// An unknown key is ignored.
void ComponentCatalog::amend(std::string_view key, const json::Object& fields) {
  sync::Lock lock(mu_);
  json::Value* entry = findEntry(entries_, key);
  if (!entry) return;
  for (const json::Member& field : fields) entry->asObject().set(field.key, field.value);
}

// The entry keeps its old size and digest. The file is stored even when no entry has that key.
void ComponentCatalog::replaceFile(std::string_view key, std::string content) {
  sync::Lock lock(mu_);
  files_[filePath(key)] = std::move(content);
}

void ComponentCatalog::replyWith(std::optional<std::pair<int, std::string>> reply) {
  sync::Lock lock(mu_);
  reply_ = std::move(reply);
}

int ComponentCatalog::catalogCalls() const {
  sync::Lock lock(mu_);
  return catalogCalls_;
}

int ComponentCatalog::fileCalls() const {
  sync::Lock lock(mu_);
  return fileCalls_;
}

void ComponentCatalog::serveCatalog(httpserver::Request&, httpserver::ResponseWriter& w) {
  sync::Lock lock(mu_);
  // Counted before the reply is chosen, so substituted replies count too.
  ++catalogCalls_;
  if (reply_) {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(reply_->first);
    // The body goes out as given, labelled JSON even if it is not.
    w.write(reply_->second);
    return;
  }
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"ok", true},
                                             {"catalog_version", "central-7"},
                                             {"server_version", "2.4.0"},
                                             {"components", entries_}}));
}

void ComponentCatalog::serveFile(httpserver::Request& request, httpserver::ResponseWriter& w) {
  sync::Lock lock(mu_);
  // Requests for unknown files are counted as well.
  ++fileCalls_;
  auto found = files_.find(request.path);
  if (found == files_.end()) {
    w.writeHeader(404);
    w.write("no such file");
    return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  w.writeHeader(200);
  w.write(found->second);
}

}  // namespace scanlume::fakecentral
