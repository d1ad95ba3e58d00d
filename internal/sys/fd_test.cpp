#include "internal/sys/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace scanlume::sys {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Fd, ClosesWhatItOwnsOnceAndHandsItOverOnMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd first(raw);
    Fd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    Fd third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(raw));
    // Assigning over an owner closes what it held.
    int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    third = Fd(other);
    EXPECT_FALSE(isOpen(raw));
    raw = other;
  }
  EXPECT_FALSE(isOpen(raw));

  // A failed call's result owns nothing; a released descriptor stays open.
  EXPECT_FALSE(Fd(-1));
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  { EXPECT_EQ(Fd(kept).release(), kept); }
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

}  // namespace
}  // namespace scanlume::sys
