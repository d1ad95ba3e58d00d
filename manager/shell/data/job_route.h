#pragma once

// /api/job?id=<id>: the job as the registry holds it, for the page's poll. A job this process
// does not hold goes on, unchanged, to `notHeld` (the reverse proxy to the manager core, which
// answers it with its plain 404).

#include "internal/httpserver/http.h"
#include "manager/shell/data/jobs.h"

namespace scanlume::manager {

httpserver::Handler jobRoute(const JobRegistry& jobs, httpserver::Handler notHeld);

}  // namespace scanlume::manager
