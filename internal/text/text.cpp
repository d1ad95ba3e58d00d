#include "internal/text/text.h"

namespace scanlume::text {

DecodedRune decodeRune(std::string_view) {
  return {kReplacementChar, 1};
}
void appendRune(std::string&, char32_t) {}
bool isSpace(char32_t) {
  return false;
}
bool isLetter(char32_t) {
  return false;
}
bool isDigit(char32_t) {
  return false;
}
bool isPrint(char32_t) {
  return false;
}
std::string_view trim(std::string_view text) {
  return text;
}
std::string toLower(std::string_view text) {
  return std::string(text);
}
std::string toUpper(std::string_view text) {
  return std::string(text);
}
bool isValidUtf8(std::string_view) {
  return false;
}
std::string toValidUtf8(std::string_view text) {
  return std::string(text);
}
std::string utf16LeToUtf8(std::string_view) {
  return {};
}
std::string utf16BeToUtf8(std::string_view) {
  return {};
}
std::string_view cutUtf8(std::string_view text, size_t) {
  return text;
}
std::string quote(std::string_view text) {
  return std::string(text);
}

}  // namespace scanlume::text
