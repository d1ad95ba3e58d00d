/*
 * Plays the server side of a shared document: it hands out the stored copy and takes the writes
 * that the rule given at construction lets through. answer() holds the mutex over both the check
 * and the change, so a write is judged against the same revision it then raises. A write turned
 * down leaves the copy, its number and its time untouched.
 */
#include "internal/sync/mutex.h"
#include "testing/sourcecopy/source_copy.h"

namespace scanlume::sourcecopy {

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
  sync::Lock lock(mu_);
  source_ = std::move(source);
  revision_ = revision;
  updatedAtMs_ = updatedAtMs;
}

json::Object SourceCopy::source() const {
  sync::Lock lock(mu_);
  return source_;
}

std::int64_t SourceCopy::revision() const {
  sync::Lock lock(mu_);
  return revision_;
}

// Takes no lock of its own: answer() calls it with mu_ already held.
json::Value SourceCopy::state() const {
  return json::Value::object({{"ok", true},
                              {"applied", false},
                              {"source", source_},
                              {"revision", revision_},
                              {"updated_at_ms", updatedAtMs_}});
}

Answer SourceCopy::answer(std::string_view method, const json::Value& body) {
  sync::Lock lock(mu_);
  if (method == "GET") return {200, state()};
  const json::Value* source = body.find("source");
  if (source == nullptr || !source->isObject()) {
    return {400, json::Value::object({{"detail", "source_required"}})};
  }
  const std::int64_t updatedAt = integer(body, "updated_at_ms");
  if (!flag(body, "force")) {
    if (rule_ == Rule::expectedRevision && integer(body, "expected_revision") != revision_) {
      return {409, json::Value::object(
                       {{"detail", json::Value::object({{"code", "source_revision_conflict"},
                                                        {"message", "source changed on the server"},
                                                        {"current_revision", revision_}})}})};
    }
    // Equal times pass: with the copy at 500, a write at 500 is applied and one at 499 is not. A
    // missing time counts as 0.
    if (rule_ == Rule::latestEdit && updatedAt < updatedAtMs_) return {200, state()};
  }
  source_ = source->asObject();
  // Raised before the source is stamped below, so the number inside the source equals the one in
  // the reply.
  ++revision_;
  updatedAtMs_ = updatedAt;
  source_.set("_sync_revision", revision_);
  source_.set("_sync_updated_at_ms", updatedAtMs_);
  json::Value reply = state();
  reply.asObject().set("applied", true);
  return {200, reply};
}

}  // namespace scanlume::sourcecopy
