// POST /api/client-log: a terminal's client events, one JSON line each in video-events.log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "cmd/connector/terminals/terminal_routes.h"
#include "cmd/connector/terminals/text_fields.h"
#include "internal/clock/unix_time.h"
#include "internal/sync/mutex.h"
#include "internal/sys/fd.h"

namespace scanlume::terminals {

namespace {

constexpr std::size_t kMaxEventBody = 16384;
// Compared with the size before the new line is added, so the log can pass 1048576 bytes by up to
// one append before the next event rotates it.
constexpr off_t kRotateAbove = 1048576;

struct ClientLogEvent {
  std::string kind;
  std::string event;
  // Optional so that an event without details is logged as null, distinct from an empty object.
  std::optional<json::Object> details;
  std::int64_t at = 0;
  static constexpr auto jsonFields() {
    using E = ClientLogEvent;
    return json::fields(json::field("kind", &E::kind), json::field("event", &E::event),
                        json::field("details", &E::details), json::field("at", &E::at));
  }
};

// Builds one newline-terminated JSON record. client_at is the time the client claims and server_at
// is this side's clock in milliseconds, so the two can be compared.
std::string logLine(const ClientLogEvent& event, std::string_view deviceID,
                    std::int64_t serverAtMs) {
  json::Value details = nullptr;
  if (event.details) {
    details = *event.details;
    // Sorted so that equal details give equal text whatever order the client sent them in.
    json::sortKeys(details);
  }
  json::Object line;
  line.append("client_at", event.at);
  line.append("details", std::move(details));
  line.append("device_id", cleanField(deviceID, 120));
  line.append("event", cleanField(event.event, 80));
  line.append("kind", cleanField(event.kind, 32));
  line.append("server_at", serverAtMs);
  std::string text = json::write(json::Value(std::move(line)));
  text.push_back('\n');
  return text;
}

}  // namespace

// Authentication comes before the body is read. The logged device id is taken from the
// authenticated record, so a client cannot log under another id through the body.
void TerminalRoutes::clientLog(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return Reply::detail(405, "method_not_allowed").writeTo(w);
  auto device = authenticateDevice(devices_, request);
  if (!device) return writeAuthFailure(w, device.error());
  auto body = request.readPrefix(kMaxEventBody);
  auto event = body ? decodeJSONBody<ClientLogEvent>(*body) : std::unexpected(body.error());
  if (!event) return Reply::detail(400, "bad_json").writeTo(w);

  appendClientLog(logLine(*event, (*device)->device_id, clock::unixMillis(devices_.clock())));
  Reply{200, json::Value::object({{"ok", true}}), {}}.writeTo(w);
}

// Failures are not reported: a lost event must not fail the terminal's request.
void TerminalRoutes::appendClientLog(const std::string& line) {
  const std::string path = (context_.dataDir / "video-events.log").string();
  const std::string previous = path + ".1";
  // Covers the size check, the rename and the append together. Otherwise two requests could both
  // see a full log, and the second rename would replace the .1 file with the log just started.
  sync::Lock lock(clientLogMu_);
  struct stat info {};
  // A failing stat, as before the first event, skips the rotation. One older log is kept; rotating
  // again discards the previous .1.
  if (::stat(path.c_str(), &info) == 0 && info.st_size > kRotateAbove) {
    ::unlink(previous.c_str());
    ::rename(path.c_str(), previous.c_str());
  }
  const sys::Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return;
  (void)!::write(file.get(), line.data(), line.size());
}

}  // namespace scanlume::terminals
