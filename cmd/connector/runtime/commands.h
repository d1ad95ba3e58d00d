#pragma once

// Commands the central service sends in the runtime sync's answer, each run at once and its
// result reported back in a request of its own: pg_schema lists the tables of the store's
// PostgreSQL database, open_cerhost asks the desktop manager on this computer to open its
// remote display for MK500 terminals; any other command is answered as unsupported.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtime {

inline constexpr std::string_view kDesktopManagerURL = "http://127.0.0.1:8097";

struct ManagerCommand {
  std::int64_t ID = 0;  // only commands above 0 are run
  std::string Command;
  json::Object Payload;

  static constexpr auto jsonFields() {
    using C = ManagerCommand;
    return json::fields(json::field("id", &C::ID), json::field("command", &C::Command),
                        json::field("payload", &C::Payload));
  }
};

// The tables of schema public with their columns and data types, tables sorted by name:
// {"tables": [{"name", "cols", "types"}, ...]}.
Result<json::Value> pgSchema(const runtimecfg::RuntimeConfig& config);

// A command's outcome: a result object, an error, or both (a refusal with its explanation).
struct CommandOutcome {
  std::optional<json::Value> result;
  std::optional<Error> error;
};

class ManagerCommands {
 public:
  // `dataDir` holds the manager core's session token; `managerURL` is the desktop manager's
  // listener.
  ManagerCommands(std::filesystem::path dataDir, std::string managerURL);

  // Runs each command with an id above 0, in order, and reports each result; a report that
  // fails is logged and the next command runs.
  void runManagerCommands(const std::vector<ManagerCommand>& commands,
                          const runtimecfg::RuntimeConfig& config);

  // Asks the desktop manager to open its remote display, with the manager core's session
  // token when there is one.
  CommandOutcome openCerhost();

  // Sends one command's result to the central service.
  Result<void> reportCommandResult(std::int64_t id, bool ok,
                                   const std::optional<json::Value>& result,
                                   const std::optional<Error>& error,
                                   const runtimecfg::RuntimeConfig& config);

 private:
  std::filesystem::path dataDir_;
  std::string managerURL_;
  httpclient::Client managerClient_;
  httpclient::Client centralClient_;
};

// The central service's address for an API path: server_url without its trailing "/"
// characters, then the path.
std::string centralEndpoint(const runtimecfg::RuntimeConfig& config, std::string_view path);

// The body trimmed, as errors quote a peer's reply.
std::string trimmedBody(const httpclient::Response& response);

}  // namespace scanlume::runtime
