/*
 * Runs the theme route behind a real server and compares raw replies with the file on disk. The
 * cases cover a round trip, requests that must change nothing, and files written without the
 * store.
 */
#include "manager/shell/theme/theme.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using httpserver::testing::exchange;

struct ThemeTest : ::testing::Test {
  testsupport::TempDir dir;
  DataFolder folder{dir.path() / "data"};
  ThemeStore themes{folder};
  // Declared last, so the server is destroyed before the store its route refers to.
  std::unique_ptr<httpserver::Server> server = [this] {
    auto listening = httpserver::Server::listen({}, themeRoute(themes));
    (*listening)->start();
    return std::move(*listening);
  }();

  httpserver::testing::RawResponse post(std::string_view body) {
    // The length is taken from the body, so empty and malformed bodies arrive exactly as given.
    return exchange(server->port(), "POST /api/ui/theme HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" +
                                        std::string(body));
  }
};

TEST_F(ThemeTest, SavedNormalizedAndServedBack) {
  auto saved = post(R"({"theme": "  DARK "})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"ok\":true,\"theme\":\"dark\"}\n");
  EXPECT_EQ(files::readFile(folder.theme()).value_or(""), "dark\n");
  // No ".new" file may stay behind beside the saved one.
  EXPECT_FALSE(std::filesystem::exists(folder.theme().string() + ".new"));
  EXPECT_EQ(std::filesystem::status(folder.theme()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto read = exchange(server->port(), "GET /api/ui/theme HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read.body, "{\"ok\":true,\"theme\":\"dark\"}\n");
}

TEST_F(ThemeTest, BadRequestsLeaveTheSavedThemeAlone) {
  // A valid theme is saved first, so that a refused request would have something to spoil.
  ASSERT_EQ(post(R"({"theme":"light"})").status, 200);
  // The last body is well-formed JSON of 5012 bytes: it is refused for passing the 4096-byte
  // limit, under the same word as broken JSON.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"theme":"blue"})", "invalid_theme"},
      {"", "invalid_json"},
      {"not json", "invalid_json"},
      {R"({"theme":")" + std::string(5000, 'x') + "\"}", "invalid_json"},
  };
  for (const auto& [body, word] : cases) {
    auto reply = post(body);
    EXPECT_EQ(reply.status, 400) << body.substr(0, 40);
    EXPECT_EQ(reply.body, "{\"ok\":false,\"error\":\"" + std::string(word) + "\"}\n");
  }
  // One check after all four refusals is enough, as any of them that wrote would show here.
  EXPECT_EQ(themes.load(), "light");
  auto wrong = exchange(server->port(), "DELETE /api/ui/theme HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "{\"ok\":false,\"error\":\"method_not_allowed\"}\n");
}

TEST_F(ThemeTest, FileWithOtherContentReadsAsNoTheme) {
  // Nothing has been saved yet in this test, so the data folder must be made before a file is put
  // there directly.
  ASSERT_TRUE(files::ensureDir(folder.root, 0755));
  ASSERT_TRUE(files::writeFileAtomic(folder.theme(), "LIGHT\n", 0600));
  EXPECT_EQ(themes.load(), "light");
  ASSERT_TRUE(files::writeFileAtomic(folder.theme(), "sepia\n", 0600));
  EXPECT_EQ(themes.load(), "");
}

}  // namespace
}  // namespace scanlume::manager
