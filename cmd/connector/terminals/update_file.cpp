// GET /api/cc600/update-file/Scanlume.apk: the CC600 Client app that the central service's
// settings offer, streamed from its source to the terminal without being stored.

#include <charconv>
#include <optional>

#include "cmd/connector/terminals/terminal_routes.h"
#include "cmd/connector/terminals/update_info.h"

namespace scanlume::terminals {

namespace {

// The whole text must be one decimal number: "1048576" gives 1048576, while "12 MB", "-1", an
// empty text and a number past 64 bits give nullopt. A length that cannot be read does not refuse
// the download; the running count in onData then bounds it.
std::optional<std::uint64_t> declaredLength(const httpclient::Headers& headers) {
  const std::string text = headers.get("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return length;
}

}  // namespace

void TerminalRoutes::updateFile(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "GET") return Reply::detail(405, "method_not_allowed").writeTo(w);
  auto device = authenticateDevice(devices_, request);
  if (!device) return writeAuthFailure(w, device.error());
  auto config = loadConfig();
  if (!config) return Reply::detail(503, "config_unavailable").writeTo(w);
  // The terminal's version plays no part here: info.available is not consulted, so a terminal
  // already on the offered version can fetch the file again.
  const CC600UpdateInfo info = cc600UpdateInfo("", *config);
  if (!info.enabled || info.version.empty() || info.apkURL.empty()) {
    return Reply::detail(404, "cc600_update_not_available").writeTo(w);
  }

  if (!httpclient::checkRequestURL(info.apkURL)) {
    return Reply::detail(502, "bad_central_update_url").writeTo(w);
  }

  const std::uint64_t cap = context_.updateFile.maxBytes;
  // Both callbacks write these by reference, and the code after stream() reads them to choose the
  // reply. A status still 0 there means no response head arrived.
  int upstreamStatus = 0;
  bool tooLarge = false;
  bool started = false;
  std::uint64_t sent = 0;
  httpclient::Stream stream;
  // Returning false before writeHeader leaves the response unsent, so an error reply can still
  // follow.
  stream.onHead = [&](const httpclient::Response& head) {
    upstreamStatus = head.status;
    if (!head.ok()) return false;
    const auto length = declaredLength(head.headers);
    // A length equal to the cap passes.
    if (length && *length > cap) {
      tooLarge = true;
      return false;
    }
    w.header().set("Content-Type", "application/vnd.android.package-archive");
    w.header().set("Content-Disposition", "attachment; filename=\"Scanlume.apk\"");
    w.header().set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    if (length && *length > 0) w.header().set("Content-Length", std::to_string(*length));
    w.writeHeader(200);
    started = true;
    return w.flush();
  };
  // Ends the download once the cap is reached or the terminal has gone.
  stream.onData = [&](std::string_view data) {
    // sent never exceeds cap, so the subtraction cannot wrap. With a cap of 100 and 90 sent, a
    // chunk of 30 is cut to 10, then the download ends.
    data =
        data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), cap - sent)));
    if (!data.empty() && !w.write(data)) return false;
    sent += data.size();
    return sent < cap;
  };
  httpclient::Request download;
  download.url = info.apkURL;
  (void)updateClient_.stream(download, stream);
  // Once the status is out, a failure can only end the transfer early.
  if (started) return;
  // Must come before the status check: an oversized file arrives with a success status and would
  // otherwise be reported as central_update_http_200.
  if (tooLarge) return Reply::detail(502, "central_update_too_large").writeTo(w);
  if (upstreamStatus != 0) {
    return Reply::detail(502, "central_update_http_" + std::to_string(upstreamStatus)).writeTo(w);
  }
  Reply::detail(502, "central_update_unavailable").writeTo(w);
}

}  // namespace scanlume::terminals
