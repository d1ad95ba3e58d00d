#pragma once

// Internal to the module: a soft reader over a received message body.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/pgwire/messages.h"

namespace scanlume::pgwire {

// Walks a received body; every read fails softly at the end of the bytes.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : rest_(body) {}

  size_t remaining() const { return rest_.size(); }

  std::optional<int> uint16() {
    if (rest_.size() < 2) return std::nullopt;
    int value = (static_cast<unsigned char>(rest_[0]) << 8) | static_cast<unsigned char>(rest_[1]);
    rest_.remove_prefix(2);
    return value;
  }

  std::optional<int32_t> int32() {
    if (rest_.size() < 4) return std::nullopt;
    int32_t value = readInt32(rest_);
    rest_.remove_prefix(4);
    return value;
  }

  std::optional<std::string_view> cString() {
    size_t end = rest_.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view text = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return text;
  }

  std::optional<std::string_view> bytes(size_t n) {
    if (rest_.size() < n) return std::nullopt;
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace scanlume::pgwire
