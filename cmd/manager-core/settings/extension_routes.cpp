// /api/extensions and /api/extensions/download: the store's 1C extension catalog from the
// cloud delivery service, passed through, and one file of it streamed to the caller.

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "cmd/manager-core/settings/extensions.h"
#include "cmd/manager-core/settings/routes.h"
#include "cmd/manager-core/shared/config_view.h"
#include "cmd/manager-core/shared/replies.h"
#include "cmd/manager-core/shared/route_table.h"
#include "internal/deliverybinding/views.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::managercore {
namespace {

// Caps how much of a catalog is held in memory; what comes after it is read and dropped.
constexpr std::size_t kCatalogReadLimit = 8 * 1024 * 1024;
// The module of an entry that names none, so ?module=scanlume finds it. It must stay in lower
// case, as it is compared with lower-cased names.
constexpr std::string_view kDefaultModule = "scanlume";
constexpr std::string_view kNil = "<nil>";

// Both an empty text and the literal <nil> count as no value, for settings, query values and
// catalog members alike.
bool absentText(std::string_view text) {
  return text.empty() || text == kNil;
}

// The result is trimmed but may still stand for a missing member, so callers pass it through
// absentText where that matters.
std::string memberText(const json::Value& entry, std::string_view key) {
  return std::string(text::trim(json::defaultText(entry.find(key))));
}

std::string originOf(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed || !parsed->has_scheme() || parsed->encoded_host_and_port().empty()) return {};
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

// Streams the upstream answer to the caller once its head is in: a failure after that only
// ends the answer early. `accept` decides on the head; false leaves the answer to the caller.
struct PassThrough {
  httpserver::ResponseWriter& w;
  std::function<bool(const httpclient::Response&)> accept;
  // Once this is true the status has gone out, so the handler must not write an error reply any
  // more.
  bool headWritten = false;

  // The callbacks hold this object's address, so it must stay in place until the streaming call
  // has returned.
  httpclient::Stream stream() {
    return {.onHead =
                [this](const httpclient::Response& head) {
                  // Asked before anything is written, so after a refusal the caller can still send
                  // a reply of its own.
                  if (accept && !accept(head)) return false;
                  // Of the upstream headers only the type and, if present, the disposition are
                  // copied.
                  w.header().set("Content-Type", head.headers.get("Content-Type"));
                  if (head.headers.has("Content-Disposition")) {
                    w.header().set("Content-Disposition", head.headers.get("Content-Disposition"));
                  }
                  w.writeHeader(head.status);
                  headWritten = true;
                  return true;
                },
            .onData = [this](std::string_view piece) { return w.write(piece); },
            .stop = {}};
  }
};

// The request carries nothing but its address; the installation's token is not added.
httpclient::Request plainGet(std::string url) {
  httpclient::Request request;
  request.url = std::move(url);
  return request;
}

void handleExtensions(const SettingsContext& context, httpserver::Request&,
                      httpserver::ResponseWriter& w) {
  Result<runtimecfg::RuntimeConfig> config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  const deliverybinding::ActiveBinding extensions =
      deliverybinding::activeDeliveryExtensions(context.dataDir);
  if (!extensions.active) {
    // Without an active binding the list is simply empty and nothing is sent out, while the
    // download route answers 404.
    return writeJSON(w, 200, mapObject({{"ok", true}, {"extensions", json::Value::array()}}));
  }
  const std::string url = extensionCatalogURL(
      text::trim(extensions.binding.extensions_url), runtimecfg::SourceConfiguration(*config),
      runtimecfg::SourceConnectionMode(*config), {"delivery"});
  // With no accept function every head goes through, so a 401 from the catalog reaches the caller
  // as 401 with its own body.
  PassThrough pass{.w = w, .accept = {}};
  Result<httpclient::Response> sent = context.outbound->stream(plainGet(url), pass.stream());
  // Covers a catalog that could not be reached. If the head is already out, there is no reply left
  // to write.
  if (!sent && !pass.headWritten) writeError(w, 502, sent.error().message);
}

// The entries of a catalog reply: an object whose "extensions" (absent or null: none) lists
// objects.
Result<json::Array> catalogEntries(std::string_view body) {
  Result<json::Value> reply = json::parse(body);
  if (!reply) return fail(reply.error());
  constexpr std::string_view kShape = "catalog reply is not an object with a list of entries";
  if (!reply->isObject()) return fail(std::string(kShape));
  json::Value* entries = reply->find("extensions");
  if (!entries || entries->isNull()) return json::Array{};
  if (!entries->isArray()) return fail(std::string(kShape));
  for (const json::Value& entry : entries->asArray()) {
    // One entry of a wrong type refuses the whole catalog, but a null entry passes.
    if (!entry.isObject() && !entry.isNull()) return fail(std::string(kShape));
  }
  // The list belongs to the local reply and is moved out, which saves copying every entry.
  return std::move(entries->asArray());
}

// The catalog's entry for the configuration and module: its file's address, or "" when none.
std::string selectDownload(const json::Array& entries, std::string_view configuration,
                           std::string_view module) {
  const std::string wantedConfiguration = text::toLower(configuration);
  for (const json::Value& entry : entries) {
    if (text::toLower(memberText(entry, "configuration")) != wantedConfiguration) continue;
    std::string entryModule = text::toLower(memberText(entry, "module"));
    if (absentText(entryModule)) entryModule = kDefaultModule;
    // The caller's module is compared as it came and only the entry's is lower-cased: "delivery"
    // finds " Delivery ", "Delivery" finds nothing. An empty module takes the first entry of the
    // configuration, whatever its module.
    if (!module.empty() && entryModule != module) continue;
    // The first match decides even if its address is empty; later entries are not tried, and the
    // handler answers 404.
    return memberText(entry, "download_url");
  }
  return {};
}

// Works in two requests: the catalog is read into memory to find the file's address, then the file
// is streamed to the caller. The checks on configuration and mode come first, so a refused call
// sends nothing out.
void handleExtensionDownload(const SettingsContext& context, httpserver::Request& request,
                             httpserver::ResponseWriter& w) {
  Result<runtimecfg::RuntimeConfig> config = context.config->load();
  if (!config) return writeError(w, 500, config.error().message);
  const deliverybinding::ActiveBinding extensions =
      deliverybinding::activeDeliveryExtensions(context.dataDir);
  if (!extensions.active) return writeError(w, 404, "delivery_extension_not_active");

  const std::string localConfiguration = runtimecfg::SourceConfiguration(*config);
  const std::string localMode = runtimecfg::SourceConnectionMode(*config);
  std::string wanted = request.query("configuration");
  if (wanted.empty()) wanted = localConfiguration;
  if (absentText(wanted)) return writeError(w, 400, "configuration_required");
  // The comparison is exact, case included: "UT11" is refused when the store has "ut11". If the
  // store's own configuration is unknown, the asked one is let through.
  if (!absentText(localConfiguration) && wanted != localConfiguration) {
    return writeError(w, 403, "extension_configuration_mismatch");
  }
  const std::string askedMode = request.query("connection_mode");
  // Compared by meaning, so "HTTP" passes for a store on ws. The catalog is then asked with the
  // store's own spelling, not the caller's.
  if (!askedMode.empty() && !sameConnectionMode(askedMode, localMode)) {
    return writeError(w, 403, "extension_connection_mode_mismatch");
  }

  const std::string catalogURL = extensionCatalogURL(text::trim(extensions.binding.extensions_url),
                                                     wanted, localMode, {"delivery"});
  std::string catalogBody;
  int catalogStatus = 0;
  Result<httpclient::Response> catalog = context.outbound->stream(
      plainGet(catalogURL),
      {.onHead =
           [&](const httpclient::Response& head) {
             // Every head is accepted and the status is judged after the call, so an error status
             // is not mistaken for a failed connection.
             catalogStatus = head.status;
             return true;
           },
       .onData =
           [&](std::string_view piece) {
             // Takes only what still fits: with 8 bytes of room, a piece of 100 adds 8, and with
             // none left it adds nothing. The min keeps the unsigned subtraction from wrapping
             // below zero.
             catalogBody.append(piece.substr(
                 0, kCatalogReadLimit - std::min(catalogBody.size(), kCatalogReadLimit)));
             return true;
           },
       .stop = {}});
  if (!catalog) return writeError(w, 502, catalog.error().message);
  if (catalogStatus < 200 || catalogStatus > 299) {
    // The catalog's own status is passed on, so 401 stays 401; 502 is for a catalog that cannot be
    // reached or read.
    return writeError(w, catalogStatus, fmt::format("catalog HTTP {}", catalogStatus));
  }
  Result<json::Array> entries = catalogEntries(catalogBody);
  if (!entries) return writeError(w, 502, entries.error().message);

  std::string address = selectDownload(*entries, wanted, request.query("module"));
  if (absentText(address)) return writeError(w, 404, "extension_not_found");
  if (address.starts_with('/')) {
    std::string origin = originOf(catalogURL);
    if (origin.empty()) {
      // The fallback is the configured server, without its closing slashes, since the address
      // brings its own.
      std::string_view server = text::trim(config->server_url);
      while (server.ends_with('/')) server.remove_suffix(1);
      origin = std::string(server);
    }
    address = origin + address;
  }

  int refused = 0;
  // Unlike in the list route, only a successful head goes through; any other leaves its status in
  // refused and the reply unwritten.
  PassThrough pass{.w = w, .accept = [&refused](const httpclient::Response& head) {
                     if (head.ok()) return true;
                     refused = head.status;
                     return false;
                   }};
  Result<httpclient::Response> file = context.outbound->stream(plainGet(address), pass.stream());
  // Checked before the call's result, so the file server's status wins over a general 502 however
  // the refused stream ended.
  if (refused != 0) return writeError(w, refused, fmt::format("download HTTP {}", refused));
  if (!file && !pass.headWritten) writeError(w, 502, file.error().message);
}

}  // namespace

std::string extensionCatalogURL(std::string_view catalogURL, std::string_view configuration,
                                std::string_view connectionMode,
                                const std::vector<std::string>& modules) {
  auto parsed = boost::urls::parse_uri_reference(catalogURL);
  if (!parsed) return std::string(catalogURL);
  // The parsed form only views the caller's text, so an owning copy is needed for editing.
  boost::urls::url address(*parsed);
  url::QueryValues query = url::parseQuery(address.encoded_query());
  // A given value replaces all earlier values of that name, while a blank one leaves the parameter
  // as the address had it.
  auto setWhenGiven = [&query](const std::string& name, std::string_view value) {
    const std::string given = text::toLower(text::trim(value));
    if (!given.empty()) query[name] = {given};
  };
  setWhenGiven("configuration", configuration);
  setWhenGiven("connection_mode", connectionMode);
  if (!modules.empty()) setWhenGiven("modules", modules.front());
  const std::string encoded = url::encodeQuery(query);
  if (encoded.empty()) {
    // Removing the query, instead of setting an empty one, leaves no lone question mark at the
    // end.
    address.remove_query();
  } else {
    address.set_encoded_query(encoded);
  }
  return std::string(address.buffer());
}

void registerExtensionRoutes(httpserver::Router& router, SettingsContext context) {
  registerContextRoutes(router, std::move(context),
                        {{"/api/extensions", handleExtensions},
                         {"/api/extensions/download", handleExtensionDownload}});
}

}  // namespace scanlume::managercore
