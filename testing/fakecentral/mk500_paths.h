#pragma once

// The central service's MK500 paths (settings, screens, voice text, agent reports, update
// information and program files), for the tests of the connector's MK500 gateway: each path
// answers from a script of replies, else 200 with a line naming the path; every request is
// recorded as received. A scripted body can be held back after its first part until the test
// releases it, so a test sees whether the gateway streams; a whole reply can be held too, so a
// test sees whether the gateway gives up its call when the terminal leaves.
//
//   auto central = fakecentral::MK500Paths::start().value();
//   central->script("/api/mk500/update-info", {.status = 302, .headers = {{"Location", url}}});
//   ... connector with server_url = central->url() ...
//   EXPECT_EQ(central->requests()[0].headers.get("X-Forwarded-For"), "10.0.0.7");

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpheaders/headers.h"

namespace scanlume::fakecentral {

struct MK500Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When valid: the first `firstPart` bytes are sent and flushed, then the rest waits until
  // the future is ready (or 20 s passed).
  std::size_t firstPart = 0;
  std::shared_future<void> rest{};
  // When valid: nothing is sent, the head included, until the future is ready (or 20 s
  // passed); a caller that leaves meanwhile is counted (abandoned).
  std::shared_future<void> head{};
};

struct MK500Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded
  std::string rawQuery;
  httpheaders::Headers headers;
};

class MK500Paths {
 public:
  // Serves on a loopback port; with a base path, requests must come below it ("/central").
  static Result<std::unique_ptr<MK500Paths>> start(std::string basePath = "");
  ~MK500Paths();
  MK500Paths(const MK500Paths&) = delete;
  MK500Paths& operator=(const MK500Paths&) = delete;

  // "http://127.0.0.1:<port>" followed by the base path: the connector's server_url.
  [[nodiscard]] std::string url() const;

  // The next reply for a path (below the base path), in order.
  void script(std::string path, MK500Reply reply);
  [[nodiscard]] std::vector<MK500Request> requests() const;
  // The calls whose caller left while their reply was held.
  [[nodiscard]] std::size_t abandoned() const;

  struct Impl;

 private:
  explicit MK500Paths(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scanlume::fakecentral
