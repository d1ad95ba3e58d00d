// The server's grammar through the parser's library: the tree of what it reads, and refusals.

#include "internal/pgparse/pgparse.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "internal/json/json.h"

namespace scanlume::pgparse {
namespace {

// The relay's statements end at 256 KiB: the largest a caller hands the parser.
constexpr std::size_t kLargestStatement = 262'144;

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// `head`, then `open` and `close` around the innermost text as many times as the largest
// statement holds.
std::string nestedToTheCap(std::string_view head, std::string_view open, std::string_view inner,
                           std::string_view close) {
  const int times = static_cast<int>((kLargestStatement - head.size() - inner.size()) /
                                     (open.size() + close.size()));
  return std::string(head) + repeated(open, times) + std::string(inner) + repeated(close, times);
}

// `head` followed by `piece` as many times as the largest statement holds.
std::string chainedToTheCap(std::string_view head, std::string_view piece) {
  return std::string(head) +
         repeated(piece, static_cast<int>((kLargestStatement - head.size()) / piece.size()));
}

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

TEST(PgParse, ASyntaxErrorIsTheServersOwnWords) {
  struct Case {
    std::string sql;
    std::string message;
  };
  for (const Case& c : {Case{"SELECT FROM WHERE", R"(syntax error at or near "WHERE")"},
                        Case{"SELECT (1", "syntax error at end of input"},
                        Case{"SELECT 'a", "unterminated quoted string at or near \"'a\""}}) {
    Result<json::Value> tree = parseTree(c.sql);
    ASSERT_FALSE(tree) << c.sql;
    EXPECT_EQ(tree.error().message, c.message);
    EXPECT_TRUE(tree.error().is(ErrorKind::invalidInput)) << c.sql;
  }
}

enum class Answer { tree, grammarRefuses, tooDeep };

struct Case {
  const char* name;
  std::string sql;
  Answer answer;
};

void expectAnswers(std::span<const Case> cases) {
  for (const Case& c : cases) {
    ASSERT_LE(c.sql.size(), kLargestStatement) << c.name;
    Result<json::Value> tree = parseTree(c.sql);
    switch (c.answer) {
      case Answer::tree:
        EXPECT_TRUE(tree) << c.name << ": " << tree.error().message;
        break;
      case Answer::grammarRefuses:
        ASSERT_FALSE(tree) << c.name;
        EXPECT_TRUE(tree.error().is(ErrorKind::invalidInput))
            << c.name << ": " << tree.error().message;
        break;
      case Answer::tooDeep:
        ASSERT_FALSE(tree) << c.name;
        EXPECT_TRUE(tree.error().is(ErrorKind::tooLarge)) << c.name << ": " << tree.error().message;
        break;
    }
  }
}

// Every statement up to the relay's size cap gets an answer: a tree, the grammar's own refusal
// of what nests past its parser's states, or a refusal of a tree deeper than the reader takes.
// Before the parse had a stack of its own, the long operator chains ended the process.
TEST(PgParse, ChainsAndNestingsUpToTheSizeCapGetAnAnswer) {
  const Case cases[] = {
      {"sum of 2,900 terms", "SELECT 1" + repeated("+1", 2'900), Answer::tree},
      {"sum of 3,000 terms", "SELECT 1" + repeated("+1", 3'000), Answer::tooDeep},
      {"sum of 70,000 terms", "SELECT 1" + repeated("+1", 70'000), Answer::tooDeep},
      {"sum to the cap", chainedToTheCap("SELECT 1", "+1"), Answer::tooDeep},
      {"concatenation to the cap", chainedToTheCap("SELECT 'a'", "||a"), Answer::tooDeep},
      {"cast chain to the cap", chainedToTheCap("SELECT 1", "::t"), Answer::tooDeep},
      {"COLLATE chain to the cap", chainedToTheCap("SELECT a", " COLLATE c"), Answer::tooDeep},
      {"UNION chain to the cap", chainedToTheCap("SELECT 1", " UNION SELECT 1"), Answer::tooDeep},
      {"sub-selects 850 deep", repeated("SELECT (", 850) + "SELECT 1" + repeated(")", 850),
       Answer::tree},
      {"sub-selects in FROM 1,150 deep",
       repeated("SELECT * FROM (", 1'150) + "SELECT 1" + repeated(") s", 1'150), Answer::tree},
      {"parentheses to the cap", nestedToTheCap("SELECT ", "(", "1", ")"), Answer::grammarRefuses},
      // Each sign costs the scanner a pass over the rest of the run of signs: a run to the cap
      // takes seconds, so this one stays just past the parser's states.
      {"signs past the parser's states", "SELECT " + repeated("-+", 6'000) + "1",
       Answer::grammarRefuses},
      {"sub-selects to the cap", nestedToTheCap("", "SELECT (", "SELECT 1", ")"),
       Answer::grammarRefuses},
      {"sub-selects in FROM to the cap", nestedToTheCap("", "SELECT * FROM (", "SELECT 1", ") s"),
       Answer::grammarRefuses},
      {"CASE in CASE to the cap",
       nestedToTheCap("SELECT ", "CASE WHEN a THEN 1 ELSE ", "1", " END"), Answer::grammarRefuses},
  };
  expectAnswers(cases);
}

TEST(PgParse, ListsUpToTheSizeCapAreRead) {
  const Case cases[] = {
      {"CASE of 18,000 branches", "SELECT CASE" + repeated(" WHEN a THEN 1", 18'000) + " END",
       Answer::tree},
      {"IN list of 100,000", "SELECT 1 WHERE a IN (1" + repeated(",1", 99'999) + ")", Answer::tree},
      {"VALUES of 65,000", "SELECT * FROM (VALUES (1)" + repeated(",(1)", 64'999) + ") v",
       Answer::tree},
      {"select list of 100,000", "SELECT 1" + repeated(",1", 99'999), Answer::tree},
      {"AND of 40,000", "SELECT a" + repeated(" AND a", 40'000), Answer::tree},
  };
  expectAnswers(cases);
}

}  // namespace
}  // namespace scanlume::pgparse
