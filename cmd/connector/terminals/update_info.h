#pragma once

// The CC600 Client app update that the central service's settings offer.

#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::terminals {

// true, a non-zero number, or a text that reads as a truth word ("1", "t", "T", "true", "TRUE",
// "True"); everything else, absent and null included, is false.
bool settingBool(const json::Value* value);

struct CC600UpdateInfo {
  bool enabled = false;
  bool available = false;  // offered, and not the version the terminal runs
  std::string version;
  std::string apkURL;  // empty unless an http(s) URL with a host
};

CC600UpdateInfo cc600UpdateInfo(std::string_view appVersion,
                                const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::terminals
