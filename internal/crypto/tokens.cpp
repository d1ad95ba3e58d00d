/*
 * Compares two tokens after trimming; lengths are compared openly, and only non-empty tokens of
 * equal length reach the constant-time comparison.
 */
#include "internal/crypto/tokens.h"

#include "internal/crypto/crypto.h"
#include "internal/text/text.h"

namespace scanlume::crypto {

bool tokensEqual(std::string_view presented, std::string_view expected) {
  presented = text::trim(presented);
  expected = text::trim(expected);
  if (presented.empty() || expected.empty() || presented.size() != expected.size()) return false;
  return constantTimeEqual(presented, expected);
}

}  // namespace scanlume::crypto
