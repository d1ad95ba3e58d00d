#pragma once

// The installable components of the terminals and of the manager, as a component catalog lists
// them (the central service's, or the manager's own offline one), and the test that an entry
// names a file the manager may keep or run: nothing downloaded is kept, installed or started
// unless it matches the size and SHA-256 that a trusted catalog gave for it.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "internal/json/json.h"

namespace scanlume::manager {

// The key of the product's own installer, which only the self-update installs.
inline constexpr std::string_view kManagerInstallerKey = "manager_windows";

// Largest file a download keeps: 250 MiB.
inline constexpr std::int64_t kMaxComponentBytes = 262144000;

struct Component {
  std::string key{};
  // Display name: the first words of every log line and error about the component.
  std::string label{};
  std::string kind{};  // "apk" or "exe"
  // Published (server catalog), or present in the cache (offline catalog).
  bool available = false;
  std::string version{};
  std::int64_t size = 0;
  std::string sha256{};  // hex, compared without regard to case
  // A value beginning with "/" is relative to the catalog's server until the catalog is marked.
  std::string url{};
  std::string filename{};    // as the catalog gives it; the cache path never uses it
  json::Value updated_at{};  // passed through unread
  std::string local_path{};
  bool local_ok = false;

  static constexpr auto jsonFields() {
    return json::fields(
        json::field("key", &Component::key), json::field("label", &Component::label),
        json::field("kind", &Component::kind), json::field("available", &Component::available),
        json::field("version", &Component::version), json::field("size", &Component::size),
        json::field("sha256", &Component::sha256), json::field("url", &Component::url),
        json::field("filename", &Component::filename),
        json::field("updated_at", &Component::updated_at),
        json::field("local_path", &Component::local_path, json::kOmitEmpty),
        json::field("local_ok", &Component::local_ok, json::kOmitEmpty));
  }
};

struct ComponentCatalog {
  bool ok = false;
  std::string catalog_version{};
  std::string server_version{};
  std::string catalog_source{};  // "server" or "local"
  std::string catalog_error{};
  std::string server_url{};
  std::vector<Component> components{};

  static constexpr auto jsonFields() {
    return json::fields(
        json::field("ok", &ComponentCatalog::ok),
        json::field("catalog_version", &ComponentCatalog::catalog_version),
        json::field("server_version", &ComponentCatalog::server_version),
        json::field("catalog_source", &ComponentCatalog::catalog_source, json::kOmitEmpty),
        json::field("catalog_error", &ComponentCatalog::catalog_error, json::kOmitEmpty),
        json::field("server_url", &ComponentCatalog::server_url, json::kOmitEmpty),
        json::field("components", &ComponentCatalog::components));
  }
};

// The catalog's entry of the key; null when it lists none.
const Component* findComponent(const ComponentCatalog& catalog, std::string_view key);

// Text parsed as JSON and read into a T (catalogs, requests, the files the manager keeps).
template <class T>
Result<T> decodeJSON(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  return json::decode<T>(*value);
}

// Whether a catalog must give a file's size: a package's catalog always does; the installer's
// entry may leave it out (0), and only its digest then holds the file down.
enum class PinnedSize { required, optional };

// Whether the entry pins its file down: a SHA-256 of 64 hexadecimal digits and a size from 1
// (0 too where the size is optional) to kMaxComponentBytes. The error says which of the two
// is wrong.
Result<void> checkPinnedFile(const Component& entry, PinnedSize size = PinnedSize::required);

// Whether a local file's digest is the entry's: the same SHA-256 (any letter case) and size.
bool sameFile(const Component& entry, std::string_view sha256, std::uint64_t size);

}  // namespace scanlume::manager
