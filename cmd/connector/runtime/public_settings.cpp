/*
 * Builds the public settings reply in two kept layers under one mutex: the map of cached media
 * links, and the finished body made from it. A request loads the configuration, asks for the
 * links, and serves the kept body if both and the clock's second are unchanged. Otherwise it
 * builds a new body outside the lock, so two requests at once may both build and the later one to
 * finish is kept.
 */
#include "cmd/connector/runtime/public_settings.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "cmd/connector/runtime/assets.h"
#include "cmd/connector/runtime/device_settings.h"
#include "internal/clock/unix_time.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/runtimecfg/store.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::runtime {
namespace {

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

// Holds a view and a reference, so it must not outlive the server URL and the link map it was made
// from.
class Rewriter {
 public:
  Rewriter(std::string_view serverURL, const AssetLinks& links)
      : serverURL_(serverURL), links_(links) {}

  std::string operator()(std::string_view textIn) const {
    std::string trimmed(text::trim(textIn));
    // Text that is already local passes through, so a second rewrite of the same settings leaves
    // it alone.
    if (trimmed.empty() || trimmed.starts_with(kAssetsPrefix)) return trimmed;
    const std::string resolved = resolveAssetURL(serverURL_, trimmed);
    if (resolved.empty()) return trimmed;
    // The resolved form serves only as the lookup key: a relative URL with no cached file comes
    // back trimmed but still relative.
    auto link = links_.find(resolved);
    return link == links_.end() ? trimmed : link->second;
  }

 private:
  std::string_view serverURL_;
  const AssetLinks& links_;
};

std::string printedTrimmed(const json::Value* value) {
  return std::string(text::trim(runtimecfg::printedValue(value)));
}

std::string buildReply(const runtimecfg::RuntimeConfig& config, const AssetLinks& links,
                       std::int64_t now) {
  const auto& payload = config.bundle.payload;
  json::Object settings = deviceSettingsAt(payload.settings ? &*payload.settings : nullptr, now);
  const std::string storeName = runtimecfg::printedValue(settings.find("store_name"));
  if (text::trim(storeName).empty() || storeName == "<nil>") {
    settings.set("store_name", payload.store_name);
  }
  settings.set("connection_mode", runtimecfg::SourceConnectionMode(config));
  // Runs after the store name and connection mode are set and before the private fields are
  // erased, so the body is written from the finished settings.
  rewriteAssetURLs(settings, config.server_url, links);
  for (const char* secret : {"admin_pin", "vnc_password", "device_code"}) settings.erase(secret);
  std::string body = json::write(
      json::Value::object({{"ok", true}, {"settings", json::Value(std::move(settings))}}));
  body.push_back('\n');
  return body;
}

}  // namespace

AssetLinks loadAssetLinks(const std::filesystem::path& dataDir) {
  const AssetPaths paths(dataDir);
  const AssetIndex index = loadAssetsIndex(paths);
  const AssetState state = loadAssetsState(paths);
  AssetLinks links;
  for (const auto& [url, name] : index) {
    // An entry without a usable file gets no link, so its URL stays as configured in the settings.
    if (!assetFileUsable(paths.folder, name)) continue;
    std::string local = std::string(kAssetsPrefix) + escapeSegment(name);
    auto record = state.assets.find(url);
    // The size check makes the 12-digit prefix complete: a digest starting "0123456789abcdef"
    // gives "?v=0123456789ab", while one of 11 digits or fewer gives a link without a version. New
    // content under the same name thus gets a different URL.
    if (record != state.assets.end() && record->second.sha256.size() > 11) {
      local += "?v=" + record->second.sha256.substr(0, 12);
    }
    links.emplace(url, std::move(local));
  }
  return links;
}

void rewriteAssetURLs(json::Object& settings, std::string_view serverURL, const AssetLinks& links) {
  const Rewriter rewrite(serverURL, links);
  // Reaches strings at the top level and directly inside arrays; objects within arrays are left
  // alone, which is why the playlist has a pass of its own.
  for (json::Member& m : settings) {
    if (m.value.isString()) {
      m.value = rewrite(m.value.asString());
    } else if (m.value.isArray()) {
      for (json::Value& item : m.value.asArray()) {
        if (item.isString()) item = rewrite(item.asString());
      }
    }
  }
  // The playlist is rebuilt from its objects alone: other items are dropped, and each copy gets a
  // trimmed "url" even if it had none.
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
  // Must follow the general pass, since the local prefix is what marks a video as cached. If A is
  // cached and B is not, the list A, B, A becomes just A's local URL.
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
  // Copied before the list is moved away. With nothing cached, the settings get an empty list and
  // an empty string.
  json::Value first = videos.empty() ? json::Value("") : videos.front();
  settings.set("idle_video_urls", std::move(videos));
  settings.set("idle_video_url", std::move(first));
}

// The clock is kept by reference and must outlive this object.
PublicSettings::PublicSettings(const AssetRouteContext& context)
    : dataDir_(context.dataDir),
      clock_(*context.clock),
      // A loader of the context's own has no file behind it to watch: it is asked every time.
      config_(context.loadConfig ? std::filesystem::path() : context.config->configPath(),
              context.loadConfig ? context.loadConfig
                                 : runtimecfg::ConfigCache::Loader(
                                       [store = context.config] { return store->load(); }),
              &changes_),
      indexWatch_(AssetPaths(dataDir_).index, &changes_),
      stateWatch_(AssetPaths(dataDir_).state, &changes_),
      folderWatch_(AssetPaths(dataDir_).folder / "", &changes_) {}

// Equal generations return the same pointer, which reply() relies on to recognise unchanged links.
// If the kept generations are 4, 2, 7 and the index moves to 5, the map is read again.
std::shared_ptr<const AssetLinks> PublicSettings::assetLinks(files::Since since) {
  // Taken before the look: a change after it moves a generation again.
  const Generations generations = {indexWatch_.generation(since), stateWatch_.generation(since),
                                   folderWatch_.generation(since)};
  const bool watched = std::ranges::all_of(generations, [](auto& g) { return g.has_value(); });
  if (watched) {
    sync::Lock lock(mu_);
    if (links_ && linksGenerations_ == generations) return links_;
  }
  // The files are read without the lock. If a slower thread stores older generations last, the
  // next comparison fails and the map is simply reloaded.
  auto links = std::make_shared<const AssetLinks>(loadAssetLinks(dataDir_));
  sync::Lock lock(mu_);
  links_ = watched ? links : nullptr;
  linksGenerations_ = generations;
  return links;
}

Result<std::shared_ptr<const std::string>> PublicSettings::reply() {
  // Every file read below holds the changes made before this instant.
  const files::Since since = files::now();
  auto config = config_.load(since);
  if (!config) return fail(config.error());
  std::shared_ptr<const AssetLinks> links = assetLinks(since);
  // The settings change only with the whole second the schedules are evaluated at.
  const std::int64_t now = clock::unixSeconds(clock_);
  {
    sync::Lock lock(mu_);
    // Pointers are compared, not contents. The kept ones hold their objects alive, so a new
    // configuration or map cannot reappear at an old address and match by accident.
    if (reply_ && replyConfig_ == *config && replyLinks_ == links && replySecond_ == now) {
      return reply_;
    }
  }
  auto body = std::make_shared<const std::string>(buildReply(**config, *links, now));
  sync::Lock lock(mu_);
  reply_ = body;
  replyConfig_ = std::move(*config);
  replyLinks_ = std::move(links);
  replySecond_ = now;
  return body;
}

}  // namespace scanlume::runtime
