/*
 * Decodes a data service's reply, merges the copy it carries into the local configuration, and
 * builds the two JSON forms of the source, one to send and one to show. A reply passes through
 * decodeSourceResponse and then applyPulledSource or applyRefreshedSource, which merge settings
 * through applyRemoteSource and settle the version marks through confirm. The merge steps run in a
 * fixed order, because the owner and mode chosen first decide what the later steps read. For a
 * pulled copy, the revision, or the time when there is no revision, is weighed together with
 * source_dirty to decide whether it may replace the local settings.
 */
#include "cmd/manager-core/source/source_sync.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "cmd/manager-core/shared/config_view.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/service_calls.h"
#include "cmd/manager-core/shared/setting_table.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

using runtimecfg::RuntimeConfig;
bool isBlank(std::string_view text) {
  return text::trim(text).empty();
}

// Lower-cases what a peer sent, so that modes and configuration names compare and are stored in
// one case: " Retail " ends up as "retail".
std::string lowerPrinted(const json::Value* value) {
  return text::toLower(printedText(value));
}

// Sets the setting and reports whether that changed it.
template <class T>
bool assign(T& setting, T value) {
  if (setting == value) return false;
  setting = std::move(value);
  return true;
}

// While no owner is chosen, a copy that names a mode and a configuration makes the central
// service the owner.
bool adoptFirstOwner(RuntimeConfig& config, const json::Object& remote) {
  if (!isBlank(config.source_owner)) return false;
  std::string mode = lowerPrinted(remote.find("connection_mode"));
  // A copy that names no mode is judged by the local one, so a configuration name alone can be
  // enough to choose the owner.
  if (!hasPrintedValue(mode)) mode = runtimecfg::SourceConnectionMode(config);
  // The HTTP kind is stored under the single name "ws", whichever alias the copy used.
  if (runtimecfg::IsHTTPMode(mode)) mode = "ws";
  const std::string configuration = lowerPrinted(remote.find("configuration"));
  // Both checks come before the first assignment, so a refused copy (mode "odbc", or a null
  // configuration) leaves owner, mode and configuration untouched together.
  if ((mode != "pg" && mode != "ws") || !hasPrintedValue(configuration)) return false;
  bool changed = assign(config.source_owner, std::string("scanlume"));
  changed |= assign(config.source_connection_mode, std::move(mode));
  changed |= assign(config.source_configuration, configuration);
  return changed;
}

// Takes the configuration name from the copy only while the owner is "scanlume"; under another
// owner the local name stays.
bool followCentralConfiguration(RuntimeConfig& config, const json::Object& remote) {
  const json::Value* value = remote.find("configuration");
  if (value == nullptr || text::trim(config.source_owner) != "scanlume") return false;
  std::string configuration = lowerPrinted(value);
  // Compares with the effective configuration rather than the raw field, so a copy that names what
  // is already in effect is no change.
  if (!hasPrintedValue(configuration) || configuration == runtimecfg::SourceConfiguration(config)) {
    return false;
  }
  config.source_configuration = std::move(configuration);
  return true;
}

// Price types chosen locally win: the copy fills a blank field and never overwrites one that has
// text. A null or valueless member leaves the gap open.
bool fillPriceTypeGaps(RuntimeConfig& config, const json::Object& remote) {
  bool changed = false;
  for (const TextSetting& setting : settingsOf(SettingGroup::priceType)) {
    if (!isBlank(config.*setting.member)) continue;
    const json::Value* value = remote.find(setting.key);
    if (value == nullptr || value->isNull()) continue;
    std::string printed = printedText(value);
    if (hasPrintedValue(printed)) changed |= assign(config.*setting.member, std::move(printed));
  }
  return changed;
}

// The connection settings of the configuration's mode, with pg_port outside mode "ws".
bool followConnection(RuntimeConfig& config, const json::Object& remote) {
  // Read after adoptFirstOwner has run, so a mode adopted from this same copy already selects the
  // connection keys.
  const bool httpMode = runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config));
  bool changed = false;
  for (const TextSetting& setting : connectionSettings(httpMode)) {
    const json::Value* value = remote.find(setting.key);
    if (value == nullptr || value->isNull()) continue;
    std::string printed = printedText(value);
    // An empty text is let through on purpose and clears the local setting, so "pg_password":""
    // removes the password, while a missing or null key keeps it.
    if (printed != "<nil>") changed |= assign(config.*setting.member, std::move(printed));
  }
  if (httpMode) return changed;
  if (auto port = portValue(remote.find(kPortKey), PortText::trimmed)) {
    changed |= assign(config.pg_port, *port);
  }
  return changed;
}

// Takes marks that are not older than the local ones and clears source_dirty with them. With a
// revision present the time is not compared: at local revision 3, a copy at 2 changes nothing, and
// a copy at 3 is accepted and brings its time if that is positive. Without a revision, the time
// must be at least the local one.
void takeVersionMarks(RuntimeConfig& config, const json::Object& remote) {
  const std::int64_t revision = remoteRevision(remote);
  const std::int64_t updatedAt = remoteUpdatedAt(remote);
  if (revision >= 1) {
    if (revision < config.source_revision) return;
    config.source_revision = revision;
    if (updatedAt > 0) config.source_updated_at_ms = updatedAt;
    config.source_dirty = false;
  } else if (updatedAt > 0 && updatedAt >= config.source_updated_at_ms) {
    config.source_updated_at_ms = updatedAt;
    config.source_dirty = false;
  }
}

// The reply's own marks, else those of its copy.
std::pair<std::int64_t, std::int64_t> replyMarks(const CentralSourceResponse& reply) {
  std::int64_t updatedAt = reply.updated_at_ms;
  std::int64_t revision = reply.revision;
  if (reply.source) {
    // Each mark falls back on its own, so a reply may give the time itself and leave the revision
    // to its copy.
    if (updatedAt < 1) updatedAt = remoteUpdatedAt(*reply.source);
    if (revision < 1) revision = remoteRevision(*reply.source);
  }
  return {updatedAt, revision};
}

// Unlike takeVersionMarks, this compares nothing and can lower the local marks, say from revision
// 9 to 2. A mark that is zero or negative counts as absent and keeps the local value.
void confirm(RuntimeConfig& config, std::int64_t updatedAt, std::int64_t revision) {
  config.source_dirty = false;
  if (updatedAt > 0) config.source_updated_at_ms = updatedAt;
  if (revision > 0) config.source_revision = revision;
}

// The pointer refers into the reply, so it must not outlive it.
const json::Object* copyOf(const CentralSourceResponse& reply) {
  return reply.source ? &*reply.source : nullptr;
}

}  // namespace

SourceService sourceOwner(const RuntimeConfig& config) {
  return text::toLower(text::trim(config.source_owner)) == "delivery" ? SourceService::delivery
                                                                      : SourceService::central;
}

std::optional<std::int64_t> wholeNumber(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view digits;
  if (value->isNumber()) {
    digits = value->numberText();
  } else if (value->isString()) {
    digits = text::trim(value->asString());
  } else {
    return std::nullopt;
  }
  // The sign is taken off first; a sign alone leaves no digits and is no number.
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  std::int64_t number = 0;
  for (char c : digits) {
    // Any other character rejects the whole text, which is how fractions and exponents such as 4.5
    // and 1e3 are refused.
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // The test runs before the multiplication, so the sum cannot overflow. With 922337203685477580
    // read so far, a next digit 7 gives exactly the maximum, while 8 exceeds the bound and yields
    // the maximum too. Once there, further digits keep it there.
    number = number > (kMost - digit) / 10 ? kMost : number * 10 + digit;
  }
  return negative ? -number : number;
}

Result<CentralSourceResponse> decodeSourceResponse(const json::Value& reply) {
  if (!reply.isObject()) return fail("invalid source reply: not an object");
  // Folds a null member into a missing one, so the checks below see only members that carry a
  // value.
  auto present = [&](std::string_view key) -> const json::Value* {
    const json::Value* value = reply.find(key);
    return value != nullptr && !value->isNull() ? value : nullptr;
  };
  CentralSourceResponse decoded;
  // Each key is paired with the field it fills. The first member of a wrong kind ends the
  // decoding, and the partly filled result is dropped.
  for (auto [key, flag] : {std::pair{"ok", &decoded.ok}, std::pair{"applied", &decoded.applied}}) {
    if (const json::Value* value = present(key)) {
      if (!value->isBool()) return fail(fmt::format("invalid source reply: {} is no boolean", key));
      *flag = value->asBool();
    }
  }
  if (const json::Value* source = present("source")) {
    if (!source->isObject()) return fail("invalid source reply: source is no object");
    decoded.source = source->asObject();
  }
  for (auto [key, number] : {std::pair{"updated_at_ms", &decoded.updated_at_ms},
                             std::pair{"revision", &decoded.revision}}) {
    if (const json::Value* value = present(key)) {
      std::optional<std::int64_t> whole = wholeNumber(value);
      if (!whole) return fail(fmt::format("invalid source reply: {} is no whole number", key));
      *number = *whole;
    }
  }
  return decoded;
}

// Carries the passwords of the active connection kind in plain form, unlike sourceView. The
// settings of the other kind are left out, and pg_port goes only with the non-HTTP kind.
json::Value sourcePayload(const RuntimeConfig& config) {
  const std::string mode = runtimecfg::SourceConnectionMode(config);
  json::Object payload{{"configuration", runtimecfg::SourceConfiguration(config)},
                       {"connection_mode", mode},
                       {"_sync_updated_at_ms", config.source_updated_at_ms},
                       {"_sync_revision", config.source_revision}};
  const bool httpMode = runtimecfg::IsHTTPMode(mode);
  for (const TextSetting& setting : settingsOf(SettingGroup::priceType)) {
    payload.append(std::string(setting.key), config.*setting.member);
  }
  for (const TextSetting& setting : connectionSettings(httpMode)) {
    payload.append(std::string(setting.key), config.*setting.member);
  }
  if (!httpMode) payload.append(std::string(kPortKey), config.pg_port);
  return mapObject(std::move(payload));
}

json::Value sourceView(const json::Object* remote, const RuntimeConfig& config) {
  json::Value view = configView(config);
  json::Object& members = view.asObject();
  std::string configuration = runtimecfg::SourceConfiguration(config);
  if (remote != nullptr && text::trim(config.source_owner) == "scanlume") {
    // Shows the central owner's name as it was sent, case included: "UT" is shown as "UT",
    // although a merge would store "ut".
    if (std::string theirs = printedText(remote->find("configuration")); hasPrintedValue(theirs)) {
      configuration = std::move(theirs);
    }
  }
  members.set("configuration", configuration);
  members.set("connection_mode", runtimecfg::SourceConnectionMode(config));
  // The page learns only whether a password is set, not its text.
  members.set("pg_password_set", !config.pg_password.empty());
  members.set("ws_password_set", !config.ws_password.empty());
  for (const TextSetting& setting : settingsOf(SettingGroup::priceType)) {
    members.set(std::string(setting.key), config.*setting.member);
  }
  members.set("show_second_price", runtimecfg::ShowSecondPrice(config));
  members.set("_sync_updated_at_ms", config.source_updated_at_ms);
  members.set("_sync_revision", config.source_revision);
  members.set("source_revision", config.source_revision);
  members.set("source_dirty", config.source_dirty);
  // Moves the members out of view, so nothing may use view after this.
  return mapObject(std::move(members));
}

std::int64_t remoteRevision(const json::Object& remote) {
  for (std::string_view key : {"_sync_revision", "revision", "source_revision"}) {
    // A negative or unreadable value passes the search on to the next key, but a 0 ends it:
    // {"_sync_revision":-1,"revision":"8"} gives 8, and {"_sync_revision":0,"revision":5} gives 0.
    if (auto number = wholeNumber(remote.find(key)); number && *number >= 0) return *number;
  }
  return 0;
}

std::int64_t remoteUpdatedAt(const json::Object& remote) {
  return wholeNumber(remote.find("_sync_updated_at_ms")).value_or(0);
}

bool applyRemoteSource(RuntimeConfig& config, const json::Object* remote) {
  if (remote == nullptr || remote->empty()) return false;
  bool changed = adoptFirstOwner(config, *remote);
  // The |= form runs each step even when an earlier one has already reported a change.
  changed |= followCentralConfiguration(config, *remote);
  changed |= fillPriceTypeGaps(config, *remote);
  changed |= followConnection(config, *remote);
  takeVersionMarks(config, *remote);
  return changed;
}

bool applyPulledSource(RuntimeConfig& config, const CentralSourceResponse& reply) {
  const auto [updatedAt, revision] = replyMarks(reply);
  // The service took the local push, so the local settings are already the agreed ones: only the
  // marks are taken and any copy in the reply is ignored.
  if (reply.applied) {
    confirm(config, updatedAt, revision);
    return false;
  }
  // A revision outranks the time: revision 4 with time 900 beats local revision 3 with time 1000.
  // An equal mark is adopted only while the local source is not dirty, so unsent local settings
  // survive a tie.
  const bool newer = revision >= 1
                         ? revision > config.source_revision ||
                               (revision == config.source_revision && !config.source_dirty)
                         : updatedAt > config.source_updated_at_ms ||
                               (updatedAt == config.source_updated_at_ms && !config.source_dirty);
  if (!newer) return false;
  const bool changed = applyRemoteSource(config, copyOf(reply));
  // Comes after the merge so that the reply's own marks have the last word over those inside its
  // copy.
  confirm(config, updatedAt, revision);
  return changed;
}

bool applyRefreshedSource(RuntimeConfig& config, const CentralSourceResponse& reply) {
  const bool changed = applyRemoteSource(config, copyOf(reply));
  const auto [updatedAt, revision] = replyMarks(reply);
  // The merge itself refuses lower marks, so this call is what moves the configuration back to an
  // older revision. It also clears source_dirty when the reply holds no copy.
  confirm(config, updatedAt, revision);
  return changed;
}

}  // namespace scanlume::managercore
