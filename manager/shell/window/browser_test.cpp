/*
 * Checks the browser's command line and the choice of its program without starting anything. The
 * candidates are real files and folders under a temporary folder, because startableCandidates()
 * looks at the disk.
 */
#include "manager/shell/window/browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;

TEST(BrowserArgumentsTest, TheAppWindowsSwitchesInOrder) {
  const auto arguments = browserArguments("http://127.0.0.1:8097/?v=1&launch=5", "/data/p");
  // The list of disabled features counts as one argument, at index 10.
  ASSERT_EQ(arguments.size(), 13u);
  EXPECT_EQ(arguments[0], "--app=http://127.0.0.1:8097/?v=1&launch=5");
  EXPECT_EQ(arguments[1], "--user-data-dir=/data/p");
  EXPECT_EQ(arguments[2], "--no-first-run");
  EXPECT_EQ(arguments[11], "--new-window");
  EXPECT_EQ(arguments[12], "--start-maximized");
}

TEST(BrowserCandidatesTest, TheProgramFilesX86CopyWinsAndDuplicatesAndFoldersAreSkipped) {
  testsupport::TempDir root;
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  const fs::path x86 = root.path() / "Program Files (x86)";
  const fs::path plain = root.path() / "Program Files";
  for (const fs::path& folder : {x86, plain}) {
    fs::create_directories((folder / edge).parent_path());
    std::ofstream(folder / edge).put('x');
  }
  // A folder of that name is no program.
  fs::create_directories(root.path() / "Local" / edge);
  const std::map<std::string, std::string> variables{
      {"ProgramFiles(x86)", x86.string()},
      {"ProgramFiles", plain.string()},
      {"LOCALAPPDATA", (root.path() / "Local").string()}};
  // at() throws for a name that is not in the map, so asking for any other variable fails the
  // test.
  const auto lookup = [&](const char* name) { return variables.at(name); };

  const auto candidates = edgeCandidates(lookup, "");
  // Three places from the variables and the two fixed ones; the empty search path result adds
  // none.
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_EQ(candidates[0], (x86 / edge).string());
  EXPECT_EQ(candidates[1], (plain / edge).string());
  EXPECT_EQ(candidates[3], R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)");
  EXPECT_EQ(edgeCandidates(lookup, "/bin/msedge.exe").back(), "/bin/msedge.exe");

  // Listed in the other order, the copy under "Program Files (x86)" still comes first.
  std::vector<std::string> reversed(candidates.rbegin(), candidates.rend());
  // Two more spellings of a path already listed, one with spaces around it and one with a "."
  // folder; both are reduced to that path and dropped.
  reversed.push_back("  " + (plain / edge).string() + "  ");
  reversed.push_back((plain / "Microsoft" / "." / "Edge" / "Application" / "msedge.exe").string());
  // Two remain of seven: the "Local" entry is a folder, the two fixed paths name no file here, and
  // the two extra spellings are duplicates.
  EXPECT_EQ(startableCandidates(reversed), (std::vector<fs::path>{x86 / edge, plain / edge}));

  // An empty variable leaves a path relative to the working folder.
  const auto unset = edgeCandidates([](const char*) { return std::string(); }, "");
  EXPECT_EQ(unset[0], edge.string());
  EXPECT_TRUE(startableCandidates({"", "   "}).empty());
}

}  // namespace
}  // namespace scanlume::manager
