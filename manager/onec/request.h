#pragma once

// What the page asks of a 1C installation, and the package the extension catalog offers for
// it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/binding.h"

namespace scanlume::manager::onec {

struct OneCInstallRequest {
  std::string module;
  std::string configuration;
  // "File", "Server" or "IBName" once validated.
  std::string connection_type;
  std::string connection_value;
  std::string user;
  // Never trimmed; reaches the package's script only through the password file.
  std::string password;
  bool create_full_backup = false;
  bool close_local_sessions = false;
  bool force_close_local_sessions = false;
  bool manage_apache = false;

  static constexpr auto jsonFields() {
    using T = OneCInstallRequest;
    return json::fields(json::field("module", &T::module),
                        json::field("configuration", &T::configuration),
                        json::field("connection_type", &T::connection_type),
                        json::field("connection_value", &T::connection_value),
                        json::field("user", &T::user), json::field("password", &T::password),
                        json::field("create_full_backup", &T::create_full_backup),
                        json::field("close_local_sessions", &T::close_local_sessions),
                        json::field("force_close_local_sessions", &T::force_close_local_sessions),
                        json::field("manage_apache", &T::manage_apache));
  }
};

// Overwrites a secret's bytes before its memory is given back, and empties it.
void wipe(std::string& secret);

// Normalises the request in place (slugs, trimmed values, the base type's spelling, force
// implying close); the first rule it breaks as a page-facing text.
Result<void> validateOneCInstallRequest(OneCInstallRequest& request);

// One entry of the manager core's extension catalog.
struct ExtensionPackage {
  std::string module;
  std::string module_title;
  std::string configuration;
  std::string connection_mode;
  std::string filename;
  std::string original_name;
  std::string version;
  std::string sha256;
  std::int64_t size = 0;
  std::string download_url;

  static constexpr auto jsonFields() {
    using T = ExtensionPackage;
    return json::fields(
        json::field("module", &T::module), json::field("module_title", &T::module_title),
        json::field("configuration", &T::configuration),
        json::field("connection_mode", &T::connection_mode), json::field("filename", &T::filename),
        json::field("original_name", &T::original_name), json::field("version", &T::version),
        json::field("sha256", &T::sha256), json::field("size", &T::size),
        json::field("download_url", &T::download_url));
  }

  // The last element of original_name (else filename), split on "/" and "\"; an error when
  // that is empty, ".", "..", or holds ":" or a control character.
  [[nodiscard]] Result<std::string> packageFileName() const;
  // A ".zip" file name, a SHA-256 and a size: a package the installer may unpack and run.
  [[nodiscard]] bool isContractPackage() const;
};

// The entry for the configuration (and the module, when one is asked) from the catalog's
// entries, first match deciding; an error text for the page otherwise.
Result<ExtensionPackage> selectExtensionPackage(const std::vector<ExtensionPackage>& catalog,
                                                std::string_view configuration,
                                                std::string_view module);

}  // namespace scanlume::manager::onec
