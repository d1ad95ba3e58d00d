/*
 * Gathers what a status page needs: the state of the connector and the relay, asked over HTTP, and
 * facts read from the configuration, such as the store's name, its logo and whether the source is
 * set up. Both queries go through askLocal with a time limit of their own, and a peer that fails
 * to answer becomes part of the result rather than an error for the caller. The members a peer
 * sent are copied through passedOn, which puts their keys in order.
 */
#include "cmd/manager-core/status/status.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>

#include "cmd/manager-core/shared/service_calls.h"
#include "internal/deliverybinding/views.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

// A reply of a local peer: the status and the body's first JSON value, when it is an object.
struct LocalReply {
  int status = 0;
  // Empty when the body does not parse or is not an object; the status is filled in either way.
  std::optional<json::Object> object{};
};

// Fails only when no response could be read. A reply with an error status still counts as a reply,
// so callers check the status themselves.
Result<LocalReply> askLocal(const std::string& url, std::chrono::milliseconds timeout) {
  httpclient::Client client(httpclient::ClientOptions{.timeout = timeout});
  httpclient::Request request;
  request.url = url;
  auto response = sendReadingAtMost(client, request, kReplyLimit);
  if (!response) return std::unexpected(response.error());
  LocalReply reply{.status = response->status};
  auto body = json::parse(response->body, {.ignoreTrailingData = true});
  if (body && body->isObject()) reply.object = std::move(body->asObject());
  return reply;
}

// A member as a peer sent it, its maps in key order as the core writes every map.
json::Value passedOn(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return json::Value();
  // Sorting works in place and the reply is const, so the member is copied first.
  json::Value copy = *value;
  json::sortKeys(copy);
  return copy;
}

std::string plainText(const json::Value& value) {
  return json::defaultText(&value, json::NumberForm::float64);
}

bool isWebScheme(std::string_view scheme) {
  const std::string lowered = text::toLower(scheme);
  return lowered == "http" || lowered == "https";
}

}  // namespace

// A reply with another status but an object as its body still fills version, addresses and
// devices; only reachable stays false, and error is not set. An unusable body gives an error
// without details.
ConnectorRuntime connectorRuntimeStatus(const StatusContext& context) {
  ConnectorRuntime runtime;
  auto reply = askLocal(context.connectorURL + "/api/runtime/status", context.connectorStatusLimit);
  if (!reply) {
    runtime.error = reply.error().message;
    return runtime;
  }
  if (!reply->object) {
    runtime.error = "bad connector status";
    return runtime;
  }
  const json::Object& status = *reply->object;
  runtime.reachable = reply->status == 200;
  // A connector that names no version shows none rather than "<nil>".
  if (const json::Value* version = status.find("version"); version && !version->isNull()) {
    runtime.version = plainText(*version);
  }
  if (const json::Value* urls = status.find("local_urls"); urls && urls->isArray()) {
    for (const json::Value& url : urls->asArray()) runtime.localURLs.push_back(plainText(url));
  }
  runtime.devices = passedOn(status, "devices");
  runtime.catalog = passedOn(status, "catalog");
  runtime.winceGateway = passedOn(status, "wince_gateway");
  return runtime;
}

json::Object relayStatus(const StatusContext& context) {
  // These defaults are returned whole when the relay does not answer with status 200 and an
  // object. Otherwise the relay's members replace them, and further ones are added.
  json::Object state{{"connected", false},    {"sessions", 0},       {"rss_bytes", 0},
                     {"heap_alloc_bytes", 0}, {"heap_sys_bytes", 0}, {"goroutines", 0}};
  auto reply = askLocal(context.relayURL + "/status", context.relayStatusLimit);
  if (!reply || reply->status != 200 || !reply->object) return state;
  for (const json::Member& member : *reply->object) {
    state.set(member.key, passedOn(*reply->object, member.key));
  }
  return state;
}

std::string storeName(const std::filesystem::path& dataDir,
                      const runtimecfg::RuntimeConfig& config) {
  // The bound store's name goes before the one in the configuration bundle, which serves only when
  // the first is empty.
  if (std::string name = deliverybinding::boundStoreName(dataDir); !name.empty()) return name;
  return std::string(text::trim(config.bundle.payload.store_name));
}

std::string storeLogoURL(const runtimecfg::RuntimeConfig& config) {
  const auto& settings = config.bundle.payload.settings;
  if (!settings) return {};
  // A missing show_logo shows the logo; one that is present hides it unless truthy accepts it, so
  // null hides it too.
  if (const json::Value* show = settings->find("show_logo"); show && !truthy(*show)) return {};
  const std::string logo = printedText(settings->find("logo_url"));
  if (!hasPrintedValue(logo)) return {};

  auto reference = boost::urls::parse_uri_reference(logo);
  // A complete web address is used without looking at server_url. One with another scheme falls
  // through, keeps that scheme when resolved and is dropped by the last check.
  if (reference && reference->has_scheme() && isWebScheme(reference->scheme())) {
    return std::string(reference->buffer());
  }
  std::string_view server = config.server_url;
  while (server.ends_with('/')) server.remove_suffix(1);
  // Exactly one slash must end the base, or resolving would replace its last path segment: with
  // the path "/app//" trimmed to "/app/", the logo "logo.png" becomes "/app/logo.png" and not
  // "/logo.png".
  const std::string baseText = std::string(server) + "/";
  auto base = boost::urls::parse_uri(baseText);
  if (!base || base->encoded_host().empty() || !reference) return {};
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return {};
  if (resolved.encoded_host().empty() || !isWebScheme(resolved.scheme())) return {};
  return std::string(resolved.buffer());
}

// Text counts as true only in the listed spellings, after trimming, so "yes" and "tRUE" are false.
// Null, arrays and objects are false as well, and so is a number that cannot be read as a double.
bool truthy(const json::Value& value) {
  if (value.isBool()) return value.asBool();
  if (value.isNumber()) return value.toDouble().value_or(0) != 0;
  if (!value.isString()) return false;
  const std::string_view word = text::trim(value.asString());
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return true;
  }
  return false;
}

// Outside the HTTP kind the product query is required here too, while
// localSourceCredentialsConfigured does without it.
bool localSourceConfigured(const runtimecfg::RuntimeConfig& config) {
  if (runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config))) {
    return !config.ws_base_url.empty();
  }
  return !config.pg_host.empty() && !config.pg_database.empty() && !config.pg_user.empty() &&
         !config.pg_product_sql.empty();
}

bool localSourceCredentialsConfigured(const runtimecfg::RuntimeConfig& config) {
  if (runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config))) {
    return !text::trim(config.ws_base_url).empty();
  }
  return !text::trim(config.pg_host).empty() && !text::trim(config.pg_database).empty() &&
         !text::trim(config.pg_user).empty();
}

std::string deviceServerURL(const std::vector<std::string>& urls) {
  if (urls.empty()) return "http://127.0.0.1:8096";
  for (const std::string& url : urls) {
    if (url.find("127.0.0.1") == std::string::npos) return url;
  }
  return urls.front();
}

}  // namespace scanlume::managercore
