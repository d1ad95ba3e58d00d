#include "internal/runtimecfg/changes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "internal/json/json.h"

namespace scanlume::runtimecfg {
namespace {

// The keys of the source settings in config.json: what the runtime report's source carries,
// and the marks of its version.
constexpr std::array<std::string_view, 20> kSourceKeys = {"source_updated_at_ms",
                                                          "source_revision",
                                                          "source_dirty",
                                                          "source_owner",
                                                          "source_connection_mode",
                                                          "source_configuration",
                                                          "pg_host",
                                                          "pg_port",
                                                          "pg_database",
                                                          "pg_user",
                                                          "pg_password",
                                                          "pg_product_sql",
                                                          "ws_base_url",
                                                          "ws_username",
                                                          "ws_password",
                                                          "ws_endpoint_template",
                                                          "price_type_1_id",
                                                          "price_type_1_name",
                                                          "price_type_2_id",
                                                          "price_type_2_name"};

bool isSourceKey(std::string_view key) {
  return std::ranges::find(kSourceKeys, key) != kSourceKeys.end();
}

// Whether the two copies hold the key alike (an omitted empty setting counts as held alike).
bool sameAt(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* x = a.find(key);
  const json::Value* y = b.find(key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

bool sourceDiffers(const json::Value& a, const json::Value& b) {
  return std::ranges::any_of(kSourceKeys, [&](std::string_view key) { return !sameAt(a, b, key); });
}

// Sets (or, when `from` leaves it out, removes) the key in `into` as `from` holds it.
void takeKey(json::Object& into, const json::Value& from, std::string_view key) {
  if (const json::Value* value = from.find(key)) {
    into.set(std::string(key), *value);
  } else {
    into.erase(key);
  }
}

// Which copy of the source settings a save of changes leaves in the file.
enum class SourceMerge { bySetting, file, ours };

// A source copy saved by another program since `before` was loaded is a different version from
// this save's whenever both changed it: setting by setting they would mix.
SourceMerge sourceMerge(const json::Value& before, const json::Value& after,
                        const json::Value& file, std::int64_t ourStamp, std::int64_t fileStamp) {
  if (!sourceDiffers(before, after) || !sourceDiffers(before, file)) return SourceMerge::bySetting;
  if (ourStamp > fileStamp) return SourceMerge::ours;
  if (ourStamp < fileStamp) return SourceMerge::file;
  return SourceMerge::bySetting;
}

}  // namespace

Result<RuntimeConfig> withChanges(const RuntimeConfig& current, const RuntimeConfig& base,
                                  const RuntimeConfig& changed) {
  const json::Value before = json::encode(base);
  const json::Value after = json::encode(changed);
  json::Value merged = json::encode(current);
  const SourceMerge source = sourceMerge(before, after, merged, changed.source_updated_at_ms,
                                         current.source_updated_at_ms);
  auto bySetting = [&](std::string_view key) {
    return source == SourceMerge::bySetting || !isSourceKey(key);
  };

  json::Object& into = merged.asObject();
  for (const json::Member& setting : after.asObject()) {
    if (bySetting(setting.key) && !sameAt(before, after, setting.key)) {
      into.set(setting.key, setting.value);
    }
  }
  for (const json::Member& setting : before.asObject()) {
    if (bySetting(setting.key) && !after.find(setting.key)) into.erase(setting.key);
  }
  if (source == SourceMerge::ours) {
    for (std::string_view key : kSourceKeys) takeKey(into, after, key);
  }
  auto parsed = parseConfig(json::write(merged));
  if (!parsed) return fail(parsed.error().wrap("merging the saved settings"));
  return std::move(parsed->config);
}

}  // namespace scanlume::runtimecfg
