#pragma once

// The common data source as the central service keeps it for one store's manager, for tests:
// one copy of the store's source settings numbered by revision, read with GET and written with
// POST ({"source", "updated_at_ms", "force"}) at kManagerSourcePath. The manager is known by its
// credential query (manager_identity.h). The latest edit wins: a write whose updated_at_ms is
// older than the copy's is not applied unless forced (sourcecopy::Rule::latestEdit). Refusals
// are {"detail": text}.
//
//   auto central = fakecentral::ManagerApi::start().value();
//   central->source().set(json::Object{{"connection_mode", "pg"}, {"pg_host", "db"}}, 4, 900);
//   ... manager core with server_url = central->url(), connector id "conn-1" ...
//   EXPECT_EQ(central->source().calls()[0].method, "POST");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/json.h"
#include "internal/sync/mutex.h"
#include "testing/fakecentral/manager_identity.h"
#include "testing/sourcecopy/source_copy.h"

namespace scanlume::httpserver {
class Request;
class ResponseWriter;
}  // namespace scanlume::httpserver

namespace scanlume::fakecentral {

inline constexpr std::string_view kManagerSourcePath = "/api/connector/manager/source";

// One call of the source method as the service received it.
struct SourceCall {
  std::string method;
  std::string rawQuery;
  std::string authorization;
  json::Value json;  // the body parsed; null when there is none or it is no JSON
};

class ManagerSource : public sourcecopy::SourceCopy {
 public:
  explicit ManagerSource(ManagerIdentity identity)
      : sourcecopy::SourceCopy(sourcecopy::Rule::latestEdit), identity_(std::move(identity)) {}

  [[nodiscard]] std::vector<SourceCall> calls() const;

  void serve(httpserver::Request& request, httpserver::ResponseWriter& w);

 private:
  // The manager's credentials, and the request's own form, checked before the copy answers.
  std::optional<sourcecopy::Answer> refusal(const SourceCall& call, bool jsonBody) const;

  const ManagerIdentity identity_;
  mutable sync::Mutex mu_;
  std::vector<SourceCall> calls_ GUARDED_BY(mu_);
};

}  // namespace scanlume::fakecentral
