#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace scanlume {

// What went wrong, for the code that decides what to do about it (a route's status, a retry);
// the message is for people. `none` is any failure without a more useful class.
enum class ErrorKind {
  none,
  invalidInput,  // the caller's input is malformed or out of range
  notFound,
  conflict,      // the state does not allow it (already taken, already done otherwise)
  tooLarge,
  timeout,
  aborted,       // stopped on purpose: shutdown, cancel, a peer that went away
  endOfStream,
  unauthorized,
  forbidden,
  unavailable,   // a peer or resource that cannot be reached now; trying later may work
  gone,          // the peer no longer knows the caller (deleted on its side): retrying cannot help
  damaged,       // stored data that cannot be read as what it should be (damaged or foreign bytes)
  // Transport failures of a call, told apart because they decide whether it may be sent again:
  notConnected,    // no connection was made (refused, no route, no such host): nothing was sent
  connectionLost,  // the connection broke (reset, closed without a reply): it may have arrived
};

// An error value: a short lower-case sentence; context is added in front with ": "
// so the innermost cause always stays at the end of the text. The kind survives wrapping.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::none;

  Error() = default;
  explicit Error(std::string text, ErrorKind errorKind = ErrorKind::none)
      : message(std::move(text)), kind(errorKind) {}

  // "context: cause"
  [[nodiscard]] Error wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message;
    return Error(std::move(text), kind);
  }

  [[nodiscard]] bool is(ErrorKind wanted) const { return kind == wanted; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::none) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

inline std::unexpected<Error> fail(const Error& error) {
  return std::unexpected<Error>(error);
}

}  // namespace scanlume
