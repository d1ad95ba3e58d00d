#pragma once

// How every part of the manager core reads and writes config.json: directly through the
// configuration store first, and only when that fails through the connector's loopback
// configuration routes, reporting both failures when both fail.

#include <filesystem>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::managercore {

class ConfigAccess {
 public:
  // `connector` answers the loopback configuration routes ("http://127.0.0.1:8096").
  ConfigAccess(const std::filesystem::path& dataDir, httpclient::Client& client,
               std::string connectorURL, clock::Clock& clock);

  // The configuration; on an error the caller that goes on uses runtimecfg::DefaultConfig().
  Result<runtimecfg::RuntimeConfig> load() const;
  // Saves what `changed` changes against `base`, the configuration as it was loaded, leaving
  // what the connector saved meanwhile (runtimecfg::ConfigStore::saveChanges); when the direct
  // save fails, the connector saves `changed` whole.
  Result<void> save(const runtimecfg::RuntimeConfig& base,
                    const runtimecfg::RuntimeConfig& changed) const;
  // Fills hostname, installation_id and machine_id where missing and saves what that changed;
  // through the connector the configuration becomes the one the connector made and saved.
  Result<void> ensureIdentity(runtimecfg::RuntimeConfig& config) const;

 private:
  // The direct save's result, else the connector's save of the configuration.
  Result<void> saveOrAskConnector(Result<void> direct,
                                  const runtimecfg::RuntimeConfig& config) const;

  std::filesystem::path dataDir_;
  runtimecfg::ConfigStore store_;
  httpclient::Client& client_;
  std::string connectorURL_;
};

}  // namespace scanlume::managercore
