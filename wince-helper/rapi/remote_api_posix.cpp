/*
 * Loads the library with the dynamic loader and fills a RemoteApi with the procedures found in it.
 * The library handle goes into the shared pointer before any lookup, so an early return unloads it
 * and copies of the RemoteApi keep it loaded.
 */
#include <dlfcn.h>

#include "wince-helper/rapi/remote_api.h"

namespace scanlume::wince::rapi {

namespace {

std::string loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

template <class Proc>
Result<void> bind(void* library, const char* name, Proc& out, bool required = true) {
  // Clears any older loader error, so that the text read after a failed lookup belongs to this
  // one.
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    // The pointer stays null, which initRAPI takes as the sign to use the plain initialisation.
    if (!required) return {};
    return fail(loaderError());
  }
  out = reinterpret_cast<Proc>(symbol);
  return {};
}

}  // namespace

Result<RemoteApi> loadRemoteApi(const std::string& libraryName) {
  void* handle = dlopen(libraryName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loaderError());
  RemoteApi api;
  api.library = std::shared_ptr<void>(handle, [](void* library) { dlclose(library); });
  // All twelve lookups run, in this order, before the loop starts; the first failure among them is
  // the one returned.
  for (auto status : {
           bind(handle, "CeRapiInitEx", api.ceRapiInitEx, false),
           bind(handle, "CeRapiInit", api.ceRapiInit),
           bind(handle, "CeRapiUninit", api.ceRapiUninit),
           bind(handle, "CeGetFileAttributes", api.ceGetFileAttributes),
           bind(handle, "CeCreateDirectory", api.ceCreateDirectory),
           bind(handle, "CeCreateFile", api.ceCreateFile),
           bind(handle, "CeReadFile", api.ceReadFile),
           bind(handle, "CeWriteFile", api.ceWriteFile),
           bind(handle, "CeCloseHandle", api.ceCloseHandle),
           bind(handle, "CeDeleteFile", api.ceDeleteFile),
           bind(handle, "CeMoveFile", api.ceMoveFile),
           bind(handle, "CeCreateProcess", api.ceCreateProcess),
       }) {
    if (!status) return std::unexpected(status.error());
  }
  return api;
}

}  // namespace scanlume::wince::rapi
