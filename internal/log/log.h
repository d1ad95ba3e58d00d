#pragma once

// The system's log lines: "2006/01/02 15:04:05.000000 " (local time) followed by the message,
// one line per call, written whole to standard error (or to the installed sink) from any thread.
// Every http(s) URL in a line is redacted on the way out (see redact.h), so a URL inside an
// error text cannot leak a password or token.
//
//   log::line("lan_discovery read_error={}", log::q(error.message));
//   log::event("http_catalog", {{"phase", log::bare(phase)}, {"error", error.message}});

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace scanlume::log {

// The quoted form of a log value (text::quote): double-quoted with escapes.
std::string q(std::string_view text);

// Writes one line: the time prefix, the message (URLs redacted) and a line feed.
void write(std::string_view message);

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  write(fmt::format(format, std::forward<Args>(args)...));
}

// A value of a key=value pair: texts are quoted, numbers and flags are written bare.
class Value {
 public:
  Value(std::string_view text) : text_(q(text)) {}
  Value(const char* text) : text_(q(text)) {}
  Value(const std::string& text) : text_(q(text)) {}
  Value(bool flag) : text_(flag ? "true" : "false") {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
      Value(T number)
      : text_(fmt::format("{}", number)) {}

  // Written as it stands (identifiers, codes, already-shown URLs).
  static Value bare(std::string_view text) { return Value(std::string(text), Bare{}); }

  const std::string& text() const { return text_; }

 private:
  struct Bare {};
  Value(std::string text, Bare) : text_(std::move(text)) {}
  std::string text_;
};

inline Value bare(std::string_view text) {
  return Value::bare(text);
}

struct Field {
  std::string_view key;
  Value value;
};

// "component key=value key=value".
void event(std::string_view component, std::initializer_list<Field> fields);

// Receives each finished line (prefix and line feed included).
using Sink = std::function<void(std::string_view line)>;

// Routes lines to `sink` while alive (tests, or a program that also keeps a log file);
// the previous sink is restored on destruction.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink previous_;
};

// Writes a finished line to standard error in one call; the default sink.
void writeStderr(std::string_view line);

}  // namespace scanlume::log
