#pragma once

// A store's common source as an owner service keeps it, for the fakes of those services: one
// copy of the store's source settings numbered by revision, with the time of its last edit. A
// read gets the copy; a write ({"source", "updated_at_ms", "force", ...}) is taken as the next
// revision unless the service's rule turns it down. Replies are {"ok", "applied", "source",
// "revision", "updated_at_ms"}.

#include <cstdint>
#include <string_view>

#include "internal/json/json.h"
#include "internal/sync/mutex.h"

namespace scanlume::sourcecopy {

// Which writes that are not forced a service turns down.
enum class Rule {
  // One based on another revision than the copy's (expected_revision): 409
  // "source_revision_conflict" with the current revision.
  expectedRevision,
  // One older than the copy (by updated_at_ms): not applied, the copy comes back to be adopted.
  latestEdit,
};

struct Answer {
  int status = 200;
  json::Value body;
};

class SourceCopy {
 public:
  explicit SourceCopy(Rule rule) : rule_(rule) {}

  void set(json::Object source, std::int64_t revision, std::int64_t updatedAtMs);
  [[nodiscard]] json::Object source() const;
  [[nodiscard]] std::int64_t revision() const;

  // The reply to a read (GET) or a write (any other method) whose body is `body`.
  Answer answer(std::string_view method, const json::Value& body);

 private:
  json::Value state() const REQUIRES(mu_);

  const Rule rule_;
  mutable sync::Mutex mu_;
  json::Object source_ GUARDED_BY(mu_);
  std::int64_t revision_ GUARDED_BY(mu_) = 0;
  std::int64_t updatedAtMs_ GUARDED_BY(mu_) = 0;
};

}  // namespace scanlume::sourcecopy
