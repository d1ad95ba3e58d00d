// The image store over a real data folder: uploads, conditional reads and concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cmd/connector/storegateway/test_support.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"

namespace scanlume::storegateway {
namespace {

using testing::Call;
using testing::GatewayServer;
using testing::Reply;

// The length 16 is given because the literal holds zero bytes; without it the string would end
// after the 8 signature bytes. With the filler the image is 316 bytes long.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, 'x');

// Runs each test against a gateway of its own with one paired client. upload and put send that
// client's token, while get sends none, so each read here also shows that no token is needed.
class ImageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { token_ = server_.pairClient("kassa-1"); }

  Reply upload(const std::string& bytes) { return server_.as(token_, {"POST", "images", bytes}); }
  Reply put(const std::string& digest, const std::string& bytes) {
    return server_.as(token_, {"PUT", "images/" + digest, bytes});
  }
  Reply get(const std::string& digest, std::vector<std::string> headers = {}) {
    Call call{"GET", "images/" + digest};
    call.headers = std::move(headers);
    return server_.call(call);
  }
  // Spells the layout out instead of calling imagePath, so a change of the layout on disk fails
  // these tests.
  std::filesystem::path file(const std::string& digest) {
    return server_.dir.path() / "DataHub" / "images" / digest.substr(0, 2) / digest;
  }

  GatewayServer server_;
  std::string token_;
};

TEST_F(ImageRoutesTest, UploadThenReadWithItsTag) {
  const std::string digest = crypto::sha256Hex(kPNG);
  Reply first = upload(kPNG);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json, json::Value::object({{"cached", true},
                                             {"changed", true},
                                             {"mime", "image/png"},
                                             {"ok", true},
                                             {"sha256", digest},
                                             {"size", static_cast<std::int64_t>(kPNG.size())}}));
  struct stat info {};
  ASSERT_EQ(::stat(file(digest).c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file(digest).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The same bytes are already stored, so the second upload writes nothing.
  EXPECT_EQ(upload(kPNG)["changed"], json::Value(false));

  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Reply read = get(upper);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.body, kPNG);
  EXPECT_EQ(read.headers["content-type"], "image/png");
  EXPECT_EQ(read.headers["etag"], "\"" + digest + "\"");
  EXPECT_EQ(read.headers["cache-control"], "public, max-age=31536000, immutable");

  // Clients may send the tag with or without its quotes; both count as a match.
  for (const std::string& tag : {"\"" + digest + "\"", digest}) {
    Reply cached = get(digest, {"If-None-Match: " + tag});
    EXPECT_EQ(cached.status, 304) << tag;
    EXPECT_EQ(cached.body, "");
  }
  // Only quotes are trimmed, so the W/ stays in front, the comparison fails and the whole image is
  // sent.
  EXPECT_EQ(get(digest, {"If-None-Match: W/\"" + digest + "\""}).body, kPNG);
}

TEST_F(ImageRoutesTest, SizesAndHashesAreChecked) {
  const std::string empty = crypto::sha256Hex("");
  EXPECT_EQ(upload("").detail(), "image_too_large");
  // Unlike an upload, a PUT takes an empty body, as long as the URL names the hash of zero bytes.
  Reply emptyPut = put(empty, "");
  EXPECT_EQ(emptyPut.status, 200) << emptyPut.body;
  EXPECT_EQ(files::readFile(file(empty)).value_or("missing"), "");

  // The refusal comes before anything is written, so the bytes never reach the file of that name.
  Reply mismatch = put(empty, kPNG);
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_EQ(mismatch.detail(), "image_hash_mismatch");

  // Exactly the limit, which must pass; the same body with one more byte must not.
  const std::string largest(16 * 1024 * 1024, 'z');
  Reply stored = upload(largest);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored["mime"], json::Value("text/plain; charset=utf-8"));
  EXPECT_EQ(upload(largest + "z").detail(), "image_too_large");
}

TEST_F(ImageRoutesTest, WritersOfOneImageAtOnceAllSucceed) {
  const std::string digest = crypto::sha256Hex(kPNG);
  // Sized before the threads start, so the elements stay in place. Each thread writes only its own
  // element and the vector is read after the joins, so no lock is needed.
  std::vector<int> statuses(8);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Odd writers use PUT and even ones POST, so both routes race for one target. An upload that
    // finds the finished file skips its write and still answers 200.
    writers.emplace_back(
        [&, i] { statuses[i] = (i % 2 ? put(digest, kPNG) : upload(kPNG)).status; });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 200));
  EXPECT_EQ(files::readFile(file(digest)).value_or(""), kPNG);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file(digest).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(ImageRoutesWithoutHubTest, ReadsNeedNeitherTokenNorDataHub) {
  // With no hub there is no client to pair, so the image is put on disk directly and read back
  // without a token.
  GatewayServer server({.withoutHub = true});
  const std::string digest = crypto::sha256Hex(kPNG);
  const auto path = server.dir.path() / "DataHub" / "images" / digest.substr(0, 2) / digest;
  ASSERT_TRUE(files::ensureDir(path.parent_path(), 0700));
  ASSERT_TRUE(files::writeFileAtomic(path, kPNG, 0600));
  Reply read = server.call({"GET", "images/" + digest});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, kPNG);
  // Uploaded bytes are never run as a page of the connector's origin.
  EXPECT_EQ(read.headers["content-security-policy"], "sandbox");
  EXPECT_EQ(read.headers["x-content-type-options"], "nosniff");
}

}  // namespace
}  // namespace scanlume::storegateway
