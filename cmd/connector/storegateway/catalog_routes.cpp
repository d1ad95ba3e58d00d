// The catalog pushes of the 1C side: a full snapshot built page by page beside the live DataHub
// catalog and swapped in at finish, and deltas applied to the live catalog. Every pushed item
// passes the price slots first.
#include <algorithm>
#include <chrono>
#include <optional>

#include "cmd/connector/storegateway/gateway.h"
#include "cmd/connector/storegateway/price_slots.h"
#include "cmd/connector/storegateway/replies.h"
#include "cmd/connector/storegateway/snapshot_session.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/json_body.h"
#include "internal/httpserver/replies.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::storegateway {
namespace {

// Start and finish bodies hold a few scalar fields and get 256 KiB; pages and deltas carry item
// lists and get 4 MiB.
constexpr httpserver::JSONBodyRules kSmallBody{.max = 256 * 1024,
                                               .longer = httpserver::JSONBodyRules::Longer::cut};
constexpr httpserver::JSONBodyRules kItemsBody{.max = 4 * 1024 * 1024,
                                               .longer = httpserver::JSONBodyRules::Longer::cut};
// A request of exactly 1000 items passes and one of 1001 is refused with 413. The bound is twice
// the page size told to the client, so a client that keeps to page_size never meets it.
constexpr std::size_t kMaxItems = 1000;
constexpr std::int64_t kPageSize = 500;
// A session takes pages for this long after its start; it can be finished later still.
constexpr auto kSessionLifetime = std::chrono::minutes(15);

// Told to a request that found its session in the table but got the session's lock only after it
// had been closed.
constexpr std::string_view kSessionClosed = "snapshot_session_closed";

struct SnapshotStartRequest {
  std::string source_key;
  // Both revisions may be left out of a start: the default 0 passes the check for negative values.
  std::int64_t snapshot_revision = 0;
  std::int64_t current_revision = 0;

  static constexpr auto jsonFields() {
    using json::field;
    using R = SnapshotStartRequest;
    return json::fields(field("source_key", &R::source_key),
                        field("snapshot_revision", &R::snapshot_revision),
                        field("current_revision", &R::current_revision));
  }
};

struct SnapshotPageRequest {
  std::string session_id;
  std::optional<std::vector<api2::Product>> items;

  static constexpr auto jsonFields() {
    using json::field;
    using R = SnapshotPageRequest;
    return json::fields(field("session_id", &R::session_id), field("items", &R::items));
  }
};

struct SnapshotFinishRequest {
  std::string session_id;
  std::int64_t current_revision = 0;

  static constexpr auto jsonFields() {
    using json::field;
    using R = SnapshotFinishRequest;
    return json::fields(field("session_id", &R::session_id),
                        field("current_revision", &R::current_revision));
  }
};

struct CatalogDeltaRequest {
  std::int64_t current_revision = 0;
  std::optional<std::vector<api2::Product>> items;

  static constexpr auto jsonFields() {
    using json::field;
    using R = CatalogDeltaRequest;
    return json::fields(field("current_revision", &R::current_revision), field("items", &R::items));
  }
};

// Turns an absent list into an empty one, so callers need no second case. The list is moved out,
// so the body's items must not be read afterwards.
std::vector<api2::Product> takeItems(std::optional<std::vector<api2::Product>>& items) {
  return items ? std::move(*items) : std::vector<api2::Product>{};
}

}  // namespace

void Gateway::applyConfiguredPriceSlots(std::vector<api2::Product>& items) const {
  auto config = context_.loadConfig();
  // Without a readable configuration the items go on with the prices they came with; the push is
  // not refused for it.
  if (!config) return;
  applyPriceSlots(items, {config->price_type_1_id, config->price_type_1_name},
                  {config->price_type_2_id, config->price_type_2_name});
}

// Returns a shared owner, so the session outlives its removal from the table by a start or finish
// running meanwhile. The table lock is released on return: the caller must lock the session and
// check closed before touching its snapshot.
std::shared_ptr<SnapshotSession> Gateway::findSession(std::string_view id,
                                                      std::string_view clientId) {
  sync::Lock lock(sessionsMu_);
  auto found = sessions_.find(std::string(text::trim(id)));
  // Another client's session gives the same null as an unknown id, so the caller answers 404 in
  // both cases.
  if (found == sessions_.end() || found->second->clientId != clientId) return nullptr;
  return found->second;
}

void Gateway::abortSnapshots() {
  sync::Lock lock(sessionsMu_);
  for (auto& [id, session] : sessions_) {
    // The table lock is taken before the session's, the same order as in snapshotStart. A page
    // being applied holds the session's lock, so the abort waits for it to end.
    sync::Lock sessionLock(session->mu);
    session->abortLocked();
  }
  sessions_.clear();
}

// Aborts whatever sessions exist, begins a new snapshot and puts its session into the emptied
// table, so the table holds at most one session at a time.
void Gateway::snapshotStart(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  auto client = authorize(request, w);
  if (!client) return;
  if (!catalog()) return writeDetail(w, 503, "catalog_hub_unavailable");
  auto body = httpserver::readJSONBodyAs<SnapshotStartRequest>(request, kSmallBody);
  if (!body) return writeDetail(w, 400, "invalid_json");
  if (body->snapshot_revision < 0 || body->current_revision < 0) {
    return writeDetail(w, 400, "invalid_revision");
  }

  auto session = std::make_shared<SnapshotSession>();
  {
    // Lock order is file, table, session. The file lock is held by a finish through finalizing and
    // activation, so a start cannot begin a new snapshot in the middle of that.
    sync::Lock fileLock(snapshotFileMu_);
    // Every snapshot of the catalog is built in the one file beside it: the sessions before
    // this one, whoever started them, give way before the new one begins.
    sync::Lock lock(sessionsMu_);
    for (auto& [id, older] : sessions_) {
      sync::Lock olderLock(older->mu);
      older->abortLocked();
    }
    sessions_.clear();

    auto snapshot = catalog()->BeginSnapshot();
    // The older sessions are already gone here, so after this failure no session is left and the
    // client has to start again.
    if (!snapshot) return writeDetail(w, 500, snapshot.error().message);
    session->id = crypto::newToken();
    session->clientId = client->clientId;
    session->sourceKey = body->source_key;
    // A blank key is replaced by provider, configuration and client: "onec", "retail23" and
    // "kassa-1" give "onec:retail23:kassa-1". A key that is not blank is kept as sent, untrimmed.
    if (text::trim(session->sourceKey).empty()) {
      session->sourceKey = client->provider + ":" + client->configuration + ":" + client->clientId;
    }
    session->provider = client->provider;
    session->configuration = client->configuration;
    session->snapshotRevision = body->snapshot_revision;
    session->currentRevision = body->current_revision;
    // The age is measured on the steady clock, so setting the wall clock neither shortens nor
    // prolongs a session; only the expires_at told to the client is wall time.
    session->startedAt = clock_.steadyNow();
    sync::Lock own(session->mu);
    session->snapshot = std::move(*snapshot);
    sessions_.emplace(session->id, session);
  }
  // The locks ended with the block above, so writing the reply holds up no other request.
  const auto expires =
      std::chrono::time_point_cast<std::chrono::seconds>(clock_.now() + kSessionLifetime);
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"expires_at", text::formatRfc3339(expires)},
                                             {"ok", true},
                                             {"page_size", kPageSize},
                                             {"session_id", session->id}}));
}

void Gateway::snapshotPage(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  auto client = authorize(request, w);
  if (!client) return;
  auto body = httpserver::readJSONBodyAs<SnapshotPageRequest>(request, kItemsBody);
  if (!body) return writeDetail(w, 400, "invalid_json");
  std::vector<api2::Product> items = takeItems(body->items);
  if (items.size() > kMaxItems) return writeDetail(w, 413, "too_many_items");
  // Parsing and pricing are done before the session is looked up and locked, which keeps the lock
  // for the write itself.
  applyConfiguredPriceSlots(items);

  auto session = findSession(body->session_id, client->clientId);
  // The comparison is strict: a page 900 seconds after the start is taken, one at 901 is not. An
  // expired session stays in the table, which is what lets it still be finished.
  if (!session || clock_.steadyNow() - session->startedAt > kSessionLifetime) {
    return writeDetail(w, 404, "snapshot_session_not_found");
  }
  // Pages of one session are applied one at a time. The session may have been closed between the
  // lookup and this lock, so closed is checked before the snapshot is used.
  sync::Lock lock(session->mu);
  if (session->closed) return writeDetail(w, 500, kSessionClosed);
  // A failed page leaves the session open, and its items do not join the list kept for the upload,
  // which grows only after a page was applied.
  if (auto applied = session->snapshot->ApplyPage(items); !applied) {
    return writeDetail(w, 500, applied.error().message);
  }
  const auto accepted = static_cast<std::int64_t>(items.size());
  // The whole catalog is kept for the full upload, when there is one to hand it to.
  if (context_.uploads.queueFull) {
    session->items.insert(session->items.end(), std::make_move_iterator(items.begin()),
                          std::make_move_iterator(items.end()));
  }
  httpserver::writeJSON(
      w, 200,
      json::Value::object(
          {{"accepted", accepted}, {"ok", true}, {"total", session->snapshot->Count()}}));
}

// Takes the session out of the table, finalizes its snapshot, activates it and hands the collected
// items to the upload. Since the removal comes first, a second finish of the same id gets 404, and
// a failure in a later step means a new start.
void Gateway::snapshotFinish(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  auto client = authorize(request, w);
  if (!client) return;
  auto body = httpserver::readJSONBodyAs<SnapshotFinishRequest>(request, kSmallBody);
  if (!body) return writeDetail(w, 400, "invalid_json");

  std::shared_ptr<SnapshotSession> session;
  {
    // A finish takes the session out of the table whatever its age.
    sync::Lock lock(sessionsMu_);
    auto found = sessions_.find(std::string(text::trim(body->session_id)));
    if (found == sessions_.end() || found->second->clientId != client->clientId) {
      return writeDetail(w, 404, "snapshot_session_not_found");
    }
    session = std::move(found->second);
    sessions_.erase(found);
  }

  // The table lock is released before this one is taken. A start takes the file lock first and the
  // table lock second, so holding both here in the opposite order could deadlock.
  sync::Lock fileLock(snapshotFileMu_);
  sync::Lock lock(session->mu);
  if (session->closed) return writeDetail(w, 500, kSessionClosed);
  // The higher revision wins: 9 given at the start and 5 at the finish make 9.
  const std::int64_t revision = std::max(body->current_revision, session->currentRevision);
  // Read now because the snapshot is released before the reply is written.
  const std::int64_t products = session->snapshot->Count();
  const auto finished = std::chrono::time_point_cast<std::chrono::seconds>(clock_.now());
  if (auto done = session->snapshot->Finalize(session->sourceKey, session->provider,
                                              session->configuration, session->snapshotRevision,
                                              revision, text::formatRfc3339(finished));
      !done) {
    session->abortLocked();
    return writeDetail(w, 500, done.error().message);
  }
  if (auto swapped = catalog()->ActivateSnapshot(session->snapshot.get()); !swapped) {
    session->abortLocked();
    return writeDetail(w, 500, swapped.error().message);
  }
  // Set under the session's lock, before the snapshot is released: a page that found the session
  // earlier sees closed and does not reach the null snapshot.
  session->closed = true;
  session->snapshot.reset();
  (void)store()->SetSourceRevision(revision, "online");
  if (context_.uploads.queueFull) {
    context_.uploads.queueFull(session->provider, session->configuration, session->snapshotRevision,
                               revision, std::move(session->items));
  }
  // Drops the list even when no upload took it, since a waiting page request may keep the session
  // object alive a little longer.
  session->items = {};
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"catalog", json::encode(catalog()->Status())},
                                             {"current_revision", revision},
                                             {"ok", true},
                                             {"products", products}}));
}

void Gateway::catalogDelta(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  auto client = authorize(request, w);
  if (!client) return;
  if (!catalog()) return writeDetail(w, 503, "catalog_hub_unavailable");
  auto body = httpserver::readJSONBodyAs<CatalogDeltaRequest>(request, kItemsBody);
  if (!body) return writeDetail(w, 400, "invalid_json");
  std::vector<api2::Product> items = takeItems(body->items);
  if (items.size() > kMaxItems) return writeDetail(w, 413, "too_many_items");
  applyConfiguredPriceSlots(items);

  // The live catalog comes first: changes it refuses neither move the source revision nor queue an
  // upload.
  if (auto applied = catalog()->ApplyChanges(items, body->current_revision); !applied) {
    // A product the client numbered wrongly is its mistake, not the catalog's.
    const int status = applied.error().is(ErrorKind::invalidInput) ? 400 : 500;
    return writeDetail(w, status, applied.error().message);
  }
  (void)store()->SetSourceRevision(body->current_revision, "online");
  // Counted before the items are moved into the upload queue below.
  const auto accepted = static_cast<std::int64_t>(items.size());
  if (context_.uploads.queueDelta) {
    // The upload carries the source and configuration recorded in the catalog, not those of the
    // client that sent the delta.
    const catalogdb::Status status = catalog()->Status();
    // Answered only once the delta's upload is owed on disk: a disk that keeps neither its job
    // nor the owed full refuses the delta as it refuses any write, and the 1C side sends it
    // again (the catalog skips what it holds already).
    if (auto queued = context_.uploads.queueDelta(status.Source, status.Configuration,
                                                  body->current_revision, std::move(items));
        !queued) {
      return writeDetail(w, 500, queued.error().message);
    }
  }
  httpserver::writeJSON(
      w, 200,
      json::Value::object(
          {{"accepted", accepted}, {"current_revision", body->current_revision}, {"ok", true}}));
}

}  // namespace scanlume::storegateway
