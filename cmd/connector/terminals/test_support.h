#pragma once

// Helpers for the terminal module's tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cmd/connector/terminals/registry.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/http.h"
#include "internal/json/json.h"
#include "testing/support/temp_dir.h"

namespace scanlume::terminals::testing {

// A fresh folder, in memory where the machine offers it: every registry write syncs to disk,
// which is slow on real disks.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir(testsupport::memoryBackedBase()) {}
};

// Keeps what a handler wrote, for requests that no loopback socket can make.
class RecordingWriter final : public httpserver::ResponseWriter {
 public:
  httpserver::Headers& header() override { return headers; }
  void writeHeader(int code) override {
    if (statusCode == 0) statusCode = code;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return true;
  }
  bool flush() override { return true; }
  int status() const override { return statusCode; }

  httpserver::Headers headers;
  int statusCode = 0;
  std::string body;
};

// A route's reply: its status, its body as JSON (the text itself when it is none) and headers.
struct Answer {
  int status = 0;
  json::Value body;
  httpclient::Headers headers;

  std::string text(std::string_view key) const {
    const json::Value* value = body.find(key);
    return value && value->isString() ? value->asString() : "";
  }
  const json::Value& member(std::string_view key) const {
    static const json::Value kNull;
    const json::Value* value = body.find(key);
    return value ? *value : kNull;
  }
};

// One request to a server on `address` ("host:port"), with a bearer token when one is given.
inline Answer callRoute(httpclient::Client& client, std::string_view address, std::string method,
                        std::string_view path, std::string body = {}, std::string_view token = {}) {
  httpclient::Request request;
  request.method = std::move(method);
  request.url = "http://" + std::string(address) + std::string(path);
  request.body = std::move(body);
  if (!token.empty()) request.headers.set("Authorization", "Bearer " + std::string(token));
  auto response = client.send(request);
  EXPECT_TRUE(response) << response.error().message;
  if (!response) return {};
  Answer reply{response->status, nullptr, response->headers};
  if (auto parsed = json::parse(response->body)) reply.body = std::move(*parsed);
  reply.body = reply.body.isObject() ? reply.body : json::Value(response->body);
  return reply;
}

// Appends a record to the registry's file.
inline void addRecord(DeviceRegistry& registry, DeviceRecord record) {
  auto held = registry.lock();
  auto list = loadDevices(held);
  ASSERT_TRUE(list);
  list->push_back(std::move(record));
  ASSERT_TRUE(saveDevices(held, std::move(*list)));
}

// The registry's one record; a failure when it holds another number.
inline DeviceRecord onlyRecord(DeviceRegistry& registry) {
  auto list = loadDevicesLocked(registry);
  EXPECT_TRUE(list && list->size() == 1);
  return list && !list->empty() ? list->front() : DeviceRecord{};
}

}  // namespace scanlume::terminals::testing
