#include "internal/settings/settings.h"

#include <cstdlib>

namespace scanlume::settings {

namespace {

// The override, or nullptr when the variable is unset or empty.
const char* overrideValue(std::string_view envName) {
  const char* value = std::getenv(std::string(envName).c_str());
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string Setting::value() const {
  const char* value = overrideValue(envName_);
  return value != nullptr ? std::string(value) : std::string(defaultValue_);
}

bool Setting::overridden() const {
  return overrideValue(envName_) != nullptr;
}

}  // namespace scanlume::settings
