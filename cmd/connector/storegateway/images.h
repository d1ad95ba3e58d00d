#pragma once

// The DataHub image store: each image under DataHub/images/<first two hex digits>/<sha256>.

#include <filesystem>
#include <string_view>

namespace scanlume::storegateway {

std::filesystem::path imagePath(const std::filesystem::path& dataDir, std::string_view digest);

}  // namespace scanlume::storegateway
