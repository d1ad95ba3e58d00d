/*
 * Checks the logger through a sink that collects finished lines instead of printing them. The
 * tests cover the line format with quoting and URL redaction, whole lines under concurrent
 * writers, and the nesting of scoped sinks. The time prefix varies, so a helper checks its shape
 * and strips it before the texts are compared.
 */
#include "internal/log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

namespace scanlume::log {
namespace {

// Collects finished lines; the logger serialises calls, so no lock of its own.
struct Captured {
  // Declared before sink so that it is built first and destroyed last: the sink writes into it for
  // as long as it is installed.
  std::vector<std::string> lines;
  ScopedSink sink{[this](std::string_view line) { lines.emplace_back(line); }};
};

// The line after its "2006/01/02 15:04:05.000000 " prefix ('0' stands for any digit).
std::string body(const std::string& line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00.000000 ";
  // The length check comes first and guards the indexing of line in the loop.
  bool matches = line.size() >= kShape.size();
  for (size_t i = 0; matches && i < kShape.size(); ++i) {
    matches = kShape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                               : line[i] == kShape[i];
  }
  EXPECT_TRUE(matches) << line;
  return matches ? line.substr(kShape.size()) : line;
}

TEST(Log, LinesCarryTimePrefixAndQuotedValues) {
  Captured captured;
  line("lan_discovery read_error={}", q("read udp: \"closed\"\n"));
  event("http_catalog", {{"phase", bare("delta")},
                         {"error", "нет связи"},
                         {"items", 42},
                         {"activated", true},
                         {"empty", ""}});
  write("already ends\n");
  // The first URL loses its user and password part as well as the pwd value. The second sits
  // inside a quoted value, where the backslash of the escaped quote ends the URL, so the rest of
  // the error text survives.
  line("http_source url={} error={}", "https://u:pw@1c.local/hs?pwd=1",
       q(R"(Get "https://1c.local/hs?token=abc": timeout)"));
  // An assertion rather than an expectation, because the indexing below needs all four lines.
  ASSERT_EQ(captured.lines.size(), 4u);
  EXPECT_EQ(body(captured.lines[0]), "lan_discovery read_error=\"read udp: \\\"closed\\\"\\n\"\n");
  EXPECT_EQ(body(captured.lines[1]),
            "http_catalog phase=delta error=\"нет связи\" items=42 activated=true empty=\"\"\n");
  EXPECT_EQ(body(captured.lines[2]), "already ends\n");
  EXPECT_EQ(
      body(captured.lines[3]),
      R"(http_source url=https://1c.local/hs?pwd=REDACTED error="Get \"https://1c.local/hs?token=REDACTED\": timeout")"
      "\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
  Captured captured;
  {
    // The jthreads join when this block ends, so captured.lines is read only after the last writer
    // has finished.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) event("worker", {{"thread", t}, {"line", i}});
      });
    }
  }
  std::vector<std::string> bodies, expected;
  for (const auto& line : captured.lines) bodies.push_back(body(line));
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 200; ++i)
      expected.push_back(fmt::format("worker thread={} line={}\n", t, i));
  }
  // Threads may interleave their lines in any order. Sorting both lists removes the order from the
  // comparison, while a torn, lost or repeated line among the 1600 still shows.
  std::sort(bodies.begin(), bodies.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bodies, expected);
}

TEST(Log, ScopedSinksNestAndRestore) {
  Captured outer;
  {
    // Leaving this block destroys inner and brings outer's sink back. The single line found in
    // outer afterwards also shows that "to inner" never reached it.
    Captured inner;
    write("to inner");
    EXPECT_EQ(inner.lines.size(), 1u);
  }
  write("to outer");
  ASSERT_EQ(outer.lines.size(), 1u);
  EXPECT_EQ(body(outer.lines[0]), "to outer\n");
}

}  // namespace
}  // namespace scanlume::log
