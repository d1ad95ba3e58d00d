/*
 * Checks the parser on text held in memory and the merging of lists on real files in a temporary
 * folder. The parser test is a table of file contents and expected bases, all under one made-up
 * path. The listing tests share a fixture that writes list files and answers variable lookups from
 * its own map, so the machine's real environment and 1C lists play no part.
 */
#include "manager/onec/bases.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::onec {
namespace {

namespace fs = std::filesystem;

// Each row compares whole OneCBase values, source path included. In the row with three sections
// only C yields a base: the first Connect has no header above it, A has a space before the equals
// sign, B has no Connect line, and C keeps the first of its two.
TEST(ParseIBases, ListFilesAsTheClientWritesThem) {
  const std::string path = "C:\\Users\\a\\AppData\\Roaming\\1C\\1CEStart\\ibases.v8i";
  const struct {
    std::string_view name;
    std::string content;
    std::vector<OneCBase> want;
  } cases[] = {
      {"file base",
       "[Shop]\r\nConnect=File=\"C:\\Bases\\Shop\";\r\nID=1\r\n",
       {{"Shop", "File", "C:\\Bases\\Shop", path}}},
      {"byte-order mark",
       "\xEF\xBB\xBF[Shop]\nConnect=File=\"C:\\Bases\\Shop\";",
       {{"Shop", "File", "C:\\Bases\\Shop", path}}},
      {"server base, trailing separators dropped",
       "[ Trade ]\n  CONNECT=Srvr=\"srv1:1541\\/\";Ref=\"shop\";",
       {{"Trade", "Server", "srv1:1541\\shop", path}}},
      {"spaces around = inside, later key wins",
       "[T]\nConnect=srvr = \"a\";REF= \"b\";Ref=\"c\";",
       {{"T", "Server", "a\\c", path}}},
      {"server without a ref", "[Half]\nConnect=Srvr=\"srv\";", {{"Half", "IBName", "Half", path}}},
      {"web base", "[Web]\nConnect=ws=\"http://h/base\";", {{"Web", "IBName", "Web", path}}},
      {"file wins over server",
       "[Both]\nConnect=Srvr=\"s\";Ref=\"r\";File=\"D:\\b\";",
       {{"Both", "File", "D:\\b", path}}},
      {"connect before any header, a space before =, a second connect",
       "Connect=File=\"C:\\x\";\n[A]\nConnect =File=\"C:\\a\";\n[B]\nID=2\n[C]\n"
       "Connect=File=\"C:\\c\";\nConnect=File=\"C:\\c2\";",
       {{"C", "File", "C:\\c", path}}},
      {"empty header name", "[]\nConnect=File=\"C:\\x\";", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIBases(c.content, path), c.want) << c.name;
}

struct ListBasesTest : ::testing::Test {
  testsupport::TempDir dir;
  // The transparent comparator lets list() look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> environment;

  // Makes one list file and points the variable at its folder. A second call with the same
  // variable and another client adds a file beside the first.
  void write(std::string_view variable, std::string_view client, std::string_view content) {
    const fs::path file = dir.path() / variable / "1C" / client / "ibases.v8i";
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(files::writeFileAtomic(file, content, 0644));
    environment[std::string(variable)] = (dir.path() / variable).string();
  }
  BaseList list() {
    // A name absent from the map reads as empty, which the lister treats as an unset variable.
    return listOneCBases([this](std::string_view name) {
      auto found = environment.find(name);
      return found == environment.end() ? std::string() : found->second;
    });
  }
};

TEST_F(ListBasesTest, MergesTheListsDropsRepeatsAndSortsByName) {
  write("APPDATA", "1CEStart",
        "[Shop]\nConnect=File=\"C:\\Shop\";\n[Bakery]\nConnect=File=\"C:\\B\";");
  // `[shop]` at `c:\shop` differs from the earlier Shop only in case, so it is dropped as a
  // repeat.
  write("APPDATA", "1Cv8", "[shop]\nConnect=File=\"c:\\shop\";\n[apteka]\nConnect=File=\"C:\\A\";");
  write("ProgramData", "1CEStart", "[Zoo]\nConnect=File=\"C:\\Z\";");
  const BaseList bases = list();
  EXPECT_TRUE(bases.warnings.empty());
  std::vector<std::string> names;
  for (const OneCBase& base : bases.bases) names.push_back(base.name);
  // Sorting by bytes would put the capital B of Bakery ahead of apteka; this order shows that case
  // is ignored.
  EXPECT_EQ(names, (std::vector<std::string>{"apteka", "Bakery", "Shop", "Zoo"}));
  // Shop is at index 2, and its source is the 1CEStart file because that one is read first.
  EXPECT_EQ(bases.bases[2].source_path,
            (dir.path() / "APPDATA" / "1C" / "1CEStart" / "ibases.v8i").string());
}

TEST_F(ListBasesTest, OnlyTheSetFoldersAreReadAndAnUnreadableFileWarns) {
  write("ALLUSERSPROFILE", "1Cv8", "[All]\nConnect=File=\"C:\\All\";");
  // The same folder twice is read once.
  environment["ProgramData"] = " " + environment["ALLUSERSPROFILE"] + " ";
  // A folder bearing the list file's name exists but cannot be read as a file, which brings out
  // the warning rather than the silent skip of a missing one.
  fs::create_directories(dir.path() / "LOCALAPPDATA" / "1C" / "1Cv8" / "ibases.v8i");
  environment["LOCALAPPDATA"] = (dir.path() / "LOCALAPPDATA").string();
  const BaseList bases = list();
  ASSERT_EQ(bases.bases.size(), 1u);
  EXPECT_EQ(bases.bases[0].name, "All");
  ASSERT_EQ(bases.warnings.size(), 1u);
  EXPECT_TRUE(bases.warnings[0].starts_with("ibases.v8i: ")) << bases.warnings[0];
}

TEST_F(ListBasesTest, NoListsNoBases) {
  const BaseList bases = list();
  EXPECT_TRUE(bases.bases.empty());
  EXPECT_TRUE(bases.warnings.empty());
}

}  // namespace
}  // namespace scanlume::manager::onec
