#pragma once

// Reading values of the machine-wide registry (HKEY_LOCAL_MACHINE).
//
// On POSIX systems there is no registry: when SCANLUME_REGISTRY_FILE names a JSON file, that file
// stands in for it ({"SOFTWARE\\Microsoft\\Cryptography": {"MachineGuid": "..."}}: key paths and
// value names matched ignoring case; a text is a string value, a whole number a 32-bit value).
// Without it, only the machine identifier Cryptography\MachineGuid exists, derived from
// /etc/machine-id.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/settings/settings.h"

namespace scanlume::platform {

inline constexpr std::uint32_t kRegString = 1;        // REG_SZ
inline constexpr std::uint32_t kRegExpandString = 2;  // REG_EXPAND_SZ
inline constexpr std::uint32_t kRegDword = 4;         // REG_DWORD

inline constexpr settings::Setting kRegistryFile{"SCANLUME_REGISTRY_FILE", ""};

struct RegistryValue {
  std::uint32_t type = 0;
  // The stored bytes: strings as UTF-16LE with their terminating NUL, as the registry keeps them.
  std::string data;
};

// The value `name` under HKEY_LOCAL_MACHINE\`keyPath`; an error when the key or the value cannot
// be read.
Result<RegistryValue> readLocalMachineValue(std::string_view keyPath, std::string_view name);

}  // namespace scanlume::platform
