/*
 * Uploads queued catalog jobs to the delivery service, either as a paged snapshot or as one delta
 * request. Both uploads first settle the images: checkImages makes sure the service has each file
 * that exists locally and records which hashes it holds, and withHeldImages then strips the other
 * images from the items sent. A snapshot goes start, pages, finish, with the session id from the
 * start reply used in all later requests. Any failed step ends the upload with its error, and
 * nothing is retried here.
 */
#include "cmd/connector/storegateway/catalog_protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include "cmd/connector/storegateway/images.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"

namespace scanlume::storegateway {
namespace {

constexpr std::string_view kCatalogPath = "/api/corvel-manager/catalog/v1/";
// Catalog replies may be up to 4 MiB and image replies up to 1 MiB; both limits are handed to
// sendToDelivery.
constexpr std::size_t kCatalogReplyLimit = 4u << 20;
constexpr std::size_t kMaxImageReply = 1u << 20;
constexpr auto kCallTimeout = std::chrono::seconds(90);
constexpr std::int64_t kMaxPageSize = 500;

struct SnapshotStartReply {
  // The defaults amount to a refusal: an empty reply body leaves them as they are, and
  // uploadFullSnapshot then reports the start as rejected.
  bool ok = false;
  std::string session_id;
  std::int64_t page_size = 0;

  static constexpr auto jsonFields() {
    using R = SnapshotStartReply;
    return json::fields(json::field("ok", &R::ok), json::field("session_id", &R::session_id),
                        json::field("page_size", &R::page_size));
  }
};

json::Value itemsValue(std::span<const api2::Product> items) {
  json::Array array;
  array.reserve(items.size());
  for (const api2::Product& item : items) array.push_back(json::encode(item));
  return json::Value(std::move(array));
}

// The item with only the images the service holds, unchanged and in their order.
api2::Product withHeldImages(const api2::Product& item,
                             const std::unordered_map<std::string, bool>& held) {
  api2::Product kept = item;
  std::erase_if(kept.images, [&](const api2::Image& image) {
    const std::optional<std::string> hash = imageHash(image);
    // An image without a valid hash has no entry to find and is dropped, as is one whose entry is
    // false because there was no local file.
    auto decided = hash ? held.find(*hash) : held.end();
    return decided == held.end() || !decided->second;
  });
  return kept;
}

// The seven keys of snapshot start and finish, in alphabetical order.
json::Value snapshotBody(const QueuedJob& job, const std::string& sessionId) {
  // Start and finish send the same fields and differ only in the session id. The count comes from
  // the job's summary, not from the pages sent, so both requests state the same number.
  return json::Value::object({{"configuration", job.header.configuration},
                              {"current_revision", job.header.current_revision},
                              {"product_count", static_cast<std::int64_t>(job.itemCount)},
                              {"provider", job.header.source},
                              {"session_id", sessionId},
                              {"snapshot_revision", job.header.snapshot_revision},
                              {"source_key", serverSourceKey(job.header)}});
}

}  // namespace

std::string serverSourceKey(const ServerCatalogJob& job) {
  std::string key = text::trimmed(job.source);
  // A blank source falls back to onec: blank with configuration main gives onec:main, while source
  // shop with a blank configuration gives just shop.
  if (key.empty()) key = "onec";
  if (std::string configuration = text::trimmed(job.configuration); !configuration.empty()) {
    key += ":" + configuration;
  }
  return key;
}

std::string serverSessionID(const ServerCatalogJob& job) {
  // The id depends only on these header fields, so sending the same job again gives the same id,
  // and a different created_at gives another. Blank parts keep their separators: source shop, no
  // configuration and revisions 3 and 5 start as shop||3|5|.
  const std::string text =
      fmt::format("{}|{}|{}|{}|{}", text::trimmed(job.source), text::trimmed(job.configuration),
                  job.snapshot_revision, job.current_revision, text::trimmed(job.created_at));
  return "mgr-" + crypto::sha256Hex(text);
}

DeliveryReply CatalogSender::imageRequest(std::string method, const std::string& hash,
                                          std::string bytes) {
  httpclient::Request request;
  request.method = std::move(method);
  request.url = deliveryURL(binding_, std::string(kCatalogPath) + "images/" + hash);
  setInstallationHeaders(request.headers, binding_);
  // Only PUT carries a body; for any other method the bytes are ignored.
  if (request.method == "PUT") {
    request.headers.set("Content-Type", "application/octet-stream");
    request.body = std::move(bytes);
  }
  return sendToDelivery(request, kCallTimeout, kMaxImageReply, context_);
}

Result<bool> CatalogSender::ensureServerImage(const std::string& hash) {
  auto local = files::readFileIfExists(imagePath(dataDir_, hash));
  if (!local) return fail(local.error());
  // No local file is not an error: false makes the item go out without this image.
  if (!*local) return false;
  // The file's content must match the name it is stored under; otherwise the service would be
  // given wrong bytes for this hash.
  if (crypto::sha256Hex(**local) != hash) return fail("local image hash mismatch: " + hash);

  const DeliveryReply head = imageRequest("HEAD", hash, {});
  // Status 0 stands for no HTTP reply at all, so the error comes from the transport and there is
  // no status to report.
  if (head.status == 0) return fail(head.error.value_or(Error("no reply")));
  if (head.status >= 200 && head.status <= 299) return true;
  // 404 alone means the image is absent and worth sending. Any other status outside 2xx, such as
  // 500, ends the upload instead of setting off a PUT.
  if (head.status != 404) {
    return fail(fmt::format("server image HEAD {}: {}", head.status, text::trim(head.body)));
  }
  const DeliveryReply put = imageRequest("PUT", hash, std::move(**local));
  if (put.status == 0) return fail(put.error.value_or(Error("no reply")));
  if (put.status < 200 || put.status > 299) {
    return fail(fmt::format("server image PUT {}: {}", put.status, text::trim(put.body)));
  }
  return true;
}

Result<CatalogSender::HeldImages> CatalogSender::checkImages(
    const std::vector<std::string>& hashes) {
  HeldImages held;
  for (const std::string& hash : hashes) {
    auto has = ensureServerImage(hash);
    // One failed image ends the whole check, so a map that is returned has a decision for each
    // hash asked about.
    if (!has) return fail(has.error());
    held.emplace(hash, *has);
  }
  return held;
}

Result<std::string> CatalogSender::post(std::string_view path, const json::Value& body) {
  httpclient::Request request = httpclient::jsonRequest(
      "POST", deliveryURL(binding_, std::string(kCatalogPath) + std::string(path)), body);
  setInstallationHeaders(request.headers, binding_);
  const DeliveryReply reply = sendToDelivery(request, kCallTimeout, kCatalogReplyLimit, context_);
  if (reply.status == 0) return fail(reply.error.value_or(Error("no reply")));
  if (reply.status < 200 || reply.status > 299) {
    return fail(fmt::format("server catalog HTTP {}: {}", reply.status, text::trim(reply.body)));
  }
  // The body is returned unparsed; only the snapshot start reads it, the other callers need just
  // the success.
  return reply.body;
}

Result<void> CatalogSender::uploadFullSnapshot(const QueuedJob& job) {
  // This comes before the start request, so an image failure leaves no session open, and the pages
  // can be filtered as they are built.
  auto held = checkImages(job.imageHashes);
  if (!held) return fail(held.error());

  auto started = post("snapshot/start", snapshotBody(job, serverSessionID(job.header)));
  if (!started) return fail(started.error());
  SnapshotStartReply reply;
  if (!started->empty()) {
    auto value = json::parse(*started, {.ignoreTrailingData = true});
    if (!value) return fail(value.error());
    auto decoded = json::decode<SnapshotStartReply>(*value);
    if (!decoded) return fail(decoded.error());
    reply = std::move(*decoded);
  }
  if (!reply.ok || text::trim(reply.session_id).empty()) {
    return fail("server catalog snapshot start rejected");
  }
  // The service may choose 1 to 500 items a page; a value outside that range, such as 0 or 501,
  // becomes 500. The result is never 0, which the paging below depends on.
  const std::size_t pageSize = static_cast<std::size_t>(
      reply.page_size >= 1 && reply.page_size <= kMaxPageSize ? reply.page_size : kMaxPageSize);

  std::vector<api2::Product> page;
  page.reserve(pageSize);
  std::int64_t pageNo = 0;
  // Page numbers start at 1 and rise by one for each request. The page is emptied before the
  // result is looked at, and its storage is used again for the next one.
  const auto sendPage = [&]() -> Result<void> {
    auto sent = post("snapshot/page", json::Value::object({{"items", itemsValue(page)},
                                                           {"page_no", ++pageNo},
                                                           {"session_id", reply.session_id}}));
    page.clear();
    if (!sent) return fail(sent.error());
    return {};
  };
  auto walked = job.items([&](const api2::Product& item) -> Result<void> {
    page.push_back(withHeldImages(item, *held));
    // A page goes out as soon as it is full, so at most pageSize items are in memory. With 500 a
    // page, 1200 items leave as 500, 500 and 200, the last sent after the walk.
    return page.size() < pageSize ? Result<void>{} : sendPage();
  });
  // Skipped when the count divides evenly, so 1000 items make two pages and no empty third. A job
  // without items sends only start and finish.
  if (walked && !page.empty()) walked = sendPage();
  if (!walked) return walked;
  // The finish uses the service's session id, as the pages did, and not the one proposed at the
  // start. It is reached only when every page was accepted.
  auto finished = post("snapshot/finish", snapshotBody(job, reply.session_id));
  if (!finished) return fail(finished.error());
  return {};
}

Result<void> CatalogSender::uploadDelta(const QueuedJob& job) {
  auto held = checkImages(job.imageHashes);
  if (!held) return fail(held.error());
  // A delta goes out in a single request, so unlike a snapshot it holds all its items in memory.
  // It has no session, page numbers or product count.
  std::vector<api2::Product> items;
  items.reserve(job.itemCount);
  auto walked = job.items([&](const api2::Product& item) -> Result<void> {
    items.push_back(withHeldImages(item, *held));
    return {};
  });
  if (!walked) return walked;
  const ServerCatalogJob& header = job.header;
  auto sent = post("delta", json::Value::object({{"configuration", header.configuration},
                                                 {"current_revision", header.current_revision},
                                                 {"items", itemsValue(items)},
                                                 {"provider", header.source},
                                                 {"source_key", serverSourceKey(header)}}));
  if (!sent) return fail(sent.error());
  return {};
}

}  // namespace scanlume::storegateway
