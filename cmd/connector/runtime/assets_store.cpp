/*
 * Reads and writes the index files of the media cache and works out its names: a setting's text
 * becomes a full URL, and a URL becomes a file name or an extension. Loading reports no error,
 * since an empty value stands for a file that cannot be read, parsed or decoded. The naming
 * functions work on text alone and answer "" when they have no result.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "cmd/connector/runtime/assets.h"
#include "internal/files/files.h"
#include "internal/httpserver/mime.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::runtime {
namespace {

constexpr std::size_t kMaxNameLength = 180;
// A cut name stays within kMaxNameLength: 150 characters, "_", 12 of the digest and an extension
// of at most 16 make 179.
constexpr std::size_t kCutNameLength = 150;
// Longer "extensions" are no extensions: cutting before them could leave no name at all.
constexpr std::size_t kMaxCutExtension = 16;

// Catches "." and "..", which would name the folder itself or its parent; true for an empty name
// too.
bool onlyDots(std::string_view name) {
  return name.find_first_not_of('.') == std::string_view::npos;
}

template <class T>
T loadJSONFile(const std::filesystem::path& path) {
  auto bytes = files::readFile(path);
  if (!bytes) return {};
  auto value = json::parse(*bytes);
  if (!value || value->isNull()) return {};
  auto decoded = json::decode<T>(*value);
  return decoded ? std::move(*decoded) : T{};
}

}  // namespace

AssetIndex loadAssetsIndex(const AssetPaths& paths) {
  return loadJSONFile<AssetIndex>(paths.index);
}

AssetState loadAssetsState(const AssetPaths& paths) {
  AssetState state = loadJSONFile<AssetState>(paths.state);
  // Set whatever the file said, so the state is written back as version 1.
  state.version = 1;
  return state;
}

Result<void> writeJSONAtomic(const std::filesystem::path& path, const json::Value& value,
                             mode_t mode) {
  return files::writeFileAtomic(path, json::write(value, {.indent = true}), mode);
}

bool assetFileUsable(const std::filesystem::path& folder, std::string_view name) {
  std::string_view trimmed = text::trim(name);
  // Without a separator npos + 1 wraps to 0 and the whole name is kept.
  std::string_view last = trimmed.substr(trimmed.find_last_of("/\\") + 1);
  if (last.empty() || onlyDots(last)) return false;
  struct stat info {};
  // lstat does not follow a link, so a link fails the regular file test below.
  if (::lstat((folder / std::string(last)).c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_size > 0;
}

std::string resolveAssetURL(std::string_view serverURL, std::string_view textIn) {
  std::string url(text::trim(textIn));
  if (url.starts_with('/')) {
    std::string_view base = serverURL;
    while (base.ends_with('/')) base.remove_suffix(1);
    url = std::string(base) + url;
  }
  // An empty server leaves "/media/x" without a scheme, which gives "" here.
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return {};
}

std::string assetFileName(std::string_view url, std::string_view sha256Hex) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  // The path comes percent-decoded, so an encoded "/" also separates elements.
  const std::string path = parsed->path();
  std::string_view last = text::trim(std::string_view(path).substr(path.rfind('/') + 1));
  if (last.empty() || onlyDots(last)) return {};

  std::string name;
  while (!last.empty()) {
    // Goes by character, not by byte: a two-byte Cyrillic letter gives one "_".
    const auto rune = text::decodeRune(last);
    const bool single = rune.size == 1;
    const char c = last.front();
    const bool kept = single && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
    name.push_back(kept ? c : '_');
    last.remove_prefix(std::max<std::size_t>(rune.size, 1));
  }
  if (name.size() <= kMaxNameLength) return name;
  std::string_view extension = httpserver::fileExtension(name);
  if (extension.size() > kMaxCutExtension) extension = {};
  const std::string_view rest = std::string_view(name).substr(0, name.size() - extension.size());
  return std::string(rest.substr(0, kCutNameLength)) + "_" + std::string(sha256Hex.substr(0, 12)) +
         std::string(extension);
}

std::string assetExtension(std::string_view url, std::string_view contentType) {
  std::string_view beforeQuery = url.substr(0, url.find('?'));
  const auto separator = beforeQuery.find_last_of("/\\");
  const auto dot = beforeQuery.rfind('.');
  // The dot must follow the last separator, or a dot in the host name would pass for an extension.
  if (dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator)) {
    std::string_view extension = beforeQuery.substr(dot);
    if (extension.size() <= 12) return text::toLowerAscii(extension);
  }
  std::string_view type = text::trim(contentType.substr(0, contentType.find(';')));
  return text::toLowerAscii(httpserver::extensionByContentType(type));
}

}  // namespace scanlume::runtime
