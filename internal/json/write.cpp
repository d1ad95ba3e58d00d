#include <algorithm>
#include <array>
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
  std::array<bool, 256> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  safe['"'] = safe['\\'] = false;
  if (escapeHtml) safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr auto kSafe = safeBytes(false);
constexpr auto kHtmlSafe = safeBytes(true);

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

void appendStringText(std::string& out, std::string_view text, bool escapeHtml) {
  const auto& safe = escapeHtml ? kHtmlSafe : kSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && safe[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendUnicodeEscape(out, c);
      }
      ++p;
      continue;
    }
    const std::size_t length = detail::utf8SequenceLength(p, end);
    if (length == 0) {
      out += "\\ufffd";
      ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (length == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      appendUnicodeEscape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
    }
    p += length;
  }
}

void appendQuoted(std::string& out, std::string_view text, bool escapeHtml) {
  out += '"';
  appendStringText(out, text, escapeHtml);
  out += '"';
}

namespace {

class Writer {
 public:
  Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

  void write(const Value& value) {
    switch (value.kind()) {
      case Kind::null:
        out_ += "null";
        break;
      case Kind::boolean:
        out_ += value.asBool() ? "true" : "false";
        break;
      case Kind::number:
        out_ += value.numberText();
        break;
      case Kind::string:
        appendQuoted(out_, value.asString(), options_.escapeHtml);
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
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      newline();
      write(items[i]);
    }
    --depth_;
    newline();
    out_ += ']';
  }

  void writeObject(const Object& object) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const Member*> sorted;
    if (options_.sortKeys) {
      sorted.reserve(object.size());
      for (const Member& m : object) sorted.push_back(&m);
      std::ranges::stable_sort(sorted, {}, &Member::key);
    }
    out_ += '{';
    ++depth_;
    for (std::size_t i = 0; i < object.size(); ++i) {
      const Member& m = options_.sortKeys ? *sorted[i] : object.members()[i];
      if (i > 0) out_ += ',';
      newline();
      appendQuoted(out_, m.key, options_.escapeHtml);
      out_ += options_.indent ? ": " : ":";
      write(m.value);
    }
    --depth_;
    newline();
    out_ += '}';
  }

  void newline() {
    if (!options_.indent) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  WriteOptions options_;
  std::size_t depth_ = 0;
};

}  // namespace

void appendTo(std::string& out, const Value& value, WriteOptions options) {
  Writer(out, options).write(value);
}

std::string write(const Value& value, WriteOptions options) {
  std::string out;
  appendTo(out, value, options);
  return out;
}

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
