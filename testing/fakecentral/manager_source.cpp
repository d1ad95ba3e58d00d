/*
 * Serves the manager's source method: it records the call, checks credentials and form, and leaves
 * the reply to the inherited copy. The mutex here guards only the list of calls and is released
 * before the copy answers.
 */
#include "internal/sync/mutex.h"
#include "testing/fakecentral/manager_source.h"

#include "internal/httpserver/http.h"

namespace scanlume::fakecentral {

namespace {

sourcecopy::Answer refused(int status, std::string_view detail) {
  return {status, json::Value::object({{"detail", std::string(detail)}})};
}

}  // namespace

std::vector<SourceCall> ManagerSource::calls() const {
  sync::Lock lock(mu_);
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
    // Recorded before any check, so calls() includes refused calls too.
    sync::Lock lock(mu_);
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
  // Credentials come first: a DELETE with a wrong token gets 403, not 405.
  if (auto refusal = refuseManager(identity_, call.rawQuery)) {
    return refused(refusal->status, refusal->detail);
  }
  if (call.method != "GET" && call.method != "POST") return refused(405, "method not allowed");
  if (call.method == "POST" && !jsonBody) {
    return refused(415, "content type must be application/json");
  }
  return std::nullopt;
}

}  // namespace scanlume::fakecentral
