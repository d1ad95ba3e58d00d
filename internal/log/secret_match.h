#pragma once

// Internal to the log module: where a free text gives a known secret away (redact.h).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::log {

class SecretMatch {
 public:
  explicit SecretMatch(std::string_view secret);

  // The length of the text, from `from` on, that gives the secret away; 0 when none does.
  [[nodiscard]] std::size_t at(std::string_view text, std::size_t from) const;

 private:
  // A text that stands for the secret: the secret itself, or the characters of its base64 form
  // that only its bytes make, with what follows them when the secret ends the encoded bytes.
  struct Form {
    std::string core;
    std::string tail;
  };
  std::vector<Form> forms_;
};

}  // namespace scanlume::log
