/*
 * Tests the contract checks against a small package built in a temporary folder, and the decoding
 * against JSON text written to a file. The fixture makes the scripts and a contract value that
 * passes everything but the entrypoint checks, which depend on the argument. Tests then spoil
 * single fields and compare the exact message, so a change of wording or of check order shows up
 * here.
 */
#include "manager/onec/contract.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::onec {
namespace {

namespace fs = std::filesystem;

struct ContractTest : ::testing::Test {
  testsupport::TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  fs::path package = dir.path() / "package";

  void SetUp() override {
    for (const char* folder : {"sub", "sub/inner"}) fs::create_directories(package / folder);
    for (const char* script : {"install.ps1", "sub/Install.PS1", "sub/inner/deep.ps1"}) {
      ASSERT_TRUE(files::writeFileAtomic(package / script, "Write-Host 1", 0600));
    }
    // Exists with the right extension but has no content, for the size check.
    ASSERT_TRUE(files::writeFileAtomic(package / "empty.ps1", "", 0600));
    ASSERT_TRUE(files::writeFileAtomic(package / "readme.txt", "text", 0600));
  }

  // Fills just the fields the validator looks at; the rest keep their defaults.
  static InstallerContract contract(std::string entrypoint) {
    InstallerContract c;
    c.schema_version = 1;
    c.installer_release = "2026.12.1";
    c.entrypoint = std::move(entrypoint);
    c.target_configuration.name = "ut11";
    return c;
  }
};

// Covers both places a contract can lie, the package root and a subfolder. No contract file is
// written, since validation takes only the parent folder from that path.
TEST_F(ContractTest, EntrypointResolvesBesideTheContractAndStaysInside) {
  const fs::path atRoot = package / kContractFileName;
  const fs::path inSub = package / "sub" / kContractFileName;
  const struct {
    fs::path contractPath;
    std::string entrypoint;
    std::optional<fs::path> script;  // none: refused
    std::string_view error;
  } cases[] = {
      {atRoot, "install.ps1", package / "install.ps1", ""},
      {atRoot, " ./install.ps1 ", package / "install.ps1", ""},
      {inSub, "Install.PS1", package / "sub" / "Install.PS1", ""},
      {inSub, "inner\\deep.ps1", package / "sub" / "inner" / "deep.ps1", ""},
      {atRoot, "", {}, "в контракте указан небезопасный entrypoint"},
      {atRoot, "C:\\install.ps1", {}, "в контракте указан небезопасный entrypoint"},
      {atRoot, "/install.ps1", {}, "в контракте указан небезопасный entrypoint"},
      {atRoot, "..\\x.ps1", {}, "entrypoint выходит за пределы установочного пакета"},
      {atRoot, "sub/../../x.ps1", {}, "entrypoint выходит за пределы установочного пакета"},
      {atRoot, ".", {}, "entrypoint выходит за пределы установочного пакета"},
      // Inside the package, but climbing out of the contract's own folder first.
      {inSub, "..\\install.ps1", {}, "entrypoint выходит за пределы установочного пакета"},
      {atRoot, "readme.txt", {}, "entrypoint должен быть PowerShell-сценарием .ps1"},
      {atRoot, "empty.ps1", {}, "entrypoint установщика не найден"},
      {atRoot, "missing.ps1", {}, "entrypoint установщика не найден"},
      {atRoot, "sub.ps1", {}, "entrypoint установщика не найден"},
  };
  // A folder with a script's name passes every check on the text of the path and fails only as not
  // being a regular file.
  fs::create_directories(package / "sub.ps1");
  for (const auto& c : cases) {
    auto script = validateInstallerContract(package, c.contractPath, contract(c.entrypoint));
    if (c.script) {
      ASSERT_TRUE(script) << c.entrypoint << ": " << script.error().message;
      // Paths compare element by element without being normalised, so a `./` left over from the
      // second row would make this fail.
      EXPECT_EQ(*script, *c.script);
    } else {
      ASSERT_FALSE(script) << c.entrypoint;
      EXPECT_EQ(script.error().message, c.error) << c.entrypoint;
    }
  }
}

// The value starts with three faults: version, release and entrypoint. Mending them one at a time
// shows which check speaks first, and the entrypoint stays bad throughout, so each message also
// proves that its check comes before the path checks.
TEST_F(ContractTest, ChecksComeInOrder) {
  InstallerContract c = contract("..\\x.ps1");
  c.schema_version = 2;
  c.installer_release = " ";
  auto refused = validateInstallerContract(package, package / kContractFileName, c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "неподдерживаемая версия контракта: 2");
  c.schema_version = 1;
  EXPECT_EQ(validateInstallerContract(package, package / kContractFileName, c).error().message,
            "в контракте отсутствует installer_release");
  c.installer_release = "r1";
  // With version and release in order, the blank name is the next to be reported.
  c.target_configuration.name = "";
  EXPECT_EQ(validateInstallerContract(package, package / kContractFileName, c).error().message,
            "в контракте отсутствует target_configuration.name");
}

TEST_F(ContractTest, ReadingFailsOnAValueOfTheWrongKind) {
  const fs::path path = package / kContractFileName;
  // Valid although archive_name, required_platform and version_pattern are absent and `x` is
  // unknown: neither stops the decoding.
  ASSERT_TRUE(files::writeFileAtomic(
      path,
      R"({"schema_version":1,"installer_release":"r","entrypoint":"install.ps1",
          "target_configuration":{"name":"ut11","structural_validation_required":true},"x":[]})",
      0600));
  auto read = readInstallerContract(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->target_configuration.name, "ut11");
  // The same number as a string is refused, not converted.
  ASSERT_TRUE(files::writeFileAtomic(path, R"({"schema_version":"1"})", 0600));
  auto wrong = readInstallerContract(path);
  ASSERT_FALSE(wrong);
  // Only the prefix is compared; the cause after it comes from the JSON decoder.
  EXPECT_TRUE(wrong.error().message.starts_with("неверный контракт установщика: "));
}

}  // namespace
}  // namespace scanlume::manager::onec
