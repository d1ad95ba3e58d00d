/*
 * A real server, started anew for each test, answers raw HTTP requests by calling serveFile on a
 * 100000-byte temporary file. Each get opens its own connection, and the tests compare the status,
 * headers and bytes the client receives. The path "/missing" leads to a file that does not exist,
 * so serveFile fails and the handler replies 404.
 */
#include "internal/httpserver/content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/server.h"
#include "testing/support/temp_dir.h"

namespace scanlume::httpserver {
namespace {

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file_) << body_;
    // Puts Last-Modified an hour back, still far later than the 2006 date that the conditional
    // requests send as an older one.
    std::filesystem::last_write_time(
        file_, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    auto server = Server::listen({}, [this](Request& request, ResponseWriter& w) {
      w.header().set("Content-Type", "video/mp4");
      if (!serveFile(
              request, w,
              request.path == "/missing" ? std::filesystem::path(file_.string() + "-none") : file_))
        notFound(w);
    });
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    server_->start();
  }

  testing::RawResponse get(std::string headers, std::string_view method = "GET",
                           std::string_view path = "/f") {
    testing::RawConnection connection(server_->port());
    connection.send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" +
                    headers + "\r\n");
    return connection.read(method == "HEAD");
  }

  // The letter at offset i is 'a' + i % 26, so a range read from a slightly wrong offset shows:
  // 99990 % 26 is 20, and that range must begin with 'u'.
  std::string body_ = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text.push_back(static_cast<char>('a' + i % 26));
    return text;
  }();
  testsupport::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "content";
  // Declared last, so destroyed first, while the directory and the path its handler uses still
  // exist.
  std::unique_ptr<Server> server_;
};

TEST_F(ContentTest, ServesRanges) {
  // Both ends of a range count, so 0-99 is 100 bytes; -5 starts at 100000 - 5 = 99995, and an end
  // past the file becomes 99999.
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::size_t start, length;
  } cases[] = {
      {"", 200, "", 0, 100000},
      {"Range: bytes=0-99\r\n", 206, "bytes 0-99/100000", 0, 100},
      {"Range: bytes=99990-\r\n", 206, "bytes 99990-99999/100000", 99990, 10},
      {"Range: bytes=-5\r\n", 206, "bytes 99995-99999/100000", 99995, 5},
      {"Range: bytes=5-200000\r\n", 206, "bytes 5-99999/100000", 5, 99995},
      {"Range: bytes=0-1,5-6\r\n", 200, "", 0, 100000},
      {"Range: bytes=100000-\r\n", 416, "bytes */100000", 0, 0},
      {"Range: bytes=9-3\r\n", 416, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto response = get(c.range);
    EXPECT_EQ(response.status, c.status) << c.range;
    EXPECT_EQ(response.headers["content-range"], c.contentRange) << c.range;
    if (c.status < 300) {
      EXPECT_EQ(response.body, body_.substr(c.start, c.length)) << c.range;
      EXPECT_EQ(response.headers["content-type"], "video/mp4");
      EXPECT_EQ(response.headers["accept-ranges"], "bytes");
    }
  }
}

TEST_F(ContentTest, AnswersConditionalRequestsAndHead) {
  const auto modified = get("").headers["last-modified"];
  ASSERT_FALSE(modified.empty());
  auto unchanged = get("If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  auto older = get("If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT\r\n");
  EXPECT_EQ(older.status, 200);
  // If-Range asks for the range only if the file still has the given date; another date brings the
  // whole file.
  EXPECT_EQ(get("Range: bytes=0-9\r\nIf-Range: Mon, 02 Jan 2006 15:04:05 GMT\r\n").status, 200);
  EXPECT_EQ(get("Range: bytes=0-9\r\nIf-Range: " + modified + "\r\n").status, 206);

  auto head = get("", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "100000");
  EXPECT_EQ(get("", "GET", "/missing").status, 404);
}

}  // namespace
}  // namespace scanlume::httpserver
