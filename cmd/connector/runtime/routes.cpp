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
#include "internal/runtimecfg/store.h"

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

bool admitLoopback(const Request& request, ResponseWriter& w) {
  if (httpserver::isLoopbackRequest(request)) return true;
  writeFailure(w, 403, "loopback_only");
  return false;
}

// The configuration routes test the method before the caller.
bool admitConfigRoute(const Request& request, ResponseWriter& w, std::string_view method) {
  if (request.method != method) {
    writeFailure(w, 405, "method_not_allowed");
    return false;
  }
  return admitLoopback(request, w);
}

// What the handlers share: the context and the configuration files of its data folder.
struct Shared {
  explicit Shared(RuntimeContext given)
      : context(std::move(given)),
        store(context.dataDir, context.clock ? *context.clock : clock::systemClock()) {}
  RuntimeContext context;
  runtimecfg::ConfigStore store;
};

void writeConfig(ResponseWriter& w, const RuntimeConfig& config) {
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"config", json::encode(config)}, {"ok", true}}));
}

void handleConfigGet(const Shared& shared, Request& request, ResponseWriter& w) {
  if (!admitConfigRoute(request, w, "GET")) return;
  auto config = shared.store.load();
  if (!config) return writeFailure(w, 500, config.error().message);
  writeConfig(w, *config);
}

void handleEnsureIdentity(const Shared& shared, Request& request, ResponseWriter& w) {
  if (!admitConfigRoute(request, w, "POST")) return;
  auto config = shared.store.load();
  if (!config) return writeFailure(w, 500, config.error().message);
  if (auto made = runtimecfg::EnsureIdentity(*config, shared.context.dataDir); !made) {
    return writeFailure(w, 500, made.error().message);
  }
  if (auto saved = shared.store.save(*config); !saved) {
    return writeFailure(w, 500, saved.error().message);
  }
  // What was handed to SaveConfig, not what SaveConfig adjusts while writing.
  writeConfig(w, *config);
}

Result<RuntimeConfig> readPostedConfig(Request& request) {
  auto body = request.readPrefix(kSaveBodyLimit);
  if (!body) return std::unexpected(body.error());
  auto value = json::parse(*body, {.ignoreTrailingData = true});
  if (!value) return std::unexpected(value.error());
  auto posted = json::decode<ConfigSaveRequest>(*value);
  if (!posted) return std::unexpected(posted.error());
  return std::move(posted->config);
}

void handleConfigSave(const Shared& shared, Request& request, ResponseWriter& w) {
  if (!admitConfigRoute(request, w, "POST")) return;
  auto posted = readPostedConfig(request);
  if (!posted) return writeFailure(w, 400, "bad_json");
  // A stored configuration that cannot be read pins nothing.
  auto stored = shared.store.load();
  auto admitted =
      admitPostedConfig(std::move(*posted), stored ? *stored : runtimecfg::DefaultConfig());
  if (!admitted) return writeFailure(w, 403, admitted.error().message);
  if (auto saved = shared.store.save(std::move(*admitted)); !saved) {
    return writeFailure(w, 500, saved.error().message);
  }
  httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
}

void handleEdgeStatus(const Shared& shared, Request& request, ResponseWriter& w) {
  if (!admitLoopback(request, w)) return;
  auto config = shared.store.load();
  if (!config) {
    // The relay reads "error" here, not "detail".
    return httpserver::writeJSON(
        w, 500, json::Value::object({{"error", config.error().message}, {"ok", false}}));
  }
  httpserver::writeJSON(w, 200, edgeStatus(*config));
}

}  // namespace

void registerRoutes(httpserver::Router& router, RuntimeContext context) {
  auto shared = std::make_shared<const Shared>(std::move(context));
  using Handle = void (*)(const Shared&, Request&, ResponseWriter&);
  auto bind = [&](std::string path, Handle handle) {
    router.handle(std::move(path), [shared, handle](Request& request, ResponseWriter& w) {
      handle(*shared, request, w);
    });
  };
  bind("/api/runtime/status", [](const Shared& shared, Request& request, ResponseWriter& w) {
    if (!admitLoopback(request, w)) return;
    httpserver::writeJSON(w, 200, runtimeStatus(shared.store, shared.context));
  });
  bind("/api/internal/config/get", handleConfigGet);
  bind("/api/internal/config/ensure-identity", handleEnsureIdentity);
  bind("/api/internal/config/save", handleConfigSave);
  bind("/api/edge/status", handleEdgeStatus);
}

}  // namespace scanlume::runtime
