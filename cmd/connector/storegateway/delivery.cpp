/*
 * Sends one request to the delivery service and gathers status, headers and a size-capped body
 * into a single reply; the identifying headers are set separately, by a call of their own.
 */
#include "cmd/connector/storegateway/delivery.h"

#include "internal/version/version.h"

namespace scanlume::storegateway {

void setInstallationHeaders(httpheaders::Headers& headers, const ServiceBinding& binding) {
  headers.set("Accept", "application/json");
  headers.set("Authorization", "Bearer " + binding.installation_token);
  headers.set("X-Corvel-Manager-Token", binding.installation_token);
  headers.set("X-Corvel-Manager-Installation", binding.installation_id);
  headers.set("X-Corvel-Manager-Installation-ID", binding.installation_id);
  headers.set("X-Corvel-Manager-Version", std::string(kVersion));
}

DeliveryReply sendToDelivery(const httpclient::Request& request, std::chrono::milliseconds timeout,
                             std::size_t cap, const httpclient::CallContext& context) {
  DeliveryReply reply;
  // When no limit can be had, the reply carries that error and nothing is sent.
  auto limit = httpclient::callLimit(context, timeout);
  if (!limit) {
    reply.error = limit.error();
    return reply;
  }
  httpclient::Client client({.timeout = *limit});
  httpclient::Stream stream;
  stream.onHead = [&](const httpclient::Response& head) {
    reply.status = head.status;
    reply.headers = head.headers;
    return true;
  };
  stream.onData = [&](std::string_view data) {
    // Keeps the first `cap` bytes: with cap 10 and 8 held, a 5-byte chunk adds 2. Later data is
    // dropped without ending the transfer or setting an error.
    if (reply.body.size() < cap) reply.body.append(data.substr(0, cap - reply.body.size()));
    return true;
  };
  stream.stop = context.stop;
  // A failure midway leaves the status and partial body in place, so a set status alone does not
  // prove success.
  if (auto sent = client.stream(request, stream); !sent) reply.error = sent.error();
  return reply;
}

}  // namespace scanlume::storegateway
