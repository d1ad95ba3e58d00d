#include "internal/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/json/json.h"
#include "internal/log/redact.h"
#include "internal/sync/mutex.h"
#include "internal/text/ascii.h"

namespace scanlume::httpclient {

namespace {

using SteadyClock = std::chrono::steady_clock;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "GET" -> "Get", as the operation of an error text.
std::string operationName(std::string_view method) {
  std::string out;
  for (const char c : method)
    out.push_back(static_cast<char>(out.empty() ? std::toupper(c) : std::tolower(c)));
  return out;
}

// One URL parsed by libcurl.
class Url {
 public:
  Url() : handle_(curl_url()) {}
  ~Url() { curl_url_cleanup(handle_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Sets an absolute URL, or resolves a relative one against the current URL.
  bool set(const std::string& url) {
    return curl_url_set(handle_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    const unsigned flags = which == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
    if (curl_url_get(handle_, which, &text, flags) != CURLUE_OK) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
  void clearCredentials() {
    curl_url_set(handle_, CURLUPART_USER, nullptr, 0);
    curl_url_set(handle_, CURLUPART_PASSWORD, nullptr, 0);
  }
  std::string origin() const {
    return part(CURLUPART_SCHEME) + "://" + text::toLowerAscii(part(CURLUPART_HOST)) + ":" +
           part(CURLUPART_PORT);
  }

 private:
  CURLU* handle_;
};

// The state of one request of a call.
struct Transfer {
  const ClientOptions* options = nullptr;
  const BodySource* bodySource = nullptr;  // the request's streamed body, if any
  std::optional<std::uint64_t> bodySize;
  std::optional<Error> bodyError;  // why reading that body failed
  const Stream* stream = nullptr;  // null when the body is kept in the response
  std::stop_token stop;
  bool followRedirects = false;
  Response response;
  bool headDone = false;
  bool passBody = false;  // this response is the final one and its body is wanted
  bool tooLarge = false;
  bool aborted = false;
  bool headerTimedOut = false;
  // Whether the request may reach the peer twice: a GET or HEAD without a body. libcurl sends a
  // request again on a new connection when a kept one ends with nothing read, which is also what
  // a peer does that read it and ended while it worked on it.
  bool repeatable = false;
  int requestsStarted = 0;  // on this transfer's connections
  bool resendRefused = false;
  std::size_t received = 0;
  SteadyClock::time_point started;

  void finishHead() {
    headDone = true;
    const bool willFollow =
        followRedirects && isRedirect(response.status) && response.headers.has("Location");
    passBody = !willFollow;
    if (passBody && stream && stream->onHead && !stream->onHead(response)) aborted = true;
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 100 or a proxy's reply came before.
    transfer.response.headers = Headers();
    const auto space = line.find(' ');
    transfer.response.status = space == std::string_view::npos
                                   ? 0
                                   : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (transfer.response.status >= 200 && !transfer.headDone) {
      transfer.finishHead();
      if (transfer.aborted) return 0;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.response.headers.add(std::string(httpheaders::trimSpace(line.substr(0, colon))),
                                  std::string(httpheaders::trimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!transfer.headDone) transfer.finishHead();
  if (transfer.aborted) return 0;
  if (!transfer.passBody) return bytes;
  transfer.received += bytes;
  if (transfer.options->maxResponseBytes &&
      transfer.received > transfer.options->maxResponseBytes) {
    transfer.tooLarge = true;
    return 0;
  }
  const std::string_view piece(data, bytes);
  if (transfer.stream) {
    if (transfer.stream->onData && !transfer.stream->onData(piece)) {
      transfer.aborted = true;
      return 0;
    }
  } else {
    transfer.response.body.append(piece);
  }
  return bytes;
}

std::size_t onBodyRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto read = (*transfer.bodySource)(std::span<char>(buffer, size * count));
  if (!read) {
    transfer.bodyError = read.error();
    return CURL_READFUNC_ABORT;
  }
  return *read;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stop.stop_requested()) {
    transfer.aborted = true;
    return 1;
  }
  const auto limit = transfer.options->responseHeaderTimeout;
  if (limit.count() > 0 && !transfer.headDone && SteadyClock::now() - transfer.started > limit) {
    transfer.headerTimedOut = true;
    return 1;
  }
  return 0;
}

// Called by libcurl each time it is about to send the request on a connection. A request that may
// have arrived already goes no second time.
int onRequestStart(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.requestsStarted++ > 0 && !transfer.repeatable) {
    transfer.resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// An absolute http or https URL.
Result<void> requestable(const Url& url) {
  const std::string scheme = url.part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme \"" + scheme + "\"");
  }
  return {};
}

// One request of a call: where it goes and what it sends, changed by each redirect followed.
struct Hop {
  Url url;
  std::string method;
  Headers headers;
  std::string body;
};

// The header list of one transfer, freed when the transfer is over.
struct HeaderList {
  curl_slist* fields = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(fields); }
  void add(const std::string& line) { fields = curl_slist_append(fields, line.c_str()); }
};

// The handle's settings for one request. Redirects are not libcurl's to follow: the call's
// policy decides each one.
void setUpTransfer(CURL* handle, const ClientOptions& options, const Hop& hop,
                   const std::string& target, std::chrono::milliseconds remaining,
                   Transfer& transfer, const HeaderList& fields, char* errorText) {
  curl_easy_reset(handle);
  curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, fields.fields);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  const auto connectTimeout = hop.url.part(CURLUPART_SCHEME) == "https"
                                  ? options.connectTimeout + options.tlsHandshakeTimeout
                                  : options.connectTimeout;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(options.expectContinueTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
  // A handle keeps only the connection of its last request: the pool counts idle connections
  // by the handles it keeps.
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(options.idleConnectionTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(
      handle, CURLOPT_HTTP_VERSION,
      static_cast<long>(options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 102400L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onRequestStart);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  if (transfer.bodySource) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, onBodyRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
    // -1: the length is unknown and the body goes chunked.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     transfer.bodySize ? static_cast<curl_off_t>(*transfer.bodySize) : -1);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET" || !hop.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
}

Error timedOut() {
  return Error("время ожидания истекло", ErrorKind::timeout);
}

// The administrator reads these texts (a job's log, a toast), so the common transport failures
// are said in Russian, with the kind that tells whether the request may have arrived; the rare
// rest keeps libcurl's own words.
Error transportFailure(CURLcode code, const Url& url, const char* errorText) {
  const std::string peer = url.part(CURLUPART_HOST) + ":" + url.part(CURLUPART_PORT);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timedOut();
    case CURLE_COULDNT_CONNECT:
      return Error("нет соединения с " + peer, ErrorKind::notConnected);
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("адрес " + url.part(CURLUPART_HOST) + " не найден", ErrorKind::notConnected);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Error("соединение с " + peer + " прервано", ErrorKind::connectionLost);
    default:
      return Error(errorText[0] ? errorText : curl_easy_strerror(code));
  }
}

// Sends one request and reads its response into the transfer; the error is the cause of a
// failed exchange.
Result<void> perform(CURL* handle, const Hop& hop, const std::string& target,
                     std::chrono::milliseconds remaining, Transfer& transfer) {
  HeaderList fields;
  // "Name:" alone would remove a header of libcurl's own; "Name;" sends one with no value.
  for (const auto& [name, value] : hop.headers.fields()) {
    fields.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl adds "Expect: 100-continue" for large bodies; only an explicit header asks for it.
  if (!hop.headers.has("Expect")) fields.add("Expect:");
  // Nor does a body get a form content type it was not given.
  if (!hop.headers.has("Content-Type")) fields.add("Content-Type:");
  char errorText[CURL_ERROR_SIZE] = {};
  transfer.started = SteadyClock::now();
  transfer.repeatable =
      (hop.method == "GET" || hop.method == "HEAD") && hop.body.empty() && !transfer.bodySource;
  setUpTransfer(handle, *transfer.options, hop, target, remaining, transfer, fields, errorText);

  const CURLcode code = curl_easy_perform(handle);
  if (!transfer.headDone && code == CURLE_OK && transfer.response.status >= 200)
    transfer.finishHead();
  if (transfer.tooLarge) {
    return fail("response body exceeds " + std::to_string(transfer.options->maxResponseBytes) +
                " bytes");
  }
  if (transfer.bodyError) return fail(*transfer.bodyError);
  if (transfer.aborted) return fail("aborted", ErrorKind::aborted);
  if (transfer.headerTimedOut) return fail(timedOut());
  if (code == CURLE_OK) return {};
  Error failure = transportFailure(code, hop.url, errorText);
  // Once the request went out on a connection, no later failure (a refused resend, or libcurl's
  // own new connection refused) can say it did not arrive.
  if (transfer.resendRefused ||
      (transfer.requestsStarted > 0 && failure.is(ErrorKind::notConnected))) {
    return fail(transportFailure(CURLE_GOT_NOTHING, hop.url, errorText));
  }
  return fail(std::move(failure));
}

// The same host, and the same scheme and port or the step from http to https.
bool sameHostOrUpgrade(const Url& from, const Url& to) {
  if (!text::equalsIgnoreAsciiCase(from.part(CURLUPART_HOST), to.part(CURLUPART_HOST))) {
    return false;
  }
  const std::string fromScheme = from.part(CURLUPART_SCHEME);
  const std::string toScheme = to.part(CURLUPART_SCHEME);
  if (fromScheme == "http" && toScheme == "https") return true;
  return fromScheme == toScheme && from.part(CURLUPART_PORT) == to.part(CURLUPART_PORT);
}

enum class Followed { yes, badLocation, otherHost };

// Points the hop at the response's Location. Credentials (and the headers the client names as
// such) stay behind when the origin changes, unless the call keeps to one host; 301, 302 and
// 303 turn the request into a GET without a body.
Followed followRedirect(Hop& hop, const Response& response, const ClientOptions& options) {
  const bool sameHostOnly = options.sameHostRedirectsOnly;
  const std::string origin = hop.url.origin();
  if (sameHostOnly) {
    Url next;
    if (!next.set(hop.url.part(CURLUPART_URL)) || !next.set(response.headers.get("Location"))) {
      return Followed::badLocation;
    }
    if (!sameHostOrUpgrade(hop.url, next)) return Followed::otherHost;
  }
  if (!hop.url.set(response.headers.get("Location"))) return Followed::badLocation;
  if (!sameHostOnly && hop.url.origin() != origin) {
    hop.url.clearCredentials();
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2"})
      hop.headers.remove(name);
    for (const std::string& name : options.credentialHeaders) hop.headers.remove(name);
  }
  const int status = response.status;
  if ((status == 301 || status == 302 || status == 303) && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    hop.headers.remove("Content-Type");
    hop.headers.remove("Content-Length");
  }
  return Followed::yes;
}

}  // namespace

// Handles between calls, each with the open connection of its last request, to reuse for the
// same origin.
struct Client::Pool {
  struct Idle {
    CURL* handle;
    std::string origin;
  };
  sync::Mutex mutex;
  std::vector<Idle> idle GUARDED_BY(mutex);  // longest idle first

  // A handle whose connection goes to the origin, else a new one.
  CURL* take(const std::string& origin) {
    {
      sync::Lock lock(mutex);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin != origin) continue;
        CURL* handle = it->handle;
        idle.erase(std::next(it).base());
        return handle;
      }
    }
    return curl_easy_init();
  }
  // Keeps the handle, unless the origin has its share of idle connections; past the total the
  // longest idle one goes.
  void give(CURL* handle, std::string origin, const ClientOptions& options) {
    std::vector<CURL*> closing;
    {
      sync::Lock lock(mutex);
      const auto sameOrigin = std::ranges::count(idle, origin, &Idle::origin);
      if (static_cast<std::size_t>(sameOrigin) >= options.maxIdleConnectionsPerHost ||
          options.maxIdleConnections == 0) {
        closing.push_back(handle);
      } else {
        idle.push_back({handle, std::move(origin)});
        while (idle.size() > options.maxIdleConnections) {
          closing.push_back(idle.front().handle);
          idle.erase(idle.begin());
        }
      }
    }
    for (CURL* closed : closing) curl_easy_cleanup(closed);
  }
  ~Pool() {
    for (const Idle& kept : idle) curl_easy_cleanup(kept.handle);
  }
};

Request jsonRequest(std::string method, std::string url, const json::Value& body) {
  Request request{std::move(method), std::move(url), {}, json::write(body)};
  request.headers.set("Content-Type", "application/json");
  return request;
}

Result<json::Value> Response::json() const {
  return json::parse(body);
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  initCurlOnce();
}

Client::~Client() = default;

Result<Response> Client::send(const Request& request, std::stop_token stop) {
  return stream(request, Stream{.onHead = {}, .onData = {}, .stop = std::move(stop)});
}

Result<std::chrono::milliseconds> callLimit(const CallContext& context,
                                            std::chrono::milliseconds own) {
  if (context.stop.stop_requested()) return fail("context canceled");
  if (!context.deadline) return own;
  const clock::Clock& clock = context.clock ? *context.clock : clock::systemClock();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*context.deadline - clock.steadyNow());
  if (left.count() <= 0) return fail("context deadline exceeded");
  return std::min(own, left);
}

Result<Response> sendReadingAtMost(Client& client, const Request& request, std::size_t limit,
                                   std::stop_token stop) {
  std::optional<Response> head;
  std::string body;
  const Stream stream{
      .onHead =
          [&](const Response& response) {
            head = response;
            return true;
          },
      .onData =
          [&](std::string_view data) {
            const std::size_t room = limit - body.size();
            body.append(data.substr(0, room));
            return data.size() <= room;
          },
      .stop = std::move(stop),
  };
  auto sent = client.stream(request, stream);
  if (!sent && !head) return std::unexpected(sent.error());
  Response response = sent ? std::move(*sent) : std::move(*head);
  response.body = std::move(body);
  return response;
}

Result<void> checkRequestURL(std::string_view url) {
  Url parsed;
  if (!parsed.set(std::string(url))) return fail("invalid URL");
  return requestable(parsed);
}

Result<Response> Client::stream(const Request& original, const Stream& stream) {
  auto limit = options_.timeout;
  if (original.timeout.count() > 0) limit = std::min(limit, original.timeout);
  const auto deadline = SteadyClock::now() + limit;
  const std::string operation = operationName(original.method);
  auto failure = [&](std::string_view url, const Error& cause) {
    return fail(log::redactURLsInText(operation + " \"" + log::redactURL(url) +
                                      "\": " + cause.message),
                cause.kind);
  };

  Hop hop{{}, original.method, original.headers, original.body};
  if (!hop.url.set(original.url)) return failure(original.url, Error("invalid URL"));
  CURL* handle = pool_->take(hop.url.origin());
  if (!handle) return failure(original.url, Error("cannot make a transfer"));
  // The handle goes back with the connection of the call's last request.
  struct Give {
    Pool& pool;
    CURL* handle;
    const Hop& hop;
    const ClientOptions& options;
    ~Give() { pool.give(handle, hop.url.origin(), options); }
  } give{*pool_, handle, hop, options_};

  for (int redirects = 0;; ++redirects) {
    const std::string target = hop.url.part(CURLUPART_URL);
    if (auto usable = requestable(hop.url); !usable) return failure(target, usable.error());
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (remaining.count() <= 0) return failure(target, timedOut());
    if (stream.stop.stop_requested()) return failure(target, Error("aborted", ErrorKind::aborted));

    Transfer transfer;
    transfer.response.url = target;  // for onHead
    transfer.options = &options_;
    transfer.stream = stream.onHead || stream.onData ? &stream : nullptr;
    transfer.stop = stream.stop;
    transfer.followRedirects = options_.followRedirects && !original.bodySource;
    if (original.bodySource) {
      transfer.bodySource = &original.bodySource;
      transfer.bodySize = original.bodySize;
    }
    if (auto done = perform(handle, hop, target, remaining, transfer); !done) {
      return failure(target, done.error());
    }
    if (transfer.passBody) {
      transfer.response.url = target;
      return std::move(transfer.response);
    }
    if (redirects + 1 > options_.maxRedirects) return failure(target, Error("too_many_redirects"));
    switch (followRedirect(hop, transfer.response, options_)) {
      case Followed::yes:
        break;
      case Followed::badLocation:
        return failure(target, Error("bad redirect location"));
      case Followed::otherHost:
        return failure(target, Error("redirect to another host refused"));
    }
  }
}

}  // namespace scanlume::httpclient
