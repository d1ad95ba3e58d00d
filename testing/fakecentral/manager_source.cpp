#include "testing/fakecentral/manager_source.h"

#include "internal/crypto/crypto.h"
#include "internal/httpserver/http.h"
#include "internal/runtimecfg/manager_token.h"
#include "internal/url/form.h"

namespace scanlume::fakecentral {

namespace {

sourcecopy::Answer refused(int status, std::string_view detail) {
  return {status, json::Value::object({{"detail", std::string(detail)}})};
}

}  // namespace

std::vector<SourceCall> ManagerSource::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void ManagerSource::serve(httpserver::Request& request, httpserver::ResponseWriter& w) {
  SourceCall call{.method = request.method,
                  .rawQuery = request.rawQuery,
                  .authorization = request.headers.get("Authorization"),
                  .json = {}};
  const std::string body = request.readAll(1 << 20).value_or("");
  call.json = json::parse(body).value_or(json::Value());
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  const bool jsonBody = request.headers.get("Content-Type").starts_with("application/json");
  const auto refusedWith = refusal(call, jsonBody);
  const sourcecopy::Answer answer =
      refusedWith ? *refusedWith : this->answer(call.method, call.json);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(answer.status);
  w.write(json::write(answer.body));
}

std::optional<sourcecopy::Answer> ManagerSource::refusal(const SourceCall& call,
                                                         bool jsonBody) const {
  auto query = [&](std::string_view key) {
    return url::queryValue(call.rawQuery, key).value_or("");
  };
  const std::string connector = query("connector_id");
  if (connector != identity_.connectorID) return refused(404, "connector not found");
  const std::string expected = runtimecfg::derivedManagerToken(connector);
  if (!crypto::constantTimeEqual(query("manager_token"), expected)) {
    return refused(403, "manager token invalid");
  }
  if (query("installation_id") != identity_.installationID ||
      query("machine_id") != identity_.machineID) {
    return refused(403, "installation mismatch");
  }
  if (call.method != "GET" && call.method != "POST") return refused(405, "method not allowed");
  if (call.method == "POST" && !jsonBody) {
    return refused(415, "content type must be application/json");
  }
  return std::nullopt;
}

}  // namespace scanlume::fakecentral
