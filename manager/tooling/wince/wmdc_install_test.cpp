/*
 * Tests the package check against real files in a temporary folder, and the install script by
 * taking it apart again with the fake PowerShell's parsers. No installer and no PowerShell runs.
 * The package tests start from a state that passes and break one thing at a time, comparing the
 * whole error sentence; the script tests follow four paths through quoting, encoding and launcher,
 * then feed sample result lines to the confirmation.
 */
#include "manager/tooling/wince/wmdc_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "manager/powershell/powershell.h"
#include "testing/fakepowershell/decode.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;

// Each package file is named by its bare catalog key, so a test can work out the exact path that
// an error message must contain.
struct RequireWMDCPackages : ::testing::Test {
  testsupport::TempDir dir;

  fs::path pathOf(std::string_view key) const { return dir.path() / std::string(key); }
  void put(std::string_view key, std::string_view content) const {
    // Opening truncates the file, so empty content leaves a file of zero bytes; the temporary
    // stream closes at the end of the statement, before the check looks at the file.
    std::ofstream(pathOf(key), std::ios::binary) << content;
  }
  static Component entry(std::string key, std::string label) {
    // local_ok is set by hand: no digest is computed in these tests, so the file's content need
    // not match anything.
    return {.key = std::move(key), .label = std::move(label), .available = true, .local_ok = true};
  }
  ComponentCatalog serverCatalog() const {
    // The order matters to the cases below, which change entries by index: 0 is the helper, 1 the
    // amd64 driver, 2 the x86 driver.
    return {.catalog_source = "server",
            .components = {entry("wmdc_x64", "WMDC Helper"),
                           entry("wmdc_drv_amd64", "WMDC 6.1 драйвер x64"),
                           entry("wmdc_drv_x86", "WMDC 6.1 драйвер x86")}};
  }
  Result<WMDCPackages> require(const ComponentCatalog& catalog) const {
    return requireWMDCPackages(catalog, [this](std::string_view key) { return pathOf(key); });
  }
};

TEST_F(RequireWMDCPackages, AllThreeVerifiedFilesAreNeeded) {
  // Two bytes are enough, because the check asks only for a regular file that isn't empty.
  for (std::string_view key : {"wmdc_x64", "wmdc_drv_amd64", "wmdc_drv_x86"}) put(key, "MZ");
  auto packages = require(serverCatalog());
  ASSERT_TRUE(packages) << packages.error().message;
  EXPECT_EQ(packages->helper, pathOf("wmdc_x64"));
  EXPECT_EQ(packages->driverAmd64, pathOf("wmdc_drv_amd64"));
  EXPECT_EQ(packages->driverX86, pathOf("wmdc_drv_x86"));

  struct Case {
    std::string name;
    std::function<void(ComponentCatalog&)> change;
    std::string error;
  };
  // The messages show how far the check got: a missing or unavailable entry is named by its key,
  // later failures by the label. With the offline catalog all three entries would be refused, and
  // the first one checked, WMDC Helper, is reported.
  const Case cases[] = {
      {"x86 driver missing from the cache although it is never run",
       [this](ComponentCatalog&) { fs::remove(pathOf("wmdc_drv_x86")); },
       "компонент WMDC 6.1 драйвер x86 отсутствует локально: " + pathOf("wmdc_drv_x86").string()},
      {"an empty file", [this](ComponentCatalog&) { put("wmdc_drv_amd64", ""); },
       "компонент WMDC 6.1 драйвер x64 отсутствует локально: " + pathOf("wmdc_drv_amd64").string()},
      {"not in the catalog", [](ComponentCatalog& c) { c.components.erase(c.components.begin()); },
       "компонент wmdc_x64 отсутствует на Server"},
      {"not published", [](ComponentCatalog& c) { c.components[1].available = false; },
       "компонент wmdc_drv_amd64 отсутствует на Server"},
      {"digest or size differs", [](ComponentCatalog& c) { c.components[0].local_ok = false; },
       "компонент WMDC Helper не загружен или не прошёл SHA-256/размер"},
      // The offline catalog lists what the cache holds: nothing there was checked against a
      // server's digest, and these files run with administrator rights.
      {"only the offline catalog", [](ComponentCatalog& c) { c.catalog_source = "local"; },
       "компонент WMDC Helper не загружен или не прошёл SHA-256/размер"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may delete or empty a file, so the files and the catalog are made anew each time;
    // otherwise the removed x86 driver would carry over into the next cases.
    for (std::string_view key : {"wmdc_x64", "wmdc_drv_amd64", "wmdc_drv_x86"}) put(key, "MZ");
    ComponentCatalog catalog = serverCatalog();
    c.change(catalog);
    auto refused = require(catalog);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
  }
}

TEST(WMDCInstallScript, EveryPathComesBackOutOfItsLiteralThroughTheLauncher) {
  // The folder holds a space, an apostrophe and typographic quotes. PowerShell accepts those curly
  // quotes as delimiters of a single-quoted string too, so each could end a literal early if it
  // were not escaped.
  const fs::path folder = "C:\\ProgramData\\Scanlume Connector\\packages\\O'Neil ‘x’";
  const std::string script =
      buildWMDCInstallScript(folder / "drvupdate-amd64.exe", folder / "WMDC-Helper.exe", folder,
                             folder / "wmdc-install-result.txt");
  EXPECT_TRUE(script.starts_with("$ErrorActionPreference='Stop'; Set-Location -LiteralPath "));

  auto launcher = fakepowershell::parseLauncher(wmdcLauncherCommand(script));
  ASSERT_TRUE(launcher) << launcher.error().message;
  EXPECT_TRUE(launcher->exitsOnFailureOnly);
  // Also guards the index below: the encoded script is the fifth argument, so arguments[4] exists
  // only if this list matched.
  ASSERT_EQ(launcher->arguments,
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                                      powershell::encodedCommand(script)}));
  auto decoded = fakepowershell::decodeCommand(launcher->arguments[4]);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, script);
  auto parsed = fakepowershell::parseWMDCScript(*decoded);
  // There are two ways to fail here: the parser reports an error, or it succeeds with an empty
  // value because the text has another form.
  ASSERT_TRUE(parsed && *parsed) << (parsed ? "not the WMDC form" : parsed.error().message);
  EXPECT_EQ((*parsed)->folder, folder.string());
  EXPECT_EQ((*parsed)->driver, (folder / "drvupdate-amd64.exe").string());
  EXPECT_EQ((*parsed)->helper, (folder / "WMDC-Helper.exe").string());
  EXPECT_EQ((*parsed)->result, (folder / "wmdc-install-result.txt").string());
}

TEST(WMDCInstallScript, OnlyAResultWithHelperZeroAndRebootConfirms) {
  // A driver code of 3010 doesn't matter to the confirmation, and the line end that Set-Content
  // adds is tolerated because the fields are searched for as substrings.
  EXPECT_TRUE(wmdcInstallConfirmed("driver=3010;helper=0;reboot=1\r\n"));
  EXPECT_FALSE(wmdcInstallConfirmed("driver=0;helper=0\r\n"));
  EXPECT_FALSE(wmdcInstallConfirmed("driver=0;helper=5;reboot=1\r\n"));
  EXPECT_FALSE(wmdcInstallConfirmed(std::nullopt));
}

}  // namespace
}  // namespace scanlume::manager
