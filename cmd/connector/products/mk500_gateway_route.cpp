// The MK500 gateway's handler: refusals, the local price check, and the pass-through of the
// listed paths to the central service with the reply streamed back as it arrives.

#include "cmd/connector/products/mk500_gateway.h"
#include "cmd/connector/products/mk500_terminal.h"
#include "cmd/connector/products/service.h"
#include "internal/httpserver/callers.h"
#include "internal/text/text.h"

namespace scanlume::products {
namespace {

void writeGatewayNotFound(httpserver::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(404);
  w.write("{\"detail\":\"Not Found\"}\n");
}

}  // namespace

void ProductService::mk500Gateway(httpserver::Request& request,
                                  httpserver::ResponseWriter& w) const {
  const std::optional<Error> cause = passMK500(request, w);
  if (context_.gatewayStats) {
    context_.gatewayStats->record(request, w.status(), cause ? &*cause : nullptr);
  }
}

std::optional<Error> ProductService::passMK500(httpserver::Request& request,
                                               httpserver::ResponseWriter& w) const {
  // The connection's own address decides; forwarding headers of the caller are not trusted.
  if (!httpserver::isPrivateLANRequest(request)) {
    writeGatewayError(w, request, 403, "gateway_local_network_only");
    return std::nullopt;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    writeGatewayError(w, request, 405, "method_not_allowed");
    return std::nullopt;
  }
  if (request.path == kMK500CheckPath) return mk500Check(request, w);
  if (!isMK500ForwardPath(request.path)) {
    writeGatewayNotFound(w);
    return std::nullopt;
  }
  auto config = loadConfig();
  if (!config) {
    writeGatewayError(w, request, 503, "gateway_config_unavailable", &config.error());
    return config.error();
  }
  auto target = gatewayTargetURL((*config)->server_url, request);
  if (!target) {
    writeGatewayError(w, request, 503, "gateway_central_url_invalid", &target.error());
    return target.error();
  }
  httpclient::Request outgoing;
  outgoing.method = request.method;
  outgoing.url = *target;
  if (auto valid = httpclient::checkRequestURL(outgoing.url); !valid) {
    writeGatewayError(w, request, 502, "gateway_request_build_failed", &valid.error());
    return valid.error();
  }
  copyRequestHeaders(outgoing.headers, request.headers);
  setForwardedHeaders(outgoing.headers, httpserver::clientIP(request));
  // The visit counts whatever the central service answers.
  (void)touchMK500Device(*context_.devices, newMK500s_, request,
                         request.path == "/api/mk500/agent");

  bool answered = false;
  httpclient::Stream stream;
  // A terminal that leaves ends the call, even one still waiting for the central reply.
  stream.stop = request.clientGone();
  stream.onHead = [&](const httpclient::Response& head) {
    answered = true;
    copyResponseHeaders(w.header(), head.headers);
    const std::string location = head.headers.get("Location");
    if (!text::trim(location).empty()) {
      w.header().set("Location", rewriteLocation(location, *target, (*config)->server_url));
    }
    w.writeHeader(head.status);
    return true;
  };
  // Each piece goes out as it comes, so program files of any size pass through.
  stream.onData = [&](std::string_view data) {
    return request.method == "HEAD" || (w.write(data) && w.flush());
  };
  auto sent = mk500Proxy_->stream(outgoing, stream);
  if (!sent && !answered) {
    writeGatewayError(w, request, 502, "gateway_central_unavailable", &sent.error());
    return sent.error();
  }
  if (!sent) return sent.error();
  return std::nullopt;
}

}  // namespace scanlume::products
