#include "cmd/service/output_copy.h"

#include <gtest/gtest.h>

namespace scanlume::service {
namespace {

TEST(OutputTailTest, KeepsTheLastNonBlankLines) {
  struct Case {
    std::vector<std::string> blocks;
    std::vector<std::string> lines;
  };
  const std::string longLine(3000, 'a');
  const Case cases[] = {
      {{}, {}},
      {{"a\nb\n"}, {"a", "b"}},
      // a line split over blocks, and an unfinished last line
      {{"1\n2\n3", "\n4\n5\n6\n7"}, {"3", "4", "5", "6", "7"}},
      {{"x\r\n\n  \n", "y\r\n"}, {"x", "y"}},
      // only the last bytes are kept: the long line loses its start
      {{longLine + "\nlast\n"}, {std::string(OutputTail::kKeptBytes - 6, 'a'), "last"}},
      {{"first\n", longLine, "\nlast\n"}, {std::string(OutputTail::kKeptBytes - 6, 'a'), "last"}},
  };
  for (const Case& c : cases) {
    OutputTail tail;
    for (const std::string& block : c.blocks) tail.add(block);
    EXPECT_EQ(tail.lines(), c.lines) << ::testing::PrintToString(c.blocks).substr(0, 80);
  }
}

}  // namespace
}  // namespace scanlume::service
