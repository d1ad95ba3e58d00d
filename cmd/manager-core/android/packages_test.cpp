/*
 * Checks the name rules and output errors by direct calls, and the package endpoints through HTTP
 * requests against a fake adb device. PackagesTest sets up device R1, a recording clock and the
 * core; each of its tests then gives the device a set of packages and sends requests. Results are
 * read from the reply, from the device's package states and from its shell log, where the order of
 * commands matters. Scenarios added to the fake adb make chosen commands fail a given number of
 * times.
 */
#include "cmd/manager-core/android/packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cmd/manager-core/android/android_test_support.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakeadb::Package;
using fakeadb::Words;
using testing::AndroidTest;
using testing::bodyOf;

TEST(PackageNamesTest, ListingsProtectionAndValidity) {
  // One input covers a blank line, padding, a duplicate, a line without the prefix and a CRLF
  // ending.
  EXPECT_EQ(parsePackageList("package:b\n\n  package:a \npackage:b\nc\r\n"),
            (std::vector<std::string>{"a", "b", "c"}));
  // The last listing is deliberately unsorted; c is the only name in it that the plain listing
  // lacks.
  const PackageStates states = packageStates("package:a\n", "package:b\n", "package:a\npackage:b\n",
                                             "package:c\npackage:b\npackage:a\n");
  EXPECT_EQ(states.removed, (std::vector<std::string>{"c"}));

  const AndroidOptions android{.agentPackage = "com.test.agent",
                               .clientPackage = "com.test.client"};
  // Covers each way to be protected: the fixed list, the two configured packages (one padded with
  // blanks), the launcher and webview substrings, and the speech rules, of which two are met in
  // mixed case.
  for (std::string_view name : {"android", "com.test.agent", " com.test.client ",
                                "com.android.settings", "org.my.launcher2", "x.webview.y",
                                "com.SVOX.pico", "com.acme.TextToSpeech", "org.voice.tts"}) {
    EXPECT_TRUE(isProtectedPackage(name, android)) << name;
  }
  // Two of these differ from protected names only by a capital letter. The last is merely
  // recommended for disabling, which gives no protection.
  for (std::string_view name :
       {"", "Com.android.settings", "org.my.Launcher", "com.google.android.youtube"}) {
    EXPECT_FALSE(isProtectedPackage(name, android)) << name;
  }
  EXPECT_TRUE(isRecommendedToDisable("com.google.android.apps.maps"));
  // The capital letters prevent a match, as this rule does not fold case.
  EXPECT_FALSE(isRecommendedToDisable("com.google.android.YouTube"));

  // Digits and underscores are allowed after the first character of a part, and a single part
  // without dots is enough.
  for (std::string_view name : {"android", "com.x_1.y2", "A.b"})
    EXPECT_TRUE(isPackageName(name)) << name;
  // Each name breaks a rule: a character outside the permitted set, an empty part in the middle or
  // at the start, or a part that begins with a digit.
  for (std::string_view name :
       {"", "com.x;reboot", "com..x", ".com", "com.1x", "com x", "com.x/.Y", "com.x'"}) {
    EXPECT_FALSE(isPackageName(name)) << name;
  }
  // The class may be relative with a leading dot or fully qualified, and may contain "$" as nested
  // class names do.
  for (std::string_view name :
       {"com.x/.Main", "com.x/com.x.ui.Main$Inner", "com.symbol.datawedge/.DWDemo"}) {
    EXPECT_TRUE(isComponentName(name)) << name;
  }
  // In order: no class, a lone dot, no package, a blank, a semicolon and a second slash.
  for (std::string_view name :
       {"com.x/", "com.x/.", "/.Main", "com.x/.Ma in", "com.x/.M;id", "com.x/.a/b"}) {
    EXPECT_FALSE(isComponentName(name)) << name;
  }
}

TEST(PackageNamesTest, OutputErrors) {
  // Ordinary success text contains none of the error markers.
  EXPECT_FALSE(adbOutputError("Package a new state: enabled\n", std::nullopt));
  // The marker is found regardless of case, while the message keeps its spelling and loses only
  // the outer blanks.
  EXPECT_EQ(adbOutputError(" Error: Unknown component \n", std::nullopt),
            Error("Error: Unknown component"));
  EXPECT_EQ(adbOutputError("java.lang.SecurityException", std::nullopt),
            Error("java.lang.SecurityException"));
  EXPECT_EQ(adbOutputError("Failure [x]", std::nullopt), Error("Failure [x]"));
  // Output of blanks alone adds nothing, so the error comes back unchanged.
  EXPECT_EQ(adbOutputError(" \n", Error("adb x: exit status 1: ")),
            Error("adb x: exit status 1: "));
  // The output is appended even if the message already ends with it, hence the doubled "out".
  EXPECT_EQ(adbOutputError("out\n", Error("adb x: exit status 1: out")),
            Error("adb x: exit status 1: out: out"));
}

TEST(SnapshotNameTest, KeepsLettersDigitsAndCyrillic) {
  // The "\xff" literal is split because "b" is a hex digit and would otherwise be read as part of
  // the escape. In the last case 40 + 1 + 39 characters make 80, although they take 81 bytes; a
  // limit in bytes would drop one more "y".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "device"},
      {"  ", "device"},
      {"!!!", "device"},
      {"Касса №2", "Касса__2"},
      {"._-Front door-_.", "Front_door"},
      {"a\xff"
       "b",
       "a_b"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(40, 'x') + std::string("Ж") + std::string(50, 'y'),
       std::string(40, 'x') + "Ж" + std::string(39, 'y')},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(snapshotName(input), expected) << input;
}

// Fixture with one device, R1, and a core whose clock records the pauses between attempts. The
// fixed start time makes snapshot file names and created_at predictable.
class PackagesTest : public AndroidTest {
 protected:
  void SetUp() override {
    AndroidTest::SetUp();
    device_ = adb().addDevice("R1");
    configureADB();
    // 2026-12-13T20:03:31Z
    clock_ = std::make_unique<testing::PauseRecordingClock>(
        clock::SystemTime(std::chrono::seconds(1797192211)));
    // The core gets a bare pointer while clock_ keeps ownership, so the clock has to be created
    // before this call. The two configured names make com.test.client a protected package in the
    // tests.
    startCore({.clock = clock_.get(),
               .android = {.agentPackage = "com.test.agent", .clientPackage = "com.test.client"}});
  }

  // Looks up the device's current state of one package. A missing name is recorded as a failure,
  // because the empty Package returned afterwards could satisfy an EXPECT_FALSE on its flags.
  Package package(const std::string& name) const {
    for (const Package& p : device_->packages()) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << "no package " << name;
    return {};
  }

  std::optional<fakeadb::Device> device_;
  std::unique_ptr<testing::PauseRecordingClock> clock_;
};

TEST_F(PackagesTest, ListsEveryPackageWithItsStateAndKind) {
  // Given out of name order, since the reply is expected sorted. The set covers enabled, disabled
  // and removed packages, with two launcher entries, one or none.
  device_->setPackages({
      {.name = "com.google.android.youtube", .launcher = {".Home", ".Shorts"}},
      {.name = "com.android.settings", .disabled = true},
      {.name = "com.acme.shop", .removed = true, .thirdParty = true},
      {.name = "com.test.client", .thirdParty = true, .launcher = {".MainActivity"}},
  });
  // The serial is mandatory; the next request shows that blanks around it are tolerated.
  EXPECT_EQ(get("/api/packages").status, 400);
  const auto response = get("/api/packages?serial=%20R1%20");
  ASSERT_EQ(response.status, 200) << response.body;
  // Comparing the whole body also fixes the key order, and that a package without launcher entries
  // reports null rather than an empty list. The removed package is expected with both system and
  // third_party false, although the device marks it as third-party.
  EXPECT_EQ(
      response.body,
      R"({"ok":true,"packages":[)"
      R"({"name":"com.acme.shop","description":"com.acme.shop","enabled":false,"removed":true,"system":false,"recommended":false,"protected":false,"third_party":false,"launchable":false,"launcher_components":null},)"
      R"({"name":"com.android.settings","description":"com.android.settings","enabled":false,"removed":false,"system":true,"recommended":false,"protected":true,"third_party":false,"launchable":false,"launcher_components":null},)"
      R"({"name":"com.google.android.youtube","description":"com.google.android.youtube","enabled":true,"removed":false,"system":true,"recommended":true,"protected":false,"third_party":false,"launchable":true,"launcher_components":["com.google.android.youtube/.Home","com.google.android.youtube/.Shorts"]},)"
      R"({"name":"com.test.client","description":"com.test.client","enabled":true,"removed":false,"system":false,"recommended":false,"protected":true,"third_party":true,"launchable":true,"launcher_components":["com.test.client/.MainActivity"]}],"user_id":0})"
      "\n");

  // Makes the listing of disabled packages fail once. The request must then fail as a whole
  // instead of returning a list with wrong states.
  adb().addScenario("1\tpm list packages -d\tfail\tboom");
  const auto failed = get("/api/packages?serial=R1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(
      *bodyOf(failed).find("error"),
      json::Value("не удалось прочитать отключённые приложения: adb shell pm list packages -d: "
                  "exit status 1: boom"));
}

TEST_F(PackagesTest, ApplyRefusesProtectedAndInvalidEntriesAndGoesOnWithTheRest) {
  device_->setPackages({
      {.name = "com.google.android.youtube"},
      {.name = "com.android.settings"},
      {.name = "com.symbol.datawedge"},
      {.name = "com.acme.shop"},
  });
  // The capitalised key, the padded mixed-case action and the padded package name are all
  // accepted. The raw string needs the j delimiter because "$(reboot)" followed by a quote would
  // end a plain one.
  const auto response = post("/api/packages/apply", R"j({"Serial":"R1","action":" Disable ",
      "components":["com.symbol.datawedge/.DWDemoActivity","com.symbol.datawedge/.Settings",
                    "com.acme.shop/.Main","com.acme.shop/.M;reboot","noslash",""],
      "packages":["com.android.settings"," com.google.android.youtube ","com.x;reboot","$(reboot)",""]})j");
  // One refused entry is enough for 502, even though three others were carried out; failures and
  // logs together tell which is which. The empty entries and "noslash" appear in neither list.
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(
      response.body,
      R"({"error":"не удалось применить состояние Android-приложений","failures":[)"
      R"("com.symbol.datawedge/.Settings: защищённый компонент","com.acme.shop/.M;reboot: недопустимое имя компонента",)"
      R"j("com.android.settings: защищён от отключения","com.x;reboot: недопустимое имя пакета","$(reboot): недопустимое имя пакета"],)j"
      R"("logs":["com.symbol.datawedge/.DWDemoActivity: Component {com.symbol.datawedge/.DWDemoActivity} new state: disabled-user",)"
      R"("com.acme.shop/.Main: Component {com.acme.shop/.Main} new state: disabled-user",)"
      R"("com.google.android.youtube: скрыт с устройства для пользователя 0: Success"],"ok":false})"
      "\n");
  // The valid package is hidden although others in the same request were refused.
  EXPECT_TRUE(package("com.google.android.youtube").removed);
  EXPECT_FALSE(package("com.android.settings").removed);
  EXPECT_EQ(package("com.acme.shop").offComponents,
            (std::vector<std::string>{"com.acme.shop/.Main"}));
  // Components go before packages, without a force-stop, while the package is stopped before it is
  // uninstalled. No refused name may show up here, which proves that checking happens before the
  // shell is reached.
  EXPECT_EQ(device_->shellLog(),
            (std::vector<Words>{
                {"pm", "disable-user", "--user", "0", "com.symbol.datawedge/.DWDemoActivity"},
                {"pm", "disable-user", "--user", "0", "com.acme.shop/.Main"},
                {"am", "force-stop", "com.google.android.youtube"},
                {"pm", "uninstall", "-k", "--user", "0", "com.google.android.youtube"}}));

  // A request without entries succeeds and has nothing to log.
  const auto nothing = post("/api/packages/apply", R"({"serial":"R1","action":"enable"})");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, "{\"logs\":[],\"ok\":true}\n");
  // An unknown action and a string in place of a list are bad requests, while a wrong HTTP method
  // gives 405.
  EXPECT_EQ(post("/api/packages/apply", R"({"action":"hide"})").status, 400);
  EXPECT_EQ(post("/api/packages/apply", R"({"packages":"x"})").status, 400);
  EXPECT_EQ(get("/api/packages/apply").status, 405);
}

TEST_F(PackagesTest, EnableBringsBackARemovedPackage) {
  // Both flags are set, so install-existing alone would leave the package disabled; the test
  // passes only if pm enable follows it.
  device_->setPackages({{.name = "com.acme.shop", .disabled = true, .removed = true}});
  const auto response = post("/api/packages/apply",
                             R"({"serial":"R1","action":"enable","packages":["com.acme.shop"]})");
  ASSERT_EQ(response.status, 200) << response.body;
  // The log line joins the texts of the two commands with "; ", in the order they ran.
  EXPECT_EQ(
      response.body,
      "{\"logs\":[\"com.acme.shop: возвращён для пользователя 0: Package com.acme.shop installed "
      "for user: 0; Package com.acme.shop new state: enabled\"],\"ok\":true}\n");
  EXPECT_FALSE(package("com.acme.shop").removed);
  EXPECT_FALSE(package("com.acme.shop").disabled);
}

TEST_F(PackagesTest, PackageCommandsAreTriedThreeTimes) {
  device_->setPackages(
      {{.name = "com.acme.shop", .disabled = true}, {.name = "com.acme.pay", .disabled = true}});
  // Exit status 0, but the output tells of an error.
  adb().addScenario("3\tpm enable com.acme.shop\tprint\tError: java.lang.SecurityException: busy");
  // Fails only twice, so the third attempt succeeds, whereas the other package uses up all three
  // attempts.
  adb().addScenario("2\tpm enable com.acme.pay\toffline");
  // Components are used here because a package would first go through install-existing, which has
  // no retries.
  const auto response = post(
      "/api/packages/apply",
      R"({"serial":"R1","action":"enable","components":["com.acme.shop/.Main","com.acme.pay/.Main"]})");
  EXPECT_EQ(response.status, 502);
  const json::Value reply = bodyOf(response);
  EXPECT_EQ(
      json::write(*reply.find("failures")),
      R"(["enable com.acme.shop/.Main после 3 попыток: Error: java.lang.SecurityException: busy"])");
  // The failed component is logged with its last output as well as being listed among the
  // failures.
  EXPECT_EQ(
      json::write(*reply.find("logs")),
      R"(["com.acme.shop/.Main: Error: java.lang.SecurityException: busy","com.acme.pay/.Main: Component {com.acme.pay/.Main} new state: enabled"])");
  // Each target pauses for 1 × 700 ms and 2 × 700 ms. The first fails a third time and the second
  // succeeds then, and neither waits again.
  EXPECT_EQ(clock_->pauses(), (std::vector<clock::Duration>{700ms, 1400ms, 700ms, 1400ms}));
}

TEST_F(PackagesTest, SnapshotThenRestoreBringsTheTerminalBack) {
  // One enabled, two disabled and two removed packages, matching the counts in the snapshot reply
  // below.
  device_->setPackages({
      {.name = "com.acme.a"},
      {.name = "com.acme.b", .disabled = true},
      {.name = "com.acme.c", .disabled = true},
      {.name = "com.acme.d", .removed = true},
      {.name = "com.android.shell", .removed = true},
  });
  // Restoring before a snapshot has been taken is a conflict, not an empty success.
  EXPECT_EQ(post("/api/packages/restore", R"({"serial":"R1"})").status, 409);

  const auto taken = post("/api/packages/snapshot", R"({"serial":" R1 "})");
  ASSERT_EQ(taken.status, 200) << taken.body;
  // The folder joins the device name, here "null", and the serial with "__"; the file is named
  // after the fixture's clock in UTC.
  const std::string file = "device-snapshots/null__R1/20261213T200331Z.json";
  EXPECT_EQ(taken.body, "{\"backup\":" + json::write(json::Value(path(file).string())) +
                            ",\"disabled\":2,\"enabled\":1,\"ok\":true,\"removed\":2}\n");
  // The exact text is compared, so a change of key order or indentation counts as a change of the
  // file format.
  EXPECT_EQ(DataDirTest::get(file),
            "{\n  \"version\": 2,\n  \"serial\": \"R1\",\n  \"device_name\": \"null\",\n  "
            "\"created_at\": "
            "1797192211,\n  \"enabled\": [\n    \"com.acme.a\"\n  ],\n  \"disabled\": [\n    "
            "\"com.acme.b\",\n "
            "   \"com.acme.c\"\n  ],\n  \"removed\": [\n    \"com.acme.d\",\n    "
            "\"com.android.shell\"\n  ]\n}");
  // The snapshot can be read and written by its owner only; the folder also lets the group list
  // and enter it.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf("device-snapshots/null__R1"), 0750u);

  // The terminal drifts: a disabled, b removed, c enabled, d and the shell back.
  device_->setPackages({
      {.name = "com.acme.a", .disabled = true},
      {.name = "com.acme.b", .disabled = true, .removed = true},
      {.name = "com.acme.c"},
      {.name = "com.acme.d"},
      {.name = "com.android.shell"},
  });
  // Clears what the snapshot logged, leaving only the commands of the restore to compare.
  fs::remove(device_->folder() / "shell-log");
  const auto restored = post("/api/packages/restore", R"({"serial":"R1","device_name":"ignored"})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(*bodyOf(restored).find("backup"), json::Value(path(file).string()));
  std::vector<Words> actions;
  // Leaves out the listings, so the expectation covers only commands that change something.
  for (const Words& words : device_->shellLog()) {
    if (words[0] != "pm" || words[1] != "list") actions.push_back(words);
  }
  // The snapshot's enabled packages come first, then the disabled, then the removed. Package b was
  // disabled but is now missing, so it is installed and enabled before being disabled again, while
  // c is present and needs only the disable. The shell package gets no command, being protected.
  EXPECT_EQ(actions, (std::vector<Words>{
                         {"cmd", "package", "install-existing", "--user", "0", "com.acme.a"},
                         {"pm", "enable", "com.acme.a"},
                         {"cmd", "package", "install-existing", "--user", "0", "com.acme.b"},
                         {"pm", "enable", "com.acme.b"},
                         {"pm", "disable-user", "--user", "0", "com.acme.b"},
                         {"am", "force-stop", "com.acme.b"},
                         {"pm", "disable-user", "--user", "0", "com.acme.c"},
                         {"am", "force-stop", "com.acme.c"},
                         {"am", "force-stop", "com.acme.d"},
                         {"pm", "uninstall", "-k", "--user", "0", "com.acme.d"},
                     }));
  EXPECT_FALSE(package("com.acme.a").disabled);
  EXPECT_TRUE(package("com.acme.b").disabled);
  EXPECT_FALSE(package("com.acme.b").removed);
  EXPECT_TRUE(package("com.acme.c").disabled);
  EXPECT_TRUE(package("com.acme.d").removed);
  // The snapshot has it as removed, yet protection wins and it stays installed.
  EXPECT_FALSE(package("com.android.shell").removed);
}

TEST_F(PackagesTest, RestoreTakesOnlyItsOwnSerialsNewestSnapshot) {
  // Writes a small snapshot by hand, with "disabled" null and no "removed" key; a restore has to
  // take both as empty.
  const auto put = [&](const std::string& file, const std::string& serial,
                       const std::string& enabled) {
    DataDirTest::put(file, R"({"version":2,"serial":")" + serial +
                               R"(","device_name":"x","created_at":1,"enabled":[)" + enabled +
                               R"(],"disabled":null})");
  };
  // Beta is the one expected, despite the earlier date in its file name and its upper-case
  // extension. Zeta comes later still but belongs to R11, so matching "R1" as a mere prefix of the
  // serial would pick the wrong file.
  put("device-snapshots/Alpha__R1/20260101T000000Z.json", "R1", R"("com.acme.old")");
  put("device-snapshots/Beta__R1/20250101T000000Z.JSON", "R1", R"("com.acme.new","bad;name")");
  put("device-snapshots/Zeta__R11/20270101T000000Z.json", "R11", R"("com.acme.other")");
  device_->setPackages({{.name = "com.acme.new", .disabled = true}});
  const auto response = post("/api/packages/restore", R"({"serial":"R1"})");
  EXPECT_EQ(response.status, 502);
  const json::Value reply = bodyOf(response);
  EXPECT_EQ(*reply.find("backup"),
            json::Value(path("device-snapshots/Beta__R1/20250101T000000Z.JSON").string()));
  // The invalid name read from the file is refused like one from a request, and the valid one
  // beside it is still enabled.
  EXPECT_EQ(json::write(*reply.find("failures")), R"(["bad;name: недопустимое имя пакета"])");
  EXPECT_FALSE(package("com.acme.new").disabled);

  // The folder name says R1 but the content says R2. This snapshot is selected and then refused
  // with 409; the restore does not fall back to Beta.
  put("device-snapshots/Gamma__R1/20240101T000000Z.json", "R2", "");
  const auto foreign = post("/api/packages/restore", R"({"serial":"R1"})");
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(*bodyOf(foreign).find("error"), json::Value("снимок принадлежит другому устройству"));
}

}  // namespace
}  // namespace scanlume::managercore
