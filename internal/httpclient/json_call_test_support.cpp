/*
 * Sends one request through the client and folds each outcome into a JSONReply, so a test compares
 * status and body without handling a failed send apart.
 */
#include "internal/httpclient/json_call_test_support.h"

#include "internal/json/json.h"

namespace scanlume::httpclient::testing {

JSONReply callJSON(Client& client, std::string method, std::string url, std::string body) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  auto reply = client.send(request);
  if (!reply) return {0, json::Value(reply.error().message)};
  return {reply->status, json::parse(reply->body).value_or(json::Value(reply->body))};
}

}  // namespace scanlume::httpclient::testing
