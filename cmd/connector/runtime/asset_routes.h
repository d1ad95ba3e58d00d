#pragma once

// The open routes of the terminals' page: "/api/public-settings" (the device settings with every
// cached URL pointed at this connector) and "/api/assets/" (the cached files, cached for a year
// by the browser: their URLs change with their content).

#include <filesystem>
#include <functional>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpserver/router.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtime {

struct AssetRouteContext {
  std::filesystem::path dataDir;
  std::function<Result<runtimecfg::RuntimeConfig>()> loadConfig;
  const clock::Clock* clock = nullptr;
};

// Points every URL of the settings that is cached in the data folder at "/api/assets/", and
// keeps only cached legacy idle videos.
void rewriteAssetURLs(json::Object& settings, std::string_view serverURL,
                      const std::filesystem::path& dataDir);

// Registers both routes; the context is copied.
void registerAssetRoutes(httpserver::Router& router, AssetRouteContext context);

}  // namespace scanlume::runtime
