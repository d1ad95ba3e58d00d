#pragma once

// The central service's component catalog, for the desktop manager's tests: GET
// kComponentCatalogPath answers {"ok": true, "catalog_version", "server_version", "components":
// [entries]} with the entries the test publishes, and their files are served beneath
// kComponentFilesPath. publish() makes an entry that matches its file; a test changes an entry
// (a wrong digest, a size that the file does not have) or the whole reply for the faulty cases.
//
//   auto central = fakecentral::ManagerApi::start().value();
//   central->components().publish("client", "Scanlume Client", "9.9", apkBytes);
//   ... manager core whose status names central->url() ...
//   EXPECT_EQ(central->components().catalogCalls(), 1);

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "internal/sync/mutex.h"

namespace scanlume::httpserver {
class Request;
class ResponseWriter;
}  // namespace scanlume::httpserver

namespace scanlume::fakecentral {

inline constexpr std::string_view kComponentCatalogPath = "/api/components/catalog";
inline constexpr std::string_view kComponentFilesPath = "/files/components/";

class ComponentCatalog {
 public:
  // An available entry whose size and SHA-256 are the content's, with a URL relative to the
  // service; the content is served there. An entry of the same key is replaced in place.
  void publish(std::string key, std::string label, std::string version, std::string content);
  // Changes fields of the published entry of that key.
  void amend(std::string_view key, const json::Object& fields);
  // Serves `content` for the entry's file instead of what was published.
  void replaceFile(std::string_view key, std::string content);
  // Answers the catalog with this status and body instead; none goes back to the entries.
  void replyWith(std::optional<std::pair<int, std::string>> reply);

  [[nodiscard]] int catalogCalls() const;
  [[nodiscard]] int fileCalls() const;

  void serveCatalog(httpserver::Request& request, httpserver::ResponseWriter& w);
  void serveFile(httpserver::Request& request, httpserver::ResponseWriter& w);

 private:
  mutable sync::Mutex mu_;
  json::Array entries_ GUARDED_BY(mu_);
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);  // path -> content
  std::optional<std::pair<int, std::string>> reply_ GUARDED_BY(mu_);
  int catalogCalls_ GUARDED_BY(mu_) = 0;
  int fileCalls_ GUARDED_BY(mu_) = 0;
};

}  // namespace scanlume::fakecentral
