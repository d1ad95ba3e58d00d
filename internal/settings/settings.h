#pragma once

// Built-in defaults that an installation may override (PINs, codes, keys, default URLs):
// a setting is its environment variable when that is set and not empty, else its compiled
// default. Values are secrets as often as not, so the type has no formatter or stream output:
// never log a value.
//
//   inline constexpr settings::Setting kAdminPin{"SCANLUME_ADMIN_PIN", "5807"};
//   if (crypto::constantTimeEqual(pin, kAdminPin.value())) ...

#include <string>
#include <string_view>

namespace scanlume::settings {

class Setting {
 public:
  constexpr Setting(std::string_view envName, std::string_view defaultValue)
      : envName_(envName), defaultValue_(defaultValue) {}

  // Read at every call, so a changed environment takes effect.
  std::string value() const;
  // True when the environment overrides the default.
  bool overridden() const;

  std::string_view envName() const { return envName_; }

 private:
  std::string_view envName_;
  std::string_view defaultValue_;
};

}  // namespace scanlume::settings
