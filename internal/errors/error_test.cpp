/*
 * Checks that an Error keeps its kind and its innermost cause through wrapping, and that
 * systemError derives the kind from the errno value it is given.
 */
#include "internal/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "internal/errors/system_error.h"

namespace scanlume {
namespace {

TEST(ErrorTest, WrappingKeepsTheKindAndPutsTheCauseLast) {
  const Error inner("no such order", ErrorKind::notFound);
  const Error outer = inner.wrap("complete").wrap("inbox");
  EXPECT_EQ(outer.message, "inbox: complete: no such order");
  EXPECT_TRUE(outer.is(ErrorKind::notFound));
  EXPECT_TRUE(Error("plain").is(ErrorKind::none));
}

TEST(ErrorTest, SystemErrorsCarryTheKindOfTheirCode) {
  const struct {
    int code;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::notFound},
               {EEXIST, ErrorKind::conflict},
               {ETIMEDOUT, ErrorKind::timeout},
               {EACCES, ErrorKind::forbidden},
               {EIO, ErrorKind::none}};
  // EIO has no case of its own in systemErrorKind, so it exercises the default.
  for (const auto& c : cases) {
    const Error e = systemError("open", "/data/x", c.code);
    EXPECT_EQ(e.kind, c.kind) << e.message;
    // Only the prefix is compared, as the rest is the system's own text.
    EXPECT_TRUE(e.message.starts_with("open /data/x: ")) << e.message;
  }
}

}  // namespace
}  // namespace scanlume
