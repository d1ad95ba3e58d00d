/*
 * Checks the readers for loosely typed settings, the playlist built from them and the device
 * settings at fixed moments. Inputs are JSON literals, and compact writes results back to JSON
 * text, so a comparison covers key order as well as values. Time is passed in as Unix seconds or
 * through a manual clock, so the schedule tests don't depend on the day they run.
 */
#include "cmd/connector/runtime/device_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "cmd/connector/runtime/setting_values.h"
#include "internal/clock/manual_clock.h"

namespace scanlume::runtime {
namespace {

json::Object parseObject(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value->asObject();
}

std::string compact(const json::Value& value) {
  return json::write(value);
}

// One table serves three readers. intSetting cuts fractions toward zero (7.9 to 7, -7.9 to -7),
// stops at the largest int64 for 1e300 or too many digits, and gives 0 for text that isn't a whole
// number. stringSetting trims text. stringList takes a non-blank text as a list of one, untrimmed,
// and gives nothing for a number or boolean.
TEST(SettingValuesTest, ReadersCoerceEveryKind) {
  const json::Object input = parseObject(R"({
    "million": 1000000, "plain": 123456, "small": 0.00001, "frac": 7.9, "neg": -7.9,
    "huge": 1e300, "text": " 42 ", "bad": "4.5", "over": "99999999999999999999",
    "flag": true, "nothing": null, "list": [1000000, null, true, "a "], "blank": "  ",
    "word": " a b "})");
  const json::Object settings = *cloneSettings(&input);
  struct Case {
    const char* key;
    std::int64_t asInt;
    std::string asString;
    std::vector<std::string> asList;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"million", 1000000, "1e+06", {}},
      {"plain", 123456, "123456", {}},
      {"small", 0, "1e-05", {}},
      {"frac", 7, "7.9", {}},
      {"neg", -7, "-7.9", {}},
      {"huge", max, "1e+300", {}},
      {"text", 42, "42", {" 42 "}},
      {"bad", 0, "4.5", {"4.5"}},
      {"over", max, "99999999999999999999", {"99999999999999999999"}},
      {"flag", 0, "true", {}},
      {"nothing", 0, "", {}},
      {"absent", 0, "", {}},
      {"list", 0, "[1e+06 <nil> true a ]", {"1e+06", "<nil>", "true", "a "}},
      {"blank", 0, "", {}},
      {"word", 0, "a b", {" a b "}},
  };
  for (const Case& c : cases) {
    const json::Value* value = settings.find(c.key);
    EXPECT_EQ(intSetting(value), c.asInt) << c.key;
    EXPECT_EQ(stringSetting(value), c.asString) << c.key;
    EXPECT_EQ(stringList(value), c.asList) << c.key;
  }
  // No settings give no clone, which deviceSettingsAt turns into an empty object.
  EXPECT_FALSE(cloneSettings(nullptr).has_value());
}

// Eight entries give five items. The text at 0, the second a.mp4 at 4 and the entry without a URL
// at 5 drop out, and the generated ids keep their source positions: item-1, item-2, item-6,
// item-7. The duration "25" is read from text, while the text "false" doesn't disable e.png.
TEST(IdlePlaylistTest, NormalisesItems) {
  const json::Object settings = parseObject(R"({"cc600_ad_playlist": [
    "not an item",
    {"url": " a.mp4 ", "type": " Video ", "duration_sec": 30, "name": " Promo "},
    {"url": "b.png", "duration_sec": 0},
    {"url": "c.png", "duration_sec": 5000, "id": " x "},
    {"url": "a.mp4", "type": "image"},
    {"type": "image"},
    {"url": "d.png", "enabled": false, "duration_sec": "25"},
    {"url": "e.png", "enabled": "false", "id": null}
  ]})");
  EXPECT_EQ(
      compact(idlePlaylist(settings)),
      R"([{"id":"item-1","type":"video","url":"a.mp4","enabled":true,"duration_sec":0,"name":"Promo"},)"
      R"({"id":"item-2","type":"image","url":"b.png","enabled":true,"duration_sec":10,"name":""},)"
      R"({"id":"x","type":"image","url":"c.png","enabled":true,"duration_sec":3600,"name":""},)"
      R"({"id":"item-6","type":"image","url":"d.png","enabled":false,"duration_sec":25,"name":""},)"
      R"({"id":"item-7","type":"image","url":"e.png","enabled":true,"duration_sec":10,"name":""}])");
}

// Neither playlist entry is usable, one with a blank URL and one a number, so the older keys are
// read. The blank and the repeated video at 1 and 2 leave a gap between legacy-video-0 and
// legacy-video-3, and "v2.mp4?other" disables v2.mp4 since queries are ignored.
TEST(IdlePlaylistTest, FallsBackToTheOlderKeys) {
  const json::Object settings = parseObject(R"({
    "cc600_ad_playlist": [{"url": " "}, 5],
    "idle_video_urls": [" v1.mp4?x=1", "", "v1.mp4?x=1", "v2.mp4"],
    "idle_video_disabled_urls": ["v2.mp4?other"],
    "idle_image_url": " i.png ", "idle_image_display_sec": 5000})");
  EXPECT_EQ(
      compact(idlePlaylist(settings)),
      R"([{"id":"legacy-video-0","type":"video","url":"v1.mp4?x=1","enabled":true,"duration_sec":0,"name":""},)"
      R"({"id":"legacy-video-3","type":"video","url":"v2.mp4","enabled":false,"duration_sec":0,"name":""},)"
      R"({"id":"legacy-image","type":"image","url":"i.png","enabled":true,"duration_sec":5000,"name":""}])");
  EXPECT_EQ(compact(idlePlaylist(parseObject(R"({"idle_image_url": null})"))), "[]");
}

// The same settings are read inside and outside the evening video's window. off.mp4 is on the
// disabled list yet enabled in the playlist: it stays in cc600_ad_playlist and is missing from
// idle_video_urls. A schedule that isn't an object leaves always.mp4 playing at both times.
TEST(DeviceSettingsTest, KeepsWhatPlaysNow) {
  // 2024-03-10 is a Sunday; the evening video plays daily from 18:00 UTC for an hour.
  const std::int64_t start = 1710093600;  // 2024-03-10T18:00:00Z
  const json::Object settings = parseObject(R"({
    "store_name": "Shop", "admin_pin": "1234", "price": 1000000,
    "cc600_ad_playlist": [
      {"url": "https://m/evening.mp4?v=2", "type": "video"},
      {"url": "https://m/off.mp4", "type": "video"},
      {"url": "https://m/pic.png", "type": "image", "duration_sec": 15},
      {"url": "https://m/hidden.png", "type": "image", "enabled": false},
      {"url": "https://m/always.mp4", "type": "video"}],
    "idle_video_disabled_urls": [" https://m/off.mp4?any "],
    "idle_video_schedules": {
      " https://m/evening.mp4?old ": {"mode": "daily", "start_at": 1710093600},
      "https://m/unused.mp4": {"mode": "permanent"},
      "https://m/always.mp4": "not a schedule"},
    "show_footer_status": "yes", "kiosk_show_status_footer": false})");

  // One day and 60 seconds after the start: 18:01 on Monday, inside the daily hour.
  const json::Object inWindow = deviceSettingsAt(&settings, start + 86400 + 60);
  // Keys already in the input keep their place and new ones follow, so cc600_ad_mode comes after
  // the footer keys. show_footer_status "yes" isn't a boolean and becomes true, which also
  // overrides the false beside it.
  EXPECT_EQ(
      compact(json::Value(inWindow)),
      R"({"store_name":"Shop","admin_pin":"1234","price":1000000,)"
      R"("cc600_ad_playlist":[)"
      R"({"id":"item-0","type":"video","url":"https://m/evening.mp4?v=2","enabled":true,"duration_sec":0,"name":""},)"
      R"({"id":"item-1","type":"video","url":"https://m/off.mp4","enabled":true,"duration_sec":0,"name":""},)"
      R"({"id":"item-2","type":"image","url":"https://m/pic.png","enabled":true,"duration_sec":15,"name":""},)"
      R"({"id":"item-4","type":"video","url":"https://m/always.mp4","enabled":true,"duration_sec":0,"name":""}],)"
      R"("idle_video_schedules":{"https://m/evening.mp4":{"mode":"daily","start_at":1710093600}},)"
      R"("show_footer_status":true,"kiosk_show_status_footer":true,"cc600_ad_mode":"playlist",)"
      R"("idle_video_urls":["https://m/evening.mp4?v=2","https://m/always.mp4"],)"
      R"("idle_video_url":"https://m/evening.mp4?v=2","idle_image_url":"https://m/pic.png"})");

  // Exactly 19:00 on Monday: the end of the hour no longer belongs to the window.
  const json::Object outside = deviceSettingsAt(&settings, start + 86400 + 3600);
  EXPECT_EQ(compact(*outside.find("idle_video_urls")), R"(["https://m/always.mp4"])");
  EXPECT_EQ(compact(*outside.find("idle_video_schedules")), "{}");
  EXPECT_EQ(outside.find("cc600_ad_playlist")->asArray().size(), 3u);
  // The input is never changed.
  EXPECT_TRUE(settings.contains("idle_video_disabled_urls"));
}

// Covers the order in which the older keys are tried: idle_video_urls before idle_video_url, and
// show_footer_status before the kiosk key, where a null counts as present and gives true. In the
// last case the playlist's one video is disabled, so legacy.mp4 is used in its place.
TEST(DeviceSettingsTest, OlderVideoKeysAndFooterFlag) {
  struct Case {
    const char* settings;
    const char* videos;
    const char* video;
    bool footer;
  };
  const Case cases[] = {
      {"{}", "[]", R"("")", true},
      {R"({"idle_video_url": " only.mp4 ", "kiosk_show_status_footer": false})", R"(["only.mp4"])",
       R"("only.mp4")", false},
      {R"({"idle_video_urls": "one.mp4", "idle_video_url": "x.mp4", "show_footer_status": false,)"
       R"( "kiosk_show_status_footer": true})",
       R"(["one.mp4"])", R"("one.mp4")", false},
      {R"({"idle_video_urls": ["a.mp4", "b.mp4?q"], "idle_video_disabled_urls": "b.mp4",)"
       R"( "show_footer_status": null})",
       R"(["a.mp4"])", R"("a.mp4")", true},
      {R"({"cc600_ad_playlist": [{"url": "p.mp4", "type": "video", "enabled": false}],)"
       R"( "idle_video_urls": ["legacy.mp4"]})",
       R"(["legacy.mp4"])", R"("legacy.mp4")", true},
  };
  for (const Case& c : cases) {
    const json::Object settings = parseObject(c.settings);
    const json::Object out = deviceSettingsAt(&settings, 1710093600);
    EXPECT_EQ(compact(*out.find("idle_video_urls")), c.videos) << c.settings;
    EXPECT_EQ(compact(*out.find("idle_video_url")), c.video) << c.settings;
    EXPECT_EQ(out.find("show_footer_status")->asBool(), c.footer) << c.settings;
    EXPECT_EQ(out.find("kiosk_show_status_footer")->asBool(), c.footer) << c.settings;
    EXPECT_FALSE(out.contains("idle_video_disabled_urls")) << c.settings;
  }
  // Without settings the playlist, videos, image and schedules are still present but empty, and
  // the footer is on.
  EXPECT_EQ(compact(json::Value(deviceSettingsAt(nullptr, 0))),
            R"({"cc600_ad_mode":"playlist","cc600_ad_playlist":[],"idle_video_urls":[],)"
            R"("idle_video_url":"","idle_image_url":"","idle_video_schedules":{},)"
            R"("show_footer_status":true,"kiosk_show_status_footer":true})");
}

// The schedule has no mode and opens at 1710093600: one second before it nothing plays, at that
// second the video does, so the start belongs to the window.
TEST(DeviceSettingsTest, ReadsTheInjectedClock) {
  const json::Object settings = parseObject(
      R"({"idle_video_urls": ["v.mp4"], "idle_video_schedules": {"v.mp4": {"start_at": 1710093600}}})");
  clock::ManualClock clock(clock::SystemTime(std::chrono::seconds(1710093600 - 1)));
  EXPECT_EQ(compact(*deviceSettings(&settings, clock).find("idle_video_urls")), "[]");
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(compact(*deviceSettings(&settings, clock).find("idle_video_urls")), R"(["v.mp4"])");
}

}  // namespace
}  // namespace scanlume::runtime
