#pragma once

// The store's settings by the keys that the page's requests and the services' copies of the
// common source name them: one table of key, member and group, from which the configuration
// route, the source routes and the source sync each take the groups they handle, and the one
// reader of pg_port.

#include <array>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

#include "internal/json/value.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

enum class SettingGroup {
  general,    // the manager's own: adb, the device name, the central service
  postgres,   // the store's database (mode "pg")
  http,       // the store's 1C HTTP service (mode "ws")
  priceType,  // the two price types the terminals show
};

struct TextSetting {
  std::string_view key;
  std::string runtimecfg::RuntimeConfig::*member;
  SettingGroup group;
  // A password: an edit that leaves it empty keeps the stored one.
  bool password = false;
};

// In the order POST /api/config applies them; pg_port, a number, is read by portValue.
inline constexpr std::array<TextSetting, 16> kTextSettings = {{
    {"adb_path", &runtimecfg::RuntimeConfig::adb_path, SettingGroup::general},
    {"device_name", &runtimecfg::RuntimeConfig::device_name, SettingGroup::general},
    {"server_url", &runtimecfg::RuntimeConfig::server_url, SettingGroup::general},
    {"pg_host", &runtimecfg::RuntimeConfig::pg_host, SettingGroup::postgres},
    {"pg_database", &runtimecfg::RuntimeConfig::pg_database, SettingGroup::postgres},
    {"pg_user", &runtimecfg::RuntimeConfig::pg_user, SettingGroup::postgres},
    {"pg_password", &runtimecfg::RuntimeConfig::pg_password, SettingGroup::postgres, true},
    {"pg_product_sql", &runtimecfg::RuntimeConfig::pg_product_sql, SettingGroup::postgres},
    {"ws_base_url", &runtimecfg::RuntimeConfig::ws_base_url, SettingGroup::http},
    {"ws_username", &runtimecfg::RuntimeConfig::ws_username, SettingGroup::http},
    {"ws_password", &runtimecfg::RuntimeConfig::ws_password, SettingGroup::http, true},
    {"ws_endpoint_template", &runtimecfg::RuntimeConfig::ws_endpoint_template, SettingGroup::http},
    {"price_type_1_id", &runtimecfg::RuntimeConfig::price_type_1_id, SettingGroup::priceType},
    {"price_type_1_name", &runtimecfg::RuntimeConfig::price_type_1_name, SettingGroup::priceType},
    {"price_type_2_id", &runtimecfg::RuntimeConfig::price_type_2_id, SettingGroup::priceType},
    {"price_type_2_name", &runtimecfg::RuntimeConfig::price_type_2_name, SettingGroup::priceType},
}};

inline constexpr std::string_view kPortKey = "pg_port";

// The settings of one group, in the table's order.
inline auto settingsOf(SettingGroup group) {
  return kTextSettings |
         std::views::filter([group](const TextSetting& setting) { return setting.group == group; });
}

// The connection settings of a source mode: the HTTP service's in mode "ws" (or "http"), the
// database's in any other.
inline auto connectionSettings(bool httpMode) {
  return settingsOf(httpMode ? SettingGroup::http : SettingGroup::postgres);
}

// How a route reads pg_port's default text form: as it stands, or trimmed.
enum class PortText { asItStands, trimmed };

// A pg_port value that is a decimal whole number above 0 (an optional sign allowed); none for
// anything else, an absent value included.
std::optional<std::int64_t> portValue(const json::Value* value, PortText text);

}  // namespace scanlume::managercore
