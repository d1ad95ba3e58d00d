/*
 * Turns the settings of a loaded configuration into the app offer a terminal may get.
 * cc600UpdateInfo reads the switch through settingBool and drops an address that isDownloadURL
 * rejects; without settings it returns the defaults, which offer nothing.
 */
#include "cmd/connector/terminals/update_info.h"

#include <boost/url/parse.hpp>

#include "internal/runtimecfg/bundle_values.h"
#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

bool isDownloadURL(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return false;
  const std::string scheme = text::toLower(url->scheme());
  return (scheme == "http" || scheme == "https") && !url->encoded_host().empty();
}

}  // namespace

bool settingBool(const json::Value* value) {
  if (value == nullptr) return false;
  if (value->isBool()) return value->asBool();
  // A number that has no double value counts as 0, hence false.
  if (value->isNumber()) return value->toDouble().value_or(0) != 0;
  if (!value->isString()) return false;
  const std::string_view word = text::trim(value->asString());
  return word == "1" || word == "t" || word == "T" || word == "true" || word == "TRUE" ||
         word == "True";
}

CC600UpdateInfo cc600UpdateInfo(std::string_view appVersion,
                                const runtimecfg::RuntimeConfig& config) {
  CC600UpdateInfo info;
  const auto& settings = config.bundle.payload.settings;
  if (!settings) return info;
  info.enabled = settingBool(settings->find("cc600_update_enabled"));
  info.version = runtimecfg::bundleString(*settings, "cc600_update_version", "");
  info.apkURL = runtimecfg::bundleString(*settings, "cc600_update_apk_url", "");
  if (!info.apkURL.empty() && !isDownloadURL(info.apkURL)) info.apkURL.clear();
  // Versions are compared for equality, not order, so a terminal on a newer version is offered the
  // update too. Only the terminal's side is trimmed: " 1.4 " equals a setting of "1.4".
  info.available = info.enabled && !info.version.empty() && !info.apkURL.empty() &&
                   text::trim(appVersion) != info.version;
  return info;
}

}  // namespace scanlume::terminals
