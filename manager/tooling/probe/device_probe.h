#pragma once

// What the probe makes of a USB-attached Android terminal: which of the system's apps are
// installed against what the catalog offers, whether the terminal counts as prepared for its
// profile, what to update, and notes for the administrator. The reading of the device is done
// by the caller; these functions only judge.
//
//   ProbeFacts facts = ...;               // versions, Agent status, fleet record, catalog
//   if (probeSetsUpDroidVnc(facts)) ...   // the set-up's error goes into facts.vncSetupError
//   writeJSON(200, {{"ok", true}, {"probe", deviceProbeJSON(buildDeviceProbe(facts))}});

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/value.h"

namespace scanlume::manager {

// A Zebra CC600 kiosk with Device Owner and remote screen (the default), and an Android terminal
// with a keyboard-wedge scanner that gets only the Agent and the Client.
inline constexpr std::string_view kProfileCC600 = "cc600";
inline constexpr std::string_view kProfileKeyboard = "android_keyboard";

// Component keys of the terminal's apps, in the order they are installed.
inline constexpr std::string_view kAgentKey = "agent";
inline constexpr std::string_view kClientKey = "client";
inline constexpr std::string_view kDroidVncKey = "droidvnc";

struct ProbeFacts {
  std::string serial{};
  std::string profile{};                          // trimmed; "cc600" when none was asked for
  std::map<std::string, std::string> targets{};   // every catalog key to its version, trimmed
  std::map<std::string, std::string> versions{};  // agent, client, droidvnc: installed or empty
  std::string androidID{};
  // From the Agent's STATUS reply (empty when it is silent).
  std::string agentDeviceID{};
  std::string agentName{};
  std::string agentServerURL{};
  bool agentTokenSet = false;
  // The Agent's word when it says so, else Android's owner reading.
  bool deviceOwner = false;
  // The terminal's record in the fleet, when it has one.
  std::optional<json::Value> fleetRecord{};
  // The error text of DroidVNC-NG's set-up during the probe, when it failed.
  std::optional<std::string> vncSetupError{};
};

struct DeviceProbe {
  std::string serial{};
  std::string deviceID{};
  std::string deviceName{};
  bool prepared = false;
  bool agentConfigured = false;
  bool tokenSet = false;
  bool deviceOwner = false;
  bool agentOnline = false;
  std::map<std::string, std::string> versions{};
  std::map<std::string, std::string> targets{};
  std::vector<std::string> needsUpdate{};
  std::vector<std::string> warnings{};
  bool upToDate = false;
  std::string mode{};  // "update" when prepared, else "prepare"
};

// The inputs of the prepared rule.
struct PreparedSigns {
  bool agentInstalled = false;
  bool clientInstalled = false;
  bool inFleet = false;
  bool agentHasServer = false;
  bool deviceOwner = false;
};
// cc600: the Agent and (Device Owner, or known to the fleet, or the Client with a configured
// Agent); android_keyboard: the Agent, the Client and (fleet or server); any other profile:
// the Agent, the Client and (fleet, server or owner).
bool isPrepared(std::string_view profile, const PreparedSigns& signs);

// The keys to install or update, in install order ("droidvnc" on a cc600 only): every one not
// installed, unknown to the catalog, or older than the catalog's version.
std::vector<std::string> needsUpdate(std::string_view profile,
                                     const std::map<std::string, std::string>& targets,
                                     const std::map<std::string, std::string>& versions);

// The probe sets DroidVNC-NG up on a cc600 that has it installed.
bool probeSetsUpDroidVnc(const ProbeFacts& facts);

DeviceProbe buildDeviceProbe(const ProbeFacts& facts);

// The reply's "probe" object: its fourteen keys in order, maps sorted, lists never null.
json::Value deviceProbeJSON(const DeviceProbe& probe);

}  // namespace scanlume::manager
