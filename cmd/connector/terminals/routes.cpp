/*
 * Answers the terminals' HTTP paths through one shared handler object and holds the helpers that
 * form the answers. registerTerminalRoutes builds a TerminalRoutes from the context and binds the
 * paths to its member functions, so a request goes from the router through a small closure to a
 * member. Answers take the form of a Reply, which writeTo turns into headers and JSON. Edits to
 * the registry pass through changeDevices, which loads and changes the list under the lock and
 * answers after letting it go.
 */
#include <memory>

#include "cmd/connector/terminals/terminal_routes.h"
#include "internal/httpserver/replies.h"
#include "internal/log/log.h"

namespace scanlume::terminals {

Reply Reply::detail(int status, std::string_view code) {
  return Reply{status, json::Value::object({{"detail", code}}), {}};
}

// Retry-After has to be set before writeJSON sends the headers; an empty retryAfter leaves the
// header out.
void Reply::writeTo(httpserver::ResponseWriter& w) const {
  if (!retryAfter.empty()) w.header().set("Retry-After", retryAfter);
  httpserver::writeJSON(w, status, body);
}

Reply Reply::refusal(int status, std::string_view code) {
  return Reply{status, json::Value::object({{"detail", code}, {"ok", false}}), {}};
}

Reply registryFailure(const Error& error) {
  log::event("devices", {{"error", error.message}});
  return Reply::detail(500, "devices_unavailable");
}

// An unauthorized error's message is itself the detail the client reads, with a 401. Other kinds
// go to the log and become a plain 500.
void writeAuthFailure(httpserver::ResponseWriter& w, const Error& error) {
  const Reply reply = error.is(ErrorKind::unauthorized) ? Reply::detail(401, error.message)
                                                        : registryFailure(error);
  reply.writeTo(w);
}

namespace {

httpclient::ClientOptions updateClientOptions(const UpdateFileLimits& limits) {
  httpclient::ClientOptions options;
  options.timeout = limits.timeout;
  return options;
}

}  // namespace

// The stores are taken from context_, as the parameter has been moved from by then. Their three
// pointers are dereferenced here and so must not be null.
TerminalRoutes::TerminalRoutes(TerminalContext context)
    : context_(std::move(context)),
      devices_(*context_.devices),
      pending_(*context_.pending),
      bootstraps_(*context_.bootstraps),
      codeLimiter_(8, std::chrono::seconds(300), std::chrono::seconds(300)),
      deviceCodeLimiter_(20, std::chrono::hours(1), std::chrono::hours(1)),
      updateClient_(updateClientOptions(context_.updateFile)) {}

void TerminalRoutes::changeDevices(httpserver::ResponseWriter& w,
                                   const std::function<Reply(std::vector<DeviceRecord>&)>& change) {
  // The reply is filled under the lock but written after it is released, so a slow client does not
  // hold up the registry. If the load fails, change is not called.
  Reply reply;
  {
    auto held = devices_.lock();
    auto devices = loadDevices(held);
    if (!devices) {
      reply = registryFailure(devices.error());
    } else {
      reply = change(*devices);
      (void)saveDevices(held, std::move(*devices));
    }
  }
  reply.writeTo(w);
}

Result<runtimecfg::RuntimeConfig> TerminalRoutes::loadConfig() const {
  return context_.config->load();
}

void registerTerminalRoutes(httpserver::Router& router, TerminalContext context) {
  // The closures share ownership of this object, so it lives as long as the router keeps one of
  // them, and the paths share its limiters.
  auto routes = std::make_shared<TerminalRoutes>(std::move(context));
  auto bind = [&](std::string path, void (TerminalRoutes::*handler)(httpserver::Request&,
                                                                    httpserver::ResponseWriter&)) {
    router.handle(std::move(path),
                  [routes, handler](httpserver::Request& request, httpserver::ResponseWriter& w) {
                    ((*routes).*handler)(request, w);
                  });
  };
  bind("/api/device/logout", &TerminalRoutes::logout);
  bind("/api/device/name", &TerminalRoutes::rename);
  bind("/api/cc600/update-file/Scanlume.apk", &TerminalRoutes::updateFile);
  bind("/api/client-log", &TerminalRoutes::clientLog);
  bind("/api/device/auth", &TerminalRoutes::deviceAuth);
  bind("/api/device/bootstrap/exchange", &TerminalRoutes::bootstrapExchange);
  bind("/api/local/device/activate", &TerminalRoutes::activate);
  bind("/api/local/device/network", &TerminalRoutes::network);
  bind("/api/local/device/vnc", &TerminalRoutes::vnc);
  bind("/api/device/transport", &TerminalRoutes::transport);
  bind("/api/device/heartbeat", &TerminalRoutes::heartbeat);
  bind("/api/local/devices", &TerminalRoutes::devicesList);
  bind("/api/local/device/pending", &TerminalRoutes::pendingDevice);
  bind("/api/local/device/provisioning-info", &TerminalRoutes::provisioningInfo);
  bind("/api/local/device/arm-provisioning", &TerminalRoutes::armProvisioningRoute);
  bind("/api/local/device/claim-pending", &TerminalRoutes::claimPending);
  bind("/api/local/device/name", &TerminalRoutes::localRename);
}

}  // namespace scanlume::terminals
