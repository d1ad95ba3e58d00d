#pragma once

// The 1C extension catalog of the fake delivery service, open to any caller like the real
// one: the catalog ({"ok": true, "extensions": [...]}, the entries the test sets, whatever the
// query asks) and the files its entries point to, each with its type and file name.

#include <map>
#include <memory>
#include <string>

#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/service.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kExtensionCatalogPath = "/api/corvel-manager/extensions";
// Files are served beneath this path.
inline constexpr std::string_view kExtensionFilesPath = "/files/";

class ExtensionCatalog {
 public:
  // Serves the catalog and the files on `service`, which must outlive this object's use.
  explicit ExtensionCatalog(Service& service);

  // The catalog's entries, each {"configuration", "module", "download_url", ...}.
  void setEntries(json::Array entries);
  // A file at `path` (beneath kExtensionFilesPath), sent with Content-Disposition
  // "attachment; filename=<name>".
  void addFile(std::string path, std::string content, std::string fileName);

 private:
  struct State {
    sync::Mutex mu;
    json::Array entries GUARDED_BY(mu);
    std::map<std::string, std::pair<std::string, std::string>> files GUARDED_BY(mu);  // path -> content, name
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace scanlume::fakedelivery
