#pragma once

// Turning the raw bytes of config.json, as editors leave them, into UTF-8 JSON text.

#include <string>
#include <string_view>

namespace scanlume::runtimecfg {

enum class ByteOrder { kLittleEndian, kBigEndian };

// UTF-16 in the given byte order to UTF-8. A last odd byte is dropped; unpaired surrogates
// become U+FFFD.
std::string decodeUTF16(std::string_view bytes, ByteOrder order);

// Strips white space and a UTF-8 byte-order mark, decodes UTF-16 (with a byte-order mark, or
// recognised by its zero bytes) and drops stray zero bytes.
std::string normalizeConfigBytes(std::string_view raw);

}  // namespace scanlume::runtimecfg
