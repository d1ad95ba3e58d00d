/*
 * Turns a JSON value into text, or measures that text without building it. One writer template
 * walks the value recursively and sends every piece to a sink, which either appends to a string or
 * counts bytes, so the measured size follows the same code as the written text. String content is
 * copied in runs of plain bytes, with escapes and UTF-8 checks handled between runs. A counting
 * sink that passes its limit reports itself full, and the loops then stop early.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/fragments.h"
#include "internal/json/json.h"
#include "internal/json/utf8.h"

namespace scanlume::json {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

// Bytes that are copied as they are when HTML escaping is off (printable ASCII but " and \).
constexpr std::array<bool, 256> safeBytes(bool escapeHtml) {
  // Every byte from 0x80 up stays false, so non-ASCII text always leaves the fast run and gets its
  // UTF-8 check.
  std::array<bool, 256> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = safe['\\'] = false;
  if (escapeHtml) safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr auto kSafe = safeBytes(false);
constexpr auto kHtmlSafe = safeBytes(true);

// Where the writer's text goes: a string, or a count that stops the writer once the text
// would pass a limit (the writer then returns early, its count no longer exact).
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void put(char c) { out_ += c; }
  void put(std::string_view text) { out_.append(text); }
  void put(std::size_t count, char c) { out_.append(count, c); }
  static constexpr bool full() { return false; }

 private:
  std::string& out_;
};

class CountingSink {
 public:
  explicit CountingSink(std::size_t limit) : limit_(limit) {}
  void put(char) { ++size_; }
  void put(std::string_view text) { size_ += text.size(); }
  void put(std::size_t count, char) { size_ += count; }
  // Strictly greater, so a text of exactly limit bytes still counts as fitting.
  bool full() const { return size_ > limit_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t limit_;
  std::size_t size_ = 0;
};

template <class Sink>
void putUnicodeEscape(Sink& out, unsigned code) {
  out.put("\\u");
  // Takes four bits at a time from the top: 0x1F gives the digits 0, 0, 1, f.
  for (int shift = 12; shift >= 0; shift -= 4) out.put(kHex[(code >> shift) & 0xF]);
}

template <class Sink>
void putStringText(Sink& out, std::string_view text, bool escapeHtml) {
  const auto& safe = escapeHtml ? kHtmlSafe : kSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end && !out.full()) {
    // The run is empty when two bytes in a row need handling; putting an empty view then adds
    // nothing.
    const auto* run = p;
    while (p < end && safe[*p]) ++p;
    out.put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.put("\\\"");
          break;
        case '\\':
          out.put("\\\\");
          break;
        case '\b':
          out.put("\\b");
          break;
        case '\f':
          out.put("\\f");
          break;
        case '\n':
          out.put("\\n");
          break;
        case '\r':
          out.put("\\r");
          break;
        case '\t':
          out.put("\\t");
          break;
        default:
          putUnicodeEscape(out, c);
      }
      ++p;
      continue;
    }
    const std::size_t length = detail::utf8SequenceLength(p, end);
    if (length == 0) {
      out.put("\\ufffd");
      ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (length == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      putUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.put(std::string_view(reinterpret_cast<const char*>(p), length));
    }
    p += length;
  }
}

template <class Sink>
void putQuoted(Sink& out, std::string_view text, bool escapeHtml) {
  out.put('"');
  putStringText(out, text, escapeHtml);
  out.put('"');
}

// Holds the sink by reference, so the sink must outlive the writer. The nesting depth is shared by
// the recursive calls and is back at its old value when each array or object ends.
template <class Sink>
class Writer {
 public:
  Writer(Sink& out, WriteOptions options) : out_(out), options_(options) {}

  void write(const Value& value) {
    switch (value.kind()) {
      case Kind::null:
        out_.put("null");
        break;
      case Kind::boolean:
        out_.put(value.asBool() ? "true" : "false");
        break;
      case Kind::number:
        out_.put(value.numberText());
        break;
      case Kind::string:
        putQuoted(out_, value.asString(), options_.escapeHtml);
        break;
      case Kind::array:
        writeArray(value.asArray());
        break;
      case Kind::object:
        writeObject(value.asObject());
        break;
    }
  }

 private:
  void writeArray(const Array& items) {
    if (items.empty()) {
      out_.put("[]");
      return;
    }
    out_.put('[');
    ++depth_;
    for (std::size_t i = 0; i < items.size() && !out_.full(); ++i) {
      if (i > 0) out_.put(',');
      newline();
      write(items[i]);
    }
    // The depth drops before the line break so that the closing bracket lines up with the line
    // that opened it: with indent on, [1] puts 1 after two blanks and ] after none.
    --depth_;
    newline();
    out_.put(']');
  }

  void writeObject(const Object& object) {
    if (object.empty()) {
      out_.put("{}");
      return;
    }
    // Pointers are sorted rather than members, which leaves the const object untouched and copies
    // no values.
    std::vector<const Member*> sorted;
    if (options_.sortKeys) {
      sorted.reserve(object.size());
      for (const Member& m : object) sorted.push_back(&m);
      // Stable, so members with equal keys, which append() can create, keep their relative order.
      // Keys compare by byte value, which puts "B" before "a".
      std::ranges::stable_sort(sorted, {}, &Member::key);
    }
    out_.put('{');
    ++depth_;
    for (std::size_t i = 0; i < object.size() && !out_.full(); ++i) {
      const Member& m = options_.sortKeys ? *sorted[i] : object.members()[i];
      if (i > 0) out_.put(',');
      newline();
      putQuoted(out_, m.key, options_.escapeHtml);
      out_.put(options_.indent ? ": " : ":");
      write(m.value);
    }
    --depth_;
    newline();
    out_.put('}');
  }

  void newline() {
    if (!options_.indent) return;
    out_.put('\n');
    // Two blanks for each open array or object.
    out_.put(2 * depth_, ' ');
  }

  Sink& out_;
  WriteOptions options_;
  std::size_t depth_ = 0;
};

}  // namespace

// Writes the escaped text without the surrounding quotes.
void appendStringText(std::string& out, std::string_view text, bool escapeHtml) {
  StringSink sink(out);
  putStringText(sink, text, escapeHtml);
}

void appendQuoted(std::string& out, std::string_view text, bool escapeHtml) {
  StringSink sink(out);
  putQuoted(sink, text, escapeHtml);
}

void appendTo(std::string& out, const Value& value, WriteOptions options) {
  StringSink sink(out);
  Writer(sink, options).write(value);
}

std::string write(const Value& value, WriteOptions options) {
  std::string out;
  appendTo(out, value, options);
  return out;
}

// Returns the exact size, or nothing once the text is longer than limit. Without indent, [1,2]
// takes 5 bytes: a limit of 5 gives 5, a limit of 4 gives nullopt. After an early stop the closing
// brackets are still counted, but the count only grows, so the sink stays full.
std::optional<std::size_t> writtenSize(const Value& value, std::size_t limit,
                                       WriteOptions options) {
  CountingSink sink(limit);
  Writer(sink, options).write(value);
  if (sink.full()) return std::nullopt;
  return sink.size();
}

// Reorders the value itself, at every depth; array items keep their places and only the objects
// inside them are sorted.
void sortKeys(Value& value) {
  if (value.isArray()) {
    for (Value& item : value.asArray()) sortKeys(item);
  } else if (value.isObject()) {
    auto& members = value.asObject().members();
    std::ranges::stable_sort(members, {}, &Member::key);
    for (Member& m : members) sortKeys(m.value);
  }
}

}  // namespace scanlume::json
