/*
 * Turns values and scripts into text for a PowerShell command line, by quoting single values or
 * encoding a whole script; the functions keep no state and start no process themselves.
 */
#include "manager/powershell/powershell.h"

#include "internal/crypto/crypto.h"
#include "internal/text/text.h"

namespace scanlume::manager::powershell {

namespace {

bool isQuoteCharacter(char32_t rune) {
  return rune == U'\'' || (rune >= U'\u2018' && rune <= U'\u201B');
}

}  // namespace

std::string utf16LEBytes(std::string_view text) {
  return text::utf8ToUtf16Le(text);
}

std::string encodedCommand(std::string_view script) {
  return crypto::base64Encode(utf16LEBytes(script));
}

std::string quoted(std::string_view value) {
  std::string out = "'";
  out.reserve(value.size() + 2);
  while (!value.empty()) {
    const text::DecodedRune decoded = text::decodeRune(value);
    const std::string_view character = value.substr(0, decoded.size);
    out += character;
    // The character is repeated as itself, since PowerShell reads a doubled quote as one: O'Neil
    // becomes 'O''Neil'.
    if (isQuoteCharacter(decoded.rune)) out += character;
    value.remove_prefix(decoded.size);
  }
  out += '\'';
  return out;
}

std::string startElevated(const std::vector<std::string>& arguments) {
  std::string list;
  for (const std::string& argument : arguments) {
    // Even an empty argument quotes to '', so an empty list means only that none came before: -a
    // and b give '-a','b'.
    if (!list.empty()) list += ',';
    list += quoted(argument);
  }
  return "$p=Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru -ArgumentList "
         "@(" +
         list + ")";
}

std::vector<std::string> commandArguments(std::string command) {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::move(command)};
}

}  // namespace scanlume::manager::powershell
