/*
 * Joins fixed relative names of Windows programs onto a folder the caller gives; it builds paths
 * without looking at the disk.
 */
#include "manager/windowstools/windows_tools.h"

namespace scanlume::manager {

std::filesystem::path windowsTool(const std::filesystem::path& folder, std::string_view fileName) {
  return folder / fileName;
}

std::filesystem::path powerShellProgram(const std::filesystem::path& folder) {
  return folder / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

}  // namespace scanlume::manager
