/*
 * Plays the service's side of a store's upload, in memory. The constructor binds the routes to
 * handlers that share the catalog, images, sessions and change log under one mutex. A snapshot
 * runs start, pages, finish: its pages gather in a session and reach the catalog only at finish,
 * while a delta changes the catalog at once. Both compare revisions with the held product and then
 * log the change.
 */
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/catalog.h"

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"

namespace scanlume::fakedelivery {
namespace {

Reply refused(int status, std::string_view error) {
  return jsonReply(status, json::Value::object({{"ok", false}, {"error", error}}));
}

// A missing key and a non-string value both read as "". As a session id that finds nothing,
// because the ids handed out start with "srv-".
std::string text(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  return value && value->isString() ? value->asString() : "";
}

// A missing value reads as -1, which matches neither a page number (they start at 1) nor an item
// count, and as a revision ranks below 0.
std::int64_t integer(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  return value ? value->toInt64().value_or(-1) : -1;
}

// The result points into `body`, so it is usable only while the call's JSON lives; null means
// there is no array under "items".
const json::Array* items(const json::Value& body) {
  const json::Value* value = body.find("items");
  return value && value->isArray() ? &value->asArray() : nullptr;
}

}  // namespace

// The handlers that use the maps capture `this`, not a shared state.
StoreEndpoints::StoreEndpoints(Service& service, StoreOptions options) : options_(options) {
  service.route(std::string(kRetailDataPath), Credentials::connector, [](const Call& call) {
    if (call.method != "POST") return refused(405, "method_not_allowed");
    return jsonReply(200, json::Value::object({{"ok", true}, {"accepted", true}}));
  });
  service.route(std::string(kLoyaltyPrefix), Credentials::connector, [](const Call& call) {
    // What follows the prefix is the operation, slashes included: ".../loyalty/v1/cards/find"
    // gives "cards/find".
    std::string operation = call.path.substr(kLoyaltyPrefix.size());
    return jsonReply(200, json::Value::object({{"ok", true}, {"operation", operation}}));
  });
  service.route(std::string(kImagesPrefix), Credentials::connector,
                [this](const Call& call) { return image(call); });
  service.route(std::string(kSnapshotStartPath), Credentials::connector,
                [this](const Call& call) { return snapshotStart(call); });
  service.route(std::string(kSnapshotPagePath), Credentials::connector,
                [this](const Call& call) { return snapshotPage(call); });
  service.route(std::string(kSnapshotFinishPath), Credentials::connector,
                [this](const Call& call) { return snapshotFinish(call); });
  service.route(std::string(kDeltaPath), Credentials::connector,
                [this](const Call& call) { return delta(call); });
}

Reply StoreEndpoints::image(const Call& call) {
  std::string hash = call.path.substr(kImagesPrefix.size());
  sync::Lock lock(mu_);
  if (call.method == "HEAD") {
    return images_.contains(hash) ? Reply{} : refused(404, "image_not_found");
  }
  if (call.method != "PUT") return refused(405, "method_not_allowed");
  if (call.headers.get("Content-Type") != "application/octet-stream") {
    return refused(415, "octet_stream_required");
  }
  // The comparison is of exact text, so the path must spell the hash as sha256Hex does. Sending
  // the same image again passes too and stores the same bytes.
  if (crypto::sha256Hex(call.body) != hash) return refused(400, "image_hash_mismatch");
  images_[hash] = call.body;
  return jsonReply(201, json::Value::object({{"ok", true}, {"sha256", hash}}));
}

Reply StoreEndpoints::snapshotStart(const Call& call) {
  if (call.method != "POST" || !call.json.isObject()) return refused(400, "invalid_request");
  // The caller's session_id and source_key only have to be non-empty strings; neither is kept.
  if (text(call.json, "session_id").empty() || text(call.json, "source_key").empty()) {
    return refused(400, "session_id_and_source_key_required");
  }
  sync::Lock lock(mu_);
  // The service names the session itself, so callers must carry its id, not their own.
  std::string id = "srv-" + std::to_string(++sessionsStarted_);
  sessions_[id] = Session{};
  return jsonReply(200, json::Value::object(
                            {{"ok", true}, {"session_id", id}, {"page_size", options_.pageSize}}));
}

Reply StoreEndpoints::snapshotPage(const Call& call) {
  const json::Array* page = items(call.json);
  if (call.method != "POST" || page == nullptr) return refused(400, "invalid_request");
  sync::Lock lock(mu_);
  auto session = sessions_.find(text(call.json, "session_id"));
  if (session == sessions_.end()) return refused(404, "session_not_found");
  // Pages must come as 1, 2, 3 and so on. After page 1 nextPage is 2, so a repeated page 1 gets
  // 409 and its items are not collected twice.
  if (integer(call.json, "page_no") != session->second.nextPage) {
    return refused(409, "page_out_of_order");
  }
  ++session->second.nextPage;
  session->second.items.insert(session->second.items.end(), page->begin(), page->end());
  return jsonReply(200, json::Value::object({{"ok", true}}));
}

Reply StoreEndpoints::snapshotFinish(const Call& call) {
  if (call.method != "POST" || !call.json.isObject()) return refused(400, "invalid_request");
  sync::Lock lock(mu_);
  auto session = sessions_.find(text(call.json, "session_id"));
  if (session == sessions_.end()) return refused(404, "session_not_found");
  const std::vector<json::Value>& collected = session->second.items;
  // The count covers the items of all collected pages, repeated ids included. A mismatch leaves
  // the session open, so finish can be called again with the right count.
  if (integer(call.json, "product_count") != static_cast<std::int64_t>(collected.size())) {
    return refused(409, "product_count_mismatch");
  }
  // A full replaces the catalog, but a product a delta already brought in a newer revision
  // stays as the delta left it.
  std::map<std::string, json::Value> replaced;
  // Builds the new catalog aside, because the loop still looks up held products in the old one.
  // Held revision 7 beats a collected 5, but at 7 against 7 the collected item wins. Products that
  // are in no page drop out.
  for (const json::Value& item : collected) {
    const std::string id = text(item, "external_id");
    auto held = catalog_.find(id);
    replaced[id] =
        held != catalog_.end() && integer(held->second, "revision") > integer(item, "revision")
            ? held->second
            : item;
  }
  catalog_ = std::move(replaced);
  changes_.push_back({"full", integer(call.json, "current_revision"), collected.size()});
  // `collected` refers into this session, so the session can go only after its size is logged.
  sessions_.erase(session);
  return jsonReply(200, json::Value::object({{"ok", true}}));
}

Reply StoreEndpoints::delta(const Call& call) {
  const json::Array* changed = items(call.json);
  if (call.method != "POST" || changed == nullptr) return refused(400, "invalid_request");
  sync::Lock lock(mu_);
  // The lock spans the whole loop, so catalog() sees a delta either entirely or not at all.
  for (const json::Value& item : *changed) {
    const std::string id = text(item, "external_id");
    auto held = catalog_.find(id);
    // Only a strictly newer held product blocks the item: with 7 held, 6 is skipped and another 7
    // is applied.
    if (held != catalog_.end() && integer(held->second, "revision") > integer(item, "revision")) {
      continue;  // older than what the service has
    }
    const json::Value* deleted = item.find("deleted");
    // Only a boolean true removes the product; with any other value the item is stored as it came.
    if (deleted && deleted->isBool() && deleted->asBool()) {
      catalog_.erase(id);
    } else {
      catalog_[id] = item;
    }
  }
  changes_.push_back({"delta", integer(call.json, "current_revision"), changed->size()});
  return jsonReply(200, json::Value::object({{"ok", true}}));
}

// The three getters return copies taken under the lock, so a test can examine them while calls go
// on.
std::map<std::string, json::Value> StoreEndpoints::catalog() const {
  sync::Lock lock(mu_);
  return catalog_;
}

std::vector<CatalogChange> StoreEndpoints::changes() const {
  sync::Lock lock(mu_);
  return changes_;
}

std::map<std::string, std::string> StoreEndpoints::images() const {
  sync::Lock lock(mu_);
  return images_;
}

void StoreEndpoints::holdImage(std::string bytes) {
  sync::Lock lock(mu_);
  // The hash must be taken before the bytes are moved into the map.
  std::string hash = crypto::sha256Hex(bytes);
  images_[hash] = std::move(bytes);
}

}  // namespace scanlume::fakedelivery
