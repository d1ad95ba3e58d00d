#pragma once

// The product self-update: the offer (check and preference routes) and one background update
// at a time (install and status routes). An update fetches the delivery service's installer
// entry, downloads and verifies the installer, has the manager core make and verify a
// pre-update backup, and starts the installer through the platform layer, which hashes it once
// more from the open file first. The status lives in memory only; the page polls it.
//
//   /api/manager-update/check       GET, ?manual=1      200 offer, 502 with the fetch error
//   /api/manager-update/preference  POST {action, version}  200 {"ok": true}
//   /api/manager-update/install     POST                202, 409 while one runs
//   /api/manager-update/status      GET                 200 {"ok": true, "update": status}

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/http.h"
#include "internal/json/binding.h"
#include "internal/platform/elevated_start.h"
#include "internal/sync/mutex.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/data/data_folder.h"
#include "manager/shell/data/event_log.h"
#include "manager/shell/data/jobs.h"

namespace scanlume::manager {

struct UpdateStatus {
  bool running = false;
  std::string phase{};
  std::string version{};
  std::string message{};
  std::string error{};
  std::int64_t updated_at_unix = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("running", &UpdateStatus::running),
                        json::field("phase", &UpdateStatus::phase),
                        json::field("version", &UpdateStatus::version, json::kOmitEmpty),
                        json::field("message", &UpdateStatus::message, json::kOmitEmpty),
                        json::field("error", &UpdateStatus::error, json::kOmitEmpty),
                        json::field("updated_at_unix", &UpdateStatus::updated_at_unix));
  }
};

struct SelfUpdateContext {
  DataFolder folder;
  // The manager core, for the pre-update backup (through the shared client, 60 s).
  CoreClient& core;
  EventLog& events;
  // Runs the background update as one of its tasks.
  JobRegistry& jobs;
  clock::Clock& clock;
  // The delivery service's base URL, read at each use.
  std::function<std::string()> deliveryBaseURL;
  // Starts the verified installer; the platform's elevated start unless a test sets another.
  std::function<Result<void>(const platform::VerifiedProgram&)> launch =
      platform::shellExecuteRunAs;
};

class SelfUpdate {
 public:
  explicit SelfUpdate(SelfUpdateContext context);
  // Stops and joins the registry's tasks: a running update's uses this object.
  ~SelfUpdate();
  SelfUpdate(const SelfUpdate&) = delete;
  SelfUpdate& operator=(const SelfUpdate&) = delete;

  httpserver::Handler checkRoute();
  httpserver::Handler preferenceRoute();
  httpserver::Handler installRoute();
  httpserver::Handler statusRoute();

  [[nodiscard]] UpdateStatus getUpdateStatus() const;

 private:
  // Applies the change and stamps the time, under the status lock.
  void setUpdateStatus(const std::function<void(UpdateStatus&)>& change);
  // The background task; its failure ends in the "error" phase. A stopped update leaves the
  // status as it is: the manager is ending.
  void runManagerUpdate(std::stop_token stop);
  Result<void> update(std::stop_token stop);
  void failUpdate(const Error& error);

  SelfUpdateContext context_;
  // The check's client (22 s) and the installer download's (600 s).
  httpclient::Client entryClient_;
  httpclient::Client downloadClient_;
  mutable sync::Mutex statusMu_;
  UpdateStatus status_ GUARDED_BY(statusMu_);
  // Serialises the writers of the preference file.
  sync::Mutex preferenceMu_;
};

}  // namespace scanlume::manager
