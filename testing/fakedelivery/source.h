#pragma once

// The common data source as the cloud delivery service keeps it, for tests: one copy of a
// store's source settings numbered by revision, read with GET and written with POST
// ({"source", "updated_at_ms", "force", "expected_revision"}). A write based on another revision
// than the service's own is refused unless forced (409 "source_revision_conflict").
//
//   auto copy = std::make_shared<fakedelivery::SourceCopy>();
//   fakedelivery::serveSource(*delivery, copy);
//   copy->set(json::Object{{"connection_mode", "pg"}, {"pg_host", "db"}}, 4, 1734220800000);

#include <memory>

#include "testing/fakedelivery/service.h"
#include "testing/sourcecopy/source_copy.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kSourcePath = "/api/corvel-manager/source";

class SourceCopy : public sourcecopy::SourceCopy {
 public:
  SourceCopy() : sourcecopy::SourceCopy(sourcecopy::Rule::expectedRevision) {}
};

// Serves kSourcePath with the binding's bearer token; the installation id must be the
// service's own (the query of a GET, the body's "installation_id" otherwise), else 403.
void serveSource(Service& service, std::shared_ptr<SourceCopy> copy);

}  // namespace scanlume::fakedelivery
