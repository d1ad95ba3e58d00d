// The 1C install end to end: the routes on a real server, the extension catalog and package
// from a stand-in manager core, and the fake PowerShell decoding the launcher chain in place of
// Windows PowerShell and the package's script.

#include "manager/onec/installer.h"

#include <gtest/gtest.h>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/json/json.h"
#include "manager/onec/contract.h"
#include "manager/onec/routes.h"
#include "manager/onec/zip_test_support.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::onec {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

// The entrypoint has to name the script that offer() packs, or the contract check would not find
// it. The release and the platform come back in the job's log lines.
constexpr std::string_view kContract =
    R"({"schema_version":1,"installer_release":"2026.12-r7","archive_name":"pkg.zip",)"
    R"("entrypoint":"scripts/install.ps1","required_platform":"8.3.24",)"
    R"("target_configuration":{"name":"ut11"}})";

// The order of the members matters. `data` precedes what is built on it, and the installer follows
// the registry and the core client it refers to, so it is destroyed before them and can still join
// the registry's tasks.
struct InstallerTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path data = dir.path() / "data";
  fakemanagercore::FakeCore fakeCore{data};
  EventLog events{DataFolder{data}};
  JobRegistry jobs{events, clock::systemClock()};
  httpclient::Client http;
  CoreClient core{DataFolder{data}, fakeCore.address(), http};
  // The context holds references to `jobs` and `core`, so every part of the fixture sees the same
  // jobs as the installer.
  OneCInstaller installer{{.folder = data,
                           .jobs = jobs,
                           .core = core,
                           .clock = clock::systemClock(),
                           .powershell = SCANLUME_FAKE_POWERSHELL_BIN}};
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
  std::string shellLog = dir.file("shell.log");

  void SetUp() override {
    ::setenv("SCANLUME_TEXT_OPENER", SCANLUME_FAKE_SHELL_BIN, 1);
    ::setenv("SCANLUME_FOLDER_OPENER", SCANLUME_FAKE_SHELL_BIN, 1);
    ::setenv("SCANLUME_FAKE_SHELL_LOG", shellLog.c_str(), 1);
    ::unsetenv("SCANLUME_FAKE_SHELL_FAIL");
    router.handle("/api/1c/install/start", installStartRoute(installer));
    router.handle("/api/1c/install/open", installOpenRoute(jobs));
    server = std::move(*httpserver::Server::listen({}, router.handler()));
    server->start();
    // An HTTPS catalog by default, so tests that do not call bind() themselves pass the package
    // source check.
    bind("https://delivery.example/api/corvel-manager/extensions");
  }

  // Writes the binding from which the source check takes the catalog's address. A second call
  // replaces the file and applies to installs started afterwards.
  void bind(std::string_view extensionsURL) {
    ASSERT_TRUE(files::writeFileAtomic(
        data / "corvel-delivery-binding.json",
        json::write(json::Value::object({{"installation_token", "t"},
                                         {"configuration_type", "ut11"},
                                         {"extensions_url", std::string(extensionsURL)}})),
        0600));
  }

  // The package the core serves: the contract and a script that tells the fake what to do.
  void offer(const std::vector<std::string>& directives, std::string version = "1.2.3",
             std::vector<ZipEntry> extra = {}) {
    // Each directive becomes a "#fake" line, which is a plain comment to PowerShell and an
    // instruction to the fake program.
    std::string script = "param()\n";
    for (const std::string& line : directives) script += "#fake " + line + "\n";
    std::vector<ZipEntry> entries = {{std::string(kContractFileName), std::string(kContract)},
                                     {"scripts/install.ps1", script}};
    // Extra entries come after the regular ones, so even an archive with a bad path holds a valid
    // contract and script.
    entries.insert(entries.end(), extra.begin(), extra.end());
    const fs::path zip = dir.path() / "offered.zip";
    testing::writeZip(zip, entries);
    // The archive is read back from disk, so the digest and size in the catalog are those of the
    // very bytes the core serves.
    const std::string bytes = *files::readFile(zip);
    json::Array catalog;
    // The catalog says UT11 while the request says ut11, so the match has to ignore letter case.
    // The name carries a folder that must be dropped for the local file, pkg.zip, and the download
    // path has no host, so the source check takes it from the bound catalog address.
    catalog.push_back(json::Value::object({{"configuration", "UT11"},
                                           {"module", ""},
                                           {"connection_mode", ""},
                                           {"original_name", "packages/pkg.zip"},
                                           {"version", std::move(version)},
                                           {"sha256", crypto::sha256Hex(bytes)},
                                           {"size", bytes.size()},
                                           {"download_url", "/files/pkg.zip"}}));
    serve(std::move(catalog), bytes);
  }
  // Catalog and package are set separately, which lets a test make them disagree.
  void serve(json::Array catalog, std::string package) {
    fakeCore.setReply("/api/extensions", 200,
                      json::Value::object({{"ok", true}, {"extensions", json::Value(catalog)}}));
    fakeCore.setPackage(std::move(package));
  }

  // The request is written by hand, with the length counted in bytes, so malformed and oversized
  // bodies reach the server unchanged.
  httpserver::testing::RawResponse post(std::string_view path, std::string_view body) {
    return httpserver::testing::exchange(
        server->port(), "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  }
  static std::string startBody(std::string_view extra = "") {
    return R"({"configuration":"ut11","connection_type":"file",)"
           R"("connection_value":"C:\\Bases\\O'Neil \u2018x\u2019","user":"Admin",)"
           R"("password":")" +
           std::string("Pa$$ 'word' \\u043f\\u0430\\u0440\\u043e\\u043b\\u044c") + "\"" +
           std::string(extra) + "}";
  }
  // `extra` is pasted before the closing brace, so it has to begin with a comma. A reply that is
  // not JSON gives an empty id.
  std::string start(std::string_view extra = "") {
    const auto reply = post("/api/1c/install/start", startBody(extra));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = json::parse(reply.body);
    return body ? json::defaultText(body->find("job_id")) : "";
  }
  // The job as /api/job shows it, once done.
  json::Value finished(const std::string& id) {
    auto job = jobs.find(id);
    EXPECT_TRUE(job);
    // EXPECT_TRUE lets the test go on, so an unknown id has to return here before the pointer is
    // used.
    if (!job) return {};
    // The job ends on a task of the registry, not in the request that started it, so its state is
    // polled.
    EXPECT_TRUE(testsupport::eventually([&] { return jobs.view(*job).find("Done")->asBool(); }));
    // The slot is freed as the job ends.
    EXPECT_TRUE(testsupport::eventually([&] { return !installer.running(); }));
    return jobs.view(*job);
  }
  fs::path work(const std::string& id) const { return data / "1c-installer" / "jobs" / id; }
  // The path packageFolder() gives for no module, ut11 and version 1.2.3, the defaults of
  // startBody() and offer(). A test that offers another version has to look elsewhere.
  fs::path package() const {
    return data / "1c-installer" / "packages" / "common" / "ut11" / "1.2.3";
  }
  // What the fake program noted about its launch. The value is null until that file can be read,
  // so a test can poll it to learn that the script has started.
  json::Value seen(const std::string& id) const {
    return json::parse(files::readFile(work(id) / "fake-powershell-seen.json").value_or("null"))
        .value_or(json::Value());
  }
  // The log lines as one JSON text, which is enough for substring searches.
  static std::string logs(const json::Value& job) { return json::write(*job.find("Logs")); }
  // No file the install left behind holds the password.
  void expectPasswordNowhere() const {
    // Walks the whole temporary folder, so the job folders, the unpacked packages and the
    // manager's data are all covered.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string content = files::readFile(entry.path()).value_or("");
      EXPECT_EQ(content.find("пароль"), std::string::npos) << entry.path();
    }
  }
};

TEST_F(InstallerTest, SuccessRecordsTheScriptsResultAndLeavesNoPassword) {
  const fs::path report = dir.path() / "report.txt";
  // A real file, because the open route is asked to show it further down.
  ASSERT_TRUE(files::writeFileAtomic(report, "report", 0600));
  // The status has spaces and a capital letter, so the test passes only if checkInstallerResult()
  // trims it and ignores case.
  offer({"stdout=installed",
         "result={\"schema_version\":1,\"status\":\" Success \","
         "\"exit_code\":0,\"stage\":\"done\",\"target_version\":\"5.0\",\"report_path\":\"" +
             report.string() + "\",\"backup_directory\":\"" + dir.path().string() +
             "\",\"logs_directory\":\"" + dir.path().string() +
             "\",\"automatic_rollback\":{\"ok\":true},\"candidate\":true,"
             "\"api_test_required\":true}"});
  // Closing sessions is asked for without force, so the log must have the milder of the two
  // wordings.
  const std::string id = start(R"(,"close_local_sessions":true,"manage_apache":true)");
  ASSERT_TRUE(id.starts_with("1c-install-")) << id;
  const json::Value job = finished(id);
  EXPECT_TRUE(job.find("OK")->asBool()) << json::write(job);
  const std::string lines = logs(job);
  for (std::string_view line :
       {"Запуск автоматической установки 1С", "Найден установщик: pkg.zip · 1.2.3",
        "SHA-256 и размер архива подтверждены", "Контракт установщика подтверждён: 2026.12-r7",
        "Требуемая платформа 1С: 8.3.24", "Перед установкой Manager попытается штатно закрыть",
        "Запрос прав администратора Windows", "Интеграция 1С установлена",
        "Backup: ", "Отчёт: ", "Требуется физическая проверка HTTP API и синхронизации"}) {
    // Each text only has to occur somewhere in the log; neither the order nor the rest of the line
    // is compared.
    EXPECT_NE(lines.find(line), std::string::npos) << line;
  }
  const json::Value* result = job.find("Result");
  ASSERT_TRUE(result && result->isObject());
  std::vector<std::string> keys;
  for (const auto& member : result->asObject()) keys.push_back(member.key);
  // The exact list also shows that the launcher paths set before the run are gone: the view
  // replaced the result instead of adding to it.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "status", "exit_code", "stage", "message", "target_version", "report_path",
                      "logs_directory", "backup_directory", "automatic_rollback", "candidate",
                      "api_test_required", "installer_release", "package_version"}));
  EXPECT_EQ(json::defaultText(result->find("installer_release")), "2026.12-r7");
  EXPECT_EQ(json::defaultText(result->find("package_version")), "1.2.3");
  // This field is a raw JSON value, so whatever the script wrote there has to come through
  // unchanged.
  EXPECT_EQ(json::write(*result->find("automatic_rollback")), R"({"ok":true})");

  const json::Value saw = seen(id);
  const json::Value* parameters = saw.find("parameters");
  ASSERT_TRUE(parameters) << json::write(saw);
  // The value has passed through JSON and the nested PowerShell commands, and has to arrive with
  // its backslash and both kinds of quotes intact.
  EXPECT_EQ(json::defaultText(parameters->find("ConnectionValue")),
            "C:\\Bases\\O'Neil \u2018x\u2019");
  EXPECT_EQ(json::defaultText(parameters->find("PasswordFile")),
            (work(id) / "1c-password.txt").string());
  EXPECT_EQ(json::defaultText(saw.find("entry_script")),
            (package() / "scripts" / "install.ps1").string());
  EXPECT_TRUE(saw.find("close_sessions")->asBool());
  EXPECT_TRUE(saw.find("manage_apache")->asBool());
  // The catalog's blank mode became ws, and no module is sent because the request names none.
  EXPECT_EQ(fakeCore.lastDownloadQuery(), "configuration=ut11&connection_mode=ws");
  // Equality after the mask means exactly 0600, so group and others have no access to the archive.
  EXPECT_EQ(fs::status(work(id) / "pkg.zip").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(work(id) / "1c-password.txt"));
  expectPasswordNowhere();

  // What the install left opens in the right viewer.
  const auto open = [&](std::string_view kind) {
    return post("/api/1c/install/open",
                R"({"job_id":")" + id + R"(","kind":")" + std::string(kind) + "\"}")
        .status;
  };
  // Spaces and letter case in the kind are accepted; an unknown kind is answered with 400.
  EXPECT_EQ(open(" Report "), 200);
  EXPECT_EQ(open("logs"), 200);
  EXPECT_EQ(open("other"), 400);
  // The viewer is a separate program that may write its line after the reply has arrived, so the
  // log is polled. Two lines are expected for three requests, because the refused kind opens
  // nothing.
  EXPECT_TRUE(testsupport::eventually([&] {
    const std::string shell = files::readFile(shellLog).value_or("");
    return std::count(shell.begin(), shell.end(), '\n') == 2;
  }));
  const std::string shell = files::readFile(shellLog).value_or("");
  // The tab right after the path makes sure that the path ends there and is not just the start of
  // a longer one.
  EXPECT_NE(shell.find(report.string() + "\t"), std::string::npos) << shell;
  EXPECT_NE(shell.find(dir.path().string() + "\t"), std::string::npos) << shell;
  // No job has this id, so the route has nothing to open and answers 404.
  EXPECT_EQ(post("/api/1c/install/open", R"({"job_id":"1c-install-0","kind":"logs"})").status, 404);
}

TEST_F(InstallerTest, OutcomesOfTheScriptAndTheLauncher) {
  // Each case is a way for the run to fail. With exit code 98 and a reported success, the restore
  // text wraps the launcher's message. With no result.json, the log tails appear twice:
  // runElevatedInstall() puts them into its error, and runElevated() adds them again after
  // "PowerShell:".
  const struct {
    std::string_view name;
    std::vector<std::string> directives;
    std::string error;
    // True where the script leaves no result.json: the tails are then logged and the launcher
    // paths stay in the result.
    bool logsTails;
  } cases[] = {
      {"failure without a message",
       {"exit=3", R"(result={"status":"failed","exit_code":3,"stage":"backup","message":" ",)"
                  R"("report_path":"C:\\r.txt"})"},
       "установщик завершился с кодом 3 на этапе backup",
       false},
      {"failure with a message",
       {"exit=4", R"(result={"status":"success","exit_code":4,"message":" Ошибка 1С "})"},
       "Ошибка 1С",
       false},
      {"installed, Apache not restored",
       {"exit=98", "stderr=Не удалось восстановить Apache: httpd: timeout",
        R"(result={"status":"success","exit_code":0,"report_path":"C:\\r.txt"})"},
       "установка 1С завершена, но служебное восстановление Windows не выполнено: установка не "
       "завершена: Не удалось восстановить Apache: httpd: timeout",
       false},
      {"no result, output on stderr",
       {"exit=1", "stderr=boom", "stdout=partial"},
       "установка не завершена: boom | partial; PowerShell: boom | partial",
       true},
  };
  // The cases share one installer, so finished() has to see the slot free before the next start,
  // or that start would be refused.
  for (const auto& c : cases) {
    offer(c.directives);
    const std::string id = start();
    const json::Value job = finished(id);
    EXPECT_FALSE(job.find("OK")->asBool()) << c.name;
    EXPECT_EQ(json::defaultText(job.find("Error")), c.error) << c.name;
    EXPECT_NE(logs(job).find("ОШИБКА: "), std::string::npos) << c.name;
    EXPECT_EQ(logs(job).find("Подробность PowerShell: ") != std::string::npos, c.logsTails)
        << c.name;
    // The password file has to go after a failure just as after a success.
    EXPECT_FALSE(fs::exists(work(id) / "1c-password.txt")) << c.name;
    const json::Value* result = job.find("Result");
    ASSERT_TRUE(result) << c.name;
    // Read result.json keeps the report openable; without it the launcher logs stay.
    EXPECT_TRUE(result->find(c.logsTails ? "launcher_stderr_path" : "report_path")) << c.name;
  }
  expectPasswordNowhere();
}

TEST_F(InstallerTest, OneInstallAtATime) {
  // The fake script waits for this file, which keeps the slot taken while the second request is
  // made.
  const fs::path release = dir.path() / "release";
  offer({"wait=" + release.string(), R"(result={"status":"success","exit_code":0})"});
  const std::string id = start();
  // start() takes the slot before it answers, so the refusal does not depend on how far the first
  // job has got.
  const auto second = post("/api/1c/install/start", startBody());
  EXPECT_EQ(second.status, 409);
  auto body = json::parse(second.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(json::defaultText(body->find("error")), "установка 1С уже выполняется");
  // The refusal names the job that holds the slot, the id start() hands back through `runningJob`.
  EXPECT_EQ(json::defaultText(body->find("job_id")), id);
  // While the script runs, its launcher logs can be opened.
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(work(id) / "1c-password.txt"); }));
  EXPECT_EQ(post("/api/1c/install/open", R"({"job_id":")" + id + R"(","kind":"LOGS"})").status,
            200);
  // Creating the file lets the waiting script write its result and end.
  ASSERT_TRUE(files::writeFileAtomic(release, "", 0600));
  EXPECT_TRUE(finished(id).find("OK")->asBool());
  EXPECT_FALSE(fs::exists(work(id) / "1c-password.txt"));
  // The slot is free again, and the later time gives a new id. The release file still exists, so
  // this script does not wait.
  const std::string next = start();
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, id);
  finished(next);
}

// The manager's end stops a running install: its script is ended, its password file goes, the
// job ends as stopped (not as failed), and no later install starts.
TEST_F(InstallerTest, TheManagersEndStopsARunningInstallAndRemovesItsPasswordFile) {
  // Nothing in this test creates this file, so the script can end only through the stop.
  const fs::path release = dir.path() / "release";
  offer({"wait=" + release.string(), R"(result={"status":"success","exit_code":0})"});
  const std::string id = start();
  // The script has read the password and is still running.
  ASSERT_TRUE(testsupport::eventually([&] { return !seen(id).isNull(); }));
  ASSERT_TRUE(fs::exists(work(id) / "1c-password.txt"));
  // Returns after runJob() has finished, so the checks below need no polling.
  jobs.tasks().stopAndJoin();
  EXPECT_FALSE(fs::exists(work(id) / "1c-password.txt"));
  EXPECT_FALSE(installer.running());
  const json::Value view = jobs.view(*jobs.find(id));
  EXPECT_TRUE(view.find("Done")->asBool());
  // A stopped job is done and carries the fixed stop text, not the error of the step that was
  // interrupted.
  EXPECT_EQ(view.find("Error")->asString(), kJobStopped);
  const std::string log = events.tail(1 << 20);
  // The event log has to tell the same story as the job: an entry for the stop and none for a
  // failure.
  EXPECT_EQ(log.find("job " + id + " failed"), std::string::npos) << log;
  EXPECT_NE(log.find("job " + id + " stopped"), std::string::npos) << log;

  // The registry takes no more tasks, so start() gives the slot back and passes on the refusal.
  // The status is 503 here, unlike the 409 for a slot in use.
  const auto refused = post("/api/1c/install/start", startBody());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"ok\":false,\"error\":\"Manager завершает работу\"}\n");
  expectPasswordNowhere();
}

TEST_F(InstallerTest, ATraversalPackageFailsAndKeepsThePreviousPackage) {
  // The first install succeeds and puts a good package in place for the second one to endanger.
  offer({R"(result={"status":"success","exit_code":0})"});
  ASSERT_TRUE(finished(start()).find("OK")->asBool());
  const std::string before = *files::readFile(package() / "scripts" / "install.ps1");

  // The version is the same, so this archive is meant for the same folder, and its extra entry
  // climbs two levels out of it.
  offer({"exit=0"}, "1.2.3", {{"../../escaped.txt", "x"}});
  const json::Value job = finished(start());
  EXPECT_EQ(json::defaultText(job.find("Error")),
            "безопасная распаковка: опасный путь в ZIP: ../../escaped.txt");
  // The script from the first install is still there byte for byte, so the refused archive
  // replaced nothing.
  EXPECT_EQ(files::readFile(package() / "scripts" / "install.ps1").value_or(""), before);
  std::vector<std::string> beside;
  // Nothing may stand next to the version's folder, so a half-unpacked copy left behind would show
  // up here.
  for (const auto& entry : fs::directory_iterator(package().parent_path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"1.2.3"});
  // Two levels up from 1.2.3 is the "common" folder, which the second check covers; the first
  // covers ut11 in between.
  EXPECT_FALSE(fs::exists(package().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(package().parent_path().parent_path() / "escaped.txt"));
}

TEST_F(InstallerTest, AVersionWithoutLatinCharactersIsKeptApartByItsDigest) {
  // The version has no Latin letters or digits, so its slug is empty and packageFolder() has to
  // fall back to the digest.
  offer({R"(result={"status":"success","exit_code":0})"}, "версия");
  ASSERT_TRUE(finished(start()).find("OK")->asBool());
  std::vector<std::string> versions;
  // The folder name depends on the archive's digest, so the test lists the parent folder instead
  // of building the path.
  for (const auto& entry :
       fs::directory_iterator(data / "1c-installer" / "packages" / "common" / "ut11")) {
    versions.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(versions.size(), 1u);
  // Twelve characters is the length of the digest prefix that packageFolder() uses.
  EXPECT_EQ(versions[0].size(), 12u);
}

TEST_F(InstallerTest, APackageFromPlainHTTPAcrossTheInternetIsNotRun) {
  // The package's own address is a bare path, so it takes plain http from this catalog too.
  bind("http://delivery.example/extensions");
  offer({R"(result={"status":"success","exit_code":0})"});
  const json::Value job = finished(start());
  EXPECT_EQ(json::defaultText(job.find("Error")),
            "установочный архив 1С должен загружаться по HTTPS или из локальной сети");
  // The refusal comes before the transfer, so the core has seen no download request.
  EXPECT_EQ(fakeCore.lastDownloadQuery(), "");
  // An address in a private network passes over plain http, and the same package now installs.
  bind("http://192.168.1.20:8080/extensions");
  EXPECT_TRUE(finished(start()).find("OK")->asBool());
}

TEST_F(InstallerTest, APackageThatDoesNotMatchTheCatalogIsNotUnpacked) {
  // The catalog promises other bytes than the core serves.
  const fs::path zip = dir.path() / "other.zip";
  // A valid archive, so the failure can come only from the comparison with the catalog, not from
  // the ZIP itself.
  testing::writeZip(zip, {{"x.txt", "x"}});
  json::Array catalog;
  // Neither the size of 5 bytes nor the digest fits the archive. The address is HTTPS, so the
  // source check passes and the mismatch is what stops the job.
  catalog.push_back(json::Value::object({{"configuration", "ut11"},
                                         {"original_name", "pkg.zip"},
                                         {"version", "1.2.3"},
                                         {"sha256", std::string(64, 'a')},
                                         {"size", 5},
                                         {"download_url", "https://d.example/pkg.zip"}}));
  serve(std::move(catalog), *files::readFile(zip));
  const json::Value job = finished(start());
  // The message goes on to speak of the size, so the size mismatch is what gets reported, although
  // the digest is wrong as well.
  EXPECT_TRUE(
      json::defaultText(job.find("Error")).starts_with("проверка загруженного архива: размер "))
      << json::write(job);
  // The package folder is created by unpacking, so its absence shows that the archive was not
  // opened.
  EXPECT_FALSE(fs::exists(package()));
}

TEST_F(InstallerTest, StartRefusals) {
  // Starting an install changes the machine, so a GET is refused by its method alone.
  EXPECT_EQ(httpserver::testing::exchange(server->port(),
                                          "GET /api/1c/install/start HTTP/1.1\r\nHost: x\r\n\r\n")
                .status,
            405);
  EXPECT_EQ(post("/api/1c/install/start", "{").body, "{\"ok\":false,\"error\":\"invalid_json\"}\n");
  // The JSON is well formed, but the connection type is none of the accepted ones, so validation
  // refuses it before the catalog is asked.
  EXPECT_EQ(
      post("/api/1c/install/start", R"({"configuration":"ut11","connection_type":"sql"})").body,
      "{\"ok\":false,\"error\":\"выберите тип базы: файловая, серверная или из списка "
      "1С\"}\n");
  // With an empty catalog the request itself is valid, and choosePackage() is the step that fails,
  // which gives a conflict.
  serve({}, "");
  const auto none = post("/api/1c/install/start", startBody());
  EXPECT_EQ(none.status, 409);
  EXPECT_NE(none.body.find("установочный архив для активной конфигурации не найден"),
            std::string::npos);
  // The body is 131,073 bytes, one more than 128 KiB.
  EXPECT_EQ(post("/api/1c/install/start", std::string(128 * 1024 + 1, ' ')).status, 400);
  // start() takes the slot only after validation and the package choice, so none of these refusals
  // may leave it taken.
  EXPECT_FALSE(installer.running());
}

}  // namespace
}  // namespace scanlume::manager::onec
