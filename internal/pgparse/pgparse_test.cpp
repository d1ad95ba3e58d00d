// The server's grammar through the parser's library: the tree of what it reads, and refusals.

#include "internal/pgparse/pgparse.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/json/json.h"

namespace scanlume::pgparse {
namespace {

TEST(PgParse, GivesTheServersTreeAndRefusesWhatItCannotRead) {
  // Grammar forms stand as the server reads them: SUBSTRING ... FOR is a call in pg_catalog, a
  // keyword after a dot is a name.
  Result<json::Value> tree = parseTree("SELECT substring(g.group FROM 1 FOR 2) FROM t g");
  ASSERT_TRUE(tree) << tree.error().message;
  const std::string written = json::write(*tree);
  EXPECT_NE(written.find(R"("funcname":[{"String":{"sval":"pg_catalog"}},)"
                         R"({"String":{"sval":"substring"}}])"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("fields":[{"String":{"sval":"g"}},{"String":{"sval":"group"}}])"),
            std::string::npos)
      << written;

  for (const std::string& refused :
       {std::string("SELECT FROM WHERE"), std::string("SELECT 1\0; SELECT pg_sleep(1)", 29), [] {
          std::string nested = "SELECT 1";
          for (int i = 0; i < 100; ++i) nested += " + (1";
          return nested + std::string(100, ')');
        }()}) {
    EXPECT_FALSE(parseTree(refused, 100)) << refused.substr(0, 40);
  }
}

}  // namespace
}  // namespace scanlume::pgparse
