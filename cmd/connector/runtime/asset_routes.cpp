#include "cmd/connector/runtime/asset_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "cmd/connector/runtime/assets.h"
#include "cmd/connector/runtime/device_settings.h"
#include "internal/httpserver/content.h"
#include "internal/httpserver/mime.h"
#include "internal/httpserver/replies.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::runtime {
namespace {

constexpr std::string_view kAssetsPrefix = "/api/assets/";

// One path segment: every byte but the unreserved ones escaped, "/" included.
std::string escapeSegment(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (url::isUnreserved(c)) {
      out.push_back(c);
    } else {
      url::appendEscapedByte(out, c);
    }
  }
  return out;
}

class Rewriter {
 public:
  Rewriter(std::string_view serverURL, const std::filesystem::path& dataDir)
      : serverURL_(serverURL),
        paths_(dataDir),
        index_(loadAssetsIndex(paths_)),
        state_(loadAssetsState(paths_)) {}

  std::string operator()(std::string_view textIn) const {
    std::string trimmed(text::trim(textIn));
    if (trimmed.empty() || trimmed.starts_with(kAssetsPrefix)) return trimmed;
    const std::string resolved = resolveAssetURL(serverURL_, trimmed);
    if (resolved.empty()) return trimmed;
    auto name = index_.find(resolved);
    if (name == index_.end() || !assetFileUsable(paths_.folder, name->second)) return trimmed;
    std::string local = std::string(kAssetsPrefix) + escapeSegment(name->second);
    auto record = state_.assets.find(resolved);
    if (record != state_.assets.end() && record->second.sha256.size() > 11) {
      local += "?v=" + record->second.sha256.substr(0, 12);
    }
    return local;
  }

 private:
  std::string serverURL_;
  AssetPaths paths_;
  AssetIndex index_;
  AssetState state_;
};

std::string printedTrimmed(const json::Value* value) {
  return std::string(text::trim(runtimecfg::printedValue(value)));
}

// A type for content whose name says nothing: the common media signatures, else text or bytes.
std::string sniffContentType(std::string_view head) {
  struct Signature {
    std::size_t offset;
    std::string_view bytes;
    const char* type;
  };
  static constexpr Signature kSignatures[] = {
      {0, "\x89PNG\r\n\x1a\n", "image/png"},
      {0, "\xff\xd8\xff", "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {0, "BM", "image/bmp"},
      {8, "WEBP", "image/webp"},
      {4, "ftyp", "video/mp4"},
      {0, "\x1a\x45\xdf\xa3", "video/webm"},
      {0, "OggS", "application/ogg"},
      {0, "%PDF-", "application/pdf"},
      {0, "ID3", "audio/mpeg"},
  };
  for (const Signature& s : kSignatures) {
    if (head.size() >= s.offset + s.bytes.size() &&
        head.substr(s.offset, s.bytes.size()) == s.bytes) {
      return s.type;
    }
  }
  const bool binary =
      head.find_first_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0e\x0f\x10\x11"
                                          "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1c\x1d\x1e\x1f",
                                          28)) != std::string_view::npos;
  if (!binary && text::isValidUtf8(head)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void handleAssetFile(const AssetRouteContext& context, httpserver::Request& request,
                     httpserver::ResponseWriter& w) {
  std::string_view rest = std::string_view(request.path).substr(kAssetsPrefix.size());
  const std::string_view name = rest.substr(rest.find_last_of("/\\") + 1);
  // Only regular files directly inside the folder: no empty or dot-only names, no separators,
  // no links.
  if (name.empty() || name.find_first_not_of('.') == std::string_view::npos ||
      rest.find_first_of("/\\") != std::string_view::npos) {
    httpserver::notFound(w);
    return;
  }
  const std::filesystem::path path = AssetPaths(context.dataDir).folder / std::string(name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    httpserver::notFound(w);
    return;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    httpserver::notFound(w);
    return;
  }
  std::string type = httpserver::contentTypeByExtension(httpserver::fileExtension(name));
  if (type.empty()) {
    std::string head(512, '\0');
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    type = sniffContentType(head);
  }
  w.header().set("Content-Type", type);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Cache-Control", "public,max-age=31536000,immutable");
  httpserver::serveOpenFile(request, w, fd, info);
}

void handlePublicSettings(const AssetRouteContext& context, httpserver::Request&,
                          httpserver::ResponseWriter& w) {
  auto config = context.loadConfig();
  if (!config) {
    httpserver::writeJSON(w, 500, json::Value::object({{"detail", config.error().message}}));
    return;
  }
  const auto& payload = config->bundle.payload;
  json::Object settings =
      deviceSettings(payload.settings ? &*payload.settings : nullptr, *context.clock);
  const std::string storeName = runtimecfg::printedValue(settings.find("store_name"));
  if (text::trim(storeName).empty() || storeName == "<nil>") {
    settings.set("store_name", payload.store_name);
  }
  settings.set("connection_mode", runtimecfg::SourceConnectionMode(*config));
  rewriteAssetURLs(settings, config->server_url, context.dataDir);
  for (const char* secret : {"admin_pin", "vnc_password", "device_code"}) settings.erase(secret);
  httpserver::writeJSON(
      w, 200, json::Value::object({{"ok", true}, {"settings", json::Value(std::move(settings))}}));
}

}  // namespace

void rewriteAssetURLs(json::Object& settings, std::string_view serverURL,
                      const std::filesystem::path& dataDir) {
  const Rewriter rewrite(serverURL, dataDir);
  for (json::Member& m : settings) {
    if (m.value.isString()) {
      m.value = rewrite(m.value.asString());
    } else if (m.value.isArray()) {
      for (json::Value& item : m.value.asArray()) {
        if (item.isString()) item = rewrite(item.asString());
      }
    }
  }
  if (json::Value* playlist = settings.find("cc600_ad_playlist"); playlist && playlist->isArray()) {
    json::Array items;
    for (const json::Value& item : playlist->asArray()) {
      if (!item.isObject()) continue;
      json::Object copy = item.asObject();
      copy.set("url", rewrite(printedTrimmed(item.find("url"))));
      items.emplace_back(std::move(copy));
    }
    *playlist = std::move(items);
  }
  json::Array videos;
  std::set<std::string> taken;
  if (const json::Value* list = settings.find("idle_video_urls"); list && list->isArray()) {
    for (const json::Value& item : list->asArray()) {
      if (!item.isString()) continue;
      std::string url(text::trim(item.asString()));
      if (url.starts_with(kAssetsPrefix) && taken.insert(url).second) videos.emplace_back(url);
    }
  }
  if (videos.empty()) {
    std::string single = printedTrimmed(settings.find("idle_video_url"));
    if (single.starts_with(kAssetsPrefix)) videos.emplace_back(std::move(single));
  }
  json::Value first = videos.empty() ? json::Value("") : videos.front();
  settings.set("idle_video_urls", std::move(videos));
  settings.set("idle_video_url", std::move(first));
}

void registerAssetRoutes(httpserver::Router& router, AssetRouteContext context) {
  auto shared = std::make_shared<const AssetRouteContext>(std::move(context));
  router.handle("/api/public-settings",
                [shared](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  handlePublicSettings(*shared, request, w);
                });
  router.handle(std::string(kAssetsPrefix),
                [shared](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  handleAssetFile(*shared, request, w);
                });
}

}  // namespace scanlume::runtime
