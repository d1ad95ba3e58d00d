/*
 * Joins a program's file name to the folder the kWindowsTools setting gives.
 */
#include "manager/tooling/wince/windows_tools.h"

namespace scanlume::manager {

std::filesystem::path windowsTool(std::string_view fileName) {
  return std::filesystem::path(kWindowsTools.value()) / fileName;
}

}  // namespace scanlume::manager
