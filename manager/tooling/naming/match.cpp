/*
 * Links a terminal attached by USB to its record in the fleet. matchAgentForUSB narrows the fleet
 * to the records isUSBAgentCandidate accepts, then tries its rules from the strongest evidence to
 * the weakest, and the first one that gives an answer ends the search, so their order decides the
 * result. The rules on name, address and online state need exactly one fitting Agent and fall
 * through otherwise, while the rule on ids takes the first fit.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "internal/json/json.h"
#include "internal/netaddr/ip.h"
#include "internal/text/text.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/naming/naming.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string trimmedText(const DeviceRecord& record, std::string_view key) {
  return std::string(text::trim(recordText(record, key)));
}

// The one Agent for which the test holds; none when no Agent or several do.
const DeviceRecord* onlyOne(const std::vector<const DeviceRecord*>& agents, auto holds) {
  // A second hit gives up at once: among the names a, b, b a test for b finds nothing, a test for
  // a finds the first record.
  const DeviceRecord* found = nullptr;
  for (const DeviceRecord* agent : agents) {
    if (!holds(*agent)) continue;
    if (found) return nullptr;
    found = agent;
  }
  return found;
}

// The id comes from the fleet record, not from the terminal, so a terminal reporting
// CC600-Agent-A1 is matched under the record's own spelling, cc600-agent-a1.
Result<AgentMatch> matched(const DeviceRecord& agent, std::string reason,
                           bool byElimination = false) {
  return AgentMatch{.deviceID = trimmedText(agent, "device_id"),
                    .reason = std::move(reason),
                    .byElimination = byElimination};
}

}  // namespace

bool isUSBAgentCandidate(const DeviceRecord& record) {
  const std::string id = text::toLower(trimmedText(record, "device_id"));
  const std::string version = trimmedText(record, "agent_version");
  // One sign is enough. The text "<nil>" counts as no version, and the device type must be the
  // whole word "agent", so "android_agent" does not pass.
  return id.starts_with("agent-") || id.find("cc600-agent") != std::string::npos ||
         (!version.empty() && version != "<nil>") ||
         text::toLower(trimmedText(record, "device_type")) == "agent";
}

std::vector<std::string> deviceIPv4(const AdbKit& kit, const fs::path& adbPath,
                                    std::string_view serial) {
  const CommandResult listing =
      adbDevice(kit, 15s, adbPath, serial, {"shell", "ip", "-o", "-4", "addr", "show"});
  std::vector<std::string> addresses;
  std::string_view rest = listing.output;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) break;
    const std::size_t end = rest.find_first_of(" \t\r\n\v\f", start);
    // For the last word end is npos and the length is far too large, which substr clamps; the next
    // line tests for npos itself, since substr(npos) would throw.
    const std::string_view word = rest.substr(start, end - start);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    const std::size_t slash = word.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string address(word.substr(0, slash));
    const auto ip = netaddr::parseIP(address);
    if (!ip || !netaddr::isV4(*ip) || netaddr::isLoopback(*ip)) continue;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

Result<AgentMatch> matchAgentForUSB(const NamingContext& naming, const fs::path& adbPath,
                                    std::string_view serial) {
  auto fleet = fleetAgents(naming.fleet);
  if (!fleet) return fail(fleet.error());
  const AgentStatus status = readAgentStatus(naming.adb, adbPath, serial);
  // Ordered by preference, for the id rule below and for the id made up at the end.
  const std::vector<std::string> candidates = {
      std::string(text::trim(status.device_id)),
      std::string(text::trim(androidID(naming.adb, adbPath, serial))),
      std::string(text::trim(serial))};
  // These point into *fleet, which must stay alive and unchanged while they are used.
  std::vector<const DeviceRecord*> agents;
  for (const DeviceRecord& record : *fleet) {
    if (isUSBAgentCandidate(record)) agents.push_back(&record);
  }

  // Candidates form the outer loop, so a fit on the reported id with a later record beats a fit on
  // the serial with an earlier one.
  for (const std::string& candidate : candidates) {
    for (const DeviceRecord* agent : agents) {
      if (deviceIDMatches(recordText(*agent, "device_id"), candidate)) {
        return matched(*agent, "совпадение идентификатора " + candidate);
      }
    }
  }
  // A blank name is skipped, or it would fit an Agent that has no name.
  if (const std::string name = text::toLower(text::trim(status.name)); !name.empty()) {
    if (const DeviceRecord* agent = onlyOne(agents, [&](const DeviceRecord& r) {
          return text::toLower(trimmedText(r, "name")) == name;
        })) {
      return matched(*agent, "совпадение имени устройства " + std::string(text::trim(status.name)));
    }
  }
  if (const auto addresses = deviceIPv4(naming.adb, adbPath, serial); !addresses.empty()) {
    if (const DeviceRecord* agent = onlyOne(agents, [&](const DeviceRecord& r) {
          const std::string ip = trimmedText(r, "ip");
          return std::find(addresses.begin(), addresses.end(), ip) != addresses.end();
        })) {
      return matched(*agent, "совпадение IP " + trimmedText(*agent, "ip"));
    }
  }
  if (const DeviceRecord* agent = onlyOne(agents, [](const DeviceRecord& r) {
        const json::Value* online = r.find("online");
        // Only a JSON true counts as online; an absent member or the text "true" does not.
        return online && online->isBool() && online->asBool();
      })) {
    return matched(*agent, "единственный online Agent магазина", /*byElimination=*/true);
  }
  // An online sole Agent was already taken by the rule above, so this one is not marked online.
  if (agents.size() == 1) {
    return matched(*agents.front(), "единственный Agent магазина", /*byElimination=*/true);
  }
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    // "8f1c2a" becomes "cc600-agent-8f1c2a", while "unknown-7" has a dash and is kept as it is.
    return AgentMatch{.deviceID = candidate.find('-') == std::string::npos
                                      ? "cc600-agent-" + candidate
                                      : candidate,
                      .reason = "локальный идентификатор устройства"};
  }
  // Reached only when all three candidates are blank; the ids are sorted so that the message does
  // not depend on the fleet's order.
  std::vector<std::string> ids;
  for (const DeviceRecord* agent : agents) ids.push_back(trimmedText(*agent, "device_id"));
  std::sort(ids.begin(), ids.end());
  return fail(fmt::format("не удалось однозначно сопоставить USB-устройство {} с Agent на сервере; "
                          "найдено: {}",
                          serial, fmt::join(ids, ", ")),
              ErrorKind::notFound);
}

}  // namespace scanlume::manager
