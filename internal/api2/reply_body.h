#pragma once

// Cleaning of the 1C HTTP service's reply bodies before they are judged: 1C publications answer
// in UTF-8 with or without a byte order mark, in UTF-16 with a mark, and sometimes pad with NULs.

#include <string>

#include "internal/errors/error.h"

namespace scanlume::api2 {

// White space around the body, a UTF-8 byte order mark and NUL bytes are removed; a body that
// starts with a UTF-16 mark (FF FE or FE FF) is decoded to UTF-8. Fails with
// "odd UTF-16 byte length".
Result<std::string> decodeBody(std::string body);

}  // namespace scanlume::api2
