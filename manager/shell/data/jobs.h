#pragma once

// The background jobs of the desktop manager: the route that starts one registers it and
// answers with its id, a task of its own does the work and reports through the registry, and
// the page polls /api/job until the job is done. Jobs live in memory until the process ends.
// The registry owns every background task of the manager, jobs' or not, and stops and joins them
// when it ends (or when its owner ends them first).
//
//   auto job = jobs.add(fmt::format("1c-install-{}", nowNanos), "Установка начата");
//   jobs.tasks().run([&jobs, job](std::stop_token) { ...; jobs.log(*job, "step"); ...;
//                                                    jobs.done(*job); });
//
// One read-write lock guards the job table and every job's fields; the serial table has a mutex
// of its own, and the two are never held together. Event-log lines are written after the lock
// is released.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "manager/shell/data/background_tasks.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

// The Error of a job its task ended early at the manager's end.
inline constexpr std::string_view kJobStopped = "задача остановлена: Manager завершает работу";

// One job; its fields are read and changed only through the registry.
class Job {
 public:
  [[nodiscard]] const std::string& id() const { return id_; }

 private:
  friend class JobRegistry;
  explicit Job(std::string id) : id_(std::move(id)) {}

  const std::string id_;
  std::vector<std::string> logs_;
  bool done_ = false;
  bool ok_ = false;
  std::string error_;
  json::Object result_;
};

class JobRegistry {
 public:
  // `clock` stamps the job lines (local hours:minutes:seconds).
  JobRegistry(EventLog& events, clock::Clock& clock) : events_(events), clock_(clock) {}
  // Stops and joins the tasks first: they report through the registry.
  ~JobRegistry() { tasks_.stopAndJoin(); }
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // Every background task of the manager.
  BackgroundTasks& tasks() { return tasks_; }

  // Registers a running job with its first line (put in as given, without a time). An id
  // already taken keeps its job and gives it back.
  std::shared_ptr<Job> add(std::string id, std::string firstLine);
  // A job that is not registered, for an operation that runs inside its request: /api/job never
  // shows it, so its lines reach only the event log.
  [[nodiscard]] static std::shared_ptr<Job> unlisted(std::string id);

  // The text as a job line shows it: "15:04:05  text", local time.
  [[nodiscard]] std::string stamped(std::string_view text) const;
  // A time-stamped line on the page ("15:04:05  text") and "job <id>: text" in the event log.
  void log(Job& job, std::string_view text);
  // "job <id> detail: text" in the event log only; "job detail: text" without a job.
  void detail(const Job* job, std::string_view text);
  // Ends the job as failed with the error's text ("job <id> failed: ..." in the event log).
  // Callers add their own "ОШИБКА: " line first where they want one.
  void fail(Job& job, std::string_view error);
  // Ends the job as successful ("job <id> done").
  void done(Job& job);
  // Ends the job whose task saw the stop of the manager's end: failed with kJobStopped, and
  // "job <id> stopped" in the event log, so the record tells why the job never finished.
  void stopped(Job& job);
  // Sets one value of the job's Result.
  void setResult(Job& job, std::string key, json::Value value);
  // Replaces the job's whole Result.
  void replaceResult(Job& job, json::Object result);
  // A copy of the job's Result, read under the lock.
  [[nodiscard]] json::Object result(const Job& job) const;

  // The job with the id (trimmed); null when this process has none.
  [[nodiscard]] std::shared_ptr<Job> find(std::string_view id) const;
  // The job as /api/job shows it: "id", "Logs", "Done", "OK", then "Error" and "Result" when
  // set; read under the lock.
  [[nodiscard]] json::Value view(const Job& job) const;

  // The serial table: the active job of a device. claimSerial gives the id of the job that
  // already holds the serial, none when the serial is now this job's; releaseSerial frees it
  // only while it still names that job.
  [[nodiscard]] std::optional<std::string> claimSerial(std::string_view serial,
                                                       std::string_view jobID);
  void releaseSerial(std::string_view serial, std::string_view jobID);

 private:
  // Marks the job ended under the lock; the caller writes its event line afterwards.
  void end(Job& job, bool ok, std::string_view error);

  BackgroundTasks tasks_;
  EventLog& events_;
  clock::Clock& clock_;
  mutable sync::SharedMutex mutex_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_ GUARDED_BY(mutex_);
  sync::Mutex serialMutex_;
  std::map<std::string, std::string, std::less<>> serials_ GUARDED_BY(serialMutex_);
};

}  // namespace scanlume::manager
