#pragma once

// The Remote API procedures, bound by name from a library loaded at run time.

#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/settings/settings.h"
#include "wince-helper/rapi/rapi_abi.h"

namespace scanlume::wince::rapi {

// The library the procedures come from: rapi.dll on Windows; here a stand-in named by the
// environment.
inline constexpr settings::Setting kRapiLibrary{"SCANLUME_RAPI_LIBRARY", "rapi.dll"};

struct RemoteApi {
  // Null when the library predates the extended initialisation; CeRapiInit serves then.
  CeRapiInitExProc ceRapiInitEx = nullptr;
  CeRapiInitProc ceRapiInit = nullptr;
  CeRapiUninitProc ceRapiUninit = nullptr;
  CeGetFileAttributesProc ceGetFileAttributes = nullptr;
  CeCreateDirectoryProc ceCreateDirectory = nullptr;
  CeCreateFileProc ceCreateFile = nullptr;
  CeReadFileProc ceReadFile = nullptr;
  CeWriteFileProc ceWriteFile = nullptr;
  CeCloseHandleProc ceCloseHandle = nullptr;
  CeDeleteFileProc ceDeleteFile = nullptr;
  CeMoveFileProc ceMoveFile = nullptr;
  CeCreateProcessProc ceCreateProcess = nullptr;

  // Keeps the library loaded while the procedures are in use.
  std::shared_ptr<void> library;
};

// Loads the library and looks every procedure up; the error tells why the library could not
// be loaded or which procedure it lacks.
Result<RemoteApi> loadRemoteApi(const std::string& libraryName);

}  // namespace scanlume::wince::rapi
