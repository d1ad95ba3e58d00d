/*
 * Finds the Device Owner in the output of two Android commands and decides whether it is the
 * Agent. ownerStateFrom searches the dumpsys text first and turns to dpm's list only when that
 * names no owner. Both searches cut the text into lines and take the first token that reads as
 * package/class. The name found is normalized before the comparison, because Android may write the
 * class short or in full and in either case.
 */
#include "manager/tooling/deviceowner/owner_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "internal/text/ascii.h"
#include "internal/text/replace.h"
#include "internal/text/text.h"

namespace scanlume::manager {
namespace {

// Lines an owner section is read over, its heading included.
constexpr std::size_t kOwnerSectionLines = 12;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view part) { return contains(text, part); });
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes,
                             [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Takes off any run of the given characters at both ends, in whatever order they stand; a text
// made of nothing else becomes empty.
std::string_view stripEnds(std::string_view text, std::string_view characters) {
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// Lines may end in CRLF or LF. A closing line break yields one more, empty line: "a\r\nb\n" gives
// "a", "b" and "".
std::vector<std::string> splitLines(std::string_view text) {
  const std::string unix = text::replaceAll(std::string(text), "\r\n", "\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = unix.find('\n', start);
    lines.push_back(unix.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// A token of a component-bearing text as package/class, or empty.
std::string componentOfToken(std::string_view token) {
  token = stripEnds(token, "\"'{}");
  constexpr std::string_view kWrapper = "ComponentInfo{";
  // Whatever stands before the wrapper goes with it: "admin=ComponentInfo{com.x/.Admin}" has lost
  // its last brace above and becomes "com.x/.Admin" here.
  if (const auto at = token.find(kWrapper); at != std::string_view::npos) {
    token = token.substr(at + kWrapper.size());
  }
  if (token.ends_with('}')) token.remove_suffix(1);
  const auto slash = token.find('/');
  if (slash == std::string_view::npos) return {};
  // The dot rule turns away file paths: "/data/system/device_owner_2.xml" has nothing before its
  // first slash. "com.z/" fails the next test for want of a class.
  if (!contains(token.substr(0, slash), ".")) return {};
  if (text::trim(token.substr(slash + 1)).empty()) return {};
  return std::string(token);
}

// The package= value of a section's lines, as an owner of unknown class.
std::string ownerFromPackageLine(const std::vector<std::string>& section) {
  constexpr std::string_view kPackage = "package=";
  for (const std::string& line : section) {
    const std::string_view trimmed = text::trim(line);
    if (!text::startsWithIgnoreAsciiCase(trimmed, kPackage)) continue;
    const std::string_view value = text::trim(trimmed.substr(kPackage.size()));
    if (!value.empty() && !text::equalsIgnoreAsciiCase(value, "null")) {
      // The made-up class gives the value the package/class form that the later comparison needs:
      // "com.x" becomes "com.x/.unknown".
      return std::string(value) + "/.unknown";
    }
  }
  return {};
}

}  // namespace

std::string agentAdminReceiver(std::string_view agentPackage) {
  return std::string(agentPackage) + "/.AgentDeviceAdminReceiver";
}

std::string normalizeComponent(std::string_view text) {
  std::string_view name = text::trim(text);
  if (name.starts_with("ComponentInfo{"))
    name.remove_prefix(std::string_view("ComponentInfo{").size());
  if (name.ends_with('}')) name.remove_suffix(1);
  // Runs after the wrapper is off and also takes commas and spaces, so a quoted name with a comma
  // behind it comes out bare.
  name = stripEnds(name, "\"' ,");
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return text::toLowerAscii(name);
  const std::string_view package = text::trim(name.substr(0, slash));
  std::string className(text::trim(name.substr(slash + 1)));
  // A leading dot means the class is relative to the package: "com.x/.R" becomes "com.x/com.x.r"
  // once lower-cased.
  if (className.starts_with('.')) className.insert(0, package);
  return text::toLowerAscii(std::string(package) + "/" + className);
}

std::string findComponentName(std::string_view text) {
  // Neither "=" nor braces separate tokens, so "admin=ComponentInfo{...}" stays whole for
  // componentOfToken, while the comma cuts off flags such as DeviceOwner.
  constexpr std::string_view kSeparators = "\t\n\r (),;[]";
  std::size_t start = 0;
  while (start < text.size()) {
    // With no separator left the search gives npos, which min turns into the text's end so that
    // the last token is still read.
    const auto end = std::min(text.find_first_of(kSeparators, start), text.size());
    if (end > start) {
      if (std::string name = componentOfToken(text.substr(start, end - start)); !name.empty()) {
        return name;
      }
    }
    start = end + 1;
  }
  return {};
}

std::string ownerFromDevicePolicy(std::string_view text) {
  const std::vector<std::string> lines = splitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string heading = text::toLowerAscii(text::trim(lines[i]));
    if (!startsWithAny(heading,
                       {"device owner:", "device owner ", "mdeviceowner=", "mdeviceowner:"})) {
      continue;
    }
    // An owner line that says there is none does not end the search, since a later heading may
    // still name one.
    if (containsAny(heading, {"null", "none", "no device owner"})) continue;
    // The section runs from the heading at i through line i + 11 at most, and stops earlier where
    // the text does.
    const auto sectionEnd =
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), i + kOwnerSectionLines));
    const std::vector<std::string> section(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                           sectionEnd);
    const std::string sectionText = fmt::format("{}", fmt::join(section, "\n"));
    // A component is preferred because it names the class; the package line is used only when the
    // section has none. With neither, the search goes on to the next heading.
    if (std::string name = findComponentName(sectionText); !name.empty()) return name;
    if (std::string owner = ownerFromPackageLine(section); !owner.empty()) return owner;
  }
  return {};
}

std::string ownerFromDpmList(std::string_view text) {
  if (text::trim(text).empty() || isDpmUsageText(text)) return {};
  for (const std::string& line : splitLines(text)) {
    // Covers both spellings, the DeviceOwner flag and the words "Device Owner"; a line with only
    // ProfileOwner is passed over.
    if (!containsAny(text::toLowerAscii(line), {"deviceowner", "device owner"})) continue;
    if (std::string name = findComponentName(line); !name.empty()) return name;
  }
  return {};
}

bool isDpmUsageText(std::string_view text) {
  return containsAny(text::toLowerAscii(text),
                     {"usage: dpm", "dpm set-device-owner", "dpm set-active-admin"});
}

OwnerState ownerStateFrom(std::string_view devicePolicy, std::string_view dpmOwners,
                          std::string_view agentPackage) {
  OwnerState state;
  state.raw = text::trim(devicePolicy);
  if (const std::string_view dpm = text::trim(dpmOwners); !dpm.empty()) {
    state.raw += "\n--- dpm list owners ---\n";
    state.raw += dpm;
  }
  std::string owner = ownerFromDevicePolicy(devicePolicy);
  if (owner.empty() && !isDpmUsageText(dpmOwners)) owner = ownerFromDpmList(dpmOwners);
  if (owner.empty()) return state;
  state.ownerExists = true;
  const std::string normalized = normalizeComponent(owner);
  // Any class in the Agent's package counts, which lets "/.unknown" from a package line match. The
  // slash in the prefix keeps com.scanlume.agent2 from passing as com.scanlume.agent.
  state.agentIsOwner = normalized == normalizeComponent(agentAdminReceiver(agentPackage)) ||
                       normalized.starts_with(text::toLowerAscii(agentPackage) + "/");
  return state;
}

}  // namespace scanlume::manager
