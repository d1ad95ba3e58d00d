/*
 * Acts as a client of the gateway over loopback HTTP, with every request going through call().
 * pair() has to come first for routes that need the token, because it stores the token that later
 * calls send. Failures go to the running test, and call() and post() still return a value
 * afterwards.
 */
#include "testing/storesystem/store_system.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace scanlume::storesystem {

StoreSystem::StoreSystem(std::uint16_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

httpclient::Response StoreSystem::call(const std::string& method, const std::string& path,
                                       const std::string& body) {
  httpclient::Request request;
  request.method = method;
  request.url = base_ + "/api/store-gateway/v1/" + path;
  // Empty until pair() has succeeded, so the first pairing request goes out without the header.
  if (!token_.empty()) request.headers.set("X-Corvel-Store-Gateway-Token", token_);
  request.body = body;
  auto response = client_.send(request);
  EXPECT_TRUE(response) << path << ": " << response.error().message;
  return response ? *response : httpclient::Response{};
}

json::Value StoreSystem::post(const std::string& path, const json::Value& body) {
  const httpclient::Response response = call("POST", path, json::write(body));
  EXPECT_EQ(response.status, 200) << path << ": " << response.body;
  auto value = json::parse(response.body);
  return value ? std::move(*value) : json::Value();
}

void StoreSystem::pair(const std::string& code) {
  const json::Value reply = post("pair", json::Value::object({{"code", code},
                                                              {"provider", "1c"},
                                                              {"configuration", "retail23"},
                                                              {"client_id", "store-1c"},
                                                              {"label", "1С:Розница"}}));
  // On failure the assertion returns from this void function, so the missing token is not
  // dereferenced below and token_ keeps its old value.
  ASSERT_TRUE(reply.find("token")) << json::write(reply);
  token_ = reply.find("token")->asString();
}

}  // namespace scanlume::storesystem
