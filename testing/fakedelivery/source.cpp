/*
 * Connects a shared copy of the source settings to a service route, checking the caller's
 * installation id before the copy answers.
 */
#include "testing/fakedelivery/source.h"

#include "internal/url/form.h"

namespace scanlume::fakedelivery {

void serveSource(Service& service, std::shared_ptr<SourceCopy> copy) {
  const std::string installation = service.options().installationId;
  service.route(
      std::string(kSourcePath), Credentials::bearer, [copy, installation](const Call& call) {
        const json::Value* bodyID = call.json.find("installation_id");
        const std::string given =
            call.method == "GET"
                ? url::queryValue(call.rawQuery, "installation_id").value_or("")
                : (bodyID != nullptr && bodyID->isString() ? bodyID->asString() : "");
        if (given != installation) {
          return jsonReply(403, json::Value::object({{"detail", "installation_mismatch"}}));
        }
        const sourcecopy::Answer answer = copy->answer(call.method, call.json);
        return jsonReply(answer.status, answer.body);
      });
}

}  // namespace scanlume::fakedelivery
