/*
 * Turns the yes-or-no answer of isLoopbackAddress into a Result, so that a refused address comes
 * back as an invalidInput error naming it.
 */
#include "internal/httpserver/listen_address.h"

#include <string>

#include "internal/httpserver/callers.h"

namespace scanlume::httpserver {

Result<void> loopbackListenAddress(std::string_view address) {
  if (isLoopbackAddress(address)) return {};
  return fail("listen address " + std::string(address) +
                  " is not a loopback address: only 127.0.0.0/8 or [::1] keep it to this computer",
              ErrorKind::invalidInput);
}

}  // namespace scanlume::httpserver
