#pragma once

// The common data source as the cloud delivery service keeps it, for tests: one copy of a
// store's source settings numbered by revision, read with GET and written with POST
// ({"source", "updated_at_ms", "force", "expected_revision"}). A write based on another revision
// than the service's own is refused unless forced. Replies are {"ok", "applied", "source",
// "revision", "updated_at_ms"}.
//
//   auto copy = std::make_shared<fakedelivery::SourceCopy>();
//   fakedelivery::serveSource(*delivery, copy);
//   copy->set(json::Object{{"connection_mode", "pg"}, {"pg_host", "db"}}, 4, 1734220800000);

#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/json/value.h"
#include "testing/fakedelivery/service.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kSourcePath = "/api/corvel-manager/source";

class SourceCopy {
 public:
  void set(json::Object source, std::int64_t revision, std::int64_t updatedAtMs);
  [[nodiscard]] json::Object source() const;
  [[nodiscard]] std::int64_t revision() const;

  // The reply to a read (GET) or a write (any other method) whose body is `body`. A write
  // without force must name the current revision (expected_revision), else 409
  // "source_revision_conflict" with the current revision.
  Reply answer(std::string_view method, const json::Value& body);

 private:
  json::Value state() const;  // under mu_

  mutable std::mutex mu_;
  json::Object source_;
  std::int64_t revision_ = 0;
  std::int64_t updatedAtMs_ = 0;
};

// Serves kSourcePath with the binding's bearer token; the installation id must be the
// service's own (the query of a GET, the body's "installation_id" otherwise), else 403.
void serveSource(Service& service, std::shared_ptr<SourceCopy> copy);

}  // namespace scanlume::fakedelivery
