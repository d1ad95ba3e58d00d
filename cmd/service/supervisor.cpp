#include "cmd/service/supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "internal/files/files.h"
#include "internal/platform/known_folders.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/sync/mutex.h"

namespace scanlume::service {

namespace fs = std::filesystem;

std::vector<std::string> childProgramNames() {
  std::vector<std::string> names;
  for (std::string_view name :
       {"scanlume-connector", "scanlume-vnc-relay", "scanlume-manager-core"}) {
    names.push_back(std::string(name) + std::string(platform::kProgramFileSuffix));
  }
  return names;
}

SupervisorOptions SupervisorOptions::forThisProcess() {
  return SupervisorOptions{
      .serviceFolder = platform::ownProgramFolder().value_or(fs::path()),
      .dataFolder = runtimecfg::DefaultDataDir(),
      .environment = platform::processEnvironment(),
  };
}

Supervisor::Supervisor(SupervisorOptions options)
    : options_(std::move(options)), log_(options_.dataFolder, *options_.clock) {}

Supervisor::~Supervisor() {
  stopChildren();
  started_.clear();
}

void Supervisor::runChildren() {
  (void)files::ensureDir(options_.dataFolder, 0755);
  // While it is held the desktop manager starts no manager core of its own, which would take
  // the port from the children's; it goes when the loop returns or the process ends.
  const std::optional<platform::ServiceRunningMark> mark = markRunning();
  for (;;) {
    {
      sync::Lock lock(mu_);
      if (stopRequested_) return;
    }
    forgetFinished();

    auto queue = std::make_shared<ExitQueue>();
    auto post = [this, queue](ChildExit exit) {
      {
        sync::Lock lock(mu_);
        queue->exits.push_back(std::move(exit));
      }
      changed_.notify_all();
    };
    std::vector<RunningChild*> cycle;
    for (const std::string& name : options_.programs) {
      const fs::path program = options_.serviceFolder / name;
      auto child = RunningChild::startChild(program, options_.serviceFolder, options_.environment,
                                            log_, post);
      if (child) {
        cycle.push_back(child.get());
        started_.push_back(std::move(child));
      } else {
        // An empty slot ends the cycle at once, as a child that ended would.
        post(ChildExit{.program = program, .status = std::nullopt, .lastLines = {}});
      }
    }
    {
      sync::Lock lock(childrenMu_);
      children_ = std::move(cycle);
    }

    std::optional<ChildExit> ended;
    {
      sync::Lock lock(mu_);
      changed_.wait(lock.native(),
                    [&]() REQUIRES(mu_) { return stopRequested_ || !queue->exits.empty(); });
      if (!stopRequested_) ended = queue->exits.front();
    }
    if (!ended) {
      stopChildren();
      waitForChildren();
      return;
    }
    // scripts/run-system reads this line by its text, as it does the child's lines below.
    (void)serviceLogf(log_, "runtime child exited; restart in 2 seconds");
    logExit(*ended);
    stopChildren();
    // Not cut short by a stop: the check after it sees the stop and starts nothing.
    options_.clock->sleepFor(kRestartPause);
  }
}

std::optional<platform::ServiceRunningMark> Supervisor::markRunning() {
  bool toldOfAnother = false;
  for (;;) {
    auto taken = platform::ServiceRunningMark::tryTake(options_.dataFolder);
    if (!taken) {
      (void)serviceLogf(log_, "service lock: {}", taken.error().message);
      return std::nullopt;
    }
    if (*taken) return std::move(*taken);
    // Only another supervisor holds the lock for long (a look takes it shared, for a moment);
    // whoever started this one, from a console say, would otherwise see nothing start.
    if (!toldOfAnother && platform::serviceRunning(options_.dataFolder)) {
      toldOfAnother = true;
      tellOfAnother();
    }
    // A look lets go at once; another supervisor of this folder when it ends.
    sync::Lock lock(mu_);
    if (options_.clock->waitFor(lock.native(), changed_, kMarkRetry, {},
                                [&]() REQUIRES(mu_) { return stopRequested_; })) {
      return std::nullopt;
    }
  }
}

void Supervisor::tellOfAnother() {
  const std::string text = fmt::format(
      "another scanlume-service runs with the data folder {}: this one starts nothing until "
      "that one ends",
      options_.dataFolder.string());
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
  (void)log_.writeLine(text);
}

void Supervisor::requestStop() {
  std::call_once(stopOnce_, [this] {
    {
      sync::Lock lock(mu_);
      stopRequested_ = true;
    }
    changed_.notify_all();
    stopChildren();
  });
}

void Supervisor::stopChildren() {
  sync::Lock lock(childrenMu_);
  for (RunningChild* child : children_) child->terminate();
  children_.clear();
}

// A child that keeps ending shows its reason here each time, not only in its own log.
void Supervisor::logExit(const ChildExit& exit) {
  if (!exit.status) return;
  const std::string name = exit.program.filename().string();
  (void)serviceLogf(log_, "{}{} ended: {}", kChildEndPrefix, name, exit.status->text());
  for (const std::string& line : exit.lastLines) {
    (void)serviceLogf(log_, "{}{} | {}", kChildEndPrefix, name, line);
  }
}

void Supervisor::waitForChildren() {
  sync::Lock lock(mu_);
  options_.clock->waitUntil(lock.native(), changed_, options_.clock->steadyNow() + kStopDeadline, {}, [&] {
    return std::ranges::all_of(started_, [](const auto& child) { return child->finished(); });
  });
}

void Supervisor::forgetFinished() {
  std::erase_if(started_,
                [](const std::unique_ptr<RunningChild>& child) { return child->finished(); });
}

}  // namespace scanlume::service
