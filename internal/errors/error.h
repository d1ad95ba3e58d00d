#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace scanlume {

// An error value: a short lower-case sentence; context is added in front with ": "
// so the innermost cause always stays at the end of the text.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // "context: cause"
  [[nodiscard]] Error wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(const Error& error) {
  return std::unexpected<Error>(error);
}

}  // namespace scanlume
