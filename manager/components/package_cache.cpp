/*
 * Maps component keys to files in the packages folder through one constant table, and keeps each
 * version in a small text file beside the component. Path and version lookups go through the same
 * row search, so a key outside the table has no file of its own. The offline catalog walks the
 * table in order, takes the version from the row or the side file and hashes what is on disk to
 * decide availability. Nothing is cached in memory: each call reads the disk again.
 */
#include "manager/components/package_cache.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

#include "internal/clock/unix_time.h"
#include "internal/files/digest.h"
#include "internal/files/files.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::manager {

namespace {

// Where an offline row's version comes from.
enum class OfflineVersion {
  fixed,     // the table's text
  sideFile,  // the side file, else the table's text
};

// For a `fixed` row `version` is the text shown; for a `sideFile` row it is the fallback, so an
// empty one lists the component without a version until a side file exists.
struct CacheRow {
  std::string_view key;
  std::string_view label;
  std::string_view kind;
  std::string_view fileName;
  std::string_view version;
  OfflineVersion versionFrom;
};

// Row order is the catalog's order. The size must match the rows: with too few, the array would be
// filled up with blank rows that would be listed as well.
constexpr std::array<CacheRow, 10> kRows = {{
    {"agent", "Scanlume Agent", "apk", "ScanlumeAgent_custom.apk", "3.1", OfflineVersion::sideFile},
    {"client", "Scanlume Client", "apk", "ScanlumeClient_custom.apk", "9.8", OfflineVersion::fixed},
    {"droidvnc", "DroidVNC-NG", "apk", "droidvnc-ng_custom.apk", "2.19.0", OfflineVersion::fixed},
    {"mk500_app", "MK500 Scanlume", "exe", "Mk500Scanlume.exe", "31.5", OfflineVersion::fixed},
    {"mk500_updater", "MK500 Updater / Agent", "exe", "Ra500Durodod.exe", "",
     OfflineVersion::sideFile},
    {"cerdisp_wince", "CerDisp для MK500", "exe", "CERDISP2.exe", "", OfflineVersion::sideFile},
    {"cerhost_windows", "CeRHost для Windows", "exe", "CeRHost.exe", "", OfflineVersion::sideFile},
    {"wmdc_x64", "WMDC Helper", "exe", "WMDC-Helper.exe", "1.0.0.0", OfflineVersion::fixed},
    {"wmdc_drv_amd64", "WMDC 6.1 драйвер x64", "exe", "drvupdate-amd64.exe", "6.1",
     OfflineVersion::fixed},
    {"wmdc_drv_x86", "WMDC 6.1 драйвер x86", "exe", "drvupdate-x86.exe", "6.1",
     OfflineVersion::fixed},
}};

// The pointer leads into the constant table and stays valid for the whole run; it is null for an
// unknown key.
const CacheRow* findRow(std::string_view key) {
  for (const CacheRow& row : kRows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

std::filesystem::path versionFile(const std::filesystem::path& componentFile) {
  std::filesystem::path side = componentFile;
  // += extends the file name itself, giving "CeRHost.exe.version.txt", where / would look for a
  // folder called "CeRHost.exe".
  side += ".version.txt";
  return side;
}

}  // namespace

std::string offlineCatalogVersion() {
  return "local-v" + std::string(kVersion);
}

std::filesystem::path PackageCache::componentPath(std::string_view key) const {
  const CacheRow* row = findRow(key);
  return row ? folder_ / row->fileName : folder_;
}

bool PackageCache::hasFixedPath(std::string_view key) const {
  return findRow(key) != nullptr;
}

std::string PackageCache::componentLocalVersion(std::string_view key,
                                                std::string_view fallback) const {
  // Without this check an unknown key would resolve to the folder, and the side file would be
  // sought next to it.
  if (hasFixedPath(key)) {
    if (auto saved = files::readFile(versionFile(componentPath(key)))) {
      const std::string_view version = text::trim(*saved);
      // A blank side file counts as none, so the fallback still applies.
      if (!version.empty()) return std::string(version);
    }
  }
  return std::string(text::trim(fallback));
}

Result<void> PackageCache::saveComponentVersion(std::string_view key,
                                                std::string_view version) const {
  const std::string_view trimmed = text::trim(version);
  // A blank version leaves an earlier record as it is.
  if (trimmed.empty()) return {};
  const std::filesystem::path side = versionFile(componentPath(key));
  if (auto made = files::ensureDir(side.parent_path(), 0755); !made) return made;
  // The newline is for the file alone; reading trims it off again.
  return files::writeFileThroughNew(side, std::string(trimmed) + "\n", 0644);
}

Result<void> PackageCache::checkPackagesWritable(clock::Clock& clock) const {
  if (auto made = files::ensureDir(folder_, 0755); !made) {
    return std::unexpected(made.error().wrap(
        fmt::format("не удалось создать каталог компонентов {}", folder_.string())));
  }
  // The time in the name keeps probes apart, since the exclusive creation below fails on a name
  // that exists.
  const std::filesystem::path probe =
      folder_ / fmt::format(".write-test-{}.tmp", clock::unixNanos(clock));
  auto written = files::createFileExclusive(probe, "ok", 0644);
  if (!written) {
    return fail(fmt::format("нет прав записи в {}: {}. Переустановите Manager v{} от имени "
                            "администратора",
                            folder_.string(), written.error().message, kVersion),
                written.error().kind);
  }
  // The write has already proved the point, so failing to remove the probe does not fail the
  // check.
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return {};
}

ComponentCatalog PackageCache::offlineCatalog() const {
  ComponentCatalog catalog{.ok = true,
                           .catalog_version = offlineCatalogVersion(),
                           .server_version = std::string(kOfflineServerVersion),
                           .catalog_source = "local"};
  catalog.components.reserve(kRows.size());
  for (const CacheRow& row : kRows) {
    Component entry{.key = std::string(row.key),
                    .label = std::string(row.label),
                    .kind = std::string(row.kind),
                    .version = row.versionFrom == OfflineVersion::sideFile
                                   ? componentLocalVersion(row.key, row.version)
                                   : std::string(row.version),
                    .local_path = componentPath(row.key).string()};
    // A file that is missing or cannot be hashed still gets its entry, version included, but stays
    // unavailable with no digest and size 0. Hashing reads whole files, so a call costs as much as
    // the cache is large.
    if (auto digest = files::fileSHA256(entry.local_path)) {
      entry.available = true;
      entry.local_ok = true;
      entry.sha256 = digest->sha256;
      entry.size = static_cast<std::int64_t>(digest->size);
    }
    catalog.components.push_back(std::move(entry));
  }
  return catalog;
}

}  // namespace scanlume::manager
