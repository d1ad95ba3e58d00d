#pragma once

// One call to a route under test, read the way route tests compare replies: the status and the
// body as JSON.
//
//   JSONReply reply = callJSON(client, "POST", peer.url() + "/api/x", R"({"a":1})");
//   EXPECT_EQ(reply.status, 200);
//   EXPECT_EQ(reply.body.find("ok")->asBool(), true);

#include <string>

#include "internal/httpclient/client.h"
#include "internal/json/value.h"

namespace scanlume::httpclient::testing {

struct JSONReply {
  // 0 when no reply came.
  int status = 0;
  // The body parsed as JSON; a body that is not JSON, or the error when no reply came, as a
  // JSON string.
  json::Value body;
};

JSONReply callJSON(Client& client, std::string method, std::string url, std::string body = {});

}  // namespace scanlume::httpclient::testing
