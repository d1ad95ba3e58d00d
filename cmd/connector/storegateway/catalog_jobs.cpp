/*
 * Writes catalog jobs to the outbox folder as JSON files, lists them by name and reads them back
 * without holding all items at once. Items travel as a JobItems function that walks them for a
 * visitor, backed either by a list in memory or by the array inside a job file.
 * writeServerCatalogJob streams such a walk to disk; readOutboxJob scans a file once to check it,
 * count the items and gather image hashes, and returns a job that opens the file again on each
 * walk. The file must therefore stay in place, unchanged, while that job is in use.
 */
#include "cmd/connector/storegateway/catalog_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "cmd/connector/storegateway/catalog_job_scan.h"
#include "internal/clock/unix_time.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::storegateway {

namespace {

// Counts a job's items and gathers the distinct image hashes they refer to.
class JobSummary {
 public:
  void add(const api2::Product& item) {
    ++count_;
    for (const api2::Image& image : item.images) {
      std::optional<std::string> hash = imageHash(image);
      // insert() reports whether the hash is new, so the set drops repeats while the vector keeps
      // the order of first appearance: hashes a, b, a give a, b. Images without a valid hash are
      // passed over, though their item still counts.
      if (hash && seen_.insert(*hash).second) hashes_.push_back(std::move(*hash));
    }
  }
  void restart() { *this = {}; }
  // Fills the job's count and hashes.
  void into(QueuedJob& job) {
    job.itemCount = count_;
    // The hashes are moved out, so a summary is good for one call of this.
    job.imageHashes = std::move(hashes_);
  }

 private:
  std::size_t count_ = 0;
  std::vector<std::string> hashes_;
  std::unordered_set<std::string> seen_;
};

Result<api2::Product> decodeItem(std::string_view raw, std::size_t index) {
  auto value = json::parse(raw);
  auto item = value ? json::decode<api2::Product>(*value) : fail(value.error());
  // The index places the error within the array: a bad third item is reported as items[2].
  if (!item) return fail(fmt::format("items[{}]: {}", index, item.error().message));
  return item;
}

// A job file's items, read from the array at the offset (none without one).
JobItems fileItems(std::filesystem::path path, std::optional<std::uint64_t> offset) {
  // The function owns its copy of the path and offset and keeps no open file, so it can outlive
  // the read that made it and be walked more than once.
  return [path = std::move(path), offset](const ItemVisitor& visit) -> Result<void> {
    if (!offset) return {};
    // Declared inside the walk so that each one numbers its items from 0 again.
    std::size_t index = 0;
    return scanJobItems(path, *offset, [&](std::string_view raw) -> Result<void> {
      auto item = decodeItem(raw, index++);
      if (!item) return fail(item.error());
      return visit(*item);
    });
  };
}

}  // namespace

JobItems itemsOf(const std::vector<api2::Product>& items) {
  return [&items](const ItemVisitor& visit) -> Result<void> {
    for (const api2::Product& item : items) {
      if (auto visited = visit(item); !visited) return visited;
    }
    return {};
  };
}

std::optional<std::string> imageHash(const api2::Image& image) {
  std::string hash = text::toLowerAscii(text::trim(image.sha256));
  // Upper case has been folded by now, so a to f is enough. The result has the form that
  // ensureServerImage compares with a computed hash, and that names the image in the service's
  // URL.
  const bool valid = hash.size() == 64 && std::ranges::all_of(hash, [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  if (!valid) return std::nullopt;
  return hash;
}

QueuedJob queuedJob(const ServerCatalogJob& job) {
  // The empty braces leave the header without items; they are reached through itemsOf, which
  // refers to the caller's list and does not copy it.
  QueuedJob queued{.header = {job.mode,
                              job.source,
                              job.configuration,
                              job.snapshot_revision,
                              job.current_revision,
                              {},
                              job.created_at},
                   .imageHashes = {},
                   .items = itemsOf(job.items)};
  JobSummary summary;
  for (const api2::Product& item : job.items) summary.add(item);
  summary.into(queued);
  return queued;
}

std::filesystem::path serverCatalogOutboxDir(const std::filesystem::path& dataDir) {
  return std::filesystem::path(managerstore::ManagerDBPath(dataDir.string())).parent_path() /
         "server-catalog-outbox";
}

Result<std::filesystem::path> writeServerCatalogJob(const std::filesystem::path& dataDir,
                                                    const ServerCatalogJob& header,
                                                    const JobItems& items, clock::Clock& clock) {
  // The revision is raised to 0 because a minus sign would break the file name: full--5-9 has
  // nothing between its first two dashes, and parseJobName would turn it down.
  ServerCatalogJob fields{header.mode,
                          header.source,
                          header.configuration,
                          header.snapshot_revision,
                          std::max<std::int64_t>(header.current_revision, 0),
                          {},
                          header.created_at};
  if (text::trim(fields.created_at).empty()) {
    fields.created_at = text::formatRfc3339Nano(clock.now());
  }
  const std::filesystem::path folder = serverCatalogOutboxDir(dataDir);
  if (auto made = files::ensureDir(folder, 0700); !made) return fail(made.error());
  // The cleaned mode is used for the check and the file name; the file's own mode member keeps the
  // text as the caller gave it.
  const std::string mode = text::toLowerAscii(text::trim(fields.mode));
  if (mode != "full" && mode != "delta") return fail("unsupported server catalog job mode");

  const std::int64_t nanos = clock::unixNanos(clock);
  // Zero padding makes text order equal number order: revision 9 sorts before 10 only because both
  // fill 20 digits. The largest 64-bit value has 19 digits, so the width is never exceeded.
  const std::string name = fmt::format("{}-{:020d}-{}.json", mode, fields.current_revision, nanos);
  // The members as the writer gives them, the items written in place of the empty list.
  const json::Value encoded = json::encode(fields);
  auto written = files::writeFileAtomicStreamed(
      folder / name, 0600, [&](const files::ContentSink& sink) -> Result<void> {
        std::string out = "{";
        bool firstMember = true;
        for (const json::Member& member : encoded.asObject()) {
          // exchange() gives the old flag and clears it, so the first member gets no comma before
          // it and the later ones do.
          if (!std::exchange(firstMember, false)) out += ',';
          json::appendTo(out, json::Value(member.key));
          out += ':';
          if (member.key != "items") {
            json::appendTo(out, member.value);
            continue;
          }
          out += '[';
          bool first = true;
          auto walked = items([&](const api2::Product& item) -> Result<void> {
            if (!std::exchange(first, false)) out += ',';
            json::appendTo(out, json::encode(item));
            // out holds what has gathered since the last call. For two items the sink gets
            // everything up to the end of the first, then a comma and the second, and after the
            // loop the closing bracket with the remaining members. With no items there is a single
            // call at the end.
            auto written = sink(out);
            out.clear();
            return written;
          });
          // Returning the error here makes the whole write fail, whether it came from the walk or
          // from the sink.
          if (!walked) return walked;
          out += ']';
        }
        out += '}';
        return sink(out);
      });
  if (!written) return fail(written.error());
  return folder / name;
}

std::optional<JobName> parseJobName(const std::filesystem::path& path) {
  // <mode>-<20 digits of revision>-<nanoseconds>.json
  const std::string name = path.filename().string();
  if (!name.ends_with(".json")) return std::nullopt;
  const std::string_view stem(name.data(), name.size() - 5);
  // In full-00000000000000000007-9 the dashes are at 4 and 25, which gives mode full, revision 7
  // and creation time 9.
  const std::size_t first = stem.find('-');
  const std::size_t second = first == std::string_view::npos ? first : stem.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  JobName parsed{.mode = std::string(stem.substr(0, first))};
  if (parsed.mode != "full" && parsed.mode != "delta") return std::nullopt;
  auto number = [](std::string_view digits, std::int64_t& value) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses digits followed by anything else, so a third dash, as in full-1-2-3,
    // is no job name; a number too large for 64 bits fails through ec.
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  };
  if (!number(stem.substr(first + 1, second - first - 1), parsed.currentRevision) ||
      !number(stem.substr(second + 1), parsed.createdNanos)) {
    return std::nullopt;
  }
  return parsed;
}

std::vector<std::filesystem::path> listOutboxJobs(const std::filesystem::path& dataDir) {
  std::vector<std::filesystem::path> jobs;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(serverCatalogOutboxDir(dataDir), error)) {
    // Only the extension is checked, so a listed path may still be one that parseJobName turns
    // down.
    if (entry.path().extension() == ".json") jobs.push_back(entry.path());
  }
  // Directory order is unspecified; the sort is what puts delta jobs first and lower revisions
  // before higher ones.
  std::ranges::sort(jobs, [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  return jobs;
}

Result<QueuedJob> readOutboxJob(const std::filesystem::path& path) {
  json::Object members;
  std::optional<std::uint64_t> itemsAt;
  JobSummary summary;
  std::size_t index = 0;
  auto scanned = scanJobFile(
      path,
      [&](std::uint64_t offset) {
        // A key given twice keeps its last value.
        itemsAt = offset;
        summary.restart();
        index = 0;
      },
      [&](std::string_view raw) -> Result<void> {
        auto item = decodeItem(raw, index++);
        if (!item) return fail(item.error());
        summary.add(*item);
        return {};
      },
      [&](std::string_view key, std::string_view raw) -> Result<void> {
        auto value = json::parse(raw);
        if (!value) return fail(value.error());
        if (text::equalsIgnoreAsciiCase(key, "items")) {
          // A later items member that is not an array replaces an earlier array, so the offset is
          // forgotten and a walk finds nothing. The value itself goes on to the header's decoding.
          itemsAt.reset();
          summary.restart();
        }
        members.set(std::string(key), std::move(*value));
        return {};
      });
  if (!scanned) return fail(scanned.error());
  // Array items never enter members, so the header is decoded without them whatever their number.
  auto header = json::decode<ServerCatalogJob>(json::Value(std::move(members)));
  if (!header) return fail(header.error());
  QueuedJob job{.header = std::move(*header), .imageHashes = {}, .items = fileItems(path, itemsAt)};
  summary.into(job);
  return job;
}

}  // namespace scanlume::storegateway
