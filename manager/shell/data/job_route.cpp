/*
 * Looks the id up in the registry and answers with the job's view, or hands the untouched request
 * on. The handler keeps a reference to the registry, which must outlive it.
 */
#include "manager/shell/data/job_route.h"

#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

httpserver::Handler jobRoute(const JobRegistry& jobs, httpserver::Handler notHeld) {
  return [&jobs, notHeld = std::move(notHeld)](httpserver::Request& request,
                                               httpserver::ResponseWriter& w) {
    const auto job = jobs.find(request.query("id"));
    if (!job) return notHeld(request, w);
    writeReply(w, 200, json::Value::object({{"ok", true}, {"job", jobs.view(*job)}}));
  };
}

}  // namespace scanlume::manager
