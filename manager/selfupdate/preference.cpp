/*
 * Loads and saves the administrator's answer as one small JSON file. Neither call takes a lock, so
 * a caller that loads, changes and saves must hold its own across all three.
 */
#include "manager/selfupdate/preference.h"

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "manager/components/component.h"

namespace scanlume::manager {

std::filesystem::path updatePreferencePath(const DataFolder& folder) {
  return folder.root / "manager-update-state.json";
}

UpdatePreference loadUpdatePreference(const DataFolder& folder) {
  auto text = files::readFile(updatePreferencePath(folder));
  if (!text) return {};
  return decodeJSON<UpdatePreference>(*text).value_or(UpdatePreference{});
}

Result<void> saveUpdatePreference(const DataFolder& folder, const UpdatePreference& preference) {
  // The folder may not exist at the first save; the file keeps its own narrower mode.
  if (auto made = files::ensureDir(folder.root, 0755); !made) return made;
  return files::writeFileThroughNew(updatePreferencePath(folder),
                                    json::write(json::encode(preference), {.indent = true}), 0600);
}

}  // namespace scanlume::manager
