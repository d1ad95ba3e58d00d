/*
 * Brings CeRHost to the front or starts it, driving the Windows tools tasklist and taskkill. The
 * process list is parsed from CSV into ids, which go to the window callback; if that raises
 * nothing, the same ids are ended and a new copy is launched. A lock spans the whole sequence,
 * pauses included, so a second caller lists processes after the first has finished.
 */
#include "internal/sync/mutex.h"
#include "manager/tooling/wince/cerhost.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "internal/platform/detached_start.h"
#include "internal/platform/program_run.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/windowstools/windows_tools.h"

namespace scanlume::manager {

namespace {

constexpr std::string_view kImage = "CeRHost.exe";
// The tools have no limit of their own on Windows; this only keeps a stuck one from holding
// the route for ever.
constexpr clock::Duration kToolTimeout = std::chrono::minutes(1);
constexpr clock::Duration kAfterEnding = std::chrono::milliseconds(500);
constexpr clock::Duration kAfterStart = std::chrono::milliseconds(750);

// One CSV record's fields: quoted fields with "" for a quotation mark inside, or bare ones.
std::vector<std::string> csvFields(std::string_view line) {
  // Starts with one empty field, so a blank line yields one field and is dropped by the caller's
  // check for two.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        // Commas land here too, which keeps "9,876 K" a single field.
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        // Steps over the second mark of the pair, which would otherwise close the field.
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// The whole trimmed field must be digits: " 31 " gives 31, while "12a" stops early, "-5" does not
// fit an unsigned number and "99999999999" overflows. Ids above the pid_t maximum are refused,
// since the cast could turn them negative.
std::optional<pid_t> processId(std::string_view field) {
  field = text::trim(field);
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size() ||
      id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(id);
}

}  // namespace

std::vector<pid_t> tasklistProcessIds(std::string_view csv, std::string_view image) {
  std::vector<pid_t> ids;
  while (!csv.empty()) {
    const size_t end = csv.find('\n');
    std::string_view line = csv.substr(0, end);
    // A last line without a newline is still read; emptying the text then ends the loop.
    csv = end == std::string_view::npos ? std::string_view() : csv.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = csvFields(line);
    if (fields.size() < 2 || !text::equalsIgnoreAsciiCase(text::trim(fields[0]), image)) continue;
    if (auto id = processId(fields[1])) ids.push_back(*id);
  }
  return ids;
}

Result<CeRHostOutcome> CeRHostOpener::open(const std::filesystem::path& program) {
  sync::Lock lock(mu_);
  const auto list = platform::runProgram(
      windowsTool(windowsTools_, "tasklist.exe"),
      {"/FI", "IMAGENAME eq " + std::string(kImage), "/NH", "/FO", "CSV"}, clock_, kToolTimeout);
  // A failed listing counts as no running copy, so the opener goes on to start one.
  const std::vector<pid_t> ids =
      list.failure ? std::vector<pid_t>() : tasklistProcessIds(list.output, kImage);
  if (!ids.empty() && activateWindow_(ids)) return CeRHostOutcome::activated;

  // A copy without a window to raise is taken as hung.
  for (pid_t id : ids) {
    platform::runProgram(windowsTool(windowsTools_, "taskkill.exe"),
                         {"/PID", std::to_string(id), "/T", "/F"}, clock_, kToolTimeout);
  }
  // One pause after the last taskkill, however many copies were ended.
  if (!ids.empty()) clock_.sleepFor(kAfterEnding);

  auto started = platform::startDetached({.program = program});
  if (!started) return std::unexpected(started.error());
  platform::reapWhenEnded(*started);
  // Taken with the lock still held, giving the new copy time to appear before another caller looks
  // for it.
  clock_.sleepFor(kAfterStart);
  return CeRHostOutcome::started;
}

}  // namespace scanlume::manager
