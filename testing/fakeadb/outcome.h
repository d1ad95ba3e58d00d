#pragma once

// What one fake adb command prints and the exit status it ends with.

#include <string>
#include <utility>

namespace scanlume::fakeadb {

struct Outcome {
  std::string output;
  int status = 0;
};

inline Outcome failed(std::string output, int status = 1) {
  return {std::move(output), status};
}

}  // namespace scanlume::fakeadb
