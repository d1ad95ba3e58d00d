#include "manager/windowstools/windows_tools.h"

namespace scanlume::manager {

std::filesystem::path windowsTool(std::string_view fileName) {
  return std::filesystem::path(kWindowsTools.value()) / fileName;
}

std::filesystem::path powerShellProgram() {
  return std::filesystem::path(kWindowsTools.value()) / "WindowsPowerShell" / "v1.0" /
         "powershell.exe";
}

}  // namespace scanlume::manager
