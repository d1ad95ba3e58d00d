#pragma once

// What a fuzz target does when an invariant breaks: says which, then aborts, so that libFuzzer
// (or the corpus replay) keeps the input and fails.

#include <cstdio>
#include <cstdlib>

namespace scanlume::fuzz {

inline void require(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", invariant);
  std::abort();
}

}  // namespace scanlume::fuzz
