#pragma once

#include <string_view>

namespace scanlume::crypto {

// Whether a caller presented the expected token: white space around either is ignored, an empty
// token never matches, and the time taken does not depend on where the two differ.
bool tokensEqual(std::string_view presented, std::string_view expected);

}  // namespace scanlume::crypto
