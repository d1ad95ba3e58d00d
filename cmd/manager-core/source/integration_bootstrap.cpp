/*
 * Serves the request that hands a store's integration parameters to its 1C publication. The
 * handler validates the body, loads the configuration, works out the 1C address, picks the
 * credentials and forwards the parameters in one POST. The address comes from the request or,
 * failing that, from the configured HTTP source. That same source decides whether the stored 1C
 * user may go along. Each stage answers with its own status on failure, and nothing is sent to 1C
 * until the earlier ones have passed.
 */
#include <fmt/format.h>

#include <optional>

#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/service_calls.h"
#include "cmd/manager-core/source/source_routes.h"
#include "internal/api2/source_url.h"
#include "internal/crypto/crypto.h"
#include "internal/deliverybinding/integration.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

// Largest part of a 1C reply that is read (and quoted in an error).
constexpr std::size_t kOneCReplyLimit = 1024 * 1024;
constexpr std::string_view kDeliveryPublication = "/hs/zizozudoderovo";
constexpr std::string_view kMethod = "/integration-bootstrap";

// The result is a view into the argument, so the text behind it must outlive it. A path of "/"
// becomes empty, which lets callers append a segment without doubling the slash.
std::string_view withoutTrailingSlashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// An absolute URL split where this route needs it. 1C publication paths are taken as people
// type them (Cyrillic, blanks), so only the scheme and the authority are checked.
struct SplitURL {
  std::string scheme;     // lower-cased
  std::string authority;  // as written
  std::string host;       // lower-cased, without user information and port
  std::string port;       // as written, else the scheme's own
  std::string path;       // without query and fragment

  std::string withPath(std::string_view newPath) const {
    return scheme + "://" + authority + std::string(newPath);
  }
  bool sameOrigin(const SplitURL& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
};

std::optional<SplitURL> splitURL(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  SplitURL url;
  url.scheme = text::toLower(text.substr(0, colon));
  for (char c : url.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  }
  const std::string_view rest = text.substr(colon + 3);
  // The authority ends at the first slash, question mark or hash. With none of them it takes the
  // whole rest, and the path stays empty.
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  url.authority = std::string(rest.substr(0, authorityEnd));
  if (authorityEnd != std::string_view::npos) {
    const std::string_view tail = rest.substr(authorityEnd);
    url.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  std::string_view hostPort = url.authority;
  hostPort.remove_prefix(hostPort.rfind('@') + 1);  // npos + 1 == 0
  // The colons of a bracketed IPv6 host are not port separators. In "[::1]" a bracket follows the
  // last colon, so there is no port; in "[::1]:8080" none follows, and the port is 8080.
  const std::size_t portColon = hostPort.rfind(':');
  const bool hasPort = portColon != std::string_view::npos &&
                       hostPort.find(']', portColon) == std::string_view::npos;
  url.host = text::toLower(hasPort ? hostPort.substr(0, portColon) : hostPort);
  if (url.host.empty()) return std::nullopt;
  url.port = hasPort ? std::string(hostPort.substr(portColon + 1)) : "";
  // Filling in the default makes an omitted port compare equal to a written one. It also covers a
  // colon with nothing after it.
  if (url.port.empty()) url.port = url.scheme == "https" ? "443" : "80";
  return url;
}

// The configured 1C HTTP source's API base, when the source is the 1C HTTP service.
std::optional<Result<std::string>> configuredSourceBase(const runtimecfg::RuntimeConfig& config) {
  // The two layers of the result differ: nullopt means no HTTP source is configured, while an
  // error inside means one is configured but its URL could not be normalized.
  if (!runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config)) ||
      text::trim(config.ws_base_url).empty()) {
    return std::nullopt;
  }
  return api2::NormalizeSourceURL(config.ws_base_url, config.ws_endpoint_template);
}

// The source's stored 1C user is only ever sent to the source's own scheme, host and port.
bool isConfiguredSource(std::string_view target, const runtimecfg::RuntimeConfig& config) {
  auto base = configuredSourceBase(config);
  // A source that is absent or cannot be normalized matches nothing, so the stored credentials
  // stay unsent.
  if (!base || !*base) return false;
  const auto source = splitURL(**base);
  const auto called = splitURL(target);
  return source && called && source->sameOrigin(*called);
}

}  // namespace

// An address given in the request wins over the configured source, even when it is invalid: that
// fails instead of falling back. Both ways drop the query and fragment and keep the authority as
// written.
Result<std::string> oneCBootstrapURL(std::string_view serviceURL,
                                     const runtimecfg::RuntimeConfig& config) {
  const std::string_view given = withoutTrailingSlashes(text::trim(serviceURL));
  if (!given.empty()) {
    const auto url = splitURL(given);
    if (!url) return fail("invalid Corvel Delivery 1C HTTP service URL");
    std::string path(withoutTrailingSlashes(url->path));
    // A path that already names a publication is kept: "/shop/hs/other/" gives
    // "/shop/hs/other/integration-bootstrap". A plain "/shop" gets the default publication
    // inserted before the method.
    if (text::toLower(path).find("/hs/") == std::string::npos) path += kDeliveryPublication;
    path = std::string(withoutTrailingSlashes(path)) + std::string(kMethod);
    return url->withPath(path);
  }
  auto base = configuredSourceBase(config);
  if (!base) return fail("в профиле магазина не настроена HTTP-публикация 1С для Corvel Delivery");
  if (!*base) return std::unexpected(base->error());
  const auto url = splitURL(**base);
  if (!url) return fail("invalid 1C HTTP source URL");
  std::string_view path = withoutTrailingSlashes(url->path);
  // The configured source may point at another publication of the same base, so everything from
  // the last "/hs/" on is replaced: "/shop/hs/api" leads to
  // "/shop/hs/zizozudoderovo/integration-bootstrap".
  if (const std::size_t hs = text::toLower(path).rfind("/hs/"); hs != std::string::npos) {
    path = withoutTrailingSlashes(path.substr(0, hs));
  }
  return url->withPath(std::string(path) + std::string(kDeliveryPublication) +
                       std::string(kMethod));
}

void handleIntegrationBootstrap(const SourceContext& context, httpserver::Request& request,
                                httpserver::ResponseWriter& w) {
  if (request.method != "POST") return methodNotAllowed(w);
  auto body = decodeJSONBodyAs<deliverybinding::IntegrationParameters>(request);
  if (!body) return writeError(w, 400, body.error().message);
  const std::string serverURL(withoutTrailingSlashes(text::trim(body->server_url)));
  const std::string storeCode(text::trim(body->store_code));
  const std::string token(text::trim(body->integration_token));
  // The values are trimmed before this test, so blanks count as missing. The other fields may be
  // empty and are forwarded or replaced further down.
  if (serverURL.empty() || storeCode.empty() || token.empty()) {
    return writeError(w, 400, "delivery_bootstrap_incomplete");
  }
  auto config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  auto address = oneCBootstrapURL(body->one_c_service_url, *config);
  // An unusable address is answered with 409, whether it came from the request or from the store's
  // profile.
  if (!address) return writeError(w, 409, address.error().message);

  httpclient::Request call;
  call.method = "POST";
  call.url = *address;
  call.timeout = context.oneCBootstrapLimit;
  call.body = json::write(mapObject(
      {{"integration_token", token},
       {"manager_installation_id", std::string(text::trim(body->manager_installation_id))},
       {"manager_version", std::string(text::trim(body->manager_version))},
       {"server_url", serverURL},
       {"store_code", storeCode}}));
  call.headers.set("Content-Type", "application/json; charset=utf-8");
  call.headers.set("Accept", "application/json");
  call.headers.set("X-Corvel-Manager-Bootstrap", "1");
  std::string user(text::trim(body->one_c_http_username));
  // The password is taken untrimmed, unlike the user name, since blanks can belong to it.
  std::string password = body->one_c_http_password;
  // The stored pair steps in only when the request names neither user nor password and the target
  // shares the source's origin. A request with just one of the two is never completed from the
  // store.
  if (user.empty() && password.empty() && isConfiguredSource(*address, *config)) {
    user = config->ws_username;
    password = config->ws_password;
  }
  // One of the two is enough: user "shop" without a password encodes "shop:". With both empty the
  // call carries no Authorization header.
  if (!user.empty() || !password.empty()) {
    call.headers.set("Authorization", "Basic " + crypto::base64Encode(user + ":" + password));
  }

  auto reply = sendReadingAtMost(*context.outbound, call, kOneCReplyLimit);
  // Failures on the 1C side become 502, which separates them from a bad request or a local
  // configuration problem.
  if (!reply) return writeError(w, 502, "1C bootstrap: " + reply.error().message);
  if (!reply->ok()) {
    return writeError(
        w, 502, fmt::format("1C bootstrap HTTP {}: {}", reply->status, text::trim(reply->body)));
  }
  // The body of a successful 1C reply is not examined; the 2xx status alone counts, and the caller
  // learns which address was used.
  writeJSON(w, 200, mapObject({{"ok", true}, {"one_c_url", *address}}));
}

}  // namespace scanlume::managercore
