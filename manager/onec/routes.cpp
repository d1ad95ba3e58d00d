/*
 * Serves HTTP handlers that list 1C bases, start an install and open a path recorded in a job's
 * result. Each handler checks the method first and returns right after writing a failure, so one
 * request gets one reply. The start and open handlers hold references to the installer and the job
 * registry, which must therefore outlive them. For opening, the client sends only a job id and a
 * kind; the path is looked up in the job's result, so a request cannot name a path itself.
 */
#include "manager/onec/routes.h"

#include <filesystem>

#include "internal/errors/system_error.h"
#include "internal/httpserver/json_body.h"
#include "internal/json/binding.h"
#include "internal/json/json.h"
#include "internal/platform/shell_open.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/onec/bases.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStartBody = 128 * 1024;
constexpr std::size_t kMaxOpenBody = 16 * 1024;

struct OpenRequest {
  std::string job_id;
  std::string kind;
  static constexpr auto jsonFields() {
    return json::fields(json::field("job_id", &OpenRequest::job_id),
                        json::field("kind", &OpenRequest::kind));
  }
};

// An empty vector still gives a JSON array, so "warnings" keeps the same type in every reply of
// the bases route.
json::Value textList(const std::vector<std::string>& texts) {
  json::Array list;
  for (const std::string& item : texts) list.emplace_back(item);
  return json::Value(std::move(list));
}

// Shows a path the package's script reported: a report file only ever in the text editor,
// never run; folders in the file manager.
void openReportedPath(httpserver::ResponseWriter& w, const fs::path& path, bool isReport) {
  std::error_code error;
  // The error_code overload reports a failed lookup in error instead of throwing, so it ends as a
  // 500 reply here.
  const fs::file_status status = fs::status(path, error);
  if (error) return writeFailure(w, 500, systemError("stat", path, error.value()).message);
  const bool folder = status.type() == fs::file_type::directory;
  auto opened = isReport && !folder ? platform::openInTextEditor(path.string())
                                    : platform::openInFolderViewer(path.string());
  if (!opened) return writeFailure(w, 500, opened.error().message);
  writeReply(w, 200, json::Value::object({{"ok", true}}));
}

}  // namespace

httpserver::Handler basesRoute() {
  return [](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "GET", "method_not_allowed")) return;
    // Warnings do not fail the request; they travel beside whatever bases were listed, under the
    // same "ok": true.
    const BaseList list = listOneCBases();
    json::Array bases;
    for (const OneCBase& base : list.bases) bases.push_back(base.toJSON());
    writeReply(w, 200,
               json::Value::object({{"ok", true},
                                    {"bases", json::Value(std::move(bases))},
                                    {"warnings", textList(list.warnings)}}));
  };
}

httpserver::Handler installStartRoute(OneCInstaller& installer) {
  return [&installer](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method_not_allowed")) return;
    auto body = httpserver::readJSONBody(request, {.max = kMaxStartBody});
    if (!body) return writeFailure(w, 400, "invalid_json");
    // Decoding must come before the wipe below, because it reads the password out of the body.
    auto install = json::decode<OneCInstallRequest>(*body);
    // The decoded body's copy of the password goes now; the request's own copy with its job.
    if (json::Value* password = body->find("password"); password && password->isString()) {
      wipe(password->asString());
    }
    // Tested only after the wipe, so a body that fails to decode loses its password copy too.
    if (!install) return writeFailure(w, 400, "invalid_json");
    // Filled by start when another install holds the place; left empty, the reply carries no
    // "job_id".
    std::string runningJob;
    auto started = installer.start(std::move(*install), runningJob);
    if (!started) {
      json::Object reply{{"ok", false}, {"error", started.error().message}};
      if (!runningJob.empty()) reply.append("job_id", runningJob);
      return writeReply(w, statusFor(started.error()), json::Value(std::move(reply)));
    }
    writeReply(w, 200, json::Value::object({{"ok", true}, {"job_id", *started}}));
  };
}

httpserver::Handler installOpenRoute(JobRegistry& jobs) {
  return [&jobs](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method_not_allowed")) return;
    auto open = httpserver::readJSONBodyAs<OpenRequest>(request, {.max = kMaxOpenBody});
    if (!open) return writeFailure(w, 400, "invalid_json");
    const auto job = jobs.find(open->job_id);
    if (!job) return writeFailure(w, 404, "job_not_found");
    const json::Object result = jobs.result(*job);
    const std::string kind = text::toLowerAscii(text::trim(open->kind));
    // Points only at string literals, so the view stays valid after the branches end.
    std::string_view key;
    if (kind == "report") {
      key = "report_path";
    } else if (kind == "backup") {
      key = "backup_directory";
    } else if (kind == "logs") {
      key = "logs_directory";
    } else {
      return writeFailure(w, 400, "unknown_path_kind");
    }
    const std::string value(text::trim(json::defaultText(result.find(key))));
    // The text "<nil>" counts as an absent value, just like an empty one.
    if (value.empty() || value == "<nil>") return writeFailure(w, 404, "path_not_available");
    // A backup or logs path that is not a folder is not shown at all.
    std::error_code error;
    // A path that does not exist passes this test and is left to openReportedPath, which looks at
    // it again.
    if (kind != "report" && fs::exists(value, error) && !fs::is_directory(value, error)) {
      return writeFailure(w, 404, "path_not_available");
    }
    openReportedPath(w, value, kind == "report");
  };
}

}  // namespace scanlume::manager::onec
