/*
 * Keeps the page's theme in a small file and serves it over HTTP. Text passes through one
 * normalizer on the way in and on the way out, so a file edited by hand is held to the same two
 * values as a request.
 */
#include "internal/sync/mutex.h"
#include "manager/shell/theme/theme.h"

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxThemeBody = 4096;

}  // namespace

std::string normalizeTheme(std::string_view text) {
  std::string theme = text::toLowerAscii(text::trim(text));
  // "  DARK " becomes "dark"; "blue" becomes empty.
  return theme == "dark" || theme == "light" ? theme : std::string();
}

std::string ThemeStore::load() const {
  auto content = files::readFile(folder_.theme());
  return content ? normalizeTheme(*content) : std::string();
}

Result<void> ThemeStore::save(std::string_view theme) {
  const std::string normalized = normalizeTheme(theme);
  if (normalized.empty()) return fail("invalid_theme");
  if (auto made = files::ensureDir(folder_.root, 0755); !made) return made;
  sync::Lock lock(saving_);
  // The line end added here is trimmed off again by load().
  return files::writeFileThroughNew(folder_.theme(), normalized + "\n", 0600);
}

// The handler keeps a reference, so the store must outlive the server that uses it.
httpserver::Handler themeRoute(ThemeStore& themes) {
  return [&themes](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (request.method == "GET") {
      return writeReply(w, 200, json::Value::object({{"ok", true}, {"theme", themes.load()}}));
    }
    if (!requireMethod(request, w, "POST", "method_not_allowed")) return;
    auto theme = readTextField(request, kMaxThemeBody, "theme");
    if (!theme) return writeFailure(w, 400, "invalid_json");
    const std::string normalized = normalizeTheme(*theme);
    // Checked before save() so that a bad word is answered with 400, while a failed write gets
    // 500.
    if (normalized.empty()) return writeFailure(w, 400, "invalid_theme");
    if (auto saved = themes.save(normalized); !saved) {
      return writeFailure(w, 500, saved.error().message);
    }
    writeReply(w, 200, json::Value::object({{"ok", true}, {"theme", normalized}}));
  };
}

}  // namespace scanlume::manager
