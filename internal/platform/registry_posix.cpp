/*
 * Answers registry reads from a JSON file when the setting names one, and otherwise from
 * /etc/machine-id for the machine GUID alone. Both paths end in the same RegistryValue form: text
 * goes through stringValue into UTF-16LE, while whole numbers from the file become four
 * little-endian bytes. The file is read and parsed again on each call, so a changed file or
 * setting takes effect at the next read.
 */
#include <fmt/format.h>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/platform/registry.h"
#include "internal/text/text.h"

namespace scanlume::platform {
namespace {

constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view kMachineGuidName = "MachineGuid";

bool sameName(std::string_view a, std::string_view b) {
  return text::toLower(a) == text::toLower(b);
}

// A linear search in the object's order: of two names differing just in case, the first met wins.
// Null when none matches.
const json::Value* findIgnoringCase(const json::Object& object, std::string_view name) {
  for (const json::Member& member : object) {
    if (sameName(member.key, name)) return &member.value;
  }
  return nullptr;
}

void appendUnit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

// A string value as the registry stores it: UTF-16LE with a terminating NUL.
RegistryValue stringValue(std::string_view utf8) {
  RegistryValue value{kRegString, {}};
  while (!utf8.empty()) {
    text::DecodedRune decoded = text::decodeRune(utf8);
    utf8.remove_prefix(decoded.size);
    char32_t rune = decoded.rune;
    // Runes beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper bits
    // 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    if (rune >= 0x10000) {
      rune -= 0x10000;
      appendUnit(value.data, static_cast<char16_t>(0xD800 + (rune >> 10)));
      appendUnit(value.data, static_cast<char16_t>(0xDC00 + (rune & 0x3FF)));
    } else {
      appendUnit(value.data, static_cast<char16_t>(rune));
    }
  }
  appendUnit(value.data, 0);
  return value;
}

Error notFound(std::string_view keyPath, std::string_view name) {
  return Error(fmt::format("registry value {}\\{} not found", keyPath, name));
}

Result<RegistryValue> fromFile(const std::string& file, std::string_view keyPath,
                               std::string_view name) {
  auto content = files::readFile(file);
  if (!content) return fail(content.error().wrap("registry"));
  auto root = json::parse(*content);
  if (!root) return fail(root.error().wrap("registry " + file));
  if (!root->isObject()) return fail("registry " + file + ": not a JSON object");
  const json::Value* key = findIgnoringCase(root->asObject(), keyPath);
  // A key whose value is not an object is reported as not found, like a missing key.
  const json::Value* found =
      key != nullptr && key->isObject() ? findIgnoringCase(key->asObject(), name) : nullptr;
  if (found == nullptr) return fail(notFound(keyPath, name));
  if (found->isString()) return stringValue(found->asString());
  // A number that does not fit 32 bits falls through to the unsupported-type error rather than
  // being cut short.
  if (auto number = found->toUint64(); number && *number <= 0xFFFFFFFFu) {
    RegistryValue value{kRegDword, std::string(4, '\0')};
    // Lowest byte first: 7 is stored as 07 00 00 00.
    for (int i = 0; i < 4; ++i) value.data[i] = static_cast<char>((*number >> (8 * i)) & 0xFF);
    return value;
  }
  return fail(fmt::format("registry value {}\\{}: unsupported type", keyPath, name));
}

// The GUID form Windows uses for MachineGuid, from the 32 hex digits of /etc/machine-id.
Result<RegistryValue> fromMachineId(std::string_view keyPath, std::string_view name) {
  // Checked before the file is touched, so other names get "not found" even where /etc/machine-id
  // cannot be read.
  if (!sameName(keyPath, kCryptographyKey) || !sameName(name, kMachineGuidName)) {
    return fail(notFound(keyPath, name));
  }
  auto content = files::readFile("/etc/machine-id");
  if (!content) return fail(content.error().wrap("registry"));
  std::string id = text::toLower(text::trim(*content));
  // The fixed length must hold before the cuts below, which split the digits 8-4-4-4-12.
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return fail("registry: /etc/machine-id holds no machine id");
  }
  return stringValue(fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4),
                                 id.substr(12, 4), id.substr(16, 4), id.substr(20)));
}

}  // namespace

Result<RegistryValue> readLocalMachineValue(std::string_view keyPath, std::string_view name) {
  std::string file = kRegistryFile.value();
  if (!file.empty()) return fromFile(file, keyPath, name);
  return fromMachineId(keyPath, name);
}

}  // namespace scanlume::platform
