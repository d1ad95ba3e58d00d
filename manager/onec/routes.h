#pragma once

// The desktop manager's 1C routes: the bases known on this computer, starting an install, and
// opening what an install left (its report, backup or logs).

#include "internal/httpserver/http.h"
#include "manager/onec/installer.h"
#include "manager/shell/data/jobs.h"

namespace scanlume::manager::onec {

// GET /api/1c/bases: 200 {"ok": true, "bases", "warnings"}; 405 "method_not_allowed".
httpserver::Handler basesRoute();

// POST /api/1c/install/start (OneCInstallRequest, at most 128 KiB): 200 {"ok": true, "job_id"};
// 400 "invalid_json" or the validation's text; 409 the package choice's text, or "установка 1С
// уже выполняется" with the running "job_id"; 405 "method_not_allowed".
httpserver::Handler installStartRoute(OneCInstaller& installer);

// POST /api/1c/install/open {"job_id", "kind"} (at most 16 KiB): opens the job's report in the
// text editor, or its backup or logs folder (or a report that is a folder) in the file manager;
// 200 {"ok": true}. 400 "invalid_json" or "unknown_path_kind", 404 "job_not_found" or
// "path_not_available" (also for a backup or logs path that is not a folder), 500 with the
// file system's or the start's text, 405 "method_not_allowed".
httpserver::Handler installOpenRoute(JobRegistry& jobs);

}  // namespace scanlume::manager::onec
