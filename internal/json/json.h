#pragma once

// The system's one JSON dialect: a value type whose numbers keep their exact text, a reader,
// a writer, field binding for records (binding.h) and the number printers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/value.h"

namespace scanlume::json {

struct ParseOptions {
  // Read the first value and ignore whatever follows it (as a stream decoder does);
  // otherwise anything but white space after the value is an error.
  bool ignoreTrailingData = false;
  // Deepest nesting of arrays and objects accepted.
  int maxDepth = 1000;
};

// Strict JSON (no comments, no trailing commas). Bytes that are not valid UTF-8 inside strings
// and keys become U+FFFD, one per byte; a key that occurs twice keeps its last value.
Result<Value> parse(std::string_view text, ParseOptions options = {});

// A JSON number as exact text ("12.50", "-0", "1e3"); fails on text that is no JSON number.
Result<Value> parseNumber(std::string_view text);

struct WriteOptions {
  // Two spaces per level, one member or element per line, "key": value; never a final newline.
  bool indent = false;
  // <, > and & as \u003c, \u003e and \u0026.
  bool escapeHtml = true;
  // Every object written with its keys in ascending byte order (maps built by routes).
  bool sortKeys = false;
};

// Numbers are written from their kept text; invalid UTF-8 is written as \ufffd; U+2028 and
// U+2029 are escaped.
std::string write(const Value& value, WriteOptions options = {});
void appendTo(std::string& out, const Value& value, WriteOptions options = {});
// The length of write(value, options) when it is at most `limit`; nullopt when it is longer,
// found without writing the text and without walking past the limit.
std::optional<std::size_t> writtenSize(const Value& value, std::size_t limit,
                                       WriteOptions options = {});

// Gives the object's members (recursively) in ascending byte order of their keys.
void sortKeys(Value& value);

// The canonical bytes over which a signed bundle's signature is computed: numbers read back as
// doubles and written in formatDouble form, objects with sorted keys, no white space, no HTML
// escaping. Fails when a number does not fit a double.
Result<std::string> canonicalJSON(const Value& value);

// Shortest text that reads back to the same double, as JSON writes it: plain notation for
// magnitudes in [1e-6, 1e21) ("0.5", "20", "0.000001"), else exponent form ("1e+21", "1e-7").
// NaN and infinities give "null".
std::string formatDouble(double d);

// The plain "%v" text of a double: shortest digits, exponent notation with at least two
// exponent digits when the decimal exponent is below -4 or at least 6
// ("123456", "1e+06", "1.234567e+06", "1e-05", "20").
std::string formatPlain(double d);

// How defaultText prints numbers: their exact kept text, or read as a double and printed
// with formatPlain (what a reader that decodes numbers as doubles gives).
enum class NumberForm { exact, float64 };

// The default text form of a value: a string as it is, a number per NumberForm, true/false,
// null as "<nil>", an array as "[a b]" and an object as "map[k:v]" with sorted keys.
std::string defaultText(const Value& value, NumberForm numbers = NumberForm::exact);
// The same for a member that may be absent (nullptr): "<nil>".
std::string defaultText(const Value* value, NumberForm numbers = NumberForm::exact);

}  // namespace scanlume::json

#include "internal/json/binding.h"  // IWYU pragma: export
