#pragma once

// The desktop manager's calls to the manager core (127.0.0.1:9098), each with the core token
// read from the core's token file at that moment, so a restarted core is followed at once.
//
//   auto status = core.request("GET", "/api/status");
//   if (!status) return writeFailure(w, 502, status.error().message);  // the core's own error

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/json/value.h"
#include "internal/settings/listeners.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

// The manager core's address; the same variable moves the core's own listener, and the core
// that the manager starts inherits it.
inline constexpr const settings::Setting& kCoreAddress = settings::kManagerCoreListen;

// The Host every request to the core carries, whatever address it goes to: the core's own
// loopback check expects it.
inline constexpr std::string_view kCoreHost = "127.0.0.1:9098";

// A reply of the core outside 200-299.
struct CoreHTTPError {
  int status = 0;
  // The body decoded as a JSON object; none when it is not one.
  std::optional<json::Value> payload;
  // The body (at most 8 MiB), trimmed.
  std::string body;

  // The core's "error" value when it is a non-empty text, else "core HTTP <status>: <body>",
  // else "core HTTP <status>".
  [[nodiscard]] std::string text() const;
  // The kind its status stands for (401 unauthorized, 404 not found, 5xx unavailable, ...).
  [[nodiscard]] ErrorKind kind() const;
};

// A reply of the core: its status and body as read.
struct CoreReply {
  int status = 0;
  std::string body;
  [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
  [[nodiscard]] CoreHTTPError httpError() const;
};

class CoreClient {
 public:
  // `client` is the program's shared client (60 s per call), safe for concurrent use.
  CoreClient(DataFolder folder, std::string address, httpclient::Client& client);

  // The core's base URL, "http://127.0.0.1:9098", and its address alone, "127.0.0.1:9098".
  [[nodiscard]] const std::string& baseURL() const { return baseURL_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const DataFolder& folder() const { return folder_; }
  [[nodiscard]] httpclient::Client& client() const { return client_; }

  // One JSON call: the value (if any) as the body, the core token added. Fails without sending
  // when the token cannot be read; a transport failure is returned as it is. Any status is a
  // reply; at most 8 MiB of the body are read. `timeout` shortens the client's own limit; a
  // stop request on `stop` ends the call with "aborted".
  Result<CoreReply> exchange(std::string_view method, std::string_view path,
                             const json::Value* body = nullptr,
                             std::chrono::milliseconds timeout = {}, std::stop_token stop = {});

  // exchange, with a reply outside 2xx turned into an error whose text is CoreHTTPError's, and
  // a 2xx body decoded as JSON (an empty body fails to decode).
  Result<json::Value> request(std::string_view method, std::string_view path,
                              const json::Value* body = nullptr, std::stop_token stop = {});

  // GET /api/status as a JSON object.
  Result<json::Value> status();

  // Whether a manager core answers: GET /api/status within `timeout` is 200 with a JSON
  // object (at most 2 MiB read). No request goes out while the token file cannot be read.
  bool statusOK(std::chrono::milliseconds timeout);

 private:
  DataFolder folder_;
  std::string address_;
  std::string baseURL_;
  httpclient::Client& client_;
};

}  // namespace scanlume::manager
