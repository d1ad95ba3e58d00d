// Base64 by hand: OpenSSL's decoder skips white space and is loose about padding, while keys,
// signatures and tokens here must have exactly one accepted spelling.

#include <array>
#include <cstdint>

#include "internal/crypto/crypto.h"

namespace scanlume::crypto {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Cannot collide with a real value, since those run from 0 to 63.
constexpr uint8_t kInvalid = 0xff;

// Inverts an alphabet at compile time: in both tables 'A' gives 0 and '9' gives 61. The last two
// characters differ, so '+' is invalid in the URL table and '-' in the standard one.
constexpr std::array<uint8_t, 256> reverse(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr auto kStdReverse = reverse(kStdAlphabet);
constexpr auto kUrlReverse = reverse(kUrlAlphabet);

// Three bytes become four characters of six bits each. For "foob", "foo" gives "Zm9v"; the
// remaining 0x62 is filled with zero bits and gives indexes 24 and 32, "Yg", then "==" when
// padding is wanted.
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byteAt = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3f];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = byteAt(i) << 16 | (rest == 2 ? byteAt(i + 1) << 8 : 0);
    out += alphabet[(group >> 18) & 0x3f];
    out += alphabet[(group >> 12) & 0x3f];
    if (rest == 2) out += alphabet[(group >> 6) & 0x3f];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Decodes unpadded base64 text (the padding already checked and removed).
Result<std::string> decodeUnpadded(std::string_view text, const std::array<uint8_t, 256>& table) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t value = table[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) return fail("illegal base64 data at input byte " + std::to_string(i));
    // Bits already written out are not cleared; they drift off the top, and only the low count
    // bits, at most 12, are ever used.
    bits = bits << 6 | value;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Left-over bits of a final partial group must be zero, or two texts would decode alike.
  if ((bits & ((1u << count) - 1)) != 0) {
    return fail("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, kStdAlphabet, true);
}

std::string base64UrlEncode(std::string_view bytes) {
  return encode(bytes, kUrlAlphabet, false);
}

Result<std::string> base64Decode(std::string_view text) {
  // Checked with the padding still on, so "Zg" and "Zg=" fail here.
  if (text.size() % 4 != 0) return fail("illegal base64 data: bad length");
  size_t padding = 0;
  // At most two signs are removed; a further one, as in "Z===", stays in the text and is refused
  // as a foreign character.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return decodeUnpadded(text.substr(0, text.size() - padding), kStdReverse);
}

Result<std::string> base64UrlDecode(std::string_view text) {
  return decodeUnpadded(text, kUrlReverse);
}

}  // namespace scanlume::crypto
