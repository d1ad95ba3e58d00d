#include "internal/files/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::files {
namespace {

// Larger than one read; an open file is read from its start wherever its offset stands.
TEST(FileSHA256, DigestAndSizeOfAWholeFile) {
  testsupport::TempDir temp;
  const std::filesystem::path dir = temp.path();
  const std::string content(200000, 'z');
  ASSERT_TRUE(writeFileAtomic(dir / "big.apk", content, 0644));
  // sha256 of 200000 'z' bytes, computed independently.
  const std::string expected = "806c53b3aab21811d00bd0c0d9e33726fdd7c08de88df0d98252f69a4f120a74";
  auto digest = fileSHA256(dir / "big.apk");
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(digest->size, content.size());
  EXPECT_EQ(digest->sha256, expected);

  const int fd = ::open((dir / "big.apk").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  auto opened = fileSHA256(fd, dir / "big.apk");
  ::close(fd);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->sha256, expected);
  EXPECT_EQ(opened->size, content.size());

  EXPECT_FALSE(fileSHA256(dir / "missing"));
}

}  // namespace
}  // namespace scanlume::files
