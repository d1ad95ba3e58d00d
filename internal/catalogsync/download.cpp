// The two download procedures of a sync pass: a full snapshot built beside the live catalog and
// swapped in only once the service has confirmed the session, and delta batches applied to the
// live catalog and acknowledged. Any inconsistency between replies stops the procedure; nothing
// half-done becomes visible to lookups.

#include "internal/catalogsync/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <stop_token>
#include <unordered_set>

#include "internal/catalogsync/worker.h"
#include "internal/log/log.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::catalogsync {
namespace {

// Serves as the upper bound of a snapshot page and as the limit passed with each delta request.
constexpr std::int64_t kMaxPageSize = 500;
constexpr std::int64_t kMaxPages = 1'000'000;
constexpr std::int64_t kMaxBatches = 1000;
// Caps the memory reserved on the strength of a total the service announced; a larger snapshot
// still fits, the set just grows as it fills.
constexpr std::int64_t kSeenReserve = 100'000;

// An absent list reads as an empty one. The result refers into the argument, or to a static
// vector, so the reply must outlive its use.
const std::vector<api2::Product>& itemsOf(const std::optional<std::vector<api2::Product>>& items) {
  static const std::vector<api2::Product> kNone;
  return items ? *items : kNone;
}

// The page size: 500, lowered to each positive limit the service gave.
std::int64_t pageSize(std::int64_t statusLimit, std::int64_t sessionLimit) {
  std::int64_t size = kMaxPageSize;
  for (std::int64_t limit : {statusLimit, sessionLimit}) {
    // Zero means no limit. Limits 1000 and 300 give 300; 0 and 0 leave 500.
    if (limit > 0 && limit < size) size = limit;
  }
  return size;
}

// One snapshot page fetched on a thread of its own while the caller writes the one before. A
// fetch still under way when its owner gives up is told to stop (as the pass's own stop would
// tell it) and waited for.
class PageFetch {
 public:
  // If the pass has already been stopped, the callback runs inside this constructor; stop_ is
  // declared before forward_ and so exists by then. The own context takes over deadline and clock,
  // so a fetch ahead is bound by the same time limit as a direct one.
  explicit PageFetch(const api2::CallContext& context)
      : context_(context), forward_(context.stop, [this] { stop_.request_stop(); }) {
    ownContext_.stop = stop_.get_token();
    ownContext_.deadline = context.deadline;
    ownContext_.clock = context.clock;
  }
  PageFetch(const PageFetch&) = delete;
  PageFetch& operator=(const PageFetch&) = delete;
  ~PageFetch() {
    // The stop has to come before the wait, or the wait would last as long as the request. The
    // wait itself is needed because the thread uses this object and the client and session by
    // reference. The future is valid only when a fetch was started and not taken.
    stop_.request_stop();
    if (pending_.valid()) pending_.wait();
  }

  Result<api2::FullPage> now(const api2::HTTPSourceClient& client, const std::string& session,
                             std::int64_t cursor, std::int64_t size) const {
    // Runs on the calling thread with the pass's own context, so it needs no forwarding of the
    // stop.
    return client.FullPage(context_, session, cursor, size);
  }
  void ahead(const api2::HTTPSourceClient& client, const std::string& session, std::int64_t cursor,
             std::int64_t size) {
    // The async policy forces a thread; the default one may put the call off until get(), and
    // nothing would overlap. Client and session are captured by reference and must outlive the
    // fetch, while cursor and size are copied because the caller moves on. Call take() before
    // starting another.
    pending_ = std::async(std::launch::async, [this, &client, &session, cursor, size] {
      return client.FullPage(ownContext_, session, cursor, size);
    });
  }
  // get() empties the future, so each ahead() allows exactly one take(), which blocks until the
  // page has arrived.
  Result<api2::FullPage> take() { return pending_.get(); }

 private:
  const api2::CallContext& context_;
  std::stop_source stop_;
  // Declared after stop_ so that it is destroyed first: its destructor waits for a callback
  // running on another thread, which still uses stop_.
  std::stop_callback<std::function<void()>> forward_;
  api2::CallContext ownContext_{};
  std::future<Result<api2::FullPage>> pending_;
};

// Everything of a full snapshot after the snapshot file was begun, up to its activation. The
// caller aborts the snapshot when this fails.
class SnapshotBuild {
 public:
  // Keeps references to context, client, status, start and clock, so these must outlive the
  // object; only the page size and the short session are held by value.
  SnapshotBuild(const api2::CallContext& context, const api2::HTTPSourceClient& client,
                const api2::Status& status, const api2::FullStart& start, std::int64_t pageSize,
                std::string shortSession, clock::Clock& clock)
      : context_(context),
        client_(client),
        status_(status),
        start_(start),
        pageSize_(pageSize),
        shortSession_(std::move(shortSession)),
        clock_(clock) {}

  // Pages come first, then the tallies, the service's confirmation, Finalize and last the
  // activation. An earlier activation would show lookups a catalog the service has not confirmed.
  Result<void> run(catalogdb::CatalogStore& store, catalogdb::CatalogSnapshot& snapshot,
                   const std::string& sourceKey) {
    if (auto fetched = fetchPages(snapshot); !fetched) return fetched;
    // Three numbers must agree: products stored, the last cursor and the announced total. With 3
    // stored, cursor 3 and 4 announced the build fails before the session is finished.
    if (start_.total_products != snapshot.Count() || cursor_ != start_.total_products) {
      return fail(fmt::format("snapshot count mismatch: received={} cursor={} expected={}",
                              snapshot.Count(), cursor_, start_.total_products));
    }
    auto finish =
        client_.FullFinish(context_, start_.session_id, start_.snapshot_revision, cursor_);
    if (!finish) return fail(finish.error());
    if (!sameSource(status_.source, finish->source)) return fail("snapshot finish source changed");
    // An empty session_id in the reply is accepted; a filled one has to match exactly.
    if (!finish->session_id.empty() && finish->session_id != start_.session_id)
      return fail("snapshot finish session changed");
    if (!finish->completed || finish->snapshot_revision != start_.snapshot_revision)
      return fail("snapshot finish was not confirmed");
    // The current revision may be ahead of the snapshot's, since data can change during the
    // download, but never behind it. Finalize receives both numbers.
    if (finish->current_revision < start_.snapshot_revision)
      return fail("snapshot finish current_revision is behind snapshot_revision");
    std::string finishedAt(text::trim(finish->finished_at));
    // A blank finish time is replaced by the local clock's, so Finalize gets a non-empty time
    // either way.
    if (finishedAt.empty()) finishedAt = text::formatRfc3339(clock_.now());
    if (auto done =
            snapshot.Finalize(sourceKey, status_.source, status_.configuration,
                              start_.snapshot_revision, finish->current_revision, finishedAt);
        !done)
      return done;
    return store.ActivateSnapshot(&snapshot);
  }

 private:
  // Loops over check, validate, start the next fetch, write, advance. At any moment at most one
  // page is being fetched ahead, and a return on error leaves its cleanup to the destructor of
  // fetch.
  Result<void> fetchPages(catalogdb::CatalogSnapshot& snapshot) {
    // Identities are compared trimmed, as the catalog stores them: two records for one stored
    // product would leave the catalog short of what the snapshot announced.
    std::unordered_set<std::string> seen;
    seen.reserve(
        static_cast<std::size_t>(std::clamp<std::int64_t>(start_.total_products, 0, kSeenReserve)));
    PageFetch fetch(context_);
    // The first page has no earlier one to overlap with, so it is fetched in place.
    auto reply = fetch.now(client_, start_.session_id, cursor_, pageSize_);
    for (std::int64_t page = 0; page < kMaxPages; ++page) {
      if (!reply) return fail(reply.error());
      if (auto checked = checkPage(*reply); !checked) return checked;
      const auto& items = itemsOf(reply->items);
      // The whole page is validated before any of it is written, and seen spans all pages, so a
      // repeat on a later page is caught too.
      for (const api2::Product& item : items) {
        if (auto valid = validateItem(false, item); !valid) return valid;
        if (!seen.emplace(text::trim(item.external_id)).second)
          return fail("duplicate snapshot external_id " + item.external_id);
      }
      // The next page is fetched and decoded while this one is written: the two take about as
      // long, and the service answers the next cursor whatever becomes of this page.
      const bool more = reply->has_more && reply->rows_in_page != 0 && page + 1 < kMaxPages;
      // Must precede ApplyPage, or the fetch and the write would run one after the other. On the
      // last page more is false and no request goes out.
      if (more) fetch.ahead(client_, start_.session_id, reply->next_cursor, pageSize_);
      if (auto applied = snapshot.ApplyPage(items); !applied) return applied;
      log::line("http_catalog full_snapshot_page session={} cursor={} rows={} next={}",
                shortSession_, reply->cursor, reply->rows_in_page, reply->next_cursor);
      // Advances only after the page is written; checkPage holds the next reply against this
      // value.
      cursor_ = reply->next_cursor;
      if (!reply->has_more) return {};
      // An empty page leaves the cursor where it was, so following has_more would request the same
      // page again and again.
      if (reply->rows_in_page == 0) return fail("snapshot returned empty page with has_more=true");
      // Replaces the page that items refers to, so items must not be used past this point. A
      // failed fetch is reported at the top of the next round.
      if (more) reply = fetch.take();
    }
    // Reached only when the page cap ends the loop; the tallies in run() then decide whether the
    // snapshot is complete.
    return {};
  }

  Result<void> checkPage(const api2::FullPage& page) const {
    if (!sameSource(status_.source, page.source)) return fail("snapshot page source changed");
    if (page.session_id != start_.session_id || page.snapshot_revision != start_.snapshot_revision)
      return fail("snapshot session or revision changed");
    if (page.total_products != start_.total_products)
      return fail("snapshot total_products changed");
    // The page has to answer the cursor that was asked for, and the next one may not go back. An
    // equal next cursor passes here because an empty page is legitimate in an empty catalog.
    if (page.cursor != cursor_ || page.next_cursor < cursor_)
      return fail("snapshot cursor sequence is invalid");
    if (static_cast<std::int64_t>(itemsOf(page.items).size()) != page.rows_in_page)
      return fail("snapshot rows_in_page does not match items");
    // rows_in_page equals the item count here, so the sum cannot overflow.
    if (page.cursor + page.rows_in_page != page.next_cursor)
      return fail("snapshot next_cursor does not match rows_in_page");
    return {};
  }

  const api2::CallContext& context_;
  const api2::HTTPSourceClient& client_;
  const api2::Status& status_;
  const api2::FullStart& start_;
  const std::int64_t pageSize_;
  const std::string shortSession_;
  clock::Clock& clock_;
  // Position the next page must start at, equal to the number of rows taken so far: two pages of
  // 500 leave it at 1000.
  std::int64_t cursor_ = 0;
};

}  // namespace

Result<void> validateItem(bool fromDelta, const api2::Product& item) {
  if (text::trim(item.external_id).empty()) return fail("API product external_id is empty");
  if (fromDelta) {
    if (item.revision < 1)
      return fail(
          fmt::format("delta product {} has invalid revision {}", item.external_id, item.revision));
    if (text::trim(item.change_token).empty())
      return fail(fmt::format("delta product {} has empty change_token", item.external_id));
  }
  // Prices matter only for a live product, so a deleted one passes once its identity, and in a
  // delta its revision and token, are in order.
  if (item.deleted || !item.variants) return {};
  for (const api2::Variant& variant : *item.variants) {
    if (variant.price_found && text::trim(variant.retail_price.text).empty())
      return fail(
          fmt::format("product {} has price_found=true without retail_price", item.external_id));
  }
  return {};
}

bool sameSource(std::string_view passSource, std::string_view replySource) {
  // Tested before trimming: a source of blanks is not empty and matches only a pass source that is
  // blank as well.
  if (replySource.empty()) return true;
  return text::toLower(text::trim(passSource)) == text::toLower(text::trim(replySource));
}

Result<void> Worker::fullSnapshot(const api2::CallContext& context,
                                  const api2::HTTPSourceClient& client,
                                  const std::string& sourceKey, const api2::Status& status) {
  setState("full_snapshot", true, true);
  auto start = client.FullStart(context);
  if (!start) return fail(start.error());
  // Negative limits are refused here because pageSize would skip them as if no limit had been
  // given.
  if (status.max_page_size < 0 || start->max_page_size < 0)
    return fail("snapshot returned invalid max_page_size");
  if (!sameSource(status.source, start->source)) return fail("snapshot source changed");
  if (text::trim(start->session_id).empty())
    return fail("snapshot start returned empty session_id");
  if (start->total_products < 0) return fail("snapshot start returned negative total_products");

  const std::int64_t size = pageSize(status.max_page_size, start->max_page_size);
  // Shortened for the log only; requests carry the session_id as the service sent it.
  const std::string shortSession(text::trim(start->session_id).substr(0, 12));
  log::line("http_catalog full_snapshot_started session={} revision={} products={} page_size={}",
            shortSession, start->snapshot_revision, start->total_products, size);

  // Begun only after the start reply has passed its checks, so a refused start leaves no snapshot
  // to abort.
  auto snapshot = store_->BeginSnapshot();
  if (!snapshot) return fail(snapshot.error());
  SnapshotBuild build(context, client, status, *start, size, shortSession, clock_);
  // Covers a failure of any stage, the activation included; the live catalog is left alone and the
  // new snapshot is dropped.
  if (auto built = build.run(*store_, **snapshot, sourceKey); !built) {
    (*snapshot)->Abort();
    return built;
  }
  log::line("http_catalog full_snapshot revision={} products={} activated=true",
            start->snapshot_revision, start->total_products);
  return {};
}

Result<void> Worker::delta(const api2::CallContext& context, const api2::HTTPSourceClient& client,
                           const std::string& source) {
  setState("delta_sync", true, true);
  // Each round fetches a batch, validates it, stores it, acknowledges it and prunes its markers,
  // in that order. A failure ends the pass but does not undo batches already stored.
  for (std::int64_t batch = 0; batch < kMaxBatches; ++batch) {
    auto reply = client.Changes(context, kMaxPageSize);
    if (!reply) return fail(reply.error());
    if (!sameSource(source, reply->source)) return fail("delta source changed");
    const auto& items = itemsOf(reply->items);
    if (items.empty()) {
      if (reply->has_more) return fail("delta returned empty items with has_more=true");
      // Nothing to acknowledge, yet the store is still given the service's current revision.
      return store_->ApplyChanges({}, reply->current_revision);
    }

    std::vector<api2::AckItem> acks;
    acks.reserve(items.size());
    for (const api2::Product& item : items) {
      // Validation and the building of acks finish for the whole batch before the store is
      // touched, so one bad item keeps out its neighbours as well.
      if (auto valid = validateItem(true, item); !valid) return valid;
      if (item.revision > reply->current_revision)
        return fail(fmt::format("delta product {} revision {} exceeds current_revision {}",
                                item.external_id, item.revision, reply->current_revision));
      acks.push_back({item.external_id, item.revision, item.change_token});
    }
    // Storing comes before the acknowledgement. If the latter fails, the service sends the batch
    // again and the replay markers skip it; the other way round, a failed write would lose changes
    // the service considers delivered.
    if (auto applied = store_->ApplyChanges(items, reply->current_revision); !applied)
      return applied;

    auto ack = client.Ack(context, acks);
    if (!ack) return fail(ack.error().wrap("local commit succeeded but ACK failed"));
    if (!sameSource(source, ack->source)) return fail("ACK source changed");
    const auto expected = static_cast<std::int64_t>(acks.size());
    std::int64_t confirmed = 0;
    // Both numbers come from the reply, so their sum is checked for overflow. For 4 items, 3
    // acknowledged and 1 skipped pass; 1 and 0 for 2 items fail.
    if (__builtin_add_overflow(ack->acknowledged, ack->skipped, &confirmed) ||
        confirmed != expected)
      return fail(fmt::format("ACK count mismatch: acknowledged={} skipped={} expected={}",
                              ack->acknowledged, ack->skipped, expected));
    // Markers may go only once the count is confirmed; until then a resent batch still needs them.
    if (auto pruned = store_->PruneAcknowledged(acks); !pruned)
      return fail(
          pruned.error().wrap("ACK succeeded but local replay markers could not be pruned"));
    log::line("http_catalog delta items={} revision={} acknowledged={} skipped={}", items.size(),
              reply->current_revision, ack->acknowledged, ack->skipped);
    if (!reply->has_more) return {};
  }
  // Ends a service that reports more without end; after 1000 batches the pass fails, though what
  // was stored stays.
  return fail("delta loop guard reached");
}

}  // namespace scanlume::catalogsync
