/*
 * Serves a product synchronisation API over HTTP from memory, with faults that can be set for each
 * path. A request under the API prefix is recorded, delayed if asked, checked for credentials,
 * then answered by a replacement, an added method or the built-in answer. Changes stay queued
 * until they are acknowledged; a full snapshot runs through start, page and finish under one
 * session id. Settings, queue, sessions and records are shared between the owner and the request
 * handlers, and mu_ guards them.
 */
#include "internal/sync/mutex.h"
#include "testing/fake1c/fake1c.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/server.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::fake1c {
namespace {

// Both the largest page and the page size used when a request gives no readable limit.
constexpr std::int64_t kMaxPage = 500;
constexpr std::size_t kMaxRequestBody = 64 << 20;

std::int64_t queryInt(const httpserver::Request& request, std::string_view key,
                      std::int64_t fallback) {
  const std::string value = request.query(key);
  std::int64_t out = 0;
  // The whole text must be a number: "12x" stops early and "" has no digits, so both give the
  // fallback. "-5" is accepted, and the callers clamp it.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc() && end == value.data() + value.size() ? out : fallback;
}

void appendUnit(std::string& out, char16_t unit, bool littleEndian) {
  const char low = static_cast<char>(unit & 0xff);
  const char high = static_cast<char>(unit >> 8);
  // The mark 0xFEFF becomes the bytes FF FE in little-endian order and FE FF in big-endian order.
  out += littleEndian ? low : high;
  out += littleEndian ? high : low;
}

std::string toUtf16(std::string_view utf8, bool littleEndian) {
  std::string out;
  // One byte of UTF-8 grows to at most two of UTF-16, and the byte order mark takes two more.
  out.reserve(utf8.size() * 2 + 2);
  appendUnit(out, 0xFEFF, littleEndian);
  while (!utf8.empty()) {
    const auto [rune, size] = text::decodeRune(utf8);
    utf8.remove_prefix(size);
    if (rune >= 0x10000) {
      // Above 0xFFFF a character needs a surrogate pair. For U+1F600, v is 0xF600, the high unit
      // is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = rune - 0x10000;
      appendUnit(out, static_cast<char16_t>(0xD800 + (v >> 10)), littleEndian);
      appendUnit(out, static_cast<char16_t>(0xDC00 + (v & 0x3ff)), littleEndian);
    } else {
      appendUnit(out, static_cast<char16_t>(rune), littleEndian);
    }
  }
  return out;
}

json::Object asObject(json::Value value) {
  return std::move(value.asObject());
}

// Text that is not JSON and JSON that does not fit T both come back as an error, and the callers
// answer either with 400.
template <class T>
Result<T> decodeBody(const std::string& body) {
  auto value = json::parse(body);
  if (!value) return fail(value.error());
  return json::decode<T>(*value);
}

}  // namespace

Service::JsonReply Service::failure(int status, std::string_view error) {
  return {status, json::Object{{"success", false}, {"error", std::string(error)}}};
}

Service::Service(Options options) : options_(std::move(options)) {
  status_.success = true;
  status_.api_version = "2.0";
  status_.sync_supported = true;
  status_.full_snapshot_supported = true;
  status_.schema_version = 2;
  status_.source = "Магазин 1";
  status_.configuration = "Розница 2.3";
  status_.current_revision = 1;
  // A session started before setCatalog copies this function, so it has to be callable from the
  // beginning.
  catalogAt_ = [](std::int64_t) { return api2::Product{}; };
}

// stopping_ is set under mu_ and announced before the server is stopped, so a handler waiting out
// a delay wakes at once. The lock is released first because the woken handler needs it. server_ is
// still null when listening failed in start.
Service::~Service() {
  {
    sync::Lock lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (server_) server_->stop();
}

Result<std::unique_ptr<Service>> Service::start(Options options, std::uint16_t port) {
  std::unique_ptr<Service> service(new Service(std::move(options)));
  httpserver::ServerOptions serverOptions;
  serverOptions.address = service->options_.host + ":" + std::to_string(port);
  // The handler keeps a plain pointer. Handing the unique_ptr to the caller does not move the
  // Service itself, so the pointer holds until the destructor stops the server.
  Service* self = service.get();
  auto server = httpserver::Server::listen(
      serverOptions, [self](httpserver::Request& request, httpserver::ResponseWriter& writer) {
        self->handle(request, writer);
      });
  if (!server) return fail(server.error().wrap("fake 1C service"));
  service->server_ = std::move(*server);
  service->server_->start();
  return service;
}

std::string Service::url() const {
  return "http://" + server_->address();
}
std::string Service::apiURL() const {
  return url() + std::string(kApiPath);
}

// edit runs with mu_ held, so it should work on the status it is given and not call back into
// methods that lock.
void Service::editStatus(const std::function<void(api2::Status&)>& edit) {
  sync::Lock lock(mu_);
  edit(status_);
}

api2::Status Service::status() const {
  sync::Lock lock(mu_);
  return status_;
}

void Service::setCatalog(std::vector<api2::Product> products) {
  // The list is shared by the function's copies, so a session begun earlier keeps its own
  // catalogue alive after the next setCatalog.
  auto shared = std::make_shared<const std::vector<api2::Product>>(std::move(products));
  setCatalog(static_cast<std::int64_t>(shared->size()),
             [shared](std::int64_t index) { return (*shared)[static_cast<size_t>(index)]; });
}

// Count and function change under one lock, so a new session cannot pair the count of one
// catalogue with the products of another. productAt is called later from request handlers without
// mu_, with indexes from 0 to count - 1.
void Service::setCatalog(std::int64_t count, ProductAt productAt) {
  sync::Lock lock(mu_);
  catalogCount_ = count;
  catalogAt_ = std::move(productAt);
}

void Service::addChanges(std::vector<api2::Product> items) {
  sync::Lock lock(mu_);
  for (auto& item : items) {
    // The revision only rises here: from 4, items with revisions 5 and 3 leave it at 5.
    status_.current_revision = std::max(status_.current_revision, item.revision);
    changes_.push_back(std::move(item));
  }
}

std::size_t Service::pendingChanges() const {
  sync::Lock lock(mu_);
  return changes_.size();
}

std::vector<std::vector<api2::AckItem>> Service::acks() const {
  sync::Lock lock(mu_);
  return acks_;
}

void Service::setEncoding(Encoding encoding) {
  sync::Lock lock(mu_);
  encoding_ = encoding;
}

// The key is the path after the API prefix, such as "/sync/status", as in the other tables set by
// path.
void Service::replaceReplies(const std::string& path, Reply reply) {
  sync::Lock lock(mu_);
  replacements_[path] = std::move(reply);
}

void Service::clearReplacement(const std::string& path) {
  sync::Lock lock(mu_);
  replacements_.erase(path);
}

void Service::tamper(const std::string& path, Tamper edit) {
  sync::Lock lock(mu_);
  tampers_[path] = std::move(edit);
}

void Service::pad(const std::string& path, std::size_t bytes) {
  sync::Lock lock(mu_);
  padding_[path] = bytes;
}

// Methods from addMethod, recorded calls and call counts stay as they are.
void Service::clearFaults() {
  sync::Lock lock(mu_);
  replacements_.clear();
  tampers_.clear();
  padding_.clear();
  delays_.clear();
  encoding_ = Encoding::kUtf8;
}

void Service::addMethod(const std::string& path, Method answer) {
  sync::Lock lock(mu_);
  methods_[path] = std::move(answer);
}

void Service::setDelay(const std::string& path, std::chrono::milliseconds delay) {
  sync::Lock lock(mu_);
  delays_[path] = delay;
}

std::vector<Call> Service::calls() const {
  sync::Lock lock(mu_);
  return calls_;
}

std::vector<Call> Service::calls(std::string_view path) const {
  sync::Lock lock(mu_);
  std::vector<Call> out;
  for (const Call& call : calls_)
    if (call.path == path) out.push_back(call);
  return out;
}

// Credentials are waived only when both options are empty. Otherwise the whole header must match
// exactly: user "a" with password "b" needs "Basic YTpi".
bool Service::authorized(const std::string& authorization) const {
  if (options_.username.empty() && options_.password.empty()) return true;
  return authorization ==
         "Basic " + crypto::base64Encode(options_.username + ":" + options_.password);
}

void Service::handle(httpserver::Request& request, httpserver::ResponseWriter& writer) {
  // Answered before anything is recorded, so such requests do not show up in calls().
  if (!request.path.starts_with(kApiPath)) {
    send(writer, Reply{404, "text/plain; charset=utf-8", "404 page not found\n", {}});
    return;
  }
  const std::string path = request.path.substr(kApiPath.size());
  Call call{request.method, path, request.rawQuery, request.headers,
            request.readAll(kMaxRequestBody).value_or("")};

  int callIndex = 0;
  std::chrono::milliseconds delay{0};
  std::optional<Reply> replacement;
  Tamper tamperFn;
  Method method;
  std::size_t padTo = 0;
  {
    // Copies everything set for this path in one go, so the request works from one consistent set
    // and the callbacks later run without mu_. Recording happens before the credentials check, so
    // refused requests are listed too.
    sync::Lock lock(mu_);
    calls_.push_back(call);
    // The first request for a path gets index 0. Refused and replaced requests also advance the
    // count that tamper functions see.
    callIndex = callCounts_[path]++;
    if (auto it = delays_.find(path); it != delays_.end()) delay = it->second;
    if (auto it = replacements_.find(path); it != replacements_.end()) replacement = it->second;
    if (auto it = tampers_.find(path); it != tampers_.end()) tamperFn = it->second;
    if (auto it = methods_.find(path); it != methods_.end()) method = it->second;
    if (auto it = padding_.find(path); it != padding_.end()) padTo = it->second;
  }
  if (delay.count() > 0) {
    sync::Lock lock(mu_);
    // The wait gives up mu_, so other requests go on meanwhile, and it ends early once the
    // destructor sets stopping_.
    stopped_.wait_for(lock.native(), delay, [this]() REQUIRES(mu_) { return stopping_; });
  }

  if (!authorized(call.headers.get("Authorization"))) {
    Reply reply{
        401, "application/json; charset=utf-8", R"({"success":false,"error":"unauthorized"})", {}};
    reply.headers.set("WWW-Authenticate", "Basic realm=\"1C\"");
    send(writer, reply);
    return;
  }
  // Wins over an added method and the built-in answer. The bytes go out as given, with no
  // tampering, padding or encoding.
  if (replacement) {
    send(writer, *replacement);
    return;
  }
  if (method) {
    Reply reply = method(request);
    // An added method's body is encoded like a built-in one, but it is neither tampered with nor
    // padded.
    reply.body = encodeBody(std::move(reply.body));
    send(writer, reply);
    return;
  }

  JsonReply reply = answer(path, request, call.body);
  if (tamperFn) tamperFn(callIndex, reply.body);
  std::string body = json::write(json::Value(std::move(reply.body)));
  if (body.size() < padTo) {
    // The padding goes in front, so a reply cut short loses its real members too.
    std::string padded = R"({"padding":")";
    padded.reserve(padTo + body.size());
    // The filler covers the whole gap and the wrapping adds 13 more bytes: a body of 200 with
    // padTo 1000 gets 800 of filler and ends at 1013. The size is counted before encoding.
    padded.append(padTo - body.size(), 'x');
    padded += "\",";
    // Starts at 1 to skip the body's own opening brace, as padded already has one. The comma
    // before it needs at least one member to follow.
    padded.append(body, 1);
    body = std::move(padded);
  }
  send(writer,
       Reply{reply.status, "application/json; charset=utf-8", encodeBody(std::move(body)), {}});
}

Service::JsonReply Service::answer(const std::string& path, const httpserver::Request& request,
                                   const std::string& body) {
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (path == "/sync/status" && get) return statusReply();
  if (path == "/sync/changes" && get) return changesReply(request);
  if (path == "/sync/ack" && post) return ackReply(body);
  if (path == "/sync/full/start" && post) return fullStartReply();
  if (path == "/sync/full/page" && get) return fullPageReply(request);
  if (path == "/sync/full/finish" && post) return fullFinishReply(body);
  // A known path asked with the wrong HTTP method ends here too, not in a 405.
  return failure(404, "unknown_method");
}

Service::JsonReply Service::statusReply() {
  sync::Lock lock(mu_);
  api2::Status reply = status_;
  // Taken from the queue for each reply, so a number put there through editStatus is not sent.
  reply.queued_products = static_cast<std::int64_t>(changes_.size());
  return {200, asObject(json::encode(reply))};
}

Service::JsonReply Service::changesReply(const httpserver::Request& request) {
  // A limit of 0 becomes 1, and 9999 becomes 500.
  const std::int64_t limit =
      std::clamp<std::int64_t>(queryInt(request, "limit", kMaxPage), 1, kMaxPage);
  sync::Lock lock(mu_);
  api2::Changes reply;
  reply.success = true;
  reply.api_version = status_.api_version;
  reply.source = status_.source;
  reply.current_revision = status_.current_revision;
  // Reading does not remove anything, so the same items come again until ackReply erases them.
  // With 1200 queued and a limit of 500, the reply has the first 500 and has_more is true.
  const auto count = std::min(changes_.size(), static_cast<std::size_t>(limit));
  reply.items.emplace(changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(count));
  reply.has_more = changes_.size() > count;
  return {200, asObject(json::encode(reply))};
}

Service::JsonReply Service::ackReply(const std::string& body) {
  auto request = decodeBody<api2::AckRequest>(body);
  if (!request) return failure(400, "invalid_json");
  // A request without items counts as an empty acknowledgement and is still recorded.
  const std::vector<api2::AckItem> items = request->items.value_or(std::vector<api2::AckItem>{});
  sync::Lock lock(mu_);
  acks_.push_back(items);
  api2::AckResult reply;
  reply.success = true;
  for (const api2::AckItem& item : items) {
    // All three values must match, so a late acknowledgement of revision 5 leaves revision 6 of
    // the same product queued. Each item erases at most one change; an item that finds none is
    // counted as skipped, not as an error.
    const auto it = std::ranges::find_if(changes_, [&](const api2::Product& change) {
      return change.external_id == item.external_id && change.revision == item.revision &&
             change.change_token == item.change_token;
    });
    if (it == changes_.end()) {
      ++reply.skipped;
    } else {
      changes_.erase(it);
      ++reply.acknowledged;
    }
  }
  reply.current_revision = status_.current_revision;
  reply.queued_products = static_cast<std::int64_t>(changes_.size());
  reply.source = status_.source;
  return {200, asObject(json::encode(reply))};
}

Service::JsonReply Service::fullStartReply() {
  sync::Lock lock(mu_);
  // Long enough that log lines show it cut to its first 12 bytes.
  const std::int64_t number = ++sessionCounter_;
  // The running number keeps ids distinct, and the product wraps as unsigned arithmetic. Number 1
  // gives "session-1-9e3779b97f4a7c15".
  const std::string id = fmt::format("session-{}-{:016x}", number,
                                     static_cast<std::uint64_t>(number) * 0x9e3779b97f4a7c15u);
  // Freezes revision, count and product function, so pages of this session stay consistent when
  // the catalogue or revision changes later.
  sessions_[id] = Session{status_.current_revision, catalogCount_, catalogAt_};
  api2::FullStart reply;
  reply.success = true;
  reply.source = status_.source;
  reply.session_id = id;
  reply.snapshot_revision = status_.current_revision;
  reply.total_products = catalogCount_;
  reply.expires_at = "2099-01-01T00:00:00Z";
  return {200, asObject(json::encode(reply))};
}

Service::JsonReply Service::fullPageReply(const httpserver::Request& request) {
  Session session;
  std::string source;
  {
    sync::Lock lock(mu_);
    const auto it = sessions_.find(request.query("session_id"));
    if (it == sessions_.end()) return failure(404, "session_not_found");
    // Copied so that the products can be made after the lock is released; a slow productAt then
    // does not hold up other requests, and a finish meanwhile does not disturb this page.
    session = it->second;
    source = status_.source;
  }
  const std::int64_t cursor =
      std::clamp<std::int64_t>(queryInt(request, "cursor", 0), 0, session.total);
  const std::int64_t limit =
      std::clamp<std::int64_t>(queryInt(request, "limit", kMaxPage), 1, kMaxPage);
  // With 1200 products, cursor 1000 and limit 500, end is 1200, the page has 200 rows and has_more
  // is false. A cursor beyond the total is clamped to it and gives an empty page.
  const std::int64_t end = std::min(session.total, cursor + limit);

  api2::FullPage reply;
  reply.success = true;
  reply.source = source;
  reply.session_id = request.query("session_id");
  reply.snapshot_revision = session.revision;
  reply.total_products = session.total;
  reply.cursor = cursor;
  reply.next_cursor = end;
  reply.has_more = end < session.total;
  reply.rows_in_page = end - cursor;
  // Sets the optional list even when the page is empty, so it is an empty list and not an absent
  // one.
  reply.items.emplace();
  reply.items->reserve(static_cast<std::size_t>(end - cursor));
  for (std::int64_t i = cursor; i < end; ++i) reply.items->push_back(session.productAt(i));
  return {200, asObject(json::encode(reply))};
}

Service::JsonReply Service::fullFinishReply(const std::string& body) {
  auto request = decodeBody<api2::FullFinishRequest>(body);
  if (!request) return failure(400, "invalid_json");
  sync::Lock lock(mu_);
  const auto it = sessions_.find(request->session_id);
  if (it == sessions_.end()) return failure(404, "session_not_found");
  api2::FullFinish reply;
  reply.success = true;
  reply.source = status_.source;
  reply.session_id = request->session_id;
  reply.snapshot_revision = it->second.revision;
  // True only if the client's cursor reached the total and it names the session's revision.
  // Otherwise the reply is still a 200, with completed false.
  reply.completed =
      request->last_cursor == it->second.total && request->snapshot_revision == it->second.revision;
  reply.finished_at = text::formatRfc3339(std::chrono::system_clock::now());
  reply.current_revision = status_.current_revision;
  reply.queued_products = static_cast<std::int64_t>(changes_.size());
  // The session ends whether or not it was completed, so a second finish gets 404. It is erased
  // last because the reply reads from it.
  sessions_.erase(it);
  return {200, asObject(json::encode(reply))};
}

std::string Service::encodeBody(std::string utf8) const {
  Encoding encoding;
  {
    sync::Lock lock(mu_);
    // Read when the body is encoded, not with the other settings in handle, so a change made
    // during a delay still takes effect.
    encoding = encoding_;
  }
  switch (encoding) {
    case Encoding::kUtf8Bom:
      return "\xEF\xBB\xBF" + utf8;
    case Encoding::kUtf16Le:
      return toUtf16(utf8, true);
    case Encoding::kUtf16Be:
      return toUtf16(utf8, false);
    case Encoding::kUtf8:
      break;
  }
  return utf8;
}

void Service::send(httpserver::ResponseWriter& writer, const Reply& reply) const {
  for (const auto& [name, value] : reply.headers.fields()) writer.header().add(name, value);
  // These two follow the reply's own headers, so the type and the true size are set last. The
  // length counts encoded bytes: ten ASCII characters in UTF-16 with the mark make 22.
  writer.header().set("Content-Type", reply.contentType);
  writer.header().set("Content-Length", std::to_string(reply.body.size()));
  writer.writeHeader(reply.status);
  writer.write(reply.body);
}

}  // namespace scanlume::fake1c
