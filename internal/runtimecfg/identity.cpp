/*
 * Derives both identifiers from one SHA-256 digest. EnsureIdentity makes the folder, refreshes the
 * host name, obtains the seed and only then hashes, so a failure on the folder or the seed leaves
 * both identifiers as they were. Programs share the seed file, while the machine material is
 * cached within each process.
 */
#include "internal/runtimecfg/identity.h"

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/platform/host_name.h"
#include "internal/platform/registry.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/normalize.h"
#include "internal/text/text.h"

namespace scanlume::runtimecfg {
namespace {

constexpr size_t kSeedMinimum = 16;
constexpr size_t kSeedSize = 32;
constexpr mode_t kSeedMode = 0600;

// Three things must hold: the read succeeded, the file exists, and it has at least 16 bytes.
bool usable(const Result<std::optional<std::string>>& seed) {
  return seed && *seed && (*seed)->size() >= kSeedMinimum;
}

// The seed every program of this data folder derives its identity from. A missing seed is
// created exclusively, so two programs starting together agree on one; a seed that is too short
// or unreadable is replaced.
Result<std::string> loadOrCreateSeed(const std::filesystem::path& path) {
  auto existing = files::readFileIfExists(path);
  if (usable(existing)) return **existing;
  std::string fresh = crypto::randomBytes(kSeedSize);
  // Only a file known to be absent is created exclusively. A failed read or a short seed goes
  // straight to the overwrite below.
  if (existing && !*existing) {
    auto created = files::createFileExclusive(path, fresh, kSeedMode);
    if (!created) return fail(created.error());
    if (*created) return fresh;
    // Another program created the file first, so its seed counts and the fresh one is dropped,
    // unless what it left is unusable.
    auto winner = files::readFileIfExists(path);
    if (usable(winner)) return **winner;
  }
  if (auto written = files::writeFileAtomic(path, fresh, kSeedMode); !written) {
    return fail(written.error());
  }
  return fresh;
}

}  // namespace

std::string machineGUID() {
  auto value = platform::readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  // A single byte cannot hold a UTF-16 unit.
  if (!value || value->data.size() <= 1) return {};
  if (value->type != platform::kRegString && value->type != platform::kRegExpandString) return {};
  std::string guid = decodeUTF16(value->data, ByteOrder::kLittleEndian);
  // Registry strings may carry a terminating zero. Without one, find gives npos and min keeps the
  // whole length.
  guid.resize(std::min(guid.size(), guid.find('\0')));
  return std::string(text::trim(guid));
}

const std::string& machineMaterial() {
  static const std::string material = [] {
    std::string guid = text::toLower(text::trim(machineGUID()));
    return guid.empty() ? std::string("machine-material-unavailable") : guid;
  }();
  return material;
}

std::string machineDigest(std::string_view seed, std::string_view computerName) {
  // The order and separators are part of the identity: changing either gives existing
  // installations new identifiers.
  std::string message(seed);
  message += '|';
  message += computerName;
  // Fixed so that identifiers come out the same whatever platform the program runs on.
  message += "|windows|amd64";
  message += '|';
  message += machineMaterial();
  return crypto::sha256(message);
}

Result<void> EnsureIdentity(RuntimeConfig& config, const std::filesystem::path& dataDir) {
  if (auto made = EnsureDataDir(dataDir); !made) return made;
  config.hostname = platform::computerName();
  auto seed = loadOrCreateSeed(joinPath(dataDir, "machine.seed"));
  if (!seed) return fail(seed.error());
  if (config.installation_id.empty() || config.machine_id.empty()) {
    std::string digest = machineDigest(*seed, config.hostname);
    // 16 bytes give 32 hex digits and 20 bytes give 40, so installation_id has 44 characters with
    // its prefix, and machine_id repeats the first 32 digits after "mgr-".
    config.machine_id = crypto::hexEncode(std::string_view(digest).substr(0, 16));
    config.installation_id = "mgr-" + crypto::hexEncode(std::string_view(digest).substr(0, 20));
  }
  return {};
}

}  // namespace scanlume::runtimecfg
