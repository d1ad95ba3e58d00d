/*
 * Tests the media cache from its names up to the HTTP replies built on it. The first tests check
 * the pure name functions with tables; AssetCacheTest then syncs a data folder against a local
 * media server, and two fixtures derived from it put the open routes in front of that folder.
 * Tests change what the media server offers, the configuration or the clock, sync or fetch again,
 * and look at the files, the stored state and the requests the media server received.
 */
#include "cmd/connector/runtime/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/connector/runtime/asset_routes.h"
#include "cmd/connector/runtime/media_peer_test_support.h"
#include "cmd/connector/runtime/public_settings.h"
#include "internal/clock/manual_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/server.h"
#include "internal/runtimecfg/store.h"
#include "internal/runtimecfg/test_support.h"

namespace scanlume::runtime {
namespace {

namespace fs = std::filesystem;

// Covers decoding, replacement and cutting. A name of dots only, or none after the last "/", gives
// ""; so does a URL that does not parse, such as one with a bare space. In the "a." case the 201
// characters from the dot on are too long for an extension, so the name is cut as a whole: "a."
// and 148 letters make the 150.
TEST(AssetNamesTest, FileNameFromTheURL) {
  const std::string digest = crypto::sha256Hex("content");
  const std::string longStem(200, 'a');
  struct Case {
    std::string url;
    std::string name;
  };
  const Case cases[] = {
      {"https://m/a/Promo%20video.MP4?x=1", "Promo_video.MP4"},
      {"https://m/a/%D0%9F%D1%80%D0%B0%D0%B9%D1%81.png", "_____.png"},
      {"https://m/a/b/", ""},
      {"https://m", ""},
      {"https://m/a/%2E%2E", ""},
      {"https://m/a/...", ""},
      {"https://m/a/.", ""},
      {"https://m/a/x..y", "x..y"},
      {"https://m/" + longStem + ".mp4",
       std::string(150, 'a') + "_" + digest.substr(0, 12) + ".mp4"},
      {"https://m/a." + longStem, "a." + std::string(148, 'a') + "_" + digest.substr(0, 12)},
      {"https://m/a b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(assetFileName(c.url, digest), c.name) << c.url;
  // 150 letters, "_", 12 digest characters and ".mp4" make 167.
  EXPECT_EQ(assetFileName("https://m/" + longStem + ".mp4", digest).size(), 167u);
}

// Slashes at the end of the server are dropped however many there are. The scheme is matched in
// lower case only, and a relative path must begin with "/" to be joined to the server.
TEST(AssetNamesTest, ResolvesAgainstTheServer) {
  struct Case {
    const char* server;
    const char* text;
    const char* resolved;
  };
  const Case cases[] = {
      {"https://central/", " /media/logo.png ", "https://central/media/logo.png"},
      {"https://central//", "/media/logo.png", "https://central/media/logo.png"},
      {"https://central", "http://cdn/x.png", "http://cdn/x.png"},
      {"https://central", "ftp://cdn/x.png", ""},
      {"https://central", "HTTP://cdn/x.png", ""},
      {"", "/media/logo.png", ""},
      {"https://central", "media/logo.png", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveAssetURL(c.server, c.text), c.resolved) << c.text;
}

using testing::MediaPeer;

// A data folder, a local media server and a configuration whose settings name its files. Nothing
// is synced in SetUp: a test first changes what it needs, then calls sync().
class AssetCacheTest : public runtimecfg::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    media_.set(
        "/media/logo.png",
        {.body = "logo-v1", .etag = "\"l1\"", .lastModified = "Mon, 01 Jan 2024 00:00:00 GMT"});
    media_.set("/media/promo.mp4", {.body = std::string(1000, 'v'), .etag = "\"p1\""});
    // Redirects to bg.png, yet the cache must name the file after the URL that was asked for,
    // moved.png.
    media_.set("/media/moved.png", {.location = "/media/bg.png"});
    media_.set("/media/bg.png", {.body = "background"});
    media_.set("/media/empty.png", {.body = ""});
    media_.set("/media/big.png", {.body = std::string(3000, 'x')});
    // The URL ends in "/", so the file name has to come from the content digest and the extension
    // from the content type, without its "; q=1".
    media_.set("/media/", {.body = "nameless", .contentType = "image/png; q=1"});
    config_.server_url = media_.url() + "/";
    // "MEDIA/moved.png" has neither a leading "/" nor a scheme and the barcode picture is ftp, so
    // both resolve to nothing. The redirect is reached through the full URL of the last playlist
    // item instead.
    setSettings(R"({
      "logo_url": " /media/logo.png ", "background_url": "MEDIA/moved.png",
      "barcode_image_url": "ftp://elsewhere/x.png",
      "idle_video_urls": ["/media/promo.mp4"],
      "cc600_ad_playlist": [
        {"url": "/media/missing.png", "type": "image", "enabled": false},
        {"url": "/media/empty.png", "type": "image"},
        {"url": "/media/big.png", "type": "image"},
        {"url": "/media/", "type": "image"},
        {"url": ")" +
                media_.url() + R"(/media/moved.png", "type": "image"}]})");
    // Lets the 1000 bytes of promo.mp4 through and stops the 3000 of big.png.
    options_.maxBytes = 2000;
  }

  void setSettings(const std::string& text) {
    // Replaces the settings as a whole: keys set by SetUp are gone unless the new text repeats
    // them.
    config_.bundle.payload.settings = json::parse(text).value().asObject();
  }
  void sync(bool force) { syncAssets(force, config_, dataDir(), clock_, options_); }
  fs::path dataDir() const { return path(""); }
  fs::path asset(std::string_view name) const { return path("assets") / name; }
  AssetState state() const { return loadAssetsState(AssetPaths(dataDir())); }
  std::string resolved(std::string_view p) const { return media_.url() + std::string(p); }

  MediaPeer media_;
  runtimecfg::RuntimeConfig config_;
  clock::ManualClock clock_;
  DownloadOptions options_;
};

// Seven URLs resolve and four end up held: missing.png is not on the server, empty.png has no
// content and big.png is over the limit. One failure must not keep the others out.
TEST_F(AssetCacheTest, FetchesRecordsAndPrunes) {
  // Of these three only old.jpg may go: no URL names it, while the ".asset-" file could belong to
  // a running download and folders are skipped.
  put("assets/old.jpg", "old");
  put("assets/.asset-123.new", "partial");
  fs::create_directories(asset("folder"));
  sync(false);

  const AssetState s = state();
  const AssetIndex index = loadAssetsIndex(AssetPaths(dataDir()));
  std::map<std::string, std::string> names;
  for (const auto& [url, record] : s.assets) names[url] = record.filename;
  // A nameless URL's file is called after the first 32 hex digits of its content's digest.
  const std::string nameless = crypto::sha256Hex("nameless").substr(0, 32) + ".png";
  EXPECT_EQ(names, (std::map<std::string, std::string>{{resolved("/media/logo.png"), "logo.png"},
                                                       {resolved("/media/promo.mp4"), "promo.mp4"},
                                                       {resolved("/media/moved.png"), "moved.png"},
                                                       {resolved("/media/"), nameless}}));
  // Both index files must tell the same story, as the plain index is the fallback when the state
  // has no record.
  EXPECT_EQ(index, names);
  const AssetRecord& logo = s.assets.at(resolved("/media/logo.png"));
  EXPECT_EQ(logo.sha256, crypto::sha256Hex("logo-v1"));
  EXPECT_EQ(logo.etag, "\"l1\"");
  EXPECT_EQ(logo.last_modified, "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(logo.content_length, 7);
  EXPECT_EQ(get("assets/moved.png"), "background");  // followed the redirect
  EXPECT_EQ(get("assets/promo.mp4"), std::string(1000, 'v'));
  EXPECT_FALSE(fs::exists(asset("old.jpg")));
  EXPECT_FALSE(fs::exists(asset("empty.png")));
  EXPECT_FALSE(fs::exists(asset("big.png")));
  EXPECT_TRUE(fs::exists(asset(".asset-123.new")));
  EXPECT_TRUE(fs::is_directory(asset("folder")));
  EXPECT_EQ(media_.requests("/media/missing.png").size(), 1u);  // disabled items are held too
  EXPECT_EQ(get("assets.json").back(), '}');                    // no final newline
  struct stat info {};
  ASSERT_EQ(::stat(path("assets-state.json").c_str(), &info), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(info.st_mode & 0777, 0644);

  // Held files are not fetched again without force.
  media_.clearRequests();
  sync(false);
  // The files are usable and the sync is not forced, so no request goes out, not even a
  // conditional one.
  EXPECT_TRUE(media_.requests("/media/logo.png").empty());
  EXPECT_TRUE(media_.requests("/media/promo.mp4").empty());
}

// Changes two pictures in different ways: the logo keeps its content under a new ETag, while the
// target of moved.png is replaced by new content.
TEST_F(AssetCacheTest, ForcedSyncRefetchesPictures) {
  sync(false);
  struct stat before {};
  ASSERT_EQ(::stat(asset("logo.png").c_str(), &before), 0);
  // The same body with a new ETag and no Last-Modified: the record has to change although the file
  // does not.
  media_.set("/media/logo.png", {.body = "logo-v1", .etag = "\"l2\""});
  media_.set("/media/moved.png", {.body = "background-v2"});
  media_.clearRequests();
  sync(true);

  // Unconditional refetch of pictures; the video is left alone.
  EXPECT_EQ(media_.requests("/media/logo.png"), std::vector<std::string>{"|"});
  EXPECT_TRUE(media_.requests("/media/promo.mp4").empty());
  struct stat after {};
  ASSERT_EQ(::stat(asset("logo.png").c_str(), &after), 0);
  // A file replaced in one step would get a new inode, so an equal number shows that the old one
  // was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino);  // same digest: the file stays
  const AssetRecord logo = state().assets.at(resolved("/media/logo.png"));
  EXPECT_EQ(logo.etag, "\"l2\"");
  // The record is that of the latest reply and not a merge: the date of the first reply must not
  // survive.
  EXPECT_EQ(logo.last_modified, "");
  EXPECT_EQ(get("assets/moved.png"), "background-v2");
  EXPECT_EQ(state().assets.at(resolved("/media/moved.png")).sha256,
            crypto::sha256Hex("background-v2"));
}

// Follows one URL through a lost file, a 304, a full fetch and a 404, then through settings that
// no longer want it. The steps build on each other, so their order matters.
TEST_F(AssetCacheTest, LostFilesAndFailures) {
  sync(false);
  // The file is gone while the server answers 304 to the old ETag: the URL drops out once,
  // then comes back through an unconditional fetch.
  fs::remove(asset("logo.png"));
  media_.clearRequests();
  sync(false);
  // The media server notes each request as the ETag and the date it was sent, joined by "|"; here
  // both come from the record of the lost file.
  EXPECT_EQ(media_.requests("/media/logo.png"),
            std::vector<std::string>{"\"l1\"|Mon, 01 Jan 2024 00:00:00 GMT"});
  // The 304 gives back the old record, but its file is still missing, so the second check in
  // syncAssets leaves the URL out.
  EXPECT_FALSE(state().assets.contains(resolved("/media/logo.png")));
  // With the record gone there is no ETag left to send, so the server answers with the content.
  sync(false);
  EXPECT_EQ(get("assets/logo.png"), "logo-v1");

  // A failing fetch keeps a file that is still there.
  media_.set("/media/logo.png", {.status = 404});
  // Forced, because a usable file would otherwise not be requested and the 404 would never be met.
  sync(true);
  EXPECT_EQ(get("assets/logo.png"), "logo-v1");
  EXPECT_TRUE(state().assets.contains(resolved("/media/logo.png")));

  // A video named only by the older keys goes once it is no longer wanted.
  setSettings(R"({"idle_video_urls": []})");
  sync(false);
  EXPECT_FALSE(fs::exists(asset("promo.mp4")));
  // The new settings hold nothing but an empty list, so the pictures go along with the video.
  EXPECT_TRUE(state().assets.empty());
}

// Calls downloadAsset directly, since syncAssets swallows the errors whose texts are checked here.
TEST_F(AssetCacheTest, DownloadErrors) {
  httpclient::Client client;
  struct Case {
    const char* path;
    const char* error;
  };
  // For big.png the message says 2001, one more than the limit of 2000, and not the 3000 bytes of
  // the whole body.
  const Case cases[] = {
      {"/media/nothing.png", "asset HTTP 404"},
      {"/media/empty.png", "asset size invalid: 0"},
      {"/media/big.png", "asset size invalid: 2001"},
  };
  for (const Case& c : cases) {
    auto got = downloadAsset(client, resolved(c.path), asset(""), {}, true, options_);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message, c.error) << c.path;
  }
  // An assertion rather than an expectation: is_empty throws when the folder does not exist.
  ASSERT_TRUE(fs::is_directory(asset("")));
  EXPECT_TRUE(fs::is_empty(asset("")));  // no temporary file left behind
}

// The settings still name files, but without a server syncAssets returns before it writes an
// index.
TEST_F(AssetCacheTest, NoServerNoSync) {
  config_.server_url.clear();
  sync(false);
  EXPECT_FALSE(fs::exists(path("assets.json")));
}

// Serves the routes over a real connection, with the configuration taken from memory: a test
// changes config_ and the next request sees it, with no config.json involved.
class AssetRoutesTest : public AssetCacheTest {
 protected:
  void SetUp() override {
    AssetCacheTest::SetUp();
    config_.bundle.payload.store_name = "Bundle Store";
    config_.source_connection_mode = "pg";
    httpserver::Router& router = router_;
    // A loadConfig is given, so the context needs no configuration store. The lambda reads the
    // fixture's members on each call, which lets a test break the loading halfway through.
    registerAssetRoutes(router, {dataDir(),
                                 [this]() -> Result<runtimecfg::RuntimeConfig> {
                                   if (failLoad_) return fail("config broken");
                                   return config_;
                                 },
                                 &clock_});
    server_ = httpserver::Server::listen({}, router_.handler()).value();
    server_->start();
  }

  // The head is the request line and its headers, each ended by CRLF; Host, Connection and the
  // blank line are added here. headRequest must be true for HEAD, whose reply announces a length
  // but carries no body.
  httpserver::testing::RawResponse request(const std::string& head, bool headRequest = false) {
    httpserver::testing::RawConnection connection(server_->port());
    connection.send(head + "Host: x\r\nConnection: close\r\n\r\n");
    return connection.read(headRequest);
  }
  httpserver::testing::RawResponse fetch(const std::string& target,
                                         const std::string& headers = "") {
    return request("GET " + target + " HTTP/1.1\r\n" + headers);
  }

  // Declared before the server, so it is destroyed after it: the server's handler comes from this
  // router.
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  bool failLoad_ = false;
};

// Mixes held and unheld URLs, values to be tidied and values that must stay private. The trimmed
// note, the store name taken from the bundle in place of null, and the connection mode show what
// the reply adds to the raw settings.
TEST_F(AssetRoutesTest, PublicSettingsPointAtTheCache) {
  setSettings(R"({"logo_url": " /media/logo.png ", "background_url": "https://cdn/bg.png",
    "admin_pin": "1", "vnc_password": "2", "device_code": "3", "store_name": null,
    "idle_video_urls": ["/media/promo.mp4", "/media/uncached.mp4"], "note": "  hi ",
    "cc600_ad_playlist": [{"url": "/media/promo.mp4", "type": "video"},
                          {"url": "/media/uncached.png", "type": "image"}]})");
  // Both fail to download, so they stay wanted but unheld while the reply is built.
  media_.set("/media/uncached.png", {.status = 500});
  media_.set("/media/uncached.mp4", {.status = 500});
  sync(false);

  auto reply = fetch("/api/public-settings");
  ASSERT_EQ(reply.status, 200);
  auto body = json::parse(reply.body).value();
  EXPECT_EQ(body.find("ok")->asBool(), true);
  const json::Value& s = *body.find("settings");
  // The "v" parameter is the first 12 hex digits of the content's digest, so new content under an
  // old name gets a new URL.
  const std::string logoV = crypto::sha256Hex("logo-v1").substr(0, 12);
  const std::string promoV = crypto::sha256Hex(std::string(1000, 'v')).substr(0, 12);
  EXPECT_EQ(s.find("logo_url")->asString(), "/api/assets/logo.png?v=" + logoV);
  EXPECT_EQ(s.find("background_url")->asString(), "https://cdn/bg.png");
  EXPECT_EQ(s.find("note")->asString(), "hi");
  EXPECT_EQ(s.find("store_name")->asString(), "Bundle Store");
  EXPECT_EQ(s.find("connection_mode")->asString(), "pg");
  // A video that is not held is left out of the list, whereas a picture or a playlist item keeps
  // its original URL.
  EXPECT_EQ(json::write(*s.find("idle_video_urls")),
            R"(["/api/assets/promo.mp4?v=)" + promoV + R"("])");
  EXPECT_EQ(s.find("idle_video_url")->asString(), "/api/assets/promo.mp4?v=" + promoV);
  const json::Array& playlist = s.find("cc600_ad_playlist")->asArray();
  ASSERT_EQ(playlist.size(), 2u);
  EXPECT_EQ(playlist[0].find("url")->asString(), "/api/assets/promo.mp4?v=" + promoV);
  EXPECT_EQ(playlist[1].find("url")->asString(), "/media/uncached.png");
  for (const char* secret : {"admin_pin", "vnc_password", "device_code"}) {
    EXPECT_FALSE(s.find(secret)) << secret;
  }

  // A broken configuration has to show as a 500 with its message, not as the earlier reply.
  failLoad_ = true;
  reply = fetch("/api/public-settings");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(json::parse(reply.body).value().find("detail")->asString(), "config broken");
}

// The route over config.json of the data folder, as the connector has it: every change of what
// the reply is made of is seen by the next request, and nothing else builds it again.
class PublicSettingsCacheTest : public AssetCacheTest {
 protected:
  static constexpr std::int64_t kStart = 1704067200;  // the clock's start

  // The schedule allows the promo video from 10 to 20 seconds after the clock's start, so at first
  // no idle video is shown.
  void SetUp() override {
    AssetCacheTest::SetUp();
    config_.bundle.payload.store_name = "Bundle Store";
    setSettings(R"({"logo_url": "/media/logo.png", "store_name": "Store 1",
      "cc600_ad_playlist": [{"url": "/media/promo.mp4", "type": "video"},
                            {"url": "/media/logo.png", "type": "image"}],
      "idle_video_schedules": {"/media/promo.mp4": {"mode": "once", "start_at": )" +
                std::to_string(kStart + 10) + R"(, "end_at": )" + std::to_string(kStart + 20) +
                "}}}");
    // As after the connector's first sync.
    fs::create_directories(asset(""));
    save();
    registerAssetRoutes(router_, context_);
    server_ = httpserver::Server::listen({}, router_.handler()).value();
    server_->start();
  }

  // Saves through a store of its own, not configStore_: the reading side can learn of the change
  // only from the file.
  void save() { ASSERT_TRUE(runtimecfg::ConfigStore(dataDir(), clock_).save(config_)); }

  // The reply of the route, which must be the one the cache gives.
  std::string fetchSettings() {
    auto reply = httpserver::testing::exchange(
        server_->port(), "GET /api/public-settings HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    return reply.body;
  }

  // configStore_ belongs to a base class and so outlives the router, as the context demands.
  AssetRouteContext context_{.dataDir = dataDir(), .clock = &clock_, .config = &configStore_};
  // Asked next to the route over the same context: the pointer it returns tells whether a reply
  // was built again, which the HTTP body cannot show.
  PublicSettings settings_{context_};
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
};

// Each case starts from what the one before left behind, so they cannot be reordered. The clock's
// advances add up to 9, 9.999, 10 and 20 seconds: the schedule begins exactly at 10 and is already
// over at 20.
TEST_F(PublicSettingsCacheTest, EveryChangeIsSeenByTheNextRequest) {
  const std::string logo = "\"logo_url\":\"/api/assets/logo.png?v=";
  const std::string promo = "\"idle_video_url\":\"/api/assets/promo.mp4?v=";
  struct Case {
    const char* change;
    std::function<void()> make;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
    bool sameReply = false;  // nothing it is made of changed: the reply is not built again
  };
  // At 9 seconds a new reply is expected though its idle video is still empty; 999 milliseconds
  // later, within the same second, the old one must be returned.
  const Case cases[] = {
      {"nothing",
       [] {},
       {"\"store_name\":\"Store 1\"", "\"logo_url\":\"/media/logo.png\""},
       {promo},
       true},
      {"the assets synced",
       [&] { sync(false); },
       {logo + crypto::sha256Hex("logo-v1").substr(0, 12)},
       {promo}},
      {"another file of the data folder written", [&] { put("devices.json", "[]"); }, {}, {}, true},
      {"the clock a second before a schedule",
       [&] { clock_.advance(std::chrono::seconds(9)); },
       {"\"idle_video_url\":\"\""},
       {promo}},
      {"the clock within the second",
       [&] { clock_.advance(std::chrono::milliseconds(999)); },
       {"\"idle_video_url\":\"\""},
       {promo},
       true},
      {"a schedule begins", [&] { clock_.advance(std::chrono::milliseconds(1)); }, {promo}, {}},
      {"the settings saved",
       [&] {
         config_.bundle.payload.settings->set("store_name", "Store 2");
         save();
       },
       {"\"store_name\":\"Store 2\"", promo},
       {}},
      {"the logo changed and synced again",
       [&] {
         media_.set("/media/logo.png", {.body = "logo-v2"});
         sync(true);
       },
       {logo + crypto::sha256Hex("logo-v2").substr(0, 12)},
       {}},
      {"the cached logo removed",
       [&] { fs::remove(asset("logo.png")); },
       {"\"logo_url\":\"/media/logo.png\""},
       {}},
      {"the schedule ends",
       [&] { clock_.advance(std::chrono::seconds(10)); },
       {"\"idle_video_url\":\"\""},
       {promo}},
  };
  // Taken before the loop so that the first case, which changes nothing, has a reply to be
  // compared with.
  auto last = settings_.reply().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    c.make();
    const std::string body = fetchSettings();
    auto reply = settings_.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(body, **reply);
    // Compares the pointers, not the texts: a reply built again with equal content counts as a new
    // one.
    EXPECT_EQ(*reply == last, c.sameReply);
    for (const std::string& text : c.holds) EXPECT_NE(body.find(text), std::string::npos) << text;
    for (const std::string& text : c.lacks) EXPECT_EQ(body.find(text), std::string::npos) << text;
    last = *reply;
  }
}

// Checks what browsers rely on to play and keep media: type, long caching, ranges, revalidation
// and HEAD.
TEST_F(AssetRoutesTest, ServesCachedFiles) {
  sync(false);
  auto whole = fetch("/api/assets/promo.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), 1000u);
  EXPECT_EQ(whole.headers["content-type"], "video/mp4");
  EXPECT_EQ(whole.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(whole.headers["cache-control"], "public,max-age=31536000,immutable");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");

  // Both ends of a range count, so 0-99 is 100 bytes; a range from 5000 lies beyond the 1000 bytes
  // of the file and gives 416.
  auto range = fetch("/api/assets/promo.mp4", "Range: bytes=0-99\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body.size(), 100u);
  EXPECT_EQ(fetch("/api/assets/promo.mp4", "Range: bytes=5000-6000\r\n").status, 416);
  // Sends back the date of the first reply, so the file counts as unchanged.
  EXPECT_EQ(fetch("/api/assets/promo.mp4",
                  "If-Modified-Since: " + whole.headers["last-modified"] + "\r\n")
                .status,
            304);
  auto head = request("HEAD /api/assets/promo.mp4 HTTP/1.1\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");

  // Without an extension the type must come from the content: plain text here, the PNG signature
  // below.
  put("assets/plain", "just some text");
  EXPECT_EQ(fetch("/api/assets/plain").headers["content-type"], "text/plain; charset=utf-8");
  put("assets/picture", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  EXPECT_EQ(fetch("/api/assets/picture").headers["content-type"], "image/png");
}

// Tries encoded separators, names of dots, a subfolder and a link. Each must get the same 404 as a
// file that does not exist, so the reply does not tell which of them is there.
TEST_F(AssetRoutesTest, ReachesNothingOutsideTheFolder) {
  sync(false);
  // The link's target and the inner picture are really created, so a 404 for them comes from the
  // route's rules and not from absence.
  put("config.json", "{}");
  put("assets/sub/inner.png", "inner");
  fs::create_symlink(path("config.json"), asset("link.json"));
  for (const char* target : {"/api/assets/", "/api/assets/..%5Cconfig.json", "/api/assets/x%5C..",
                             "/api/assets/...", "/api/assets/sub%2Finner.png", "/api/assets/sub",
                             "/api/assets/link.json", "/api/assets/missing.png"}) {
    auto reply = fetch(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "404 page not found\n") << target;
  }
  // The router sends a ".." element to the cleaned path, outside the route.
  EXPECT_EQ(fetch("/api/assets/%2E%2E").headers["location"], "/api");
}

}  // namespace
}  // namespace scanlume::runtime
