/*
 * Reads and rewrites KEY=value text purely in memory; callers do the file access. parseINI and
 * mergeINI share splitLines and settingLine, so they agree on which lines are settings, and both
 * match keys in upper case. mergeINI rewrites first, then appends, and only then drops blank lines
 * from the end, so blank lines in front of an appended key survive.
 */
#include "wince-helper/ini.h"

#include <array>
#include <set>
#include <vector>

#include "internal/text/text.h"

namespace scanlume::wince {

namespace {

// The keys mergeINI appends when missing, in this order.
constexpr std::array<std::string_view, 8> kAppendedKeys = {
    "SERVER", "DEVICE_CODE", "DEVICE_NAME",       "DEVICE_ID",
    "PIN",    "VOICE",       "HEARTBEAT_SECONDS", "WAIT_SCREEN_SECONDS"};

// Splits at line feeds after dropping the \r of each CRLF; a lone \r stays in its line. Text that
// ends in a break yields a final empty string: "A=1\r\n" gives "A=1" and "".
std::vector<std::string> splitLines(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified += text[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t end = unified.find('\n', start);
    lines.push_back(unified.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

bool settingLine(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.front() != '#' && trimmed.front() != ';';
}

}  // namespace

IniValues parseINI(std::string_view bytes) {
  IniValues values;
  for (const std::string& line : splitLines(bytes)) {
    const std::string_view trimmed = text::trim(line);
    if (!settingLine(trimmed)) continue;
    const size_t equals = trimmed.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the first = separates, so "name=a=2" stores "a=2" under NAME.
    values[text::toUpper(text::trim(trimmed.substr(0, equals)))] =
        std::string(text::trim(trimmed.substr(equals + 1)));
  }
  return values;
}

std::string mergeINI(std::string_view old, const IniValues& values) {
  std::vector<std::string> lines = splitLines(old);
  // Upper-case keys already rewritten in the file; the append loop skips them so that no key gains
  // a second line.
  std::set<std::string, std::less<>> present;
  for (std::string& line : lines) {
    if (!settingLine(text::trim(line))) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = text::trim(std::string_view(line).substr(0, equals));
    const std::string upper = text::toUpper(key);
    auto value = values.find(upper);
    if (value == values.end()) continue;
    // key is a view into line, so the whole new text is built before the assignment replaces what
    // the view points to.
    line = std::string(key) + "=" + value->second;
    present.insert(upper);
  }
  for (std::string_view key : kAppendedKeys) {
    auto value = values.find(key);
    if (value != values.end() && !present.contains(key)) {
      lines.push_back(std::string(key) + "=" + value->second);
    }
  }
  while (!lines.empty() && text::trim(lines.back()).empty()) lines.pop_back();
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

std::string boolOption(std::string_view text, std::string_view fallback) {
  const std::string value = text::toLower(text::trim(text));
  if (value == "1" || value == "true" || value == "yes" || value == "on") return "1";
  if (value == "0" || value == "false" || value == "no" || value == "off") return "0";
  return std::string(fallback);
}

std::string tailLines(std::string_view text, int n) {
  if (n < 1) n = 1;
  std::string withoutReturns;
  for (char c : text) {
    if (c != '\r') withoutReturns += c;
  }
  // These views point into withoutReturns, which must stay unchanged until out is built.
  std::vector<std::string_view> lines;
  std::string_view rest = withoutReturns;
  while (true) {
    const size_t end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Three lines with n = 2 start at index 1. The comparison comes first because the unsigned
  // subtraction would wrap when there are fewer lines than n.
  const size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace scanlume::wince
