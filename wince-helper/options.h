#pragma once

// The helper's "--key value" options.

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace scanlume::wince {

using Options = std::map<std::string, std::string, std::less<>>;

// Walks the arguments in order: "--key" followed by another argument sets key to that
// argument, which is then skipped; anything else is ignored, and so is a final "--key". A
// later key wins; keys keep their case and values are taken as they are.
Options parseArgs(std::span<const std::string> arguments);

// The option's value, trimmed; empty when absent.
std::string option(const Options& options, std::string_view key);

}  // namespace scanlume::wince
