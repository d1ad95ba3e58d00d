/*
 * Answers a request for content of known size that can be read at any offset, honouring
 * conditional and range headers. serveFile opens and checks a path, serveOpenFile wraps the
 * descriptor and its stat data in a Content, and serveContent picks 304, 416, 206 or 200 and then
 * copies the bytes in blocks. Response headers have to be set before writeHeader, so the range is
 * settled before anything is sent.
 */
#include "internal/httpserver/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "internal/errors/system_error.h"

namespace scanlume::httpserver {

namespace {

using std::chrono::system_clock;

// The last byte is start + length - 1; Content-Range needs that inclusive form.
struct Range {
  std::uint64_t start;
  std::uint64_t length;
};

// Takes only a text that is a number from end to end: "12x", a sign or a value beyond 64 bits
// gives nullopt, not a partial or clipped number.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// none and several both lead to the whole content with 200; unsatisfiable and invalid both lead to
// 416, but only the former reports the size.
enum class RangeKind { none, single, several, unsatisfiable, invalid };

// One "bytes=" range resolved against the size; several, invalid and unsatisfiable ones are
// told apart so that only a single satisfiable range is served partly.
RangeKind parseRange(std::string_view header, std::uint64_t size, Range& range) {
  if (header.empty()) return RangeKind::none;
  if (!header.starts_with("bytes=")) return RangeKind::invalid;
  const std::string_view bounds = trimSpace(header.substr(6));
  if (bounds.find(',') != std::string_view::npos) return RangeKind::several;
  const std::size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return RangeKind::invalid;
  const auto first = trimSpace(bounds.substr(0, dash));
  const auto last = trimSpace(bounds.substr(dash + 1));
  if (first.empty()) {
    // The last n bytes.
    const auto suffix = parseNumber(last);
    if (!suffix) return RangeKind::invalid;
    if (*suffix == 0 || size == 0) return RangeKind::unsatisfiable;
    // A suffix longer than the content means all of it: "-500" of 200 bytes gives {0, 200}, of
    // 1200 bytes {700, 500}.
    const std::uint64_t length = std::min(*suffix, size);
    range = {size - length, length};
    return RangeKind::single;
  }
  const auto start = parseNumber(first);
  if (!start) return RangeKind::invalid;
  // This also catches empty content, so size - 1 below cannot wrap around.
  if (*start >= size) return RangeKind::unsatisfiable;
  std::uint64_t end = size - 1;
  if (!last.empty()) {
    const auto given = parseNumber(last);
    if (!given || *given < *start) return RangeKind::invalid;
    end = std::min(*given, size - 1);
  }
  // Both bounds are inclusive, hence the + 1: "0-999" of 500 bytes has its end cut to 499 and
  // gives {0, 500}.
  range = {*start, end - *start + 1};
  return RangeKind::single;
}

bool notModified(const Request& request, const Content& content) {
  if (!content.modified || (request.method != "GET" && request.method != "HEAD")) return false;
  const auto since = parseHttpTime(request.headers.get("If-Modified-Since"));
  // HTTP dates carry whole seconds. Without the floor, a file changed at 10.7 s and announced as
  // 10 would look newer than the client's copy each time.
  return since && std::chrono::floor<std::chrono::seconds>(*content.modified) <= *since;
}

// If-Range with a date: the range holds only while the content is unchanged since then.
bool rangeStillValid(const Request& request, const Content& content) {
  const std::string* condition = request.headers.find("If-Range");
  if (!condition) return true;
  // An entity tag does not parse as a date, so it counts as a mismatch and the whole content is
  // sent.
  const auto date = parseHttpTime(*condition);
  return date && content.modified &&
         std::chrono::floor<std::chrono::seconds>(*content.modified) == *date;
}

}  // namespace

std::string httpTime(system_clock::time_point time) {
  const std::time_t seconds = system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::optional<system_clock::time_point> parseHttpTime(std::string_view text) {
  std::tm utc{};
  const std::string copy(trimSpace(text));
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  return system_clock::from_time_t(timegm(&utc));
}

void serveContent(const Request& request, ResponseWriter& w, const Content& content) {
  if (content.modified) w.header().set("Last-Modified", httpTime(*content.modified));
  if (notModified(request, content)) {
    w.header().remove("Content-Type");
    w.header().remove("Content-Length");
    w.writeHeader(304);
    return;
  }
  w.header().set("Accept-Ranges", "bytes");
  Range range{0, content.size};
  int status = 200;
  // A failed If-Range leaves the header empty, which parseRange reports as none.
  const std::string header = rangeStillValid(request, content) ? request.headers.get("Range") : "";
  switch (parseRange(header, content.size, range)) {
    case RangeKind::single:
      status = 206;
      w.header().set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                          std::to_string(range.start + range.length - 1) + "/" +
                                          std::to_string(content.size));
      break;
    case RangeKind::unsatisfiable:
      w.header().set("Content-Range", "bytes */" + std::to_string(content.size));
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(416);
      w.write("invalid range: failed to overlap\n");
      return;
    case RangeKind::invalid:
      w.header().set("Content-Type", "text/plain; charset=utf-8");
      w.writeHeader(416);
      w.write("invalid range\n");
      return;
    case RangeKind::none:
    case RangeKind::several:
      range = {0, content.size};
      break;
  }
  w.header().set("Content-Length", std::to_string(range.length));
  w.writeHeader(status);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (request.method == "HEAD") return;
  std::string buffer(64 * 1024, '\0');
  std::uint64_t offset = range.start;
  std::uint64_t left = range.length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    auto count = content.readAt(offset, std::span<char>(buffer.data(), want));
    // A read that fails midway cannot change the status any more; the short body ends the
    // connection, which tells the client.
    if (!count || *count == 0) return;
    if (!w.write(std::string_view(buffer.data(), *count))) return;
    offset += *count;
    // Advancing by the count read, not the count wanted, lets a short read resume where it
    // stopped.
    left -= *count;
  }
}

// A failure is returned before anything is written to w, so the caller can still send its own
// reply. Success does not mean that the whole body went out.
Result<void> serveFile(const Request& request, ResponseWriter& w,
                       const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path));
  // Declared only after the check of fd, so it closes a valid descriptor on every later return.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(systemError("stat", path));
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (!S_ISREG(info.st_mode)) return fail(path.string() + ": not a regular file");
  serveOpenFile(request, w, fd, info);
  return {};
}

// The descriptor stays the caller's and must remain open until this returns; info must describe
// that same file.
void serveOpenFile(const Request& request, ResponseWriter& w, int fd, const struct stat& info) {
  Content content;
  content.size = static_cast<std::uint64_t>(info.st_size);
  content.modified = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  content.readAt = [fd](std::uint64_t offset, std::span<char> into) -> Result<std::size_t> {
    // pread leaves the file position alone. Zero means the file now ends before the offset, and
    // serveContent then stops.
    const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
    if (n < 0) return fail(Error("read: " + systemMessage(errno)));
    return static_cast<std::size_t>(n);
  };
  serveContent(request, w, content);
}

}  // namespace scanlume::httpserver
