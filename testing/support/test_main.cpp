// The main of every test program: GoogleTest's, except that the suites whose name ends in
// "Child" run only when the program was started as a child by ChildTest (testing/support).
// They are left out of listings too, so test discovery never registers them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/support/child_test.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv(std::string(scanlume::testsupport::kChildVariable).c_str())) {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-*Child.*" : ":*Child.*";
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
