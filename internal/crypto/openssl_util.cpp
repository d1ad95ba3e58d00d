/*
 * Turns the oldest entry in OpenSSL's error queue into readable text, then empties the queue so
 * that later failures are not blamed on it.
 */
#include "internal/crypto/openssl_util.h"

#include <openssl/err.h>

namespace scanlume::crypto {

std::string opensslError(std::string_view what) {
  std::string text(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "unknown failure";
  } else {
    text += ": failed";
  }
  ERR_clear_error();
  return text;
}

}  // namespace scanlume::crypto
