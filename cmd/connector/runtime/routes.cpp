/*
 * Registers the runtime status and configuration endpoints and answers them in JSON. Each handler
 * passes an admission check first, which writes the refusal itself, then loads the stored
 * configuration or builds the status from the shared context. The configuration handlers turn a
 * failed step into an error reply and return at once, so a failure before the save leaves the
 * store untouched.
 */
#include "cmd/connector/runtime/routes.h"

#include <cstddef>
#include <memory>
#include <string_view>

#include "cmd/connector/runtime/config_save.h"
#include "cmd/connector/runtime/status.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/identity.h"

namespace scanlume::runtime {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtimecfg::RuntimeConfig;

// Anything beyond is cut off, so an over-long body fails to decode.
constexpr std::size_t kSaveBodyLimit = 4194304;

struct ConfigSaveRequest {
  RuntimeConfig config;
  static constexpr auto jsonFields() {
    return json::fields(json::field("config", &ConfigSaveRequest::config));
  }
};

void writeFailure(ResponseWriter& w, int status, std::string_view detail) {
  httpserver::writeJSON(w, status, json::Value::object({{"detail", detail}, {"ok", false}}));
}

// On false the 403 is already written, so the caller must return without writing again.
bool admitLoopback(const Request& request, ResponseWriter& w) {
  if (httpserver::isLoopbackRequest(request)) return true;
  writeFailure(w, 403, "loopback_only");
  return false;
}

// The configuration routes test the method before the caller.
bool admitConfigRoute(const Request& request, ResponseWriter& w, std::string_view method) {
  // The match is exact, so HEAD on the GET route gets 405, and a remote caller with the wrong
  // method sees 405 instead of 403.
  if (request.method != method) {
    writeFailure(w, 405, "method_not_allowed");
    return false;
  }
  return admitLoopback(request, w);
}

void writeConfig(ResponseWriter& w, const RuntimeConfig& config) {
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"config", json::encode(config)}, {"ok", true}}));
}

void handleConfigGet(const RuntimeContext& context, Request& request, ResponseWriter& w) {
  if (!admitConfigRoute(request, w, "GET")) return;
  auto config = context.config->load();
  if (!config) return writeFailure(w, 500, config.error().message);
  writeConfig(w, *config);
}

void handleEnsureIdentity(const RuntimeContext& context, Request& request, ResponseWriter& w) {
  if (!admitConfigRoute(request, w, "POST")) return;
  auto config = context.config->load();
  if (!config) return writeFailure(w, 500, config.error().message);
  // EnsureIdentity changes the configuration in place, so this copy keeps the state before it;
  // saveChanges needs both.
  const RuntimeConfig loaded = *config;
  if (auto made = runtimecfg::EnsureIdentity(*config, context.dataDir); !made) {
    return writeFailure(w, 500, made.error().message);
  }
  if (auto saved = context.config->saveChanges(loaded, *config); !saved) {
    return writeFailure(w, 500, saved.error().message);
  }
  // What was handed to the save, not what the save adjusts while writing.
  writeConfig(w, *config);
}

Result<RuntimeConfig> readPostedConfig(Request& request) {
  auto body = request.readPrefix(kSaveBodyLimit);
  if (!body) return std::unexpected(body.error());
  // Text after the first JSON value is accepted, so {"config":{}} followed by stray characters
  // still decodes.
  auto value = json::parse(*body, {.ignoreTrailingData = true});
  if (!value) return std::unexpected(value.error());
  auto posted = json::decode<ConfigSaveRequest>(*value);
  if (!posted) return std::unexpected(posted.error());
  return std::move(posted->config);
}

void handleConfigSave(const RuntimeContext& context, Request& request, ResponseWriter& w) {
  if (!admitConfigRoute(request, w, "POST")) return;
  auto posted = readPostedConfig(request);
  // Reading, parsing and decoding errors all give the same reply; their own messages are not
  // passed on.
  if (!posted) return writeFailure(w, 400, "bad_json");
  // A stored configuration that cannot be read pins nothing.
  auto stored = context.config->load();
  // The posted configuration is checked against the stored one before anything is written, and a
  // refusal gives 403 with the check's message.
  auto admitted =
      admitPostedConfig(std::move(*posted), stored ? *stored : runtimecfg::DefaultConfig());
  if (!admitted) return writeFailure(w, 403, admitted.error().message);
  if (auto saved = context.config->save(std::move(*admitted)); !saved) {
    return writeFailure(w, 500, saved.error().message);
  }
  httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
}

void handleEdgeStatus(const RuntimeContext& context, Request& request, ResponseWriter& w) {
  if (!admitLoopback(request, w)) return;
  auto config = context.config->load();
  if (!config) {
    // The relay reads "error" here, not "detail".
    return httpserver::writeJSON(
        w, 500, json::Value::object({{"error", config.error().message}, {"ok", false}}));
  }
  httpserver::writeJSON(w, 200, edgeStatus(*config));
}

}  // namespace

void registerRoutes(httpserver::Router& router, RuntimeContext context) {
  // The handlers share ownership of one constant context, which keeps it alive after this function
  // returns.
  auto shared = std::make_shared<const RuntimeContext>(std::move(context));
  using Handle = void (*)(const RuntimeContext&, Request&, ResponseWriter&);
  // The outer lambda captures by reference because it is used only here; the inner one outlives
  // this call and so copies the pointer and the handler.
  auto bind = [&](std::string path, Handle handle) {
    router.handle(std::move(path), [shared, handle](Request& request, ResponseWriter& w) {
      handle(*shared, request, w);
    });
  };
  bind("/api/runtime/status",
       [](const RuntimeContext& context, Request& request, ResponseWriter& w) {
         // Only the caller is checked, so a PUT from loopback gets the status just as a GET does.
         if (!admitLoopback(request, w)) return;
         httpserver::writeJSON(w, 200, runtimeStatus(context));
       });
  bind("/api/internal/config/get", handleConfigGet);
  bind("/api/internal/config/ensure-identity", handleEnsureIdentity);
  bind("/api/internal/config/save", handleConfigSave);
  bind("/api/edge/status", handleEdgeStatus);
}

}  // namespace scanlume::runtime
