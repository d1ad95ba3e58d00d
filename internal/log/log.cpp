/*
 * Builds timestamped log lines and hands them to one process-wide sink. Events are joined into a
 * message and take the same path as plain messages: time prefix, URL redaction, line feed, then
 * delivery under the mutex. The line is finished before the lock is taken, so threads wait only
 * for delivery. Scoped sinks swap the shared sink under that same mutex.
 */
#include "internal/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "internal/log/redact.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"

namespace scanlume::log {

namespace {

sync::Mutex& sinkMutex() {
  // Built on first use, so logging also works during static initialisation.
  static sync::Mutex mu;
  return mu;
}

// Guarded by sinkMutex(); the lock is held while a line is delivered, so lines never
// interleave whatever the sink does.
Sink& currentSink() REQUIRES(sinkMutex()) {
  static Sink sink = writeStderr;
  return sink;
}

// "2006/01/02 15:04:05.000000 " in local time.
std::string timePrefix() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  // The remainder takes the sign of the count, so before the epoch -1 becomes 999999.
  if (micros < 0) micros += 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     micros);
}

}  // namespace

std::string q(std::string_view text) {
  return text::quote(text);
}

void write(std::string_view message) {
  std::string line = timePrefix();
  line += redactURLsInText(message);
  // The prefix keeps line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  sync::Lock lock(sinkMutex());
  currentSink()(line);
}

void event(std::string_view component, std::initializer_list<Field> fields) {
  std::string message(component);
  for (const auto& field : fields) {
    message += ' ';
    message += field.key;
    message += '=';
    message += field.value.text();
  }
  write(message);
}

ScopedSink::ScopedSink(Sink sink) {
  sync::Lock lock(sinkMutex());
  previous_ = std::exchange(currentSink(), std::move(sink));
}

// Puts back the sink found at construction, so nested instances must end in reverse order.
ScopedSink::~ScopedSink() {
  sync::Lock lock(sinkMutex());
  currentSink() = std::move(previous_);
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    // A short write leaves the rest for the next round.
    line.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace scanlume::log
