#include "manager/shell/services/shell_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using httpserver::testing::exchange;
using httpserver::testing::RawResponse;

// The three routes on a real server, with the fake shell standing in for the desktop's opener
// and picker programs.
struct ShellServicesTest : ::testing::Test {
  testsupport::TempDir dir;
  EventLog events{DataFolder{dir.path() / "data"}};
  std::string shellLog = dir.file("shell.log");
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;

  void SetUp() override {
    for (const char* name :
         {"SCANLUME_URL_OPENER", "SCANLUME_TEXT_OPENER", "SCANLUME_FOLDER_PICKER"}) {
      ::setenv(name, SCANLUME_FAKE_SHELL_BIN, 1);
    }
    ::setenv("SCANLUME_FAKE_SHELL_LOG", shellLog.c_str(), 1);
    ::unsetenv("SCANLUME_FAKE_SHELL_FAIL");
    ::unsetenv("SCANLUME_FAKE_SHELL_ANSWER");
    ::unsetenv("SCANLUME_FAKE_SHELL_CANCEL");
    router.handle("/api/open-url", openURLRoute());
    router.handle("/api/manager/log/open", openManagerLogRoute(events));
    router.handle("/api/ui/select-folder", selectFolderRoute());
    server = std::move(*httpserver::Server::listen({}, router.handler()));
    server->start();
  }

  RawResponse post(std::string_view path, std::string_view body, std::string_view method = "POST") {
    return exchange(server->port(),
                    std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body));
  }
  // The lines the fake shell wrote, once `count` have come (openers are not waited for).
  std::string shellLines(std::size_t count) {
    std::string text;
    testsupport::eventually([&] {
      text = files::readFile(shellLog).value_or("");
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count;
    });
    return text;
  }
};

std::string failure(std::string_view word) {
  return "{\"ok\":false,\"error\":\"" + std::string(word) + "\"}\n";
}

TEST_F(ShellServicesTest, OpensOnlyWebAddressesWithAHost) {
  EXPECT_EQ(post("/api/open-url", R"({"url":" https://delivery.example/pair?c=1 "})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(shellLines(1), "https://delivery.example/pair?c=1\t\n");

  for (std::string_view refused : {"ftp://host/x", "mailto:a@b.c", "http://", "file:///C:/x",
                                   "not a url", "javascript:alert(1)"}) {
    const RawResponse reply = post("/api/open-url", "{\"url\":\"" + std::string(refused) + "\"}");
    EXPECT_EQ(reply.status, 400) << refused;
    EXPECT_EQ(reply.body, failure("invalid_external_url")) << refused;
  }
  for (std::string_view bad : {"", "not json", R"({"url":5})"}) {
    EXPECT_EQ(post("/api/open-url", bad).body, failure("invalid_json")) << bad;
  }
  EXPECT_EQ(post("/api/open-url", "", "GET").body, failure("method_not_allowed"));
  EXPECT_EQ(shellLines(1), "https://delivery.example/pair?c=1\t\n");
}

TEST_F(ShellServicesTest, OpeningTheLogIsRecordedFirstEvenWhenTheEditorCannotStart) {
  const RawResponse opened = post("/api/manager/log/open", "");
  EXPECT_EQ(opened.status, 200);
  EXPECT_NE(opened.body.find(events.path().string()), std::string::npos);
  EXPECT_EQ(shellLines(1), events.path().string() + "\t\n");

  ::setenv("SCANLUME_TEXT_OPENER", dir.file("missing-editor").c_str(), 1);
  const RawResponse failed = post("/api/manager/log/open", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("не удалось открыть TXT-журнал: "), std::string::npos);
  const std::string log = events.tail(4096);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("Manager log opened by user"), std::string::npos);
  EXPECT_EQ(post("/api/manager/log/open", "", "GET").body, failure("method not allowed"));
}

TEST_F(ShellServicesTest, FolderDialogGetsItsInitialFolderOnlyThroughTheEnvironment) {
  const std::string initial = "C:\\Backups\\O'Brien $HOME";
  ::setenv("SCANLUME_FAKE_SHELL_ANSWER", "D:\\Резерв\n", 1);
  const RawResponse chosen =
      post("/api/ui/select-folder", R"({"initial_path":"  C:\\Backups\\O'Brien $HOME "})");
  EXPECT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body, R"({"ok":true,"cancelled":false,"path":"D:\\Резерв"})"
                         "\n");
  const std::string line = shellLines(1);
  EXPECT_TRUE(line.ends_with("\t" + initial + "\n")) << line;
  EXPECT_EQ(line.find("O'Brien"), line.rfind("O'Brien"));
  EXPECT_EQ(line.find("--filename="), std::string::npos) << line;

  ::setenv("SCANLUME_FAKE_SHELL_FAIL", " Add-Type: assembly not found \n", 1);
  const RawResponse failed = post("/api/ui/select-folder", "{}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, failure("Add-Type: assembly not found"));
  EXPECT_EQ(post("/api/ui/select-folder", "[1]").body, failure("invalid_json"));
}

// The dialog opens inside an initial folder that exists, and its Cancel (status 1, as zenity
// ends) is the user's choice, not a failure.
TEST_F(ShellServicesTest, FolderDialogOpensAtAnExistingFolderAndItsCancelIsNoFailure) {
  const std::string existing = dir.file("Резервы O'Brien");
  ASSERT_TRUE(std::filesystem::create_directory(existing));
  ::setenv("SCANLUME_FAKE_SHELL_CANCEL", "1", 1);
  const RawResponse cancelled = post("/api/ui/select-folder", "{\"initial_path\":\"" + existing + "\"}");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, R"({"ok":true,"cancelled":true,"path":""})"
                            "\n");
  EXPECT_NE(shellLines(1).find("\t--filename=" + existing + "/\t"), std::string::npos)
      << shellLines(1);
}

}  // namespace
}  // namespace scanlume::manager
