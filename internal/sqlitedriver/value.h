#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace scanlume::sqlite {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Bytes to bind as a blob; plain texts bind as text. An empty blob binds as NULL.
struct Blob {
  std::string_view bytes;
};

// One argument as it is bound. Texts and blobs are views that need to stay valid only for the call
// that binds them: the driver has them copied whenever the statement may outlive the call.
using Arg =
    std::variant<std::nullptr_t, std::int64_t, double, bool, std::string_view, Blob, TimePoint>;

// A blob read back from a column: owned bytes, kept apart from text.
struct BlobValue {
  std::string bytes;
  friend bool operator==(const BlobValue&, const BlobValue&) = default;
};

// One column value as read: NULL, integer, float, text or blob.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, BlobValue>;

enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

template <class T>
constexpr bool kIsSysTime = false;
template <class Duration>
constexpr bool kIsSysTime<std::chrono::sys_time<Duration>> = true;

// Argument normalisation: narrower integers widen to 64 bits, texts bind as text. Unsigned 64-bit
// integers (they may not fit) and 32-bit floats are refused when the program is compiled.
template <class T>
Arg toArg(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value;
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, float> ||
                       std::is_same_v<U, wchar_t> || std::is_same_v<U, char8_t>) {
    static_assert(!sizeof(U), "unsupported sqlite argument type");
  } else if constexpr (std::signed_integral<U>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::unsigned_integral<U>) {
    static_assert(sizeof(U) <= 4, "unsupported sqlite argument type: unsigned 64-bit integer");
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_same_v<U, double>) {
    return value;
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, Blob> ||
                       std::is_same_v<U, Arg>) {
    return value;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string_view(value);
  } else if constexpr (kIsSysTime<U>) {
    return TimePoint(std::chrono::time_point_cast<std::chrono::nanoseconds>(value));
  } else {
    static_assert(!sizeof(U), "unsupported sqlite argument type");
  }
}

}  // namespace scanlume::sqlite
