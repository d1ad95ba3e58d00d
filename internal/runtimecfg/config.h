#pragma once

// RuntimeConfig: the content of config.json, shared by the connector and the manager core, with
// its signed settings bundle, the file format, and the read-only helpers that interpret the
// source settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace scanlume::runtimecfg {

inline constexpr std::string_view kDefaultWSEndpointTemplate =
    "/hs/scanlume/product?barcode={barcode}";
inline constexpr std::int64_t kDefaultPGPort = 5432;
inline constexpr std::string_view kBundleSchema = "scanlume.manager.bundle.v1";

// The settings of the central service's signed bundle.
struct BundlePayload {
  std::string schema;
  std::int64_t bundle_version = 0;
  std::int64_t issued_at = 0;
  std::int64_t store_id = 0;
  std::string store_name;
  std::string connection_mode;
  std::string device_profile;
  std::string central_url;
  std::optional<json::Object> source;    // absent: JSON null
  std::optional<json::Object> settings;  // absent: JSON null
  std::string extensions_url;
  std::string connector_id;
  std::string installation_id;
  std::string vnc_relay_token;
  std::string vnc_relay_control_path;
  // Keys the central service added beyond the ones above, exactly as received: they are part of
  // what was signed, so they are kept and written back.
  json::Object extra;

  static constexpr auto jsonFields() {
    using P = BundlePayload;
    return json::fields(
        json::field("schema", &P::schema), json::field("bundle_version", &P::bundle_version),
        json::field("issued_at", &P::issued_at), json::field("store_id", &P::store_id),
        json::field("store_name", &P::store_name),
        json::field("connection_mode", &P::connection_mode),
        json::field("device_profile", &P::device_profile),
        json::field("central_url", &P::central_url),
        json::field("source", &P::source, json::kSortKeys),
        json::field("settings", &P::settings, json::kSortKeys),
        json::field("extensions_url", &P::extensions_url),
        json::field("connector_id", &P::connector_id),
        json::field("installation_id", &P::installation_id),
        json::field("vnc_relay_token", &P::vnc_relay_token),
        json::field("vnc_relay_control_path", &P::vnc_relay_control_path),
        json::extraKeys(&P::extra));
  }
};

// The Ed25519-signed settings bundle as the central service sends it.
struct SignedBundle {
  BundlePayload payload;
  std::string signature;  // standard base64 of 64 bytes
  std::string algorithm;  // "Ed25519"
  std::string public_key;
  std::string signed_payload_b64;

  static constexpr auto jsonFields() {
    using B = SignedBundle;
    return json::fields(
        json::field("payload", &B::payload), json::field("signature", &B::signature),
        json::field("algorithm", &B::algorithm),
        json::field("public_key", &B::public_key, json::kOmitEmpty),
        json::field("signed_payload_b64", &B::signed_payload_b64, json::kOmitEmpty));
  }
};

// The whole of config.json. Passed and stored by value; a change reaches the file only through
// ConfigStore::save.
struct RuntimeConfig {
  std::string version;
  std::string server_url;
  std::string installation_id;
  std::string installation_token;
  std::string machine_id;
  std::string hostname;
  SignedBundle bundle;
  std::int64_t last_sync_at = 0;
  std::string last_sync_error;
  std::int64_t source_updated_at_ms = 0;
  std::int64_t source_revision = 0;
  bool source_dirty = false;
  std::string source_owner;
  std::string source_connection_mode;
  std::string source_configuration;
  std::string corvel_delivery_url;
  std::string adb_path;
  std::string device_name;
  std::string setup_profile;
  std::string pg_host;
  std::int64_t pg_port = 0;
  std::string pg_database;
  std::string pg_user;
  std::string pg_password;
  std::string pg_product_sql;
  std::string ws_base_url;
  std::string ws_username;
  std::string ws_password;
  std::string ws_endpoint_template;
  std::string price_type_1_id;
  std::string price_type_1_name;
  std::string price_type_2_id;
  std::string price_type_2_name;
  std::string local_device_code;
  std::string defaults_version;
  std::string pinned_public_key;

  static constexpr auto jsonFields() {
    using C = RuntimeConfig;
    constexpr unsigned omit = json::kOmitEmpty;
    return json::fields(
        json::field("version", &C::version), json::field("server_url", &C::server_url),
        json::field("installation_id", &C::installation_id),
        json::field("installation_token", &C::installation_token),
        json::field("machine_id", &C::machine_id), json::field("hostname", &C::hostname),
        json::field("bundle", &C::bundle), json::field("last_sync_at", &C::last_sync_at),
        json::field("last_sync_error", &C::last_sync_error, omit),
        json::field("source_updated_at_ms", &C::source_updated_at_ms, omit),
        json::field("source_revision", &C::source_revision, omit),
        json::field("source_dirty", &C::source_dirty, omit),
        json::field("source_owner", &C::source_owner, omit),
        json::field("source_connection_mode", &C::source_connection_mode, omit),
        json::field("source_configuration", &C::source_configuration, omit),
        json::field("corvel_delivery_url", &C::corvel_delivery_url, omit),
        json::field("adb_path", &C::adb_path), json::field("device_name", &C::device_name),
        json::field("setup_profile", &C::setup_profile), json::field("pg_host", &C::pg_host, omit),
        json::field("pg_port", &C::pg_port, omit),
        json::field("pg_database", &C::pg_database, omit),
        json::field("pg_user", &C::pg_user, omit),
        json::field("pg_password", &C::pg_password, omit),
        json::field("pg_product_sql", &C::pg_product_sql, omit),
        json::field("ws_base_url", &C::ws_base_url, omit),
        json::field("ws_username", &C::ws_username, omit),
        json::field("ws_password", &C::ws_password, omit),
        json::field("ws_endpoint_template", &C::ws_endpoint_template, omit),
        json::field("price_type_1_id", &C::price_type_1_id, omit),
        json::field("price_type_1_name", &C::price_type_1_name, omit),
        json::field("price_type_2_id", &C::price_type_2_id, omit),
        json::field("price_type_2_name", &C::price_type_2_name, omit),
        json::field("local_device_code", &C::local_device_code),
        json::field("defaults_version", &C::defaults_version),
        json::field("pinned_public_key", &C::pinned_public_key, omit));
  }
};

// A fresh record with the built-in defaults and this computer's name.
RuntimeConfig DefaultConfig();
// Fills what a parsed record lacks: pg_port 0, the endpoint template, version, delivery URL and
// defaults_version.
void applyDefaults(RuntimeConfig& config);

struct ParsedConfig {
  RuntimeConfig config;
  std::string normalized;  // the bytes as UTF-8 JSON text, to compare with the trimmed raw bytes
  // The file holds a whole record as a save writes it: every key the file format always writes,
  // and no null in place of a setting. A file that lacks one was not written by a save, and the
  // defaults read in its place are no settings anybody chose.
  bool whole = false;
};

// Reads raw file bytes: a JSON object (keys it lacks keep their defaults). On an error nothing
// partly read escapes; callers that need a record then use DefaultConfig().
Result<ParsedConfig> parseConfig(std::string_view raw);

// The file format: two-space indent, keys in field order, <, > and & escaped, maps sorted.
std::string serializeConfig(const RuntimeConfig& config);

// Recovery only accepts a copy that says something about this installation.
bool hasIdentity(const RuntimeConfig& config);
// True for configurations made for tests (marker values in the identity fields).
bool isTestConfig(const RuntimeConfig& config);

}  // namespace scanlume::runtimecfg
