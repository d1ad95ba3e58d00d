/*
 * Drives the self-update through its HTTP routes, with a fake delivery service, a scripted manager
 * core and a clock moved by hand. A typical test publishes an entry, calls a route and then looks
 * at the status, the files in the data folder and the event log. install() starts an update and
 * polls until it ends; `backups` records the calls that reached the core. `backupReply` runs
 * between the verified download and the start of the installer, so tests use it to hold, fail or
 * disturb an update at that point. The naming of the installer file is tested directly, without
 * the fixture.
 */
#include "manager/selfupdate/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "internal/clock/manual_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpclient/json_call_test_support.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/version/version.h"
#include "manager/selfupdate/installer.h"
#include "testing/fakedelivery/installer.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

using Reply = httpclient::testing::JSONReply;

// The default answer of the scripted core; update() goes on to the launch only because `verified`
// is the boolean true.
json::Value verifiedBackup() {
  return json::Value::object(
      {{"ok", true}, {"kind", "pre-update"}, {"path", "/recovery/x"}, {"verified", true}});
}

// The self-update's routes on a loopback server, the fake delivery service publishing the fake
// installer, and a manager core whose backup route the test scripts.
struct SelfUpdateTest : ::testing::Test {
  // The order of the members matters: `published` is built on `delivery`, `coreClient` on `core`
  // and `http`, and `jobs` on `events` and `clock`. They are destroyed in the reverse order.
  testsupport::TempDir dir;
  DataFolder folder{dir.path()};
  std::unique_ptr<fakedelivery::Service> delivery = fakedelivery::Service::start().value();
  fakedelivery::ManagerInstaller published{*delivery};
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient coreClient{folder, core.address(), http};
  EventLog events{folder};
  clock::ManualClock clock;
  JobRegistry jobs{events, clock};
  // The bytes of a program that can be started. Tests that only look at the offer publish the text
  // "setup" instead.
  const std::string installer = files::readFile(SCANLUME_FAKE_INSTALLER_BIN).value();
  std::mutex mu;
  std::vector<json::Value> backups;  // the bodies of the backup calls
  std::function<Reply()> backupReply = [] { return Reply{200, verifiedBackup()}; };
  std::unique_ptr<SelfUpdate> update;
  httpserver::testing::Peer page;

  void SetUp() override {
    core.serve("/api/settings/backup/run",
               [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
                 // The function is copied under the lock and called outside it, so a reply that
                 // blocks does not keep `mu` held.
                 std::function<Reply()> reply;
                 {
                   std::lock_guard lock(mu);
                   backups.push_back(json::parse(request.readAll(1 << 20).value()).value());
                   reply = backupReply;
                 }
                 const Reply answer = reply();
                 httpserver::writeJSON(w, answer.status, answer.body);
               });
    // The base URL ends in "/", so each call also goes through the slash trimming in
    // fetchManagerComponent. `launch` keeps its default, so the fake installer is started by the
    // platform layer.
    update = std::make_unique<SelfUpdate>(
        SelfUpdateContext{.folder = folder,
                          .core = coreClient,
                          .events = events,
                          .jobs = jobs,
                          .clock = clock,
                          .deliveryBaseURL = [this] { return delivery->url() + "/"; }});
    page.handle("/api/manager-update/check", update->checkRoute());
    page.handle("/api/manager-update/preference", update->preferenceRoute());
    page.handle("/api/manager-update/install", update->installRoute());
    page.handle("/api/manager-update/status", update->statusRoute());
    page.start();
  }
  void TearDown() override {
    // The server stops first because its handlers point at the SelfUpdate. `update` is then
    // destroyed while the registry, event log and clock it uses still exist.
    page.stop();
    update.reset();  // waits for a running update
  }

  Reply call(std::string method, const std::string& path, std::string body = {}) {
    return httpclient::testing::callJSON(http, std::move(method), page.url() + path,
                                         std::move(body));
  }
  Reply check(bool manual = false) {
    return call("GET", manual ? "/api/manager-update/check?manual=1" : "/api/manager-update/check");
  }
  // Sends both values as given, so tests can pass blanks, capitals and unknown actions.
  Reply prefer(std::string_view action, std::string_view version) {
    return call("POST", "/api/manager-update/preference",
                json::write(json::Value::object(
                    {{"action", std::string(action)}, {"version", std::string(version)}})));
  }
  // Starts an update and waits for it to end; its last status.
  UpdateStatus install() {
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
    EXPECT_EQ(call("POST", "/api/manager-update/install").status, 202);
    EXPECT_TRUE(testsupport::eventually([&] { return !update->getUpdateStatus().running; }));
    return update->getUpdateStatus();
  }
  std::filesystem::path installerFile(std::string_view version) const {
    return installerPath(folder, version);
  }
  // Tells only what is visible at this moment. The installer is a separate process, so a test that
  // expects a start wraps this in eventually().
  bool installerStarted() const {
    return std::filesystem::exists(folder.root / "updates" / "fake-installer.marker");
  }
};

// The steps run in order on one fixture: the published entry, the stored answer and the clock
// carry over from step to step, so none can be moved or removed alone.
TEST_F(SelfUpdateTest, TheOfferFollowsTheVersionAndTheAdministratorsAnswer) {
  struct Step {
    std::string name;
    // Left empty where a step only repeats the check in another way.
    std::function<void(SelfUpdateTest&)> before;
    bool manual;
    bool available;
    bool showButton;
  };
  auto publish = [](std::string version) {
    return [version](SelfUpdateTest& t) { t.published.publish(version, "setup"); };
  };
  auto answer = [](std::string action, std::string version) {
    return
        [action, version](SelfUpdateTest& t) { ASSERT_EQ(t.prefer(action, version).status, 200); };
  };
  // Trace of the middle steps: 1.15.0 is ignored and hidden, yet shown when asked by hand. "later"
  // then clears the ignore and sets a reminder 72 hours on; one second before that the button is
  // still hidden, and one second later, exactly at the deadline, it is back. `available` is true
  // throughout, since no answer changes it.
  const Step steps[] = {
      {"the running version", publish(std::string(kVersion)), false, false, false},
      {"a newer version", publish("1.15.0"), false, true, true},
      {"the same numbers with a suffix", publish(std::string(kVersion) + "-hotfix"), false, true,
       true},
      {"no leading digit", publish("beta"), false, false, false},
      {"ignored",
       [&](SelfUpdateTest& t) {
         publish("1.15.0")(t);
         answer("ignore", "1.15.0")(t);
       },
       false, true, false},
      {"ignored, asked by hand", {}, true, true, true},
      {"later clears the ignore", answer(" LATER ", "1.15.0"), false, true, false},
      {"later, a second before 72 h",
       [](SelfUpdateTest& t) { t.clock.advance(hours(72) - seconds(1)); }, false, true, false},
      {"later, at 72 h", [](SelfUpdateTest& t) { t.clock.advance(seconds(1)); }, false, true, true},
      {"later, then a still newer version",
       [&](SelfUpdateTest& t) {
         // The earlier reminder has lapsed, so it is set anew. It names 1.15.0 while 1.15.1 is
         // published, and a reminder for another version hides nothing.
         answer("later", "1.15.0")(t);
         publish("1.15.1")(t);
       },
       false, true, true},
      {"ignore clears the reminder",
       [&](SelfUpdateTest& t) {
         // 1.15.1 is still the published version. Ignoring 1.15.2 replaces the whole record and so
         // drops the reminder for 1.15.1, which is why the button shows after one hour and not
         // after 72.
         answer("later", "1.15.1")(t);
         answer("ignore", "1.15.2")(t);
         t.clock.advance(hours(1));
       },
       false, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before(*this);
    const Reply reply = check(step.manual);
    ASSERT_EQ(reply.status, 200) << json::write(reply.body);
    EXPECT_EQ(reply.body.find("current_version")->asString(), kVersion);
    EXPECT_EQ(reply.body.find("available")->asBool(), step.available);
    EXPECT_EQ(reply.body.find("show_button")->asBool(), step.showButton);
    // Holds for each step because they all publish the same bytes, "setup", whatever the version.
    EXPECT_EQ(reply.body.find("sha256")->asString(), crypto::sha256Hex("setup"));
  }
  const std::string saved = files::readFile(folder.root / "manager-update-state.json").value();
  // Compares the exact text: the last answer was an ignore, so both reminder fields are empty and
  // left out, and the rest is indented by two spaces.
  EXPECT_EQ(saved, "{\n  \"ignored_version\": \"1.15.2\"\n}");
}

// "Later" answered while the clock ran a year ahead would hide the offer for the year once the
// clock is put right: it has lapsed. Answered after that, it hides the offer for 72 hours.
TEST_F(SelfUpdateTest, ALaterAnsweredUnderAClockThatRanAheadLapsesOnceItIsPutRight) {
  published.publish("1.15.0", "setup");
  const auto shown = [&] { return check().body.find("show_button")->asBool(); };
  const clock::SystemTime real = clock.now();
  // The answer below stores a deadline of 365 days plus 72 hours from the real time. By the fast
  // clock that is 72 hours ahead, so the offer is hidden at first.
  clock.setNow(real + hours(24 * 365));
  ASSERT_EQ(prefer("later", "1.15.0").status, 200);
  EXPECT_FALSE(shown());
  // The stored deadline now lies 368 days ahead, more than the 72 hours a "later" can span, so it
  // counts as passed.
  clock.setNow(real);
  EXPECT_TRUE(shown());
  // Overwrites the far deadline with one 72 hours from the corrected time, which again hides the
  // offer up to its last second.
  ASSERT_EQ(prefer("later", "1.15.0").status, 200);
  clock.advance(hours(72) - seconds(1));
  EXPECT_FALSE(shown());
}

TEST_F(SelfUpdateTest, PreferencesAreCheckedBeforeTheyAreKept) {
  // The version is trimmed before it is tested, so a single space counts as empty.
  EXPECT_EQ(prefer("later", " ").body.find("error")->asString(), "invalid_update_preference");
  EXPECT_EQ(prefer("forget", "1.15.0").status, 400);
  // An unfinished object fails in the JSON reader and gets its own error, apart from well-formed
  // bodies with unusable values.
  const Reply notJSON = call("POST", "/api/manager-update/preference", "{");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(notJSON.body.find("error")->asString(), "invalid_json");
  EXPECT_EQ(call("GET", "/api/manager-update/preference").status, 405);
  // None of the refused requests above may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(folder.root / "manager-update-state.json"));

  ASSERT_EQ(prefer("later", "1.15.0").status, 200);
  struct stat info {};
  ASSERT_EQ(::stat((folder.root / "manager-update-state.json").c_str(), &info), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so the mode has to be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(SelfUpdateTest, AnUnpublishedOrUnpinnedInstallerIsNeitherOfferedNorInstalled) {
  published.publish("1.15.0", installer);
  // The valid entry from which each case starts, so a case differs from a good entry in one field
  // only.
  const json::Object good = published.entry();
  struct Case {
    std::string name;
    json::Object fields;
    std::string error;
  };
  const std::string notPublished =
      "установщик Corvel Manager пока не опубликован в Corvel Delivery";
  // A digest of " " is blank after trimming and reads as not published. The one of 64 "x" has the
  // right length, so it gets past that test and fails on its characters, as a malformed catalogue.
  const Case cases[] = {
      {"not available", {{"available", false}}, notPublished},
      {"no digest", {{"sha256", " "}}, notPublished},
      {"no url", {{"url", ""}}, notPublished},
      {"no version", {{"version", ""}}, notPublished},
      {"another key", {{"key", "agent"}}, "компонент Corvel Manager отсутствует в Corvel Delivery"},
      {"digest not hex",
       {{"sha256", std::string(64, 'x')}},
       "некорректный каталог Corvel Manager: каталог дал некорректный SHA-256 файла"},
      {"negative size",
       {{"size", -1}},
       "некорректный каталог Corvel Manager: каталог дал недопустимый размер файла -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object entry = good;
    for (const json::Member& field : c.fields) entry.set(field.key, field.value);
    published.setEntry(entry);
    // Both routes fetch the entry through fetchManagerComponent, so they must give the same text:
    // the check as a 502, the install as a 202 whose background task then ends in "error".
    const Reply offer = check();
    EXPECT_EQ(offer.status, 502);
    EXPECT_EQ(offer.body.find("error")->asString(), c.error);
    EXPECT_EQ(offer.body.find("current_version")->asString(), kVersion);
    const UpdateStatus status = install();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.error, c.error);
  }
  published.setEntry(good);
  // The blanks around "busy" are trimmed from the message.
  delivery->script(std::string(kInstallerEntryPath), {.status = 503, .body = " busy \n"});
  EXPECT_EQ(check().body.find("error")->asString(), "каталог Corvel Manager HTTP 503: busy");
  // Each attempt ended at the entry, before the download and so before the core was asked for a
  // backup.
  EXPECT_TRUE(backups.empty());
  EXPECT_FALSE(installerStarted());
}

TEST_F(SelfUpdateTest, AnInstallGoesThroughAVerifiedBackupToTheStartedInstaller) {
  published.publish("1.15.0", installer);
  const UpdateStatus status = install();
  EXPECT_EQ(status.phase, "installer_launched") << status.error;
  EXPECT_EQ(status.version, "1.15.0");
  EXPECT_EQ(status.message,
            "Установщик запущен. Подтвердите запрос Windows и дождитесь завершения обновления.");
  EXPECT_TRUE(status.error.empty());
  ASSERT_EQ(backups.size(), 1u);
  // Compared as text, so the body must hold `kind` and nothing else.
  EXPECT_EQ(json::write(backups[0]), R"({"kind":"pre-update"})");
  EXPECT_TRUE(testsupport::eventually([&] { return installerStarted(); }));
  // The file is still at its path after the start, with the published bytes.
  EXPECT_EQ(files::readFile(installerFile("1.15.0")).value(), installer);
  struct stat info {};
  ASSERT_EQ(::stat((folder.root / "updates").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(installerFile("1.15.0").c_str(), &info), 0);
  // The download is stored with 0600 and update() does not change that, so the owner's execute bit
  // seen here comes from the launch.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_NE(
      events.tail(4096).find("Manager update installer launched: current=" + std::string(kVersion) +
                             " target=1.15.0 path=" + installerFile("1.15.0").string()),
      std::string::npos);

  // The route must give the same final phase as getUpdateStatus does, nested under "update".
  const Reply polled = call("GET", "/api/manager-update/status");
  EXPECT_EQ(polled.body.find("update")->find("phase")->asString(), "installer_launched");
  EXPECT_EQ(call("POST", "/api/manager-update/status").status, 405);
}

// An entry may leave the installer's size out (or give 0): it is offered and installed, held
// down by its digest alone.
TEST_F(SelfUpdateTest, AnInstallerWithoutASizeIsOfferedAndCheckedByItsDigest) {
  published.publish("1.15.0", installer);
  json::Object withoutSize = published.entry();
  withoutSize.erase("size");
  json::Object sizeZero = published.entry();
  sizeZero.set("size", 0);
  // An absent size and a size of 0 must behave alike: neither is compared, and the size measured
  // at download goes to the launch.
  for (const json::Object& entry : {withoutSize, sizeZero}) {
    SCOPED_TRACE(json::write(json::Value(entry)));
    published.setEntry(entry);
    // Otherwise the file from the previous round would match the digest and be reused without a
    // download.
    std::filesystem::remove(installerFile("1.15.0"));
    const Reply offer = check();
    EXPECT_EQ(offer.status, 200);
    EXPECT_EQ(offer.body.find("available")->asBool(), true);
    const UpdateStatus status = install();
    EXPECT_EQ(status.phase, "installer_launched") << status.error;
    EXPECT_EQ(files::readFile(installerFile("1.15.0")).value(), installer);

    json::Object otherDigest = entry;
    // A well-formed digest that does not belong to the file: the entry itself is accepted, and the
    // mismatch only shows once the download has been hashed.
    otherDigest.set("sha256", std::string(64, '0'));
    published.setEntry(otherDigest);
    // The good file has to go first. A failed download leaves the target as it was, so the check
    // for a missing file below would find the old one.
    std::filesystem::remove(installerFile("1.15.0"));
    EXPECT_TRUE(install().error.starts_with("SHA-256 установщика не совпал: получен "));
    EXPECT_FALSE(std::filesystem::exists(installerFile("1.15.0")));
  }
}

TEST_F(SelfUpdateTest, ASecondInstallWhileOneRunsIsRefused) {
  published.publish("1.15.0", installer);
  std::promise<void> release;
  // Shared because the lambda goes into a std::function, which needs a copyable target; a plain
  // future can only be moved. If an assertion ends the test early, destroying the promise makes
  // this future ready as well, so the update is not left waiting in TearDown.
  std::shared_future<void> released = release.get_future().share();
  backupReply = [released] {
    released.wait();
    return Reply{200, verifiedBackup()};
  };
  ASSERT_EQ(call("POST", "/api/manager-update/install").status, 202);
  // Waits until the update stands in the held backup call, so the second request is sure to meet a
  // running update, and in a known phase.
  ASSERT_TRUE(testsupport::eventually([&] { return update->getUpdateStatus().phase == "backup"; }));
  const Reply second = call("POST", "/api/manager-update/install");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body.find("error")->asString(), "Обновление уже выполняется");
  // The refusal carries the status of the running update, so the page can go on showing its
  // progress.
  EXPECT_EQ(second.body.find("update")->find("phase")->asString(), "backup");
  release.set_value();
  ASSERT_TRUE(testsupport::eventually([&] { return !update->getUpdateStatus().running; }));
  EXPECT_EQ(update->getUpdateStatus().phase, "installer_launched");
  // One call only: the refused request started no work of its own.
  EXPECT_EQ(backups.size(), 1u);
}

TEST_F(SelfUpdateTest, AnInstallerThatAlreadyVerifiesIsNotDownloadedAgain) {
  published.publish("1.15.0", installer);
  // Puts the right bytes where downloadInstaller looks before it asks the delivery service.
  ASSERT_TRUE(files::ensureDir(installerFile("1.15.0").parent_path(), 0700));
  ASSERT_TRUE(files::writeFileAtomic(installerFile("1.15.0"), installer, 0600));
  EXPECT_EQ(install().phase, "installer_launched");
  EXPECT_TRUE(delivery->calls("/files/manager/1.15.0.exe").empty());

  // A file of the right size but other bytes is fetched again.
  std::string other = installer;
  // One flipped bit keeps the size, so only the digest can tell the two files apart.
  other[other.size() / 2] ^= 1;
  ASSERT_TRUE(files::writeFileAtomic(installerFile("1.15.0"), other, 0600));
  EXPECT_EQ(install().phase, "installer_launched");
  // One download over both installs, made by the second.
  EXPECT_EQ(delivery->calls("/files/manager/1.15.0.exe").size(), 1u);
  EXPECT_EQ(files::readFile(installerFile("1.15.0")).value(), installer);
}

TEST_F(SelfUpdateTest, ABackupThatIsNotVerifiedStopsBeforeTheInstallerStarts) {
  published.publish("1.15.0", installer);
  const std::string unverified = "резервная точка Manager перед обновлением не прошла проверку";
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  // The first three replies have status 200 and differ only in `verified`; anything but the
  // boolean true gives the same refusal. The last is a failed call, whose error text from the core
  // follows the wrapping message.
  const Case cases[] = {
      {"verified false",
       {200, json::Value::object({{"ok", true}, {"verified", false}})},
       unverified},
      {"no verified", {200, json::Value::object({{"ok", true}})}, unverified},
      {"verified as text", {200, json::Value::object({{"verified", "true"}})}, unverified},
      {"backup failed",
       {500, json::Value::object({{"ok", false}, {"error", "backup_verify: broken"}})},
       "не удалось создать резервную точку Manager перед обновлением: backup_verify: broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is captured by value, so the function does not depend on the loop variable.
    backupReply = [reply = c.reply] { return reply; };
    const UpdateStatus status = install();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.error, c.error);
    EXPECT_EQ(status.message, "Обновление не установлено");
    // The version was set when the download began, and failUpdate keeps it.
    EXPECT_EQ(status.version, "1.15.0");
    EXPECT_FALSE(installerStarted());
    // The verified installer stays for the next attempt.
    EXPECT_EQ(files::readFile(installerFile("1.15.0")).value(), installer);
  }
  // A failure also goes to the event log, which keeps it after the next install has reset the
  // status.
  EXPECT_NE(events.tail(4096).find("Manager background update failed: " + unverified),
            std::string::npos);
}

TEST_F(SelfUpdateTest, AnInstallerChangedAfterItsCheckIsNotStarted) {
  published.publish("1.15.0", installer);
  // While the core makes its backup, something rewrites the verified installer, size kept.
  backupReply = [this] {
    // This runs inside the backup call, after downloadInstaller has accepted the file and before
    // the launch. Only the digest handed to the launch can reveal the change.
    std::string changed = installer;
    changed[changed.size() / 2] ^= 1;
    EXPECT_TRUE(files::writeFileAtomic(installerFile("1.15.0"), changed, 0600));
    return Reply{200, verifiedBackup()};
  };
  const UpdateStatus status = install();
  EXPECT_EQ(status.phase, "error");
  // Only the start of the text is compared: the wrapping message from update(), then the launch's
  // own reason.
  EXPECT_TRUE(status.error.starts_with(
      "не удалось запустить установщик: файл установщика изменился после проверки"))
      << status.error;
  EXPECT_FALSE(installerStarted());
}

TEST_F(SelfUpdateTest, ADownloadThatDoesNotMatchTheEntryKeepsNothing) {
  published.publish("1.15.0", installer);
  // The entry keeps the size and digest of the whole file while the service delivers its first
  // half.
  published.setFile("/files/manager/1.15.0.exe", installer.substr(0, installer.size() / 2));
  UpdateStatus status = install();
  EXPECT_EQ(status.phase, "error");
  // The digest is wrong too, but the size is compared first and names the failure.
  EXPECT_EQ(status.error, "размер установщика " + std::to_string(installer.size() / 2) +
                              " вместо " + std::to_string(installer.size()));
  EXPECT_FALSE(std::filesystem::exists(installerFile("1.15.0")));
  // The folder stays, but neither the target nor a ".manager-update-" temporary may remain in it.
  EXPECT_TRUE(std::filesystem::is_empty(installerFile("1.15.0").parent_path()));
  EXPECT_TRUE(backups.empty());

  // The message begins with the `subject` given by downloadInstaller, and the address of the file
  // does not appear in it.
  delivery->script("/files/manager/1.15.0.exe", {.status = 404, .body = "gone"});
  EXPECT_EQ(install().error, "скачивание обновления HTTP 404: gone");
}

TEST_F(SelfUpdateTest, TheRunningVersionIsNotInstalled) {
  // The entry is valid and its file can be started; only the version comparison stops it.
  published.publish(std::string(kVersion), installer);
  const UpdateStatus status = install();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.error, "установлена актуальная версия Manager");
  // The version enters the status together with the "downloading" phase, which is not reached
  // here.
  EXPECT_TRUE(status.version.empty());
}

TEST(InstallerVersionTag, KeepsOnlyLettersDigitsDotsDashesAndUnderscores) {
  // The slash and the inner space vanish without a substitute, so "1.15/0 beta" closes up to
  // "1.150beta".
  EXPECT_EQ(installerVersionTag(" 1.15/0 beta_2-rc "), "1.150beta_2-rc");
  // The bytes of Cyrillic letters lie outside the ASCII ranges, so nothing is left and the
  // fallback is used.
  EXPECT_EQ(installerVersionTag("версия"), "current");
  EXPECT_EQ(installerPath(DataFolder{"/data"}, "1.15.0"),
            std::filesystem::path("/data/updates/ScanlumeConnectorSetup_1.15.0_candidate.exe"));
}

}  // namespace
}  // namespace scanlume::manager
