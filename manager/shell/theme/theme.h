#pragma once

// The administrator's choice between the page's dark and light look, kept in manager-theme.txt
// of the data folder so that it outlives the window's browser profile. The page route writes it
// into every served page; /api/ui/theme reads and saves it.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/sync/mutex.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

// Trimmed and lower-cased; "dark" and "light" stay, anything else is the empty theme.
std::string normalizeTheme(std::string_view text);

class ThemeStore {
 public:
  explicit ThemeStore(DataFolder folder) : folder_(std::move(folder)) {}

  // The saved theme; empty when the file cannot be read or holds another value.
  [[nodiscard]] std::string load() const;
  // Saves the normalized theme ("invalid_theme" when that is empty): written whole beside the
  // file and renamed over it, so a reader sees the old or the new choice, never none.
  Result<void> save(std::string_view theme);

 private:
  DataFolder folder_;
  sync::Mutex saving_;  // one write of the file at a time
};

// GET: {"ok": true, "theme"}; POST {"theme"} (at most 4096 bytes): saves it; 405 otherwise.
httpserver::Handler themeRoute(ThemeStore& themes);

}  // namespace scanlume::manager
