#include "testing/fakedelivery/source.h"

#include "internal/url/form.h"

namespace scanlume::fakedelivery {

namespace {

std::int64_t integer(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  return value != nullptr ? value->toInt64().value_or(0) : 0;
}

bool flag(const json::Value& body, std::string_view key) {
  const json::Value* value = body.find(key);
  return value != nullptr && value->isBool() && value->asBool();
}

}  // namespace

void SourceCopy::set(json::Object source, std::int64_t revision, std::int64_t updatedAtMs) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
  revision_ = revision;
  updatedAtMs_ = updatedAtMs;
}

json::Object SourceCopy::source() const {
  std::lock_guard lock(mu_);
  return source_;
}

std::int64_t SourceCopy::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

json::Value SourceCopy::state() const {
  return json::Value::object({{"ok", true},
                              {"applied", false},
                              {"source", source_},
                              {"revision", revision_},
                              {"updated_at_ms", updatedAtMs_}});
}

Reply SourceCopy::answer(std::string_view method, const json::Value& body) {
  std::lock_guard lock(mu_);
  if (method == "GET") return jsonReply(200, state());
  const json::Value* source = body.find("source");
  if (source == nullptr || !source->isObject()) {
    return jsonReply(400, json::Value::object({{"detail", "source_required"}}));
  }
  if (!flag(body, "force") && integer(body, "expected_revision") != revision_) {
    return jsonReply(
        409, json::Value::object(
                 {{"detail", json::Value::object({{"code", "source_revision_conflict"},
                                                  {"message", "source changed on the server"},
                                                  {"current_revision", revision_}})}}));
  }
  source_ = source->asObject();
  ++revision_;
  updatedAtMs_ = integer(body, "updated_at_ms");
  source_.set("_sync_revision", revision_);
  source_.set("_sync_updated_at_ms", updatedAtMs_);
  json::Value reply = state();
  reply.asObject().set("applied", true);
  return jsonReply(200, reply);
}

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
        return copy->answer(call.method, call.json);
      });
}

}  // namespace scanlume::fakedelivery
