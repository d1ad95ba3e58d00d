#pragma once

// WebSocket frames as a server sends them: final, unmasked, with the length in its shortest form.

#include <cstdint>
#include <string>
#include <string_view>

namespace scanlume::fakecentral {

// What goes before a payload of `size` bytes.
inline std::string serverFrameHeader(int opcode, std::uint64_t size) {
  std::string header(1, static_cast<char>(0x80 | opcode));
  if (size < 126) {
    header += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    header += static_cast<char>(126);
    header += static_cast<char>(size >> 8);
    header += static_cast<char>(size & 0xFF);
  } else {
    header += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((size >> shift) & 0xFF);
  }
  return header;
}

inline std::string serverFrame(int opcode, std::string_view payload) {
  return serverFrameHeader(opcode, payload.size()).append(payload);
}

}  // namespace scanlume::fakecentral
