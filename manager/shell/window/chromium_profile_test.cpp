/*
 * Checks the arguments for both kinds of user, and the preferences file as it reads after the
 * call. Each preferences case runs on a temporary profile of its own and is parsed again from
 * disk.
 */
#include "manager/shell/window/chromium_profile.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;

TEST(ChromiumProfileTest, RootAloneGetsTheSandboxSwitchAndWhatHidesItsBar) {
  EXPECT_EQ(chromiumArguments(false), (std::vector<std::string>{"--lang=ru"}));
  EXPECT_EQ(chromiumArguments(true),
            (std::vector<std::string>{"--lang=ru", "--no-sandbox", "--test-type"}));
}

// A fresh profile, one chromium has written (its other settings stay), and a broken file.
TEST(ChromiumProfileTest, PreferencesOfferNeitherTranslationNorPasswordSaving) {
  // An empty `before` means that no file is written beforehand, and an empty `kept` that there are
  // no earlier settings to look for.
  const struct {
    std::string before;
    std::string kept;
  } cases[] = {{"", ""},
               {R"({"browser":{"window_placement":{"maximized":true}},"translate":{"enabled":true},)"
                R"("profile":{"name":"x","password_manager_enabled":true}})",
                "browser"},
               {"{broken", ""}};
  for (const auto& c : cases) {
    testsupport::TempDir profile;
    const fs::path path = profile.path() / "Default" / "Preferences";
    if (!c.before.empty()) {
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(files::writeFileAtomic(path, c.before, 0600));
    }
    ASSERT_TRUE(writeChromiumPreferences(profile.path()));
    auto written = json::parse(files::readFile(path).value());
    ASSERT_TRUE(written) << c.before;
    // Compared as written JSON, which checks kind and value together: a string would come out with
    // its quotes.
    EXPECT_EQ(json::write(*written->find("translate")->find("enabled")), "false");
    EXPECT_EQ(json::write(*written->find("credentials_enable_service")), "false");
    EXPECT_EQ(json::write(*written->find("profile")->find("password_manager_enabled")), "false");
    EXPECT_EQ(written->find("intl")->find("accept_languages")->asString(), "ru-RU,ru");
    if (!c.kept.empty()) {
      EXPECT_NE(written->find(c.kept), nullptr) << c.before;
      // The name sits in the same "profile" object as the password switch, so this shows that the
      // object was changed in place and not replaced.
      EXPECT_EQ(written->find("profile")->find("name")->asString(), "x");
    }
  }
}

}  // namespace
}  // namespace scanlume::manager
