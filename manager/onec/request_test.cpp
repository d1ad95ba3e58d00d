/*
 * Checks slugs, request validation, catalog selection and package file names on literal inputs,
 * without network or disk. Validation rules and selection are each wrapped in a small lambda that
 * returns one string, so success and refusal are compared in the same way. The refusal texts are
 * spelled out in full, so rewording one in the code means changing it here as well.
 */
#include "manager/onec/request.h"

#include <gtest/gtest.h>

#include "manager/onec/slug.h"

namespace scanlume::manager::onec {
namespace {

TEST(SlugName, KeepsOnlyFolderSafeLatinCharacters) {
  const struct {
    std::string_view in, want;
  } cases[] = {{"  UT11 ", "ut11"},
               {"Розница", ""},
               {"ut-11_Розница", "ut-11"},
               {"..v1.2-beta..", "v1.2-beta"},
               {"_ a b _", "ab"},
               {"1.0 (сборка 5)", "1.05"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(slugName(c.in), c.want) << c.in;
}

// Valid but not yet normal: the letter case and outer spaces give the normalising test something
// to change, while the password's spaces must survive.
OneCInstallRequest validRequest() {
  OneCInstallRequest request;
  request.configuration = "UT11";
  request.connection_type = "file";
  request.connection_value = " C:\\Bases\\Shop ";
  request.user = " Admin ";
  request.password = "  secret ";
  return request;
}

TEST(ValidateRequest, NormalisesTheRequest) {
  OneCInstallRequest request = validRequest();
  request.module = " Delivery ";
  // Only the force flag is set, so the last expectation shows that it turns on the plain close
  // flag.
  request.force_close_local_sessions = true;
  ASSERT_TRUE(validateOneCInstallRequest(request));
  EXPECT_EQ(request.module, "delivery");
  EXPECT_EQ(request.configuration, "ut11");
  EXPECT_EQ(request.connection_type, "File");
  EXPECT_EQ(request.connection_value, "C:\\Bases\\Shop");
  EXPECT_EQ(request.user, "Admin");
  EXPECT_EQ(request.password, "  secret ");
  EXPECT_TRUE(request.close_local_sessions);
}

TEST(ValidateRequest, RulesAndLimits) {
  // Each case edits a fresh valid request, so the edit alone decides the outcome; an empty string
  // means accepted.
  const auto change = [](auto edit) {
    OneCInstallRequest request = validRequest();
    edit(request);
    auto valid = validateOneCInstallRequest(request);
    return valid ? std::string() : valid.error().message;
  };
  using R = OneCInstallRequest;
  EXPECT_EQ(change([](R& r) { r.connection_type = "SERVER"; }), "");
  EXPECT_EQ(change([](R& r) { r.connection_type = "IBName"; }), "");
  EXPECT_EQ(change([](R& r) { r.connection_type = "sql"; }),
            "выберите тип базы: файловая, серверная или из списка 1С");
  EXPECT_EQ(change([](R& r) { r.configuration = "Розница"; }), "конфигурация 1С не определена");
  // 2048 and 2049 sit on either side of the limit, as do the user and password pairs below.
  EXPECT_EQ(change([](R& r) { r.connection_value = std::string(2048, 'v'); }), "");
  EXPECT_EQ(change([](R& r) { r.connection_value = std::string(2049, 'v'); }), "укажите базу 1С");
  EXPECT_EQ(change([](R& r) { r.connection_value = "  "; }), "укажите базу 1С");
  EXPECT_EQ(change([](R& r) { r.user = std::string(256, 'u'); }), "");
  EXPECT_EQ(change([](R& r) { r.user = std::string(257, 'u'); }),
            "слишком длинные учетные данные 1С");
  EXPECT_EQ(change([](R& r) { r.password = std::string(4096, 'p'); }), "");
  EXPECT_EQ(change([](R& r) { r.password = std::string(4097, 'p'); }),
            "слишком длинные учетные данные 1С");
  EXPECT_EQ(change([](R& r) { r.password = ""; }), "");
  // The configuration is checked before the base type.
  EXPECT_EQ(change([](R& r) {
              r.configuration = "";
              r.connection_type = "sql";
            }),
            "конфигурация 1С не определена");
}

ExtensionPackage entry(std::string configuration, std::string module, std::string name,
                       std::string sha = "ab12", std::int64_t size = 10) {
  ExtensionPackage package;
  package.configuration = std::move(configuration);
  package.module = std::move(module);
  package.original_name = std::move(name);
  package.sha256 = std::move(sha);
  package.size = size;
  return package;
}

TEST(SelectPackage, FirstMatchDecides) {
  // plain.cfe must stay first: it is refused, and a search that went on would return delivery.zip
  // for an empty module or later.zip for "scanlume".
  const std::vector<ExtensionPackage> catalog = {
      entry("ut11", "", "plain.cfe"),
      entry("UT11", "delivery", "delivery.zip"),
      entry("ut11", "", "later.zip"),
      entry("ka2", "", "ka.ZIP"),
  };
  const auto pick = [&](std::string_view configuration, std::string_view module) {
    auto chosen = selectExtensionPackage(catalog, configuration, module);
    return chosen ? chosen->original_name : chosen.error().message;
  };
  EXPECT_EQ(pick("ut11", ""),
            "для этой конфигурации загружен обычный файл, а не безопасный ZIP-установщик с "
            "контрактом");
  // The first entry has no module, which counts as "scanlume", so both calls end in the same
  // refusal.
  EXPECT_EQ(pick("ut11", "scanlume"), pick("ut11", ""));
  EXPECT_EQ(pick(" UT11", "Delivery"), "delivery.zip");
  EXPECT_EQ(pick("ka2", ""), "ka.ZIP");
  EXPECT_EQ(pick("bp3", ""), "установочный архив для активной конфигурации не найден");
  EXPECT_EQ(pick("Розница", ""), "конфигурация 1С не определена");
}

TEST(SelectPackage, AContractPackageNeedsAZipNameADigestAndASize) {
  EXPECT_TRUE(entry("c", "", "p.zip").isContractPackage());
  EXPECT_FALSE(entry("c", "", "p.zip", " ").isContractPackage());
  EXPECT_FALSE(entry("c", "", "p.zip", "ab", 0).isContractPackage());
  // A blank original name falls back to filename, whose folder is then cut off.
  ExtensionPackage byFilename = entry("c", "", " ");
  byFilename.filename = "dir/p.zip";
  EXPECT_TRUE(byFilename.isContractPackage());
}

TEST(PackageFileName, IsTheLastElementAndNeverAPathOut) {
  // Folders are cut off before the checks, so "..\..\evil.zip" passes as "evil.zip", while "x/.."
  // leaves ".." and is refused. A colon is refused because on Windows it can mark a drive or an
  // alternate stream.
  const struct {
    std::string_view original;
    std::string_view want;  // empty: refused
  } cases[] = {{"pkg.zip", "pkg.zip"},
               {"a/b\\c.zip", "c.zip"},
               {"..\\..\\evil.zip", "evil.zip"},
               {"x/..", ""},
               {"x/.", ""},
               {"dir/", ""},
               {"C:evil.zip", ""},
               {"bad\tname.zip", ""},
               {"a\\b:stream.zip", ""}};
  for (const auto& c : cases) {
    ExtensionPackage package;
    package.original_name = std::string(c.original);
    auto name = package.packageFileName();
    if (c.want.empty()) {
      EXPECT_FALSE(name) << c.original;
    } else {
      ASSERT_TRUE(name) << c.original;
      EXPECT_EQ(*name, c.want);
    }
  }
}

}  // namespace
}  // namespace scanlume::manager::onec
