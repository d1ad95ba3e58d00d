#pragma once

// A stand-in for the store's 1C HTTP service: the sync API 2.0 under /hs/scanlume/sync/, served
// over real HTTP on a loopback port, with switches for every way a real service can misbehave
// (wrong fields, odd encodings, oversize or plain-text replies, delays) and a recorder of the
// calls and acknowledgements it received.
//
//   auto service = fake1c::Service::start().value();
//   service->setCatalog(products);
//   client = api2::NewHTTPSourceClient(service->apiURL(), "", "", 5s);
//
// Paths given to the switches are below the API base: "/sync/status", "/sync/full/page", ...

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api2/records.h"
#include "internal/errors/error.h"
#include "internal/httpheaders/headers.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"

namespace scanlume::httpserver {
class Server;
class Request;
class ResponseWriter;
}  // namespace scanlume::httpserver

namespace scanlume::fake1c {

inline constexpr std::string_view kApiPath = "/hs/scanlume";

enum class Encoding { kUtf8, kUtf8Bom, kUtf16Le, kUtf16Be };

struct Options {
  // Listening host; another loopback address (127.0.0.2) stands for a second machine.
  std::string host = "127.0.0.1";
  // When either is set, every call must carry them as basic authentication, else 401.
  std::string username;
  std::string password;
};

// A reply sent as it stands, in place of the service's own.
struct Reply {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  httpheaders::Headers headers;
};

// One call as received.
struct Call {
  std::string method;
  std::string path;  // below the API base, e.g. "/sync/full/page"
  std::string rawQuery;
  httpheaders::Headers headers;
  std::string body;
};

class Service {
 public:
  using ProductAt = std::function<api2::Product(std::int64_t index)>;
  // Edits a JSON reply before it is sent; `call` counts the calls of that path from 0. Runs on
  // the service's handler thread with no lock held, so it may also block to hold a call open.
  using Tamper = std::function<void(int call, json::Object& reply)>;
  // A method of the service beyond the sync API, answered by the caller's own function after
  // the authorization check and any replacement; the reply body is encoded as setEncoding says.
  using Method = std::function<Reply(const httpserver::Request& request)>;

  // Listens on `port`, or on any free port when it is 0.
  static Result<std::unique_ptr<Service>> start(Options options = {}, std::uint16_t port = 0);
  ~Service();

  // "http://127.0.0.1:41234"
  [[nodiscard]] std::string url() const;
  // url() + "/hs/scanlume": the API base URL.
  [[nodiscard]] std::string apiURL() const;

  // What the status call reports. Starts as API 2.0, schema 2, deltas and snapshots supported,
  // source "Магазин 1", configuration "Розница 2.3", revision 1.
  void editStatus(const std::function<void(api2::Status&)>& edit);
  [[nodiscard]] api2::Status status() const;

  // The products of a full snapshot, served in order; a session keeps the catalog it started
  // with. The generator form builds each page's products when it is served.
  void setCatalog(std::vector<api2::Product> products);
  void setCatalog(std::int64_t count, ProductAt productAt);

  // Changes waiting for the delta calls, each with its revision and change_token; the status
  // revision rises to the highest revision added. An acknowledged change leaves the queue.
  void addChanges(std::vector<api2::Product> items);
  [[nodiscard]] std::size_t pendingChanges() const;
  // The items of every acknowledgement call, one entry per call.
  [[nodiscard]] std::vector<std::vector<api2::AckItem>> acks() const;

  void setEncoding(Encoding encoding);
  // Every call of `path` gets `reply` (a plain-text 503, a redirect, ...) until cleared.
  void replaceReplies(const std::string& path, Reply reply);
  void clearReplacement(const std::string& path);
  void tamper(const std::string& path, Tamper edit);
  // Replies of `path` gain a string member "padding" so that they are at least `bytes` long.
  void pad(const std::string& path, std::size_t bytes);
  // Drops every replacement, tamper, padding and delay, and answers in UTF-8 again.
  void clearFaults();
  void addMethod(const std::string& path, Method answer);
  // Calls of `path` are answered after `delay` (real time: only for client time-outs); a
  // service going away ends the wait.
  void setDelay(const std::string& path, std::chrono::milliseconds delay);

  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::vector<Call> calls(std::string_view path) const;

 private:
  struct Session {
    std::int64_t revision = 0;
    std::int64_t total = 0;
    ProductAt productAt;
  };
  struct JsonReply {
    int status = 200;
    json::Object body;
  };

  explicit Service(Options options);
  static JsonReply failure(int status, std::string_view error);
  void handle(httpserver::Request& request, httpserver::ResponseWriter& writer);
  bool authorized(const std::string& authorization) const;
  JsonReply answer(const std::string& path, const httpserver::Request& request,
                   const std::string& body);
  JsonReply statusReply();
  JsonReply changesReply(const httpserver::Request& request);
  JsonReply ackReply(const std::string& body);
  JsonReply fullStartReply();
  JsonReply fullPageReply(const httpserver::Request& request);
  JsonReply fullFinishReply(const std::string& body);
  void send(httpserver::ResponseWriter& writer, const Reply& reply) const;
  std::string encodeBody(std::string utf8) const;

  const Options options_;
  std::unique_ptr<httpserver::Server> server_;

  mutable sync::Mutex mu_;
  std::condition_variable stopped_;  // ends delays when the service goes
  bool stopping_ GUARDED_BY(mu_) = false;
  api2::Status status_ GUARDED_BY(mu_);
  std::int64_t catalogCount_ GUARDED_BY(mu_) = 0;
  ProductAt catalogAt_ GUARDED_BY(mu_);
  std::vector<api2::Product> changes_ GUARDED_BY(mu_);
  std::vector<std::vector<api2::AckItem>> acks_ GUARDED_BY(mu_);
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::int64_t sessionCounter_ GUARDED_BY(mu_) = 0;
  Encoding encoding_ GUARDED_BY(mu_) = Encoding::kUtf8;
  std::map<std::string, Reply> replacements_ GUARDED_BY(mu_);
  std::map<std::string, Tamper> tampers_ GUARDED_BY(mu_);
  std::map<std::string, Method> methods_ GUARDED_BY(mu_);
  std::map<std::string, std::size_t> padding_ GUARDED_BY(mu_);
  std::map<std::string, std::chrono::milliseconds> delays_ GUARDED_BY(mu_);
  std::map<std::string, int> callCounts_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

}  // namespace scanlume::fake1c
