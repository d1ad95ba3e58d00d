// Windows build only: the system's own SQLite, winsqlite3.dll, bound by name.
#include <windows.h>

#include "internal/sqlitedriver/library.h"

namespace scanlume::sqlite {
namespace {

std::string windowsErrorText(DWORD code) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // `text`, hence the cast of a pointer to a pointer. Inserts are ignored because no arguments are
  // passed for them.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // Copied before LocalFree releases the buffer; a code without a system text, say 12345, gives
  // "error 12345".
  std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

class WindowsLibrary final : public NativeLibrary {
 public:
  explicit WindowsLibrary(HMODULE module) : module_(module) {}

  void* symbol(const char* name) override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }

  // Reads the calling thread's last error, so ask right after symbol() returns null, before
  // another system call replaces it.
  std::string lastError() override { return windowsErrorText(GetLastError()); }

 private:
  HMODULE module_;
};

}  // namespace

Result<NativeLibrary*> loadNativeLibrary(const std::string& name) {
  HMODULE module = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return fail(windowsErrorText(GetLastError()));
  // Nothing here frees the module, so pointers from symbol() stay valid.
  static WindowsLibrary library(module);
  return &library;
}

}  // namespace scanlume::sqlite
