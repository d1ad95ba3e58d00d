/*
 * Supplies chromium's extra arguments and merges a few settings into the profile's preferences
 * file. The file is read, changed in memory and written back whole, so settings not named here
 * survive.
 */
#include "manager/shell/window/chromium_profile.h"

#include "internal/files/files.h"
#include "internal/json/json.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;

// The object under `key`, made (or made over a value of another kind) when there is none.
json::Object& section(json::Object& parent, std::string_view key) {
  json::Value* found = parent.find(key);
  if (found == nullptr || !found->isObject()) {
    return parent.set(std::string(key), json::Value::object()).asObject();
  }
  return found->asObject();
}

}  // namespace

std::vector<std::string> chromiumArguments(bool asRoot) {
  std::vector<std::string> arguments{"--lang=ru"};
  if (asRoot) {
    arguments.emplace_back("--no-sandbox");
    arguments.emplace_back("--test-type");
  }
  return arguments;
}

Result<void> writeChromiumPreferences(const fs::path& profile) {
  const fs::path folder = profile / "Default";
  const fs::path path = folder / "Preferences";
  // Stays an empty object when the file is missing, does not parse or holds something other than
  // an object; "{broken" is thus replaced by a new file.
  json::Value preferences = json::Value::object();
  if (auto text = files::readFile(path)) {
    if (auto read = json::parse(*text); read && read->isObject()) preferences = std::move(*read);
  }
  json::Object& root = preferences.asObject();
  // Each reference from section() is used at once, before the root is changed again.
  section(root, "translate").set("enabled", false);
  root.set("credentials_enable_service", false);
  section(root, "profile").set("password_manager_enabled", false);
  section(root, "intl").set("accept_languages", "ru-RU,ru");
  // Reading copes with a missing folder, but writing needs it, so it is made first.
  if (auto made = files::ensureDir(folder, 0700); !made) return made;
  return files::writeFileAtomic(path, json::write(preferences), 0600);
}

}  // namespace scanlume::manager
