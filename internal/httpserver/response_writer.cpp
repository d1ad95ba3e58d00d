/*
 * Collects what a handler writes and decides, as late as it can, how the body's end is marked. A
 * reply still unsent when finish runs goes out in one piece with a computed length; one that grows
 * past the threshold on a worker thread is streamed through flush, under a declared length, in
 * chunks or up to the close. The framing is chosen before head() runs, because both the head and
 * appendBody follow it. Once a send has failed, later writes are refused and finish closes the
 * connection.
 */
#include "internal/httpserver/response_writer.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "internal/text/ascii.h"

namespace scanlume::httpserver {

namespace bhttp = boost::beast::http;

namespace {

// Handlers' output is sent in pieces of about this size; smaller replies go out whole.
constexpr std::size_t kFlushThreshold = 64 * 1024;

// The text is formatted again only when the second changes. Each thread has its own buffer, so no
// lock is needed; the view holds until the same thread's next call.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return text;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Bytes from 128 up are refused whether char is signed (they are negative) or not.
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  // A line break in a value would start a new field.
  for (const char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

}  // namespace

Exchange::Exchange(ResponseSink& connection, const Request& request)
    : connection_(connection),
      onIoThread_(request.onIoThread()),
      head_(text::equalsIgnoreAsciiCase(request.method, "HEAD")),
      http10_(request.versionMajor == 1 && request.versionMinor == 0) {}

bool Exchange::write(std::string_view data) {
  if (failed_) return false;
  writeHeader(200);
  if (!bodyAllowed()) return true;
  if (head_) {
    // A HEAD reply sends no body, but its size is counted so that finish can state the length a
    // GET would have had.
    unsentHeadBody_ += data.size();
    return true;
  }
  buffer_.append(data);
  return buffer_.size() < kFlushThreshold || flush();
}

bool Exchange::flush() {
  if (failed_) return false;
  writeHeader(200);
  // The output stays in buffer_ until finish, so on this thread it may grow well past
  // kFlushThreshold.
  if (onIoThread_) return true;
  std::string out;
  if (!headSent_) {
    startStreaming();
    out = head(false);
  }
  appendBody(out);
  if (out.empty()) return true;
  if (!connection_.send(std::move(out))) failed_ = true;
  return !failed_;
}

bool Exchange::finish(bool requestKeepAlive, bool bodyFailed) {
  if (failed_) return connection_.finish({}, false, onIoThread_);
  writeHeader(200);
  // Settled before head() is built, which writes "Connection: close" from it. Unread bytes of the
  // request body would otherwise be taken for the start of the next request.
  keepAlive_ = requestKeepAlive && !bodyFailed && connection_.bodyConsumed() &&
               !text::equalsIgnoreAsciiCase(headers_.get("Connection"), "close");
  std::string out;
  if (!headSent_) {
    if (!declaredLength()) {
      framing_ = Framing::length;
      declared_ = buffer_.size() + unsentHeadBody_;
    }
    out = head(bodyAllowed());
  }
  appendBody(out);
  if (framing_ == Framing::chunked) out.append("0\r\n\r\n");
  if (framing_ == Framing::close) keepAlive_ = false;
  // With 10 bytes declared and 7 sent, the client would wait for 3 more; only closing tells it
  // that none will come.
  if (framing_ == Framing::length && !head_ && bodyAllowed() && sent_ != declared_) {
    keepAlive_ = false;  // the body does not match its declared length
  }
  return connection_.finish(std::move(out), keepAlive_, onIoThread_);
}

void Exchange::failHandler() {
  // The status line is already out and cannot be changed. finish then closes without the final
  // chunk, so the client of a chunked reply can tell that it was cut short.
  if (headSent_ || failed_) {
    failed_ = true;
    return;
  }
  headers_ = Headers();
  headers_.set("Content-Type", "text/plain; charset=utf-8");
  // Set directly, because writeHeader would keep a status the handler had chosen earlier.
  status_ = 500;
  buffer_ = "Internal Server Error\n";
  unsentHeadBody_ = 0;
  keepAliveForbidden_ = true;
}

// Also switches framing_ and declared_ to the handler's length. The whole value must be digits:
// "12abc" is removed and counts as not set.
bool Exchange::declaredLength() {
  const std::string* value = headers_.find("Content-Length");
  if (!value) return false;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) {
    headers_.remove("Content-Length");
    return false;
  }
  framing_ = Framing::length;
  declared_ = length;
  return true;
}

void Exchange::startStreaming() {
  if (!bodyAllowed() || head_) {
    framing_ = Framing::none;
  } else if (!declaredLength()) {
    // HTTP/1.0 has no chunked coding, so there the close of the connection marks the end.
    framing_ = http10_ ? Framing::close : Framing::chunked;
  }
}

std::string Exchange::head(bool withLength) {
  headSent_ = true;
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " +
                    std::string(bhttp::obsolete_reason(bhttp::int_to_status(status_))) + "\r\n";
  for (const auto& [name, value] : headers_.fields()) {
    // The framing fields are written below from framing_, declared_ and keepAlive_; copying the
    // handler's own could repeat or contradict them.
    if (!validFieldName(name) || text::equalsIgnoreAsciiCase(name, "Content-Length") ||
        text::equalsIgnoreAsciiCase(name, "Transfer-Encoding") ||
        text::equalsIgnoreAsciiCase(name, "Connection")) {
      continue;
    }
    appendField(out, name, value);
  }
  if (!headers_.has("Date")) appendField(out, "Date", httpDate());
  if (framing_ == Framing::length && (withLength || headers_.has("Content-Length"))) {
    appendField(out, "Content-Length", std::to_string(declared_));
  }
  if (framing_ == Framing::chunked) appendField(out, "Transfer-Encoding", "chunked");
  if (framing_ == Framing::close || !keepAlive_) {
    appendField(out, "Connection", "close");
  } else if (http10_) {
    appendField(out, "Connection", "keep-alive");  // an HTTP/1.0 client closes otherwise
  }
  out.append("\r\n");
  return out;
}

void Exchange::appendBody(std::string& out) {
  // An empty chunk would have size 0, which ends a chunked body too early.
  if (buffer_.empty()) return;
  // With 10 declared, 7 sent and 5 buffered, only 3 bytes are kept. sent_ therefore never passes
  // declared_, and the subtraction cannot wrap.
  if (framing_ == Framing::length && sent_ + buffer_.size() > declared_) {
    buffer_.resize(static_cast<std::size_t>(declared_ - sent_));  // never past the declared end
  }
  if (framing_ == Framing::chunked) {
    // The chunk size is written in hexadecimal, 255 bytes as "ff"; a 64-bit size needs at most 16
    // digits.
    char size[20];
    const auto end = std::to_chars(size, size + sizeof size, buffer_.size(), 16).ptr;
    out.append(size, end);
    out.append("\r\n");
    out.append(buffer_);
    out.append("\r\n");
  } else if (framing_ != Framing::none) {
    out.append(buffer_);
  }
  sent_ += buffer_.size();
  buffer_.clear();
}

}  // namespace scanlume::httpserver
