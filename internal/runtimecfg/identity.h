#pragma once

// The installation's identity: installation_id and machine_id, derived from a random seed kept
// in the data folder, the computer's name and the Windows machine identifier, so the same
// computer with the same data folder always arrives at the same identifiers.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtimecfg {

// Refreshes hostname and, when either identifier is missing, derives both; writes only
// machine.seed of the data folder (created once, shared by all programs of the folder). Does
// not save.
Result<void> EnsureIdentity(RuntimeConfig& config, const std::filesystem::path& dataDir);

// SHA-256 over the seed, "|" and the computer's name, "|windows|amd64", "|" and the machine
// material: 32 raw bytes.
std::string machineDigest(std::string_view seed, std::string_view computerName);

// The machine identifier lower-cased, or "machine-material-unavailable"; worked out once per
// process.
const std::string& machineMaterial();

// The registry's MachineGuid, trimmed; empty when it cannot be read.
std::string machineGUID();

}  // namespace scanlume::runtimecfg
