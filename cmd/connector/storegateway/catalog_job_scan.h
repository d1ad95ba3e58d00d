#pragma once

// Reads a job file without holding it whole: its top-level members other than the items come
// whole, the items one at a time. Only the extents of values are found here (strings and their
// escapes respected); each value is then read by the JSON module, which judges its syntax.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::storegateway {

// The raw text of one value.
using RawVisitor = std::function<Result<void>(std::string_view raw)>;
// A member's key (unescaped) and the raw text of its value.
using RawMemberVisitor = std::function<Result<void>(std::string_view key, std::string_view raw)>;

// Walks the file's one object: each member whose key is "items" (in any letter case) and whose
// value is an array hands its elements to onItem, after onItemsArray with the array's offset in
// the file; every other member goes to onMember. Fails on a file that ends early, on anything
// but one object, and on a value larger than any job item can be.
Result<void> scanJobFile(const std::filesystem::path& path,
                         const std::function<void(std::uint64_t offset)>& onItemsArray,
                         const RawVisitor& onItem, const RawMemberVisitor& onMember);

// Hands the elements of the array at the offset to onItem.
Result<void> scanJobItems(const std::filesystem::path& path, std::uint64_t offset,
                          const RawVisitor& onItem);

}  // namespace scanlume::storegateway
