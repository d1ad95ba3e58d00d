#pragma once

// Reading the Device Owner out of Android's texts, whose form differs between versions:
// "dumpsys device_policy" (an owner section with admin=ComponentInfo{...} or only package=...)
// and "dpm list owners" (one line per admin, DeviceOwner among its flags).
//
//   ownerFromDpmList("User 0: admin=ComponentInfo{com.x/.R},DeviceOwner")  // "com.x/.R"
//   normalizeComponent("ComponentInfo{Com.X/.R}")                          // "com.x/com.x.r"

#include <string>
#include <string_view>

namespace scanlume::manager {

// The Agent's admin receiver, the component Android makes Device Owner.
std::string agentAdminReceiver(std::string_view agentPackage);

// package/class in lower case with the class written out in full (".R" gets the package in
// front); a text without "/" only lower-cased.
std::string normalizeComponent(std::string_view text);

// The first token that reads as package/class (a "." in the package, a class after the "/"),
// with quotes, braces and a ComponentInfo{ wrapping taken off; empty when none.
std::string findComponentName(std::string_view text);

// The owner named in the first owner section of dumpsys device_policy that is not "null"/"none":
// the component in its first 12 lines, else its package= value with "/.unknown"; empty when none.
std::string ownerFromDevicePolicy(std::string_view text);

// The component of the first line of dpm list owners that mentions the Device Owner; empty for
// a blank text or dpm's help.
std::string ownerFromDpmList(std::string_view text);

// dpm printed its help instead of a result.
bool isDpmUsageText(std::string_view text);

// Who the Device Owner is, from the outputs of the two commands.
struct OwnerState {
  bool agentIsOwner = false;
  bool ownerExists = false;
  // The trimmed dumpsys output, then "--- dpm list owners ---" and dpm's trimmed output when it
  // said anything: what a failure message shows.
  std::string raw;
};
OwnerState ownerStateFrom(std::string_view devicePolicy, std::string_view dpmOwners,
                          std::string_view agentPackage);

}  // namespace scanlume::manager
