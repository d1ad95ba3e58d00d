/*
 * Finds 1C base lists in folders named by environment variables, parses each one and merges the
 * results into a single sorted list with warnings. listOneCBases builds the candidate paths and
 * reads them; parseIBases splits a file into sections and hands a section's Connect line to
 * connectionOf, which gathers the keys through forEachKeyValue. Repeats are dropped twice, first
 * among paths and then among bases, and both times the earliest one stays. No state is kept
 * between calls.
 */
#include "manager/onec/bases.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "internal/files/files.h"
#include "internal/text/ascii.h"
#include "internal/text/replace.h"
#include "internal/text/text.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Connection {
  std::string type;
  std::string value;
};

bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Every `File`, `Srvr` or `Ref` key (any case), an "=" between optional white space, and a value
// in double quotes, as the regular expression (?i)(File|Srvr|Ref)\s*=\s*"([^"]*)" finds them;
// called with each key lower-cased and its value.
void forEachKeyValue(std::string_view line,
                     const std::function<void(std::string_view, std::string)>& take) {
  // A failed match moves on by one character, as a regex search would, and no word boundary is
  // asked for: in `Profile="x"` the scan finds `file` at the fourth character.
  std::size_t at = 0;
  while (at < line.size()) {
    std::string_view key;
    for (std::string_view candidate : {"file", "srvr", "ref"}) {
      if (text::startsWithIgnoreAsciiCase(line.substr(at), candidate)) key = candidate;
    }
    std::size_t next = at + key.size();
    while (!key.empty() && next < line.size() && isRegexSpace(line[next])) ++next;
    if (key.empty() || next >= line.size() || line[next] != '=') {
      ++at;
      continue;
    }
    ++next;
    while (next < line.size() && isRegexSpace(line[next])) ++next;
    // A missing opening quote and a missing closing quote both end as npos, so either one counts
    // as no match.
    const std::size_t close =
        next < line.size() && line[next] == '"' ? line.find('"', next + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      ++at;
      continue;
    }
    take(key, std::string(line.substr(next + 1, close - next - 1)));
    // Going on after the closing quote keeps text inside a matched value from being taken for a
    // key.
    at = close + 1;
  }
}

// The connection of one Connect line: a file base, else a server base with both halves, else
// the base as the 1C list names it.
Connection connectionOf(std::string_view line, const std::string& baseName) {
  std::string file, server, ref;
  // Each match overwrites the one before, so the later of two equal keys counts, even when its
  // value is empty.
  forEachKeyValue(line, [&](std::string_view key, std::string value) {
    if (key == "file") file = std::move(value);
    if (key == "srvr") server = std::move(value);
    if (key == "ref") ref = std::move(value);
  });
  if (!file.empty()) return {"File", file};
  if (!server.empty() && !ref.empty()) {
    while (!server.empty() && (server.back() == '\\' || server.back() == '/')) server.pop_back();
    // Separators at the server's end are gone by now, so one backslash joins the halves:
    // `srv1:1541\/` and `shop` give `srv1:1541\shop`.
    return {"Server", server + "\\" + ref};
  }
  return {"IBName", baseName};
}

}  // namespace

json::Value OneCBase::toJSON() const {
  return json::Value::object({{"name", name},
                              {"connection_type", connection_type},
                              {"connection_value", connection_value},
                              {"source_path", source_path}});
}

std::vector<OneCBase> parseIBases(std::string_view content, const std::string& path) {
  // Left in place, the mark would stand before the first `[` and that header would not be
  // recognised.
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  const std::string normalised = text::replaceAll(std::string(content), "\r\n", "\n");
  std::vector<OneCBase> bases;
  std::string current;
  // A view into normalised, which must stay alive and unchanged while the loop runs.
  std::string_view rest = normalised;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string line(text::trim(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('[') && line.ends_with(']') && line.size() >= 2) {
      // An empty name, as from `[]`, leaves no section open, so lines up to the next header are
      // skipped.
      current = std::string(text::trim(std::string_view(line).substr(1, line.size() - 2)));
      continue;
    }
    if (current.empty() || !text::startsWithIgnoreAsciiCase(line, "connect=")) continue;
    Connection connection = connectionOf(line, current);
    bases.push_back({.name = current,
                     .connection_type = std::move(connection.type),
                     .connection_value = std::move(connection.value),
                     .source_path = path});
    // Closes the section: a second Connect line before the next header adds nothing.
    current.clear();
  }
  return bases;
}

std::string processVariable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, and gives null for an
  // unset variable.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

BaseList listOneCBases(const EnvironmentLookup& environment) {
  std::vector<fs::path> candidates;
  std::set<std::string> seenPaths;
  for (std::string_view variable : {"APPDATA", "LOCALAPPDATA", "ProgramData", "ALLUSERSPROFILE"}) {
    const std::string folder(text::trim(environment(variable)));
    if (folder.empty()) continue;
    for (std::string_view client : {"1CEStart", "1Cv8"}) {
      fs::path candidate = fs::path(folder) / "1C" / client / "ibases.v8i";
      // Two variables that name the same folder in different case give one candidate, and its path
      // keeps the first spelling.
      if (seenPaths.insert(text::toLower(candidate.lexically_normal().string())).second) {
        candidates.push_back(std::move(candidate));
      }
    }
  }

  BaseList list;
  std::set<std::string> seenBases;
  for (const fs::path& candidate : candidates) {
    // Three outcomes: an error becomes a warning, an empty optional means there is no such file,
    // and otherwise the text is parsed.
    auto content = files::readFileIfExists(candidate);
    if (!content) {
      list.warnings.push_back(candidate.filename().string() + ": " + content.error().message);
      continue;
    }
    if (!*content) continue;
    for (OneCBase& base : parseIBases(**content, candidate.string())) {
      // The key must be built before base is moved from. The name is part of it, so one connection
      // listed under two names stays as two bases.
      const std::string key =
          text::toLower(base.connection_type + "|" + base.connection_value + "|" + base.name);
      if (seenBases.insert(key).second) list.bases.push_back(std::move(base));
    }
  }
  // std::sort is not stable: bases whose names differ only in case may come out in either order.
  std::sort(list.bases.begin(), list.bases.end(), [](const OneCBase& a, const OneCBase& b) {
    return text::toLower(a.name) < text::toLower(b.name);
  });
  return list;
}

}  // namespace scanlume::manager::onec
