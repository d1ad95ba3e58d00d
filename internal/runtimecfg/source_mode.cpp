/*
 * Interprets the source settings of a configuration at each call, storing no result. Words are
 * trimmed and lower-cased before they are compared, and the configuration's own fields win over
 * the bundle's. HasSourceSettings and clearInactiveSourceSettings both go through
 * SourceConnectionMode, so they agree on the mode in use.
 */
#include "internal/runtimecfg/source_mode.h"

#include "internal/runtimecfg/bundle_values.h"
#include "internal/text/text.h"

namespace scanlume::runtimecfg {
namespace {

std::string normalizedWord(std::string_view value) {
  return text::toLower(text::trim(value));
}

}  // namespace

bool IsHTTPMode(std::string_view mode) {
  const std::string word = normalizedWord(mode);
  return word == "ws" || word == "http";
}

std::string SourceConnectionMode(const RuntimeConfig& config) {
  std::string mode = normalizedWord(config.source_connection_mode);
  // A field of blanks alone also falls back to the bundle.
  if (mode.empty()) mode = normalizedWord(config.bundle.payload.connection_mode);
  // " HTTP " becomes "http" and then "ws", so callers need to compare with one spelling only.
  if (IsHTTPMode(mode)) return "ws";
  return mode;
}

std::string SourceConfiguration(const RuntimeConfig& config) {
  std::string configuration = normalizedWord(config.source_configuration);
  if (!configuration.empty() || !config.bundle.payload.source) return configuration;
  std::string printed =
      normalizedWord(printedValue(config.bundle.payload.source->find("configuration")));
  // "<nil>" in the printed text counts as no configuration, so it must not pass for a name.
  return printed == "<nil>" ? std::string() : printed;
}

bool HasSourceSettings(const RuntimeConfig& config) {
  return !text::trim(config.source_owner).empty() && !SourceConnectionMode(config).empty() &&
         !SourceConfiguration(config).empty();
}

bool ShowSecondPrice(const RuntimeConfig& config) {
  const auto& settings = config.bundle.payload.settings;
  if (!settings) return false;
  const json::Value* value = settings->find("show_second_price");
  if (value == nullptr || value->isNull()) return false;
  if (value->isBool()) return value->asBool();
  // A number asks for the price only as a whole number other than zero: 0.5 or 1e3 do not.
  if (value->isNumber()) return value->toInt64().value_or(0) != 0;
  // Text such as " Yes " counts as a yes; any word not listed, or an empty one, means no.
  const std::string word = normalizedWord(printedValue(value));
  return word == "1" || word == "true" || word == "yes" || word == "да" || word == "on";
}

// A mode other than "ws" or "pg", an empty one included, clears nothing. ConfigStore runs this
// before serializing, so a save drops the unused kind's settings, passwords included, and
// switching back means entering them again.
void clearInactiveSourceSettings(RuntimeConfig& config) {
  const std::string mode = SourceConnectionMode(config);
  if (mode == "ws") {
    config.pg_host.clear();
    config.pg_port = 0;
    config.pg_database.clear();
    config.pg_user.clear();
    config.pg_password.clear();
    config.pg_product_sql.clear();
  } else if (mode == "pg") {
    config.ws_base_url.clear();
    config.ws_username.clear();
    config.ws_password.clear();
    config.ws_endpoint_template.clear();
  }
}

}  // namespace scanlume::runtimecfg
