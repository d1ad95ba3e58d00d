#pragma once

// Handing a terminal's credentials to its Agent and Client: the local connector issues them
// (POST /api/local/device/activate), adb passes them to the apps, and the Agent's STATUS and the
// connector's own record of the terminal confirm that both apps use them. Every operation runs
// in its caller's task and may block it for minutes; every wait runs on the kit's clock.
//
//   AuthorisationContext auth{.adb = kit, .clientPackage = ..., .connector = ..., .fleet = ...};
//   auto bootstrap = requestLocalBootstrap(auth, {.deviceID = id, .name = name, ...});
//   if (auto done = authoriseForPreparation(auth, job, adbPath, serial, url, id, name); !done) ...

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "manager/tooling/adb/adb_kit.h"
#include "manager/tooling/adb/device_readers.h"
#include "manager/tooling/fleet/fleet.h"

namespace scanlume::manager {

// What authorisation uses: the ADB kit (its clock, job lines and the Agent's package), the
// Client's package, the connector's loopback routes and the fleet view (for readiness marks).
struct AuthorisationContext {
  AdbKit adb;
  std::string clientPackage;
  ServiceCall connector;
  const FleetContext& fleet;
};

// The failures that mean the Agent did not take its token are of this kind, and no other
// failure of configureAgentAndClient is: a preparation stops at once on them.
inline constexpr ErrorKind kAgentTokenFailure = ErrorKind::unauthorized;

// The terminal's name as asked, unless it is blank or a placeholder ("null", "<nil>",
// "undefined"); then "CC600" for a terminal with a serial, else "Сканлюм".
std::string defaultDeviceName(std::string_view name, std::string_view serial);

// What the connector issued for one terminal.
struct LocalBootstrap {
  std::string agentCode;
  std::string bootstrapCode;
  std::string deviceToken;
};

// The terminal as the connector is told of it.
struct BootstrapRequest {
  std::string deviceID;
  std::string name;
  std::string clientVersion;
  std::string ip;
  std::string hardwareID;
};

Result<LocalBootstrap> requestLocalBootstrap(const AuthorisationContext& auth,
                                             const BootstrapRequest& terminal);

// A control broadcast to the Agent (20 s); its shortened output, whether or not it failed.
std::string sendAgentBroadcast(const AuthorisationContext& auth,
                               const std::filesystem::path& adbPath, std::string_view serial,
                               std::string_view action);

// The connector's readiness marks of a terminal: when its Client last took a token and was last
// seen (both 0 without a record).
struct ReadinessMarks {
  std::int64_t bootstrapAt = 0;
  std::int64_t seenAt = 0;
};
ReadinessMarks readinessMarks(const std::optional<DeviceRecord>& record);
// The record shows a later mark than before.
bool clientReadinessAdvanced(const std::optional<DeviceRecord>& record, ReadinessMarks before);

// One terminal's credentials on their way to its apps.
struct Credentials {
  std::string serverURL;  // the device server URL
  std::string name;
  std::string deviceID;
};

// The first authorisation: the Agent gets its code and token and must come online with them,
// then the Client gets the bootstrap code and must reach the connector. Notes go to `notes`.
Result<void> configureAgentAndClient(const AuthorisationContext& auth,
                                     const std::filesystem::path& adbPath, std::string_view serial,
                                     const Credentials& terminal, const LocalBootstrap& bootstrap,
                                     std::vector<std::string>& notes);

// A new token straight to the Agent, confirmed before and after a restart of its process. The
// last status read is returned beside the result (empty when the token was not even stored).
struct AgentTokenPush {
  Result<void> result;
  AgentStatus status;
};
AgentTokenPush pushAgentToken(const AuthorisationContext& auth,
                              const std::filesystem::path& adbPath, std::string_view serial,
                              const Credentials& terminal, std::string_view hardwareID,
                              std::string_view deviceToken, std::vector<std::string>& notes);

// A new token straight to the Client, confirmed by the connector's readiness marks.
Result<void> pushClientToken(const AuthorisationContext& auth, const std::filesystem::path& adbPath,
                             std::string_view serial, const Credentials& terminal,
                             std::string_view deviceToken, std::vector<std::string>& notes);

// The preparation's authorisation: up to three attempts, each with a fresh bootstrap, the
// later two after an ADB restart; an Agent that did not take its token ends it at once. The
// notes become the job's detail lines only after success.
Result<void> authoriseForPreparation(const AuthorisationContext& auth, Job& job,
                                     const std::filesystem::path& adbPath, std::string_view serial,
                                     const Credentials& terminal);

}  // namespace scanlume::manager
