/*
 * Turns the argument list into a key-to-value map and looks values up in it; trimming happens at
 * lookup, so the map keeps the raw text.
 */
#include "wince-helper/options.h"

#include "internal/text/text.h"

namespace scanlume::wince {

Options parseArgs(std::span<const std::string> arguments) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.starts_with("--") && i + 1 < arguments.size()) {
      options[argument.substr(2)] = arguments[i + 1];
      // Steps over the value, so one that starts with "--" is not taken as a key.
      ++i;
    }
  }
  return options;
}

std::string option(const Options& options, std::string_view key) {
  auto found = options.find(key);
  return found == options.end() ? std::string() : std::string(text::trim(found->second));
}

}  // namespace scanlume::wince
