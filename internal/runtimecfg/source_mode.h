#pragma once

// The one way to interpret the source kind, the 1C configuration and the second-price switch.

#include <string>
#include <string_view>

#include "internal/runtimecfg/config.h"

namespace scanlume::runtimecfg {

// "ws" or "http" (trimmed, any case): the store's 1C HTTP service.
bool IsHTTPMode(std::string_view mode);

// source_connection_mode, else the bundle's connection_mode; "ws" for both HTTP spellings,
// otherwise the lower-cased text (possibly empty).
std::string SourceConnectionMode(const RuntimeConfig& config);

// source_configuration, else the bundle source's "configuration"; lower-cased, possibly empty.
std::string SourceConfiguration(const RuntimeConfig& config);

// Whether the configuration names its owner service, a connection mode and a 1C configuration.
bool HasSourceSettings(const RuntimeConfig& config);

// Whether the bundle's settings ask for a second price ("show_second_price").
bool ShowSecondPrice(const RuntimeConfig& config);

// Empties the settings of the source kind that is not in use.
void clearInactiveSourceSettings(RuntimeConfig& config);

}  // namespace scanlume::runtimecfg
