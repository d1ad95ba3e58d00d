#pragma once

// The open routes of the terminals' page: "/api/public-settings" (the device settings with every
// cached URL pointed at this connector) and "/api/assets/" (the cached files, cached for a year
// by the browser: their URLs change with their content).

#include <filesystem>
#include <functional>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpserver/router.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::runtime {

inline constexpr std::string_view kAssetsPrefix = "/api/assets/";

struct AssetRouteContext {
  std::filesystem::path dataDir;
  // Empty: config.json of the store, read again only when it changed.
  std::function<Result<runtimecfg::RuntimeConfig>()> loadConfig = nullptr;
  clock::Clock* clock = nullptr;
  // The program's configuration store; required without a loadConfig, and must outlive the
  // router.
  const runtimecfg::ConfigStore* config = nullptr;
};

// Registers both routes; the context is copied.
void registerAssetRoutes(httpserver::Router& router, AssetRouteContext context);

}  // namespace scanlume::runtime
