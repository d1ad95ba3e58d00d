#pragma once

// The apps a CC600 kiosk should not run beside the Client (stock Google and Android apps, Zebra
// utilities), chosen against the package list the manager core reads off the device. Only the
// fixed table is ever disabled: the system's own apps are not in it.
//
//   auto byName = packagesByName(*list.find("packages"));
//   auto chosen = packagesToDisable(byName);   // table order, enabled ones only

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.h"

namespace scanlume::manager {

inline constexpr std::array<std::string_view, 51> kRecommendedPackages = {
    "com.google.android.youtube",
    "com.google.android.gm",
    "com.google.android.apps.docs",
    "com.google.android.apps.maps",
    "com.google.android.apps.photos",
    "com.google.android.keep",
    "com.google.android.talk",
    "com.google.android.music",
    "com.google.android.videos",
    "com.google.android.calendar",
    "com.google.android.googlequicksearchbox",
    "com.android.chrome",
    "com.android.calculator2",
    "com.android.deskclock",
    "com.android.soundrecorder",
    "com.android.printspooler",
    "com.google.android.printservice.recommendation",
    "com.android.bips",
    "com.android.musicfx",
    "com.android.egg",
    "com.android.protips",
    "com.android.dreams.basic",
    "com.android.dreams.phototable",
    "com.android.wallpaper.livepicker",
    "com.android.wallpaperpicker",
    "com.google.android.feedback",
    "com.google.android.partnersetup",
    "com.google.android.onetimeinitializer",
    "com.google.android.apps.work.oobconfig",
    "com.symbol.ScreenShot",
    "com.symbol.rxlogger",
    "com.symbol.rxloggerutility",
    "com.symbol.fusionlogger",
    "com.symbol.dataanalytics",
    "com.symbol.dataanalytics.dca",
    "com.symbol.dataanalytics.eula",
    "com.symbol.dataanalytics.settings",
    "com.zebra.smartmu.app",
    "com.zebra.smartmu.service",
    "com.zebra.licenseuiapp",
    "com.android.contacts",
    "com.google.android.syncadapters.contacts",
    "com.symbol.devicecentral",
    "com.symbol.androiddiagnostics",
    "com.symbol.pttexpress",
    "com.symbol.tool.stagenow",
    "com.zebra.bluetooth.settings",
    "com.symbol.btapp",
    "com.zebra.bluetooth",
    "com.android.documentsui",
    "com.android.vending",
};

using PackagesByName = std::map<std::string, json::Value, std::less<>>;

// Trimmed, without empty ones and repeats, in ascending byte order.
std::vector<std::string> uniquePackages(const std::vector<std::string>& ids);

// The core's "packages" list by trimmed name (elements without a name are skipped; a later one
// replaces an earlier one of the same name). Anything but a list gives none.
PackagesByName packagesByName(const json::Value& packages);

// Only a true boolean "enabled" counts as enabled.
bool packageEnabled(const json::Value& package);

// The table's ids, in table order, that the device has and reports enabled.
std::vector<std::string> packagesToDisable(const PackagesByName& byName);

// The wanted packages that the device has in another state, in ascending byte order; those it
// lacks are not listed.
std::vector<std::string> differingPackages(const PackagesByName& byName,
                                           const std::map<std::string, bool>& wanted);

// The body of the core's POST /api/packages/apply; none when no id is left to send.
std::optional<json::Value> applyPackagesBody(std::string_view serial, std::string_view action,
                                             const std::vector<std::string>& ids);

}  // namespace scanlume::manager
