/*
 * Checks that a catalog entry pins its file by digest and size, compares a local file with that
 * pin, and looks entries up by key. The functions keep no state and touch no files: callers pass
 * in the digest and size they measured.
 */
#include "manager/components/component.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/text/ascii.h"

namespace scanlume::manager {

namespace {

bool isHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::ranges::all_of(text, text::isHexDigit);
}

}  // namespace

Result<void> checkPinnedFile(const Component& entry, PinnedSize size) {
  if (!isHexDigest(entry.sha256)) {
    return fail("каталог дал некорректный SHA-256 файла", ErrorKind::invalidInput);
  }
  const std::int64_t least = size == PinnedSize::optional ? 0 : 1;
  if (entry.size < least || entry.size > kMaxComponentBytes) {
    return fail(fmt::format("каталог дал недопустимый размер файла {}", entry.size),
                ErrorKind::invalidInput);
  }
  return {};
}

bool sameFile(const Component& entry, std::string_view sha256, std::uint64_t size) {
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  return entry.size >= 0 && static_cast<std::uint64_t>(entry.size) == size &&
         text::equalsIgnoreAsciiCase(entry.sha256, sha256);
}

const Component* findComponent(const ComponentCatalog& catalog, std::string_view key) {
  // With duplicate keys the first entry wins. The pointer reaches into the catalog, so it holds
  // only while the catalog lives and its list is unchanged.
  for (const Component& entry : catalog.components) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace scanlume::manager
