#include "cmd/manager-core/relay/relay_jobs.h"

#include <fmt/format.h>

#include <charconv>

#include "cmd/manager-core/relay/relay_sql.h"
#include "cmd/manager-core/relay/relay_sql_analysis.h"
#include "internal/json/json.h"
#include "internal/pgwire/pgwire.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::managercore {
namespace {

constexpr std::string_view kOrderTopic = "onec_order_command_v1";
// Checks of one job whose statement the server analysed again as it bound it, before the job
// ends with what the server did: catalog changes come seldom, and one that comes at each bind is
// a writer at work.
constexpr int kAnalysisAttempts = 3;
constexpr std::size_t kOrderIdMaxBytes = 128;
constexpr std::size_t kOrderPayloadMaxBytes = 2 * 1024 * 1024;

// max_rows as the service reads numbers (as doubles: 1e3 is 1000); anything but 1..100000 is
// the most.
int rowLimit(const json::Value& payload) {
  const std::string limit(
      text::trim(json::defaultText(payload.find("max_rows"), json::NumberForm::float64)));
  int value = 0;
  auto [end, error] = std::from_chars(limit.data(), limit.data() + limit.size(), value);
  if (error != std::errc() || end != limit.data() + limit.size() || value < 1 ||
      value > pgwire::kMaxRows) {
    return pgwire::kMaxRows;
  }
  return value;
}

Result<std::string> boundStatement(const json::Value& payload) {
  const std::string sql(text::trim(json::defaultText(payload.find("sql"))));
  if (sql.empty() || sql.size() > kRelaySQLMaxBytes) return fail("relay_sql_invalid");
  Result<std::string> checked = checkReadOnlySQL(sql);
  if (!checked) return checked;
  const json::Value* args = payload.find("args");
  static const json::Array kNoArgs;
  const json::Array& list = args && args->isArray() ? args->asArray() : kNoArgs;
  if (list.size() > kRelayMaxArgs) return fail("relay_too_many_args");
  Result<std::string> bound = bindSQLArgs(*checked, list);
  if (!bound) return bound;
  if (bound->size() > kRelayBoundSQLMaxBytes) {
    return fail(fmt::format("relay_sql_invalid: the statement with its arguments passes {} bytes",
                            kRelayBoundSQLMaxBytes));
  }
  // What the arguments brought is held to the same rules as the template.
  return checkReadOnlySQL(*bound);
}

// The statement inside a transaction that is read-only from its start and never committed:
// whatever a function the check does not see changes, the rollback (or, after a failure, the
// closed connection) takes back. The statement the server analysed for the check is the one
// that runs. Reading stops once the rows would not fit in a result the service takes.
Result<std::vector<json::Object>> queryRolledBack(pgwire::Conn& conn, const std::string& sql,
                                                  int limit, const RelayBuiltins& builtins) {
  // A change of the catalog between the check and the bind (autovacuum's statistics of a table
  // the statement reads, another session's DDL) makes the server analyse the statement again;
  // its new tree is checked afresh, in a transaction of its own.
  for (int attempt = 1;; ++attempt) {
    if (Result<void> analysed = checkServerAnalysis(conn, sql, builtins); !analysed) {
      return fail(analysed.error());
    }
    Result<bool> bound = bindAnalysedStatement(conn);
    if (!bound) return fail(bound.error());
    if (*bound) break;
    if (attempt == kAnalysisAttempts) return fail(analysedAgainError());
    if (Result<std::vector<pgwire::Row>> undone = conn.QueryRows("ROLLBACK", 0); !undone) {
      return fail(undone.error());
    }
  }
  Result<std::vector<json::Object>> rows = conn.ExecuteTypedRows(limit, kRelayResultMaxBytes);
  if (!rows) return rows;
  if (Result<std::vector<pgwire::Row>> undone = conn.QueryRows("ROLLBACK", 0); !undone) {
    return fail(undone.error());
  }
  return rows;
}

Result<json::Array> runPgQuery(const RelayContext& context, const RelayJob& job) {
  Result<std::string> sql = boundStatement(job.payload);
  if (!sql) return fail(sql.error());
  const int limit = rowLimit(job.payload);
  Result<runtimecfg::RuntimeConfig> config = context.config->load();
  if (!config) return fail(config.error());
  if (text::toLowerAscii(text::trim(runtimecfg::SourceConnectionMode(*config))) != "pg") {
    return fail("relay_postgresql_source_not_active");
  }
  if (text::trim(config->pg_host).empty() || text::trim(config->pg_database).empty() ||
      text::trim(config->pg_user).empty()) {
    return fail("relay_postgresql_not_configured");
  }
  const RelayJobOptions& options = context.options;
  Result<pgwire::Conn> conn = pgwire::DialPG(
      {.Host = config->pg_host,
       .Port = static_cast<int>(config->pg_port),
       .Database = config->pg_database,
       .User = config->pg_user,
       .Password = config->pg_password,
       .Timeout = options.pgTimeout,
       // The guard above is a first filter; the server itself refuses every write. Standard
       // strings keep backslashes as the guard reads them.
       .Parameters = {{"default_transaction_read_only", "on"},
                      {"standard_conforming_strings", "on"},
                      {"statement_timeout", std::to_string(options.statementTimeout.count())}}});
  if (!conn) return fail(conn.error().wrap("relay pg connect"));
  Result<std::vector<json::Object>> rows = queryRolledBack(*conn, *sql, limit, *context.builtins);
  conn->Close();
  if (!rows && rows.error().is(ErrorKind::tooLarge)) return fail("relay_result_too_large_local");
  if (!rows && rows.error().is(ErrorKind::forbidden)) return fail(rows.error());
  if (!rows) return fail(rows.error().wrap("relay pg query"));
  json::Array out;
  out.reserve(rows->size());
  for (json::Object& row : *rows) out.emplace_back(std::move(row));
  return out;
}

struct OneCOrderResult {
  bool ok = false;
  json::Value result;
  std::string error;

  static constexpr auto jsonFields() {
    using R = OneCOrderResult;
    return json::fields(json::field("ok", &R::ok), json::field("result", &R::result),
                        json::field("error", &R::error));
  }
};

Result<json::Array> orderOutcome(const managerstore::InboxItem& row, const std::string& orderId) {
  Result<json::Value> parsed = json::parse(row.result);
  Result<OneCOrderResult> result =
      parsed ? json::decode<OneCOrderResult>(*parsed) : Result<OneCOrderResult>(fail(""));
  if (!result || !(result->result.isNull() || result->result.isObject())) {
    return fail("onec_order_result_invalid");
  }
  if (!result->ok) {
    const std::string_view error = text::trim(result->error);
    return fail(error.empty() ? std::string("onec_order_command_failed") : std::string(error));
  }
  json::Value answer =
      result->result.isObject() ? std::move(result->result) : json::Value::object();
  answer.asObject().set("command_id", row.id);
  answer.asObject().set("operation_key", row.operationKey);
  answer.asObject().set("order_id", orderId);
  return json::Array{std::move(answer)};
}

}  // namespace

Result<json::Array> runOneCOrderCommand(const RelayContext& context, const RelayJob& job,
                                        std::stop_token stop) {
  managerstore::ManagerStore* hub = context.dataHub->store();
  if (!hub) return fail("manager_data_hub_unavailable");
  const std::string orderId(text::trim(json::defaultText(job.payload.find("order_id"))));
  if (orderId.empty() || orderId == "<nil>" || orderId.size() > kOrderIdMaxBytes) {
    return fail("onec_order_id_invalid");
  }
  std::string key(text::trim(json::defaultText(job.payload.find("operation_key"))));
  if (key.empty() || key == "<nil>") key = "onec-order:" + orderId;
  const std::string payload = json::write(job.payload, {.escapeHtml = false});
  if (payload.empty() || payload.size() > kOrderPayloadMaxBytes) {
    return fail("onec_order_payload_invalid");
  }
  Result<managerstore::InboxItem> entered = hub->EnsureInbox(job.id, kOrderTopic, key, payload);
  if (!entered) return fail(entered.error());

  const RelayJobOptions& options = context.options;
  clock::Clock& clock = *context.clock;
  const clock::SteadyTime deadline = clock.steadyNow() + options.orderWait;
  for (;;) {
    Result<std::optional<managerstore::InboxItem>> row = hub->InboxByID(entered->id);
    if (!row) return fail(row.error());
    if (!*row) return fail("onec_order_inbox_missing");
    if ((*row)->state == "done") return orderOutcome(**row, orderId);
    if (clock.steadyNow() > deadline || !clock.sleepFor(options.orderPoll, stop)) {
      return fail("onec_order_command_pending");
    }
  }
}

Result<json::Array> runRelayJob(const RelayContext& context, const RelayJob& job,
                                std::stop_token stop) {
  if (job.protocol == "onec_order_command_v1" && job.type == "onec_order_command") {
    return runOneCOrderCommand(context, job, std::move(stop));
  }
  if (job.protocol == "pg_query_v1" && job.type == "pg_query") return runPgQuery(context, job);
  return fail("unsupported_relay_job");
}

}  // namespace scanlume::managercore
