/*
 * Works out what a terminal shows at a given moment and writes it in both the playlist form and
 * the older single keys. idlePlaylist turns the settings into uniform items; deviceSettingsAt
 * keeps the enabled ones, videos only while their schedule is open, and derives the video list,
 * first video and first image. It reads from a copy of the settings that is also the output, so a
 * key must be read before it is overwritten. URLs are matched to schedules and to the disabled
 * list without their query.
 */
#include "cmd/connector/runtime/device_settings.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cmd/connector/runtime/schedule.h"
#include "cmd/connector/runtime/setting_values.h"
#include "internal/clock/unix_time.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/text/text.h"

namespace scanlume::runtime {
namespace {

constexpr std::int64_t kDefaultImageSeconds = 10;
// Caps durations in cc600_ad_playlist only; idle_image_display_sec keeps a value such as 5000.
constexpr std::int64_t kMaxImageSeconds = 3600;

// Sets all six keys on each item. itemText and deviceSettingsAt rely on that and follow find()
// without a null check, so idle items have to be built here.
json::Value playlistItem(std::string id, bool video, std::string url, bool enabled,
                         std::int64_t durationSec, std::string name) {
  json::Object item;
  item.append("id", std::move(id));
  item.append("type", video ? "video" : "image");
  item.append("url", std::move(url));
  item.append("enabled", enabled);
  item.append("duration_sec", durationSec);
  item.append("name", std::move(name));
  return json::Value(std::move(item));
}

const std::string& itemText(const json::Value& item, std::string_view key) {
  return item.find(key)->asString();
}
bool itemIsVideo(const json::Value& item) {
  return itemText(item, "type") == "video";
}

// Items that aren't objects, have no URL or repeat an earlier URL are left out. URLs are compared
// with their query here, so v.mp4?a and v.mp4?b are two items.
json::Array playlistFromItems(const json::Value* list) {
  json::Array out;
  if (list == nullptr || !list->isArray()) return out;
  std::set<std::string> taken;
  const json::Array& items = list->asArray();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& item = items[i];
    if (!item.isObject()) continue;
    std::string url = stringSetting(item.find("url"));
    if (url.empty() || !taken.insert(url).second) continue;
    bool video = text::toLower(stringSetting(item.find("type"))) == "video";
    std::string id = stringSetting(item.find("id"));
    // i counts the source list, skipped entries included, so the first kept item can be "item-1".
    if (id.empty()) id = "item-" + std::to_string(i);
    const json::Value* enabled = item.find("enabled");
    std::int64_t duration = 0;
    if (!video) {
      // Videos keep 0; an image's 0 becomes 10 and its 5000 becomes 3600.
      duration = intSetting(item.find("duration_sec"));
      duration = duration < 1 ? kDefaultImageSeconds : std::min(duration, kMaxImageSeconds);
    }
    // Only a JSON false disables an item; the text "false" leaves it enabled.
    out.push_back(playlistItem(std::move(id), video, std::move(url),
                               !(enabled && enabled->isBool() && !enabled->asBool()), duration,
                               stringSetting(item.find("name"))));
  }
  return out;
}

std::set<std::string, std::less<>> disabledVideos(const json::Object& settings, bool trimmed) {
  std::set<std::string, std::less<>> disabled;
  for (const std::string& url : stringList(settings.find("idle_video_disabled_urls"))) {
    disabled.emplace(withoutQuery(trimmed ? text::trim(url) : std::string_view(url)));
  }
  return disabled;
}

json::Array playlistFromOlderKeys(const json::Object& settings) {
  json::Array out;
  const auto disabled = disabledVideos(settings, false);
  std::set<std::string> taken;
  const std::vector<std::string> videos = stringList(settings.find("idle_video_urls"));
  for (std::size_t i = 0; i < videos.size(); ++i) {
    std::string url(text::trim(videos[i]));
    if (url.empty() || !taken.insert(url).second) continue;
    // Worked out before the call below, which moves url away.
    bool enabled = !disabled.contains(withoutQuery(url));
    out.push_back(
        playlistItem("legacy-video-" + std::to_string(i), true, std::move(url), enabled, 0, ""));
  }
  std::string image(text::trim(runtimecfg::printedValue(settings.find("idle_image_url"))));
  // A JSON null prints as "<nil>" and means no image.
  if (!image.empty() && image != "<nil>") {
    std::int64_t seconds = intSetting(settings.find("idle_image_display_sec"));
    out.push_back(playlistItem("legacy-image", false, std::move(image), true,
                               seconds < 1 ? kDefaultImageSeconds : seconds, ""));
  }
  return out;
}

// URL without its query -> schedule. Of two keys naming one URL the first one is kept.
std::map<std::string, json::Object, std::less<>> schedulesByURL(const json::Object& settings) {
  std::map<std::string, json::Object, std::less<>> schedules;
  const json::Value* all = settings.find("idle_video_schedules");
  if (all == nullptr || !all->isObject()) return schedules;
  for (const json::Member& m : all->asObject()) {
    // Key "v.mp4?old" is held as "v.mp4" and so also covers "v.mp4?v=2".
    std::string url(withoutQuery(text::trim(m.key)));
    if (url.empty() || !m.value.isObject()) continue;
    schedules.try_emplace(std::move(url), m.value.asObject());
  }
  return schedules;
}

// The older kiosk key is read only when show_footer_status is absent. A value that isn't a boolean
// counts as true, so "yes" beats a false in the older key.
bool footerFlag(const json::Object& settings) {
  const json::Value* flag = settings.find("show_footer_status");
  if (flag == nullptr) flag = settings.find("kiosk_show_status_footer");
  return flag == nullptr || !flag->isBool() || flag->asBool();
}

}  // namespace

// Disabled items count as usable here: a playlist holding one is returned, and the older keys
// aren't read.
json::Array idlePlaylist(const json::Object& settings) {
  json::Array playlist = playlistFromItems(settings.find("cc600_ad_playlist"));
  if (!playlist.empty()) return playlist;
  return playlistFromOlderKeys(settings);
}

json::Object deviceSettingsAt(const json::Object* settings, std::int64_t now) {
  json::Object out = cloneSettings(settings).value_or(json::Object{});
  const auto disabled = disabledVideos(out, true);
  const auto schedules = schedulesByURL(out);
  // The nullptr given for a URL without a schedule counts as active in scheduleActive.
  auto scheduleOf = [&](std::string_view url) -> const json::Object* {
    auto found = schedules.find(withoutQuery(url));
    return found == schedules.end() ? nullptr : &found->second;
  };
  auto playable = [&](std::string_view url) { return scheduleActive(scheduleOf(url), now); };

  json::Array kept;
  for (json::Value& item : idlePlaylist(out)) {
    if (!item.find("enabled")->asBool()) continue;
    if (itemIsVideo(item) && !playable(itemText(item, "url"))) continue;
    kept.push_back(std::move(item));
  }

  std::vector<std::string> candidates;
  for (const json::Value& item : kept) {
    if (itemIsVideo(item)) candidates.push_back(itemText(item, "url"));
  }
  // Older keys step in when no playlist video is kept, even though idlePlaylist found items.
  // idle_video_url is tried last, and the checks below apply to these URLs too.
  if (candidates.empty()) candidates = stringList(out.find("idle_video_urls"));
  if (candidates.empty()) candidates = stringList(out.find("idle_video_url"));

  json::Array videos;
  json::Object videoSchedules;
  std::set<std::string, std::less<>> taken;
  for (const std::string& candidate : candidates) {
    std::string url(text::trim(candidate));
    if (url.empty() || disabled.contains(withoutQuery(url)) || taken.contains(url) ||
        !playable(url)) {
      continue;
    }
    taken.insert(url);
    if (const json::Object* schedule = scheduleOf(url)) {
      // Only schedules of videos that play now are passed on, under the URL without its query.
      videoSchedules.set(std::string(withoutQuery(url)), json::Value(*schedule));
    }
    videos.emplace_back(std::move(url));
  }

  std::string image;
  for (const json::Value& item : kept) {
    if (!itemIsVideo(item)) {
      image = itemText(item, "url");
      break;
    }
  }

  out.set("cc600_ad_mode", "playlist");
  out.set("cc600_ad_playlist", std::move(kept));
  // Copied before videos is moved away by the next statement; "" when nothing plays.
  json::Value firstVideo = videos.empty() ? json::Value("") : videos.front();
  out.set("idle_video_urls", std::move(videos));
  out.set("idle_video_url", std::move(firstVideo));
  out.set("idle_image_url", std::move(image));
  out.erase("idle_video_disabled_urls");
  out.set("idle_video_schedules", std::move(videoSchedules));
  // Read before either key is written, since both then carry the same value.
  const bool footer = footerFlag(out);
  out.set("show_footer_status", footer);
  out.set("kiosk_show_status_footer", footer);
  return out;
}

json::Object deviceSettings(const json::Object* settings, const clock::Clock& clock) {
  return deviceSettingsAt(settings, clock::unixSeconds(clock));
}

}  // namespace scanlume::runtime
