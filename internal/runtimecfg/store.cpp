#include "internal/runtimecfg/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <ranges>
#include <utility>

#include "internal/clock/copy_names.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/platform/host_name.h"
#include "internal/platform/processes.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/runtimecfg/changes.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"
#include "internal/text/time.h"
#include "internal/version/version.h"

namespace scanlume::runtimecfg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr mode_t kCredentialMode = 0600;
constexpr auto kLockWait = 20s;
constexpr auto kLockStaleAge = 15s;
constexpr auto kLockPoll = 40ms;
constexpr size_t kQuarantineKept = 3;
constexpr std::string_view kQuarantinePrefix = "config.json.corrupt.";
// Copies of the last-good settings that a write would otherwise have lost.
constexpr std::string_view kSupersededPrefix = "config.json.last-good.";

constexpr std::string_view kTemporaryMark = ".tmp-";

std::string temporaryName(std::string_view targetName, std::uint64_t random) {
  return fmt::format(".{}{}{}", targetName, kTemporaryMark, random);
}

// Whether `name` is a temporaryName of `targetName`.
bool isTemporaryOf(std::string_view name, std::string_view targetName) {
  const std::string prefix = fmt::format(".{}{}", targetName, kTemporaryMark);
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id a lock file's body names, when its first line is a whole "pid=<id>".
std::optional<pid_t> lockOwner(const fs::path& lockPath) {
  auto body = files::readFile(lockPath);
  if (!body) return std::nullopt;
  std::string_view text = *body;
  constexpr std::string_view kPrefix = "pid=";
  const std::size_t end = text.find('\n');
  if (!text.starts_with(kPrefix) || end == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const char* first = text.data() + kPrefix.size();
  const char* last = text.data() + end;
  auto [stop, error] = std::from_chars(first, last, pid);
  if (error != std::errc() || stop != last || pid <= 0) return std::nullopt;
  return pid;
}

// A lock file is stale once the process its body names has ended, or, when that cannot be
// told, once it is older than 15 seconds. One dated ahead of the clock was left before the clock
// was set back: its age is unknown, so it is stale once a save has waited on it (`waited`, by the
// monotonic clock) for 15 seconds.
bool isStaleLock(const fs::path& lockPath, const clock::Clock& clock, clock::Duration waited) {
  // Left by a holder that crashed: it can never release the file.
  if (auto owner = lockOwner(lockPath); owner && *owner != ::getpid()) {
    if (!platform::processRuns(*owner)) return true;
  }
  // A holder whose end cannot be seen (its id was never written, or this very process, which
  // an earlier process may have had) is judged by age: every operation under the lock takes
  // far less.
  struct stat info {};
  if (::stat(lockPath.c_str(), &info) != 0) return false;
  auto modified = clock::SystemTime(std::chrono::duration_cast<clock::SystemTime::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  const clock::SystemTime now = clock.now();
  if (modified > now) return waited > kLockStaleAge;
  return now - modified > kLockStaleAge;
}

// One attempt to create config.json.lock, taking over a stale one: nullopt while a live holder
// has it. Only a save waits for a holder (acquireFileLock); the rest try once.
Result<std::optional<FileLock>> tryFileLock(const fs::path& lockPath, const clock::Clock& clock,
                                            clock::Duration waited = {}) {
  for (;;) {
    int fd = ::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCredentialMode);
    if (fd >= 0) {
      FileLock lock(fd, lockPath);
      // The owner's id lets the next program see at once that a crash left the file behind.
      ::fchmod(fd, kCredentialMode);
      std::string body =
          fmt::format("pid={}\ncreated={}\n", ::getpid(), text::formatRfc3339Nano(clock.now()));
      [[maybe_unused]] ssize_t written = ::write(fd, body.data(), body.size());
      ::fsync(fd);
      return std::optional<FileLock>(std::move(lock));
    }
    if (errno != EEXIST) return fail(systemError("open", lockPath, errno));
    if (!isStaleLock(lockPath, clock, waited)) return std::optional<FileLock>();
    ::unlink(lockPath.c_str());
  }
}

bool needsRewrite(std::string_view raw, const ParsedConfig& parsed) {
  return parsed.normalized != text::trim(raw);
}

// Names in `folder` that start with `prefix` (and, when given, are folders), ascending.
std::vector<fs::path> matching(const fs::path& folder, std::string_view prefix,
                               bool foldersOnly = false) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    if (foldersOnly && !it->is_directory(error)) continue;
    found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Whether `next` leaves empty a setting that `held` has (an empty record's value, or a key the
// file leaves out when empty).
bool losesSettings(const RuntimeConfig& held, const RuntimeConfig& next) {
  const json::Value empty = json::encode(RuntimeConfig{});
  const json::Value before = json::encode(held);
  const json::Value after = json::encode(next);
  return std::ranges::any_of(before.asObject(), [&](const json::Member& setting) {
    const json::Value* blank = empty.find(setting.key);
    const json::Value* kept = after.find(setting.key);
    const bool hadIt = blank == nullptr || *blank != setting.value;
    const bool lostIt = kept == nullptr || (blank != nullptr && *kept == *blank);
    return hadIt && lostIt;
  });
}

// Whether the file is what a save of `bytes` leaves: those bytes, with the save's mode.
bool holdsExactly(const fs::path& path, std::string_view bytes) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      (status.st_mode & 07777) != kCredentialMode ||
      static_cast<std::size_t>(status.st_size) != bytes.size()) {
    return false;
  }
  auto raw = files::readFile(path);
  return raw && *raw == bytes;
}

}  // namespace

// What the loads and saves through one store share.
struct ConfigStore::InProcess {
  // The last configuration parsed, keyed by the exact file bytes and by what the defaults of a
  // parse depend on. A hit gives exactly what parsing the same bytes would give; only files that
  // need no repair and no rewrite are kept.
  struct ParsedFile {
    std::string raw;
    std::string hostname;
    std::string deliveryURL;
    RuntimeConfig config;
  };

  // Loads share the lock; saves and every load that must repair or rewrite the file hold it
  // alone, so a load never overlaps a save. An exclusive holder first takes the turnstile that
  // every load passes, so a steady stream of loads cannot starve a save.
  class SCOPED_CAPABILITY Shared {
   public:
    explicit Shared(InProcess& in) ACQUIRE_SHARED(in.rw) : rw_(in.rw) {
      sync::Lock pass(in.turnstile);
      rw_.lock_shared();
    }
    ~Shared() RELEASE() { rw_.unlock_shared(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    sync::SharedMutex& rw_;
  };
  class SCOPED_CAPABILITY Exclusive {
   public:
    explicit Exclusive(InProcess& in) ACQUIRE(in.rw) : rw_(in.rw) {
      sync::Lock hold(in.turnstile);
      rw_.lock();
    }
    ~Exclusive() RELEASE() { rw_.unlock(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    sync::SharedMutex& rw_;
  };

  std::shared_ptr<const ParsedFile> lastParsed() {
    sync::Lock lock(parsedMu);
    return parsed;
  }
  void remember(std::shared_ptr<const ParsedFile> entry) {
    sync::Lock lock(parsedMu);
    parsed = std::move(entry);
  }

  sync::Mutex turnstile;
  sync::SharedMutex rw;
  sync::Mutex parsedMu;
  std::shared_ptr<const ParsedFile> parsed GUARDED_BY(parsedMu);
};

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

void FileLock::release() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
}

ConfigStore::ConfigStore(fs::path dataDir, clock::Clock& clock)
    : dataDir_(std::move(dataDir)),
      configPath_(joinPath(dataDir_, "config.json")),
      lastGoodPath_(joinPath(dataDir_, "config.json.last-good")),
      lockPath_(joinPath(dataDir_, "config.json.lock")),
      clock_(clock),
      inProcess_(std::make_unique<InProcess>()) {}

ConfigStore::~ConfigStore() = default;

Result<FileLock> ConfigStore::acquireFileLock() const {
  if (auto made = files::ensureDir(dataDir_, 0755); !made) return fail(made.error());
  const clock::SteadyTime start = clock_.steadyNow();
  const clock::SteadyTime deadline = start + kLockWait;
  for (;;) {
    auto attempt = tryFileLock(lockPath_, clock_, clock_.steadyNow() - start);
    if (!attempt) return fail(attempt.error());
    if (*attempt) return std::move(**attempt);
    if (clock_.steadyNow() > deadline)
      return fail("timeout waiting for config.json interprocess lock");
    clock_.sleepFor(kLockPoll);
  }
}

std::vector<configCandidate> ConfigStore::recoveryCandidates() const {
  std::vector<configCandidate> candidates;
  std::vector<fs::path> seen;
  auto offer = [&](const fs::path& offered) {
    fs::path path = offered.lexically_normal();
    if (path == configPath_ || std::find(seen.begin(), seen.end(), path) != seen.end()) return;
    seen.push_back(path);
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status) || fs::is_directory(status)) return;
    auto modified = fs::last_write_time(path, error);
    if (!error) candidates.push_back({path, modified});
  };
  offer(lastGoodPath_);
  for (const fs::path& path : matching(dataDir_, "config.json.new")) offer(path);
  for (const fs::path& path : matching(dataDir_, ".config.json.tmp-")) offer(path);
  // Installers may leave copies of earlier versions in these folders.
  for (std::string_view rollback : {"rollback-v2", "rollback"}) {
    for (const fs::path& before : matching(dataDir_ / rollback, "before_v", true)) {
      offer(before / "programdata" / "config.json");
    }
  }
  const fs::path lastGood = lastGoodPath_.lexically_normal();
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const configCandidate& a, const configCandidate& b) {
                     bool aFirst = a.path == lastGood;
                     bool bFirst = b.path == lastGood;
                     if (aFirst != bFirst) return aFirst;
                     return a.modified > b.modified;
                   });
  return candidates;
}

Result<void> ConfigStore::quarantineCorrupt(std::string_view bytes) const {
  return keepCopy(kQuarantinePrefix, bytes);
}

Result<void> ConfigStore::keepCopy(std::string_view prefix, std::string_view bytes) const {
  if (bytes.empty()) return {};
  const clock::SystemTime now = clock_.now();
  // On disk before the file it copies is replaced: after a power cut the bytes are still
  // somewhere. A copy made in the same second as another takes a name of its own.
  auto made = clock::makeCopy(prefix, now, [&](const std::string& name) {
    return files::createFileExclusive(dataDir_ / name, bytes, kCredentialMode);
  });
  if (!made) return fail(made.error().wrap("keeping a copy of the configuration"));
  std::vector<std::string> copies;
  for (const fs::path& copy : matching(dataDir_, prefix))
    copies.push_back(copy.filename().string());
  // The oldest go, and copies named under a clock that ran ahead before them.
  for (const std::string& name :
       clock::copiesToDrop(std::move(copies), prefix, *made, now, kQuarantineKept)) {
    std::error_code ignored;
    fs::remove(dataDir_ / name, ignored);
  }
  return {};
}

Result<void> ConfigStore::removeLeftoverTemporaries() const {
  if (auto loaded = load(); !loaded) return fail(loaded.error());
  InProcess::Exclusive exclusive(*inProcess_);
  // At start nothing waits for another program's save: the leftovers can go next time.
  auto lock = tryFileLock(lockPath_, clock_);
  if (!lock) return fail(lock.error());
  if (!*lock) return {};
  const std::string names[] = {configPath_.filename().string(), lastGoodPath_.filename().string()};
  for (const fs::path& path : matching(dataDir_, ".")) {
    const std::string name = path.filename().string();
    if (std::ranges::any_of(names, [&](const auto& target) { return isTemporaryOf(name, target); }))
      ::unlink(path.c_str());
  }
  // A copy is written under a temporary name of its own before it takes its name.
  for (std::string_view prefix : {kQuarantinePrefix, kSupersededPrefix}) {
    prefix.remove_suffix(1);  // the temporary's name goes on after a '.'
    files::removeLeftoverTemporaries(dataDir_, prefix);
  }
  return {};
}

Result<void> ConfigStore::keepSupersededLastGood(std::string_view bytes) const {
  auto lastGood = files::readFileIfExists(lastGoodPath_);
  if (!lastGood || !*lastGood || **lastGood == bytes) return {};
  // A save onto the record the last-good copy holds changes only what its caller changed.
  if (auto live = files::readFileIfExists(configPath_); live && *live && **live == **lastGood) {
    return {};
  }
  auto held = parseConfig(**lastGood);
  auto next = parseConfig(bytes);
  if (!held || !next || !losesSettings(held->config, next->config)) return {};
  return keepCopy(kSupersededPrefix, **lastGood);
}

Result<void> ConfigStore::writeBoth(std::string_view bytes) const {
  if (const fs::path folder = configPath_.parent_path(); !folder.empty()) {
    if (auto made = files::ensureDir(folder, 0755); !made) return made;
  }
  if (auto kept = keepSupersededLastGood(bytes); !kept) return kept;
  for (const fs::path& path : {lastGoodPath_, configPath_}) {
    if (auto written = files::writeFileAtomic(path, bytes, kCredentialMode, temporaryName);
        !written) {
      return written;
    }
  }
  return {};
}

Result<RuntimeConfig> ConfigStore::recoverConfig(std::optional<std::string_view> badBytes,
                                                 const Error& cause) const {
  auto lock = acquireFileLock();
  if (!lock) return fail(lock.error());

  // Another program may have repaired the file meanwhile.
  if (auto raw = files::readFile(configPath_)) {
    if (auto parsed = parseLive(*raw)) {
      if (needsRewrite(*raw, *parsed)) (void)writeBoth(serializeConfig(parsed->config));
      return std::move(parsed->config);
    }
  }

  std::optional<RuntimeConfig> usable;
  for (const configCandidate& candidate : recoveryCandidates()) {
    usable = usableCandidate(candidate.path);
    if (usable) break;
  }
  if (!usable) return fail(cause);

  // Without its copy the damaged file stays where it is, and the program runs from the copy
  // found until the disk takes one.
  if (badBytes && !quarantineCorrupt(*badBytes)) return std::move(*usable);
  if (auto written = writeBoth(serializeConfig(*usable)); !written) return fail(written.error());
  return std::move(*usable);
}

Result<void> ConfigStore::keepUnusableConfig() const {
  auto raw = files::readFileIfExists(configPath_);
  if (!raw || !*raw) return {};
  if (parseLive(**raw)) return {};
  return quarantineCorrupt(**raw);
}

std::optional<RuntimeConfig> ConfigStore::usableCandidate(const fs::path& path) const {
  auto raw = files::readFile(path);
  if (!raw) return std::nullopt;
  return usableRecord(*raw);
}

std::optional<RuntimeConfig> ConfigStore::usableRecord(std::string_view raw) {
  auto parsed = parseConfig(raw);
  if (!parsed || !hasIdentity(parsed->config) || isTestConfig(parsed->config)) return std::nullopt;
  return std::move(parsed->config);
}

Result<ParsedConfig> ConfigStore::parseLive(std::string_view raw) const {
  auto parsed = parseConfig(raw);
  if (!parsed) return parsed;
  if (isTestConfig(parsed->config))
    return fail("known test configuration found in production data");
  // A file that is not what a save writes (a whole record that names this installation), beside
  // other bytes in a last-good copy that recovery may restore, is no configuration anybody saved
  // (a save writes the last-good copy first): read as it stands, the next save would write the
  // defaults read in place of its missing settings over the only copy of the real ones.
  if (!parsed->whole || !hasIdentity(parsed->config)) {
    if (auto lastGood = files::readFile(lastGoodPath_);
        lastGood && *lastGood != raw && usableRecord(*lastGood)) {
      return fail("config.json holds no whole configuration while config.json.last-good does");
    }
  }
  return parsed;
}

// The common case, under the shared lock: a file that parses, is live and needs no rewrite.
// Anything else is left to loadExclusive.
std::optional<RuntimeConfig> ConfigStore::loadShared() const {
  auto raw = files::readFileIfExists(configPath_);
  if (!raw || !*raw) return std::nullopt;
  const std::string& bytes = **raw;
  std::string hostname = platform::computerName();
  std::string deliveryURL = defaultZizozuDoderovoURL.value();

  if (auto known = inProcess_->lastParsed(); known && known->raw == bytes &&
                                             known->hostname == hostname &&
                                             known->deliveryURL == deliveryURL) {
    if (isTestConfig(known->config)) return std::nullopt;
    return known->config;
  }
  auto parsed = parseLive(bytes);
  if (!parsed || needsRewrite(bytes, *parsed)) return std::nullopt;
  // Whether any other file may be given out depends on the last-good copy as well.
  if (parsed->whole && hasIdentity(parsed->config)) {
    inProcess_->remember(std::make_shared<const InProcess::ParsedFile>(
        InProcess::ParsedFile{bytes, std::move(hostname), std::move(deliveryURL), parsed->config}));
  }
  return std::move(parsed->config);
}

Result<RuntimeConfig> ConfigStore::loadExclusive() const {
  auto raw = files::readFileIfExists(configPath_);
  if (!raw) return fail(raw.error());
  if (!*raw) {
    struct stat info {};
    if (::lstat(lastGoodPath_.c_str(), &info) != 0 && errno == ENOENT) return DefaultConfig();
    return recoverConfig(std::nullopt, systemError("open", configPath_, ENOENT));
  }
  const std::string& bytes = **raw;
  auto parsed = parseLive(bytes);
  if (!parsed) return recoverConfig(bytes, parsed.error());
  if (needsRewrite(bytes, *parsed)) {
    // The rewrite is a courtesy that the next load repeats: no load waits for it.
    if (auto lock = tryFileLock(lockPath_, clock_); lock && *lock) {
      (void)writeBoth(serializeConfig(parsed->config));
    }
  }
  return std::move(parsed->config);
}

Result<RuntimeConfig> ConfigStore::load() const {
  {
    InProcess::Shared shared(*inProcess_);
    if (auto config = loadShared()) return std::move(*config);
  }
  InProcess::Exclusive exclusive(*inProcess_);
  return loadExclusive();
}

Result<void> ConfigStore::save(RuntimeConfig config) const {
  InProcess::Exclusive exclusive(*inProcess_);
  if (auto made = files::ensureDir(dataDir_, 0755); !made) return made;
  auto lock = acquireFileLock();
  if (!lock) return fail(lock.error());
  return writeLocked(std::move(config));
}

Result<void> ConfigStore::saveChanges(const RuntimeConfig& base,
                                      const RuntimeConfig& changed) const {
  if (json::encode(base) == json::encode(changed)) return {};
  InProcess::Exclusive exclusive(*inProcess_);
  if (auto made = files::ensureDir(dataDir_, 0755); !made) return made;
  auto lock = acquireFileLock();
  if (!lock) return fail(lock.error());
  // Every write replaces the file in one step and holds the lock file: what is read here is
  // the newest save's whole result. A file no load could use gives way to the whole record.
  auto raw = files::readFileIfExists(configPath_);
  auto current = raw && *raw ? parseLive(**raw) : Result<ParsedConfig>(fail("no config.json"));
  if (!current) return writeLocked(changed);
  auto merged = withChanges(current->config, base, changed);
  if (!merged) return fail(merged.error());
  return writeLocked(std::move(*merged));
}

Result<void> ConfigStore::writeLocked(RuntimeConfig config) const {
  if (isTestConfig(config)) {
    return fail("refusing to save known test configuration outside recovery tests");
  }
  config.version = kVersion;
  if (config.defaults_version.empty()) config.defaults_version = kVersion;
  clearInactiveSourceSettings(config);
  const std::string bytes = serializeConfig(config);
  if (auto check = parseConfig(bytes); !check) {
    return fail(check.error().wrap("refusing to save invalid config"));
  }
  // A merge that changed nothing the files hold leaves them alone.
  if (holdsExactly(lastGoodPath_, bytes) && holdsExactly(configPath_, bytes)) return {};
  // A damaged file is replaced only once its copy is kept.
  if (auto kept = keepUnusableConfig(); !kept) return kept;
  return writeBoth(bytes);
}

}  // namespace scanlume::runtimecfg
