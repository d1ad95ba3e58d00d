#pragma once

// Whether Windows Mobile Device Center is on this computer: its program, the Remote API
// library, or one of its two services.

#include <filesystem>
#include <string>

#include "internal/clock/clock.h"

namespace scanlume::manager {

struct WMDCPresence {
  bool found = false;
  // The file found, or "service:" and the service's name; empty when nothing was found.
  std::string where;
};

// The first hit wins: wmdc.exe under %ProgramFiles%, %ProgramFiles(x86)% or
// %WINDIR%\WindowsMobile; rapi.dll in %WINDIR%\System32 or SysWOW64; the service RapiMgr or
// WcesComm as sc.exe (in the tool folder) reports it within 3 s.
WMDCPresence detectWMDC(clock::Clock& clock, const std::filesystem::path& windowsTools);

}  // namespace scanlume::manager
