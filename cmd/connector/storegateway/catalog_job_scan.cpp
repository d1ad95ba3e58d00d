/*
 * Finds where each value in a job file begins and ends without loading the file, and hands the raw
 * text to callbacks. Bytes come through ChunkReader a chunk at a time; captureValue and
 * captureString copy one value into a string, and scanArray and scanJobFile decide whether that
 * text is an item or a member. scanJobFile walks the whole file and reports where an items array
 * starts; scanJobItems opens the file afresh at such an offset and walks that array alone. The
 * first error, from reading, structure or a callback, ends the scan.
 */
#include "cmd/connector/storegateway/catalog_job_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/errors/system_error.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"

namespace scanlume::storegateway {
namespace {

constexpr std::size_t kChunk = 1u << 20;
// Far above any product record; keeps a damaged file (a string never closed) from being taken
// into memory whole.
constexpr std::size_t kMaxValueBytes = 64u << 20;

// The file's bytes a chunk at a time, with the offset of the next one.
class ChunkReader {
 public:
  static Result<ChunkReader> open(const std::filesystem::path& path, std::uint64_t offset) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                         &std::fclose);
    if (!file) return fail(systemError("open", path));
    // fseeko accepts a position past the end of the file, so an offset that is too large shows up
    // as an early end at the first read, not here.
    if (offset > 0 && ::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
      return fail(systemError("seek", path));
    }
    return ChunkReader(std::move(file), path, offset);
  }

  // The next byte, or -1 at the end of the file (or on a read failure, kept for error()).
  int peek() {
    if (at_ == buffer_.size() && !refill()) return -1;
    // The cast keeps a 0xFF byte at 255; as a signed char it would read as -1 and pass for the end
    // of the file.
    return static_cast<unsigned char>(buffer_[at_]);
  }
  int get() {
    const int c = peek();
    if (c >= 0) ++at_;
    return c;
  }
  void skipSpace() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++at_;
  }
  std::uint64_t offset() const { return start_ + at_; }
  // Appends the bytes before the next of `stops` in the chunk at hand to out, in one piece.
  void appendRun(std::string& out, std::string_view stops) {
    if (peek() < 0) return;
    const std::string_view rest = std::string_view(buffer_).substr(at_);
    // With no stop in the chunk, find_first_of gives npos and min cuts the run to the rest of the
    // chunk. A run can thus end before a stop, so callers must look at the next byte themselves.
    const std::size_t run = std::min(rest.find_first_of(stops), rest.size());
    out.append(rest.substr(0, run));
    at_ += run;
  }

  // What ended the data early: a read failure, or the end of the file.
  Error ended() const {
    // peek() gives -1 both for a failed read and for the end of the file; readError_ is what tells
    // them apart.
    if (readError_ != 0) return systemError("read", path_, readError_);
    return Error("job file ends early at offset " + std::to_string(offset()));
  }
  Error unexpected(std::string_view wanted) {
    const int c = peek();
    if (c < 0) return ended();
    return Error(fmt::format("job file: {} expected at offset {}", wanted, offset()));
  }

 private:
  ChunkReader(std::unique_ptr<std::FILE, int (*)(std::FILE*)> file, std::filesystem::path path,
              std::uint64_t offset)
      : file_(std::move(file)), path_(std::move(path)), start_(offset) {}

  bool refill() {
    // Moving start_ past the old buffer keeps offset() a file position: after a full first chunk
    // read from 0, start_ is 1048576 and at_ is 0. At the end the buffer is left empty, so
    // repeated calls add nothing.
    start_ += buffer_.size();
    buffer_.resize(kChunk);
    const std::size_t got = std::fread(buffer_.data(), 1, kChunk, file_.get());
    if (got == 0 && std::ferror(file_.get())) readError_ = errno ? errno : EIO;
    buffer_.resize(got);
    at_ = 0;
    return got > 0;
  }

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
  std::filesystem::path path_;
  std::uint64_t start_;  // offset of buffer_[0]
  std::string buffer_;
  std::size_t at_ = 0;
  int readError_ = 0;
};

Result<void> expect(ChunkReader& in, char wanted) {
  in.skipSpace();
  if (in.peek() != static_cast<unsigned char>(wanted)) {
    return fail(in.unexpected(fmt::format("'{}'", wanted)));
  }
  in.get();
  return {};
}

Result<void> withinLimit(const ChunkReader& in, const std::string& out) {
  // The size is checked after text has been appended, so a value can pass the limit by about one
  // chunk before the scan fails.
  if (out.size() <= kMaxValueBytes) return {};
  return fail(fmt::format("job file: value at offset {} too large", in.offset()));
}

Result<void> keep(ChunkReader& in, std::string& out, int c) {
  out.push_back(static_cast<char>(c));
  return withinLimit(in, out);
}

// A string from its opening quote to its closing one, escapes included.
Result<void> captureString(ChunkReader& in, std::string& out) {
  out.push_back(static_cast<char>(in.get()));
  while (true) {
    in.appendRun(out, "\"\\");
    if (auto bounded = withinLimit(in, out); !bounded) return bounded;
    // After a run cut short by the chunk's edge this is an ordinary byte; it is stored and the
    // loop goes on.
    int c = in.get();
    if (c < 0) return fail(in.ended());
    out.push_back(static_cast<char>(c));
    if (c == '"') return {};
    if (c == '\\') {
      // The byte after a backslash is taken whatever it is, so an escaped quote does not close the
      // string, while a quote after an escaped backslash does.
      c = in.get();
      if (c < 0) return fail(in.ended());
      out.push_back(static_cast<char>(c));
    }
  }
}

// One value's text: a string, an object or array up to its matching close, or a bare word.
Result<void> captureValue(ChunkReader& in, std::string& out) {
  out.clear();
  in.skipSpace();
  int c = in.peek();
  if (c < 0) return fail(in.ended());
  if (c == '"') return captureString(in, out);
  if (c == '{' || c == '[') {
    // Both kinds of bracket count alike: [1,{"a":2}] goes 1, 2, 1, 0 and ends there. A mismatched
    // pair such as [} also ends at 0 and is left to the JSON parser. Strings are captured whole so
    // that brackets inside them are not counted.
    int depth = 0;
    do {
      in.appendRun(out, "\"{}[]");
      if (auto bounded = withinLimit(in, out); !bounded) return bounded;
      c = in.peek();
      if (c < 0) return fail(in.ended());
      if (c == '"') {
        if (auto captured = captureString(in, out); !captured) return captured;
        continue;
      }
      out.push_back(static_cast<char>(in.get()));
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
    } while (depth > 0);
    return {};
  }
  constexpr std::string_view kEnds = ",:]}[{\" \t\r\n";
  // The ending byte stays unread for the caller: from 12, this takes 12 and leaves the comma.
  for (; c >= 0 && kEnds.find(static_cast<char>(c)) == std::string_view::npos; c = in.peek()) {
    if (auto kept = keep(in, out, in.get()); !kept) return kept;
  }
  // Nothing was taken, as after the comma in [1,].
  if (out.empty()) return fail(in.unexpected("a value"));
  return {};
}

// The elements of the array that starts here.
Result<void> scanArray(ChunkReader& in, const RawVisitor& onItem) {
  if (auto opened = expect(in, '['); !opened) return opened;
  in.skipSpace();
  if (in.peek() == ']') {
    in.get();
    return {};
  }
  // One buffer serves all elements, so the view given to onItem holds only until the callback
  // returns.
  std::string raw;
  while (true) {
    if (auto captured = captureValue(in, raw); !captured) return captured;
    if (auto visited = onItem(raw); !visited) return visited;
    in.skipSpace();
    const int c = in.get();
    if (c == ']') return {};
    if (c != ',') return fail(c < 0 ? in.ended() : in.unexpected("',' or ']'"));
  }
}

}  // namespace

Result<void> scanJobFile(const std::filesystem::path& path,
                         const std::function<void(std::uint64_t offset)>& onItemsArray,
                         const RawVisitor& onItem, const RawMemberVisitor& onMember) {
  auto opened = ChunkReader::open(path, 0);
  if (!opened) return fail(opened.error());
  ChunkReader& in = *opened;
  if (auto started = expect(in, '{'); !started) return started;
  in.skipSpace();
  bool more = in.peek() != '}';
  // An empty object must skip the loop, which insists on a key each time round; that is also why
  // {"a":1,} fails.
  if (!more) in.get();
  std::string raw;
  while (more) {
    in.skipSpace();
    if (in.peek() != '"') return fail(in.unexpected("a key"));
    raw.clear();
    if (auto captured = captureString(in, raw); !captured) return captured;
    // raw still has its quotes and escapes, so it parses as a JSON string and an escaped spelling
    // of items is recognised too.
    auto key = json::parse(raw);
    if (!key) return fail(key.error());
    if (auto colon = expect(in, ':'); !colon) return colon;
    in.skipSpace();
    if (text::equalsIgnoreAsciiCase(key->asString(), "items") && in.peek() == '[') {
      // Space is already skipped and peek() takes nothing, so this is the offset of the bracket
      // itself, where scanJobItems must find it.
      onItemsArray(in.offset());
      if (auto items = scanArray(in, onItem); !items) return items;
    } else {
      if (auto captured = captureValue(in, raw); !captured) return captured;
      if (auto visited = onMember(key->asString(), raw); !visited) return visited;
    }
    in.skipSpace();
    const int c = in.get();
    if (c != ',' && c != '}') return fail(c < 0 ? in.ended() : in.unexpected("',' or '}'"));
    more = c == ',';
  }
  in.skipSpace();
  // Only white space may follow the object; a second value or stray text fails the scan.
  if (in.peek() >= 0) return fail(in.unexpected("the end of the file"));
  return {};
}

Result<void> scanJobItems(const std::filesystem::path& path, std::uint64_t offset,
                          const RawVisitor& onItem) {
  auto opened = ChunkReader::open(path, offset);
  if (!opened) return fail(opened.error());
  return scanArray(*opened, onItem);
}

}  // namespace scanlume::storegateway
