#include <dlfcn.h>

#include "internal/sqlitedriver/library.h"

namespace scanlume::sqlite {
namespace {

class PosixLibrary final : public NativeLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}

  void* symbol(const char* name) override {
    dlerror();
    return dlsym(handle_, name);
  }

  std::string lastError() override {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown dynamic loader error";
  }

 private:
  void* handle_;
};

}  // namespace

Result<NativeLibrary*> loadNativeLibrary(const std::string& name) {
  // The library stays loaded for the life of the process: statements and connections point into it.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    return fail(text != nullptr ? text : "unknown dynamic loader error");
  }
  static PosixLibrary library(handle);
  return &library;
}

}  // namespace scanlume::sqlite
