// Leaks a block that libcrypto allocated, as OpenSSL's per-thread state is left when a thread
// outlives the program: LeakSanitizer lets the program end well only under the project's
// suppressions.

#include <openssl/crypto.h>

namespace {

[[gnu::noinline]] void leakThroughLibcrypto() {
  [[maybe_unused]] void* volatile block = OPENSSL_strdup("kept by libcrypto");
  block = nullptr;
}

}  // namespace

int main() {
  leakThroughLibcrypto();
  return 0;
}
