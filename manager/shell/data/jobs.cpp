/*
 * Keeps the job table and moves each job from running to ended while other threads read it. A task
 * reports through log and one of fail, done or stopped, which change the job under the write lock
 * and write to the event log once it is released; find and view serve the readers under the read
 * lock. The serial table works apart from this, under its own mutex.
 */
#include "internal/sync/mutex.h"
#include "manager/shell/data/jobs.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/text/text.h"

namespace scanlume::manager {

namespace {

// "15:04:05", local time.
std::string localClockTime(clock::SystemTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

std::shared_ptr<Job> JobRegistry::add(std::string id, std::string firstLine) {
  sync::WriteLock lock(mutex_);
  // The key is a copy of the id, so the id can still be moved into the job below. A null entry
  // goes in first, and a Job is made only when the id was free.
  auto [at, added] = jobs_.try_emplace(id, nullptr);
  if (added) {
    at->second = std::shared_ptr<Job>(new Job(std::move(id)));
    at->second->logs_.push_back(std::move(firstLine));
  }
  return at->second;
}

std::shared_ptr<Job> JobRegistry::unlisted(std::string id) {
  // Job's constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Job>(new Job(std::move(id)));
}

std::string JobRegistry::stamped(std::string_view text) const {
  return localClockTime(clock_.now()) + "  " + std::string(text);
}

void JobRegistry::log(Job& job, std::string_view text) {
  // The line is stamped and built before the lock is taken, which keeps readers waiting only for
  // the append.
  std::string line = stamped(text);
  {
    sync::WriteLock lock(mutex_);
    job.logs_.push_back(std::move(line));
  }
  events_.write(fmt::format("job {}: {}", job.id(), text));
}

void JobRegistry::detail(const Job* job, std::string_view text) {
  events_.write(job ? fmt::format("job {} detail: {}", job->id(), text)
                    : fmt::format("job detail: {}", text));
}

// The three fields change under one lock, so a poll that sees Done also sees the matching OK and
// Error.
void JobRegistry::end(Job& job, bool ok, std::string_view error) {
  sync::WriteLock lock(mutex_);
  job.error_ = std::string(error);
  job.done_ = true;
  job.ok_ = ok;
}

void JobRegistry::fail(Job& job, std::string_view error) {
  end(job, false, error);
  events_.write(fmt::format("job {} failed: {}", job.id(), error));
}

void JobRegistry::done(Job& job) {
  end(job, true, {});
  // The lock went with end, so a poll may show the job done before this line is in the event log.
  events_.write(fmt::format("job {} done", job.id()));
}

void JobRegistry::stopped(Job& job) {
  end(job, false, kJobStopped);
  events_.write(fmt::format("job {} stopped", job.id()));
}

void JobRegistry::setResult(Job& job, std::string key, json::Value value) {
  sync::WriteLock lock(mutex_);
  job.result_.set(std::move(key), std::move(value));
}

void JobRegistry::replaceResult(Job& job, json::Object result) {
  sync::WriteLock lock(mutex_);
  job.result_ = std::move(result);
}

json::Object JobRegistry::result(const Job& job) const {
  sync::ReadLock lock(mutex_);
  return job.result_;
}

// The shared pointer keeps the job alive after the lock is gone; its fields still need the
// registry's methods.
std::shared_ptr<Job> JobRegistry::find(std::string_view id) const {
  id = text::trim(id);
  sync::ReadLock lock(mutex_);
  const auto at = jobs_.find(id);
  return at == jobs_.end() ? nullptr : at->second;
}

json::Value JobRegistry::view(const Job& job) const {
  // One lock covers the whole copy, so the lines and the end state belong to the same moment.
  sync::ReadLock lock(mutex_);
  json::Array logs;
  for (const std::string& line : job.logs_) logs.emplace_back(line);
  json::Object out;
  out.append("id", job.id_);
  out.append("Logs", json::Value(std::move(logs)));
  out.append("Done", job.done_);
  out.append("OK", job.ok_);
  // An empty error text leaves the key out, so OK is what tells a failure from a success.
  if (!job.error_.empty()) out.append("Error", job.error_);
  if (!job.result_.empty()) out.append("Result", json::Value(job.result_));
  return json::Value(std::move(out));
}

std::optional<std::string> JobRegistry::claimSerial(std::string_view serial,
                                                    std::string_view jobID) {
  sync::Lock lock(serialMutex_);
  // A taken serial is left as it is, and the holder's id is returned. A job that claims its own
  // serial again gets its own id back, not none.
  const auto [at, claimed] = serials_.try_emplace(std::string(serial), std::string(jobID));
  if (claimed) return std::nullopt;
  return at->second;
}

void JobRegistry::releaseSerial(std::string_view serial, std::string_view jobID) {
  sync::Lock lock(serialMutex_);
  const auto at = serials_.find(serial);
  // A job whose claim was refused may call this too; the comparison keeps it from freeing the
  // holder's serial.
  if (at != serials_.end() && at->second == jobID) serials_.erase(at);
}

}  // namespace scanlume::manager
