/*
 * Runs fileSHA256 on a temporary file with a known digest and on a path that does not exist.
 */
#include "manager/shell/data/file_digest.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

TEST(FileSHA256, DigestAndSizeOfAFileLargerThanOneRead) {
  testsupport::TempDir dir;
  // Three full buffers of 65536 bytes and 3392 more, so the digest has to carry over several
  // reads.
  const std::string content(200000, 'z');
  ASSERT_TRUE(files::writeFileAtomic(dir.path() / "big.apk", content, 0644));
  auto digest = fileSHA256(dir.path() / "big.apk");
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(digest->size, content.size());
  // sha256 of 200000 'z' bytes, computed independently.
  EXPECT_EQ(digest->sha256, "806c53b3aab21811d00bd0c0d9e33726fdd7c08de88df0d98252f69a4f120a74");
}

TEST(FileSHA256, MissingFileIsAnError) {
  testsupport::TempDir dir;
  // The open fails, and the result holds an error instead of a digest.
  EXPECT_FALSE(fileSHA256(dir.path() / "missing"));
}

}  // namespace
}  // namespace scanlume::manager
