#pragma once

// The package file, fetched from the manager core with the core token and checked against the
// catalog's size and SHA-256 before it is kept. It streams to disk: a package is never held in
// memory whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager::onec {

// The largest package accepted: 250 MiB.
inline constexpr std::uint64_t kMaxPackageBytes = 262144000;

// GETs `pathAndQuery` of the core into `target` (replaced only when the file checks out; mode
// 0600). Failures: "скачивание HTTP <status>: <reply>", "размер <got> вместо <want>",
// "SHA256 не совпал: получен <got>, ожидался <want>", or the transport's or file's error.
Result<void> downloadFromCore(CoreClient& core, std::string_view pathAndQuery,
                              const std::filesystem::path& target, std::string_view sha256,
                              std::uint64_t size);

}  // namespace scanlume::manager::onec
