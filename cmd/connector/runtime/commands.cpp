/*
 * Runs manager commands one after another and posts each outcome to the central service.
 * runManagerCommands picks the handler by the normalised command name: pgSchema queries the
 * store's database with the connection data in the config, openCerhost posts to the desktop
 * manager, and reportCommandResult sends what came out. A failed handler is still reported; a
 * failed report ends in the log. The class keeps just the data folder, the manager's URL and two
 * HTTP clients, so the config is passed in on each call.
 */
#include "cmd/connector/runtime/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/files/files.h"
#include "internal/log/log.h"
#include "internal/pgwire/pgwire.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::runtime {
namespace {

constexpr std::size_t kCommandReplyLimit = 1048576;
constexpr int kSchemaRowLimit = 100000;
// Rows arrive with a table's columns in ordinal_position order, and pgSchema appends them as they
// come, so this ORDER BY is what puts cols in the table's own column order.
constexpr std::string_view kSchemaQuery =
    "SELECT table_name, column_name, data_type\n"
    "FROM information_schema.columns\n"
    "WHERE table_schema = 'public'\n"
    "ORDER BY table_name, ordinal_position";

// The columns of one table, in the order of the schema query.
struct tableMeta {
  std::vector<std::string> cols;
  std::vector<std::string> types;
};

std::string columnOf(const pgwire::Row& row, std::string_view name) {
  auto found = row.find(name);
  return found == row.end() ? std::string() : std::string(text::trim(found->second));
}

// Both calls carry a secret (the installation token, the core's session token): a redirect
// may not take it to another host.
httpclient::ClientOptions clientOptions(std::chrono::seconds timeout) {
  httpclient::ClientOptions options;
  options.timeout = timeout;
  options.sameHostRedirectsOnly = true;
  return options;
}

// The manager core's session token of the data folder, trimmed; "" when there is none.
std::string coreSessionToken(const std::filesystem::path& dataDir) {
  auto token = files::readFile(dataDir / "manager-core-session.token");
  return token ? std::string(text::trim(*token)) : std::string();
}

}  // namespace

std::string centralEndpoint(const runtimecfg::RuntimeConfig& config, std::string_view path) {
  std::string_view base = config.server_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string trimmedBody(const httpclient::Response& response) {
  return std::string(text::trim(response.body));
}

Result<json::Value> pgSchema(const runtimecfg::RuntimeConfig& config) {
  if (text::toLower(text::trim(runtimecfg::SourceConnectionMode(config))) != "pg") {
    return fail("pg_connection_mode_required");
  }
  if (text::trim(config.pg_host).empty() || text::trim(config.pg_database).empty() ||
      text::trim(config.pg_user).empty()) {
    return fail("pg_credentials_incomplete");
  }
  // A port outside the valid range stays invalid rather than wrapping into a valid one.
  const auto port = static_cast<int>(std::clamp<std::int64_t>(config.pg_port, -1, 65536));
  // DialPG gets the clamped port: 4294972728 would wrap to 5432 in a 32-bit int, but arrives as
  // 65536.
  auto conn = pgwire::DialPG({.Host = config.pg_host,
                              .Port = port,
                              .Database = config.pg_database,
                              .User = config.pg_user,
                              .Password = config.pg_password,
                              .Timeout = std::chrono::seconds(10)});
  if (!conn) return fail(conn.error());
  auto rows = conn->QueryRows(kSchemaQuery, kSchemaRowLimit);
  // Closed before the result is looked at, so a failed query gives up its connection too.
  conn->Close();
  if (!rows) return fail(rows.error());

  std::map<std::string, tableMeta> tables;  // ascending byte order of the names
  for (const pgwire::Row& row : *rows) {
    std::string table = columnOf(row, "table_name");
    std::string column = columnOf(row, "column_name");
    // A row without a table or column name is dropped before tables[...] can create an entry for
    // it, so a table in the map has at least one column.
    if (table.empty() || column.empty()) continue;
    tableMeta& meta = tables[std::move(table)];
    // Both lists grow together, which keeps types[i] the type of cols[i]; a missing type is stored
    // as "" to hold its place.
    meta.cols.push_back(std::move(column));
    meta.types.push_back(columnOf(row, "data_type"));
  }
  if (tables.empty()) return fail("pg_schema_empty");

  json::Array list;
  for (auto& [name, meta] : tables) {
    list.push_back(json::Value::object(
        {{"name", name}, {"cols", json::encode(meta.cols)}, {"types", json::encode(meta.types)}}));
  }
  return json::Value::object({{"tables", json::Value(std::move(list))}});
}

ManagerCommands::ManagerCommands(std::filesystem::path dataDir, std::string managerURL)
    : dataDir_(std::move(dataDir)),
      managerURL_(std::move(managerURL)),
      managerClient_(clientOptions(std::chrono::seconds(10))),
      centralClient_(clientOptions(std::chrono::seconds(20))) {}

// Commands run one at a time on the calling thread, so a slow one delays those behind it. ok is
// derived from the absence of an error, not from the presence of a result: a refusal from the
// manager is reported with ok false and its result.
void ManagerCommands::runManagerCommands(const std::vector<ManagerCommand>& commands,
                                         const runtimecfg::RuntimeConfig& config) {
  for (const ManagerCommand& command : commands) {
    if (command.ID <= 0) continue;
    const std::string kind = text::toLower(text::trim(command.Command));
    CommandOutcome outcome;
    if (kind == "pg_schema") {
      auto schema = pgSchema(config);
      if (schema) {
        outcome.result = std::move(*schema);
      } else {
        outcome.error = schema.error();
      }
    } else if (kind == "open_cerhost") {
      outcome = openCerhost();
    } else {
      // The name is quoted as it was sent, not as normalised: "Reboot" gives
      // unsupported_manager_command:Reboot.
      outcome.error = Error("unsupported_manager_command:" + command.Command);
    }
    auto reported =
        reportCommandResult(command.ID, !outcome.error, outcome.result, outcome.error, config);
    if (!reported) {
      log::line("manager command {} report failed: {}", command.ID, reported.error().message);
    }
  }
}

// Once the URL has passed its check, three ends are possible: no answer gives an error alone, an
// ok answer a result alone, and another status both, so the manager's own explanation reaches the
// central service.
CommandOutcome ManagerCommands::openCerhost() {
  httpclient::Request request;
  request.method = "POST";
  request.url = managerURL_ + "/api/wince/open-cerhost";
  if (auto usable = httpclient::checkRequestURL(request.url); !usable) {
    return {std::nullopt, usable.error()};
  }
  if (const std::string token = coreSessionToken(dataDir_); !token.empty()) {
    request.headers.set("X-Corvel-Manager-Core-Token", token);
  }
  auto response = httpclient::sendReadingAtMost(managerClient_, request, kCommandReplyLimit);
  if (!response) return {std::nullopt, response.error().wrap("manager_gui_unavailable")};

  const std::string body = trimmedBody(*response);
  auto parsed = json::parse(response->body);
  // A reply that isn't a JSON object, an array or plain text for instance, is wrapped: "  started
  // \n" becomes {"message":"started"}.
  json::Value result =
      parsed && parsed->isObject() ? std::move(*parsed) : json::Value::object({{"message", body}});
  if (response->ok()) return {std::move(result), std::nullopt};
  return {std::move(result),
          Error(fmt::format("open_cerhost HTTP {}: {}", response->status, body))};
}

Result<void> ManagerCommands::reportCommandResult(std::int64_t id, bool ok,
                                                  const std::optional<json::Value>& result,
                                                  const std::optional<Error>& error,
                                                  const runtimecfg::RuntimeConfig& config) {
  // All seven keys are sent each time: without a result the value is null, without an error it is
  // "". The tests compare the whole body, so the order of the keys counts as well.
  const json::Value report = json::Value::object({
      {"command_id", id},
      {"ok", ok},
      {"result", result ? *result : json::Value()},
      {"error", error ? error->message : std::string()},
      {"version", kVersion},
      {"installation_id", config.installation_id},
      {"machine_id", config.machine_id},
  });
  auto request = httpclient::jsonRequest(
      "POST", centralEndpoint(config, "/api/manager/command-result"), report);
  request.headers.set("Authorization", "Bearer " + config.installation_token);
  auto response = httpclient::sendReadingAtMost(centralClient_, request, kCommandReplyLimit);
  if (!response) return fail(response.error());
  if (!response->ok()) {
    return fail(
        fmt::format("command result HTTP {}: {}", response->status, trimmedBody(*response)));
  }
  return {};
}

}  // namespace scanlume::runtime
