#pragma once

// Keeps the connector, the relay and the manager core running as one unit: starts the three in
// order, and when any of them ends (or cannot start) ends the other two and starts all three
// again 2 seconds later, until a stop is requested.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/service/child.h"
#include "cmd/service/service_log.h"
#include "internal/clock/clock.h"
#include "internal/platform/child_process.h"
#include "internal/platform/service_presence.h"
#include "internal/sync/mutex.h"

namespace scanlume::service {

inline constexpr std::chrono::seconds kRestartPause{2};
// How long a stop waits for the ended children to be gone and their output copied: the wait
// the stop's report announces.
inline constexpr std::chrono::seconds kStopDeadline{8};

// Begins each line of the supervisor's log about a child's end ("<prefix><program> ended: <how>",
// then "<prefix><program> | <line>" for its last lines of output): scripts/run-system reads
// these lines by it, to say on a console which program keeps ending and why.
inline constexpr std::string_view kChildEndPrefix = "child ";

// Between two tries at the mark that the service runs, while another holds it.
inline constexpr std::chrono::milliseconds kMarkRetry{50};

// The programs the supervisor keeps running, in their start order.
std::vector<std::string> childProgramNames();

struct SupervisorOptions {
  std::filesystem::path serviceFolder;  // holds the programs; their working folder
  std::filesystem::path dataFolder;     // handed to them; holds every log file
  std::vector<std::string> programs = childProgramNames();
  platform::Environment environment;  // the supervisor's own, passed on
  clock::Clock* clock = &clock::systemClock();

  // The programs beside the supervisor's own file and "Scanlume Connector" in the machine's
  // application data folder: the supervisor never reads SCANLUME_CONNECTOR_DATA itself.
  static SupervisorOptions forThisProcess();
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions options);
  // Waits for the watchers of children already ended.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The supervision loop; returns only once a stop has been requested and the children have
  // been ended and are gone (or kStopDeadline has passed).
  void runChildren();
  // Raises the stop signal and ends the children; only the first call has an effect.
  void requestStop();

  const ServiceLog& log() const { return log_; }

 private:
  struct ExitQueue {
    std::vector<ChildExit> exits;  // at most one per slot, so never more than the slots
  };

  // The mark that the service runs, once it is had; none when it cannot be made (logged) or a
  // stop came first.
  std::optional<platform::ServiceRunningMark> markRunning();
  // Says, on standard output and in the log, that another supervisor holds the mark.
  void tellOfAnother();
  // Ends every child of the current cycle and empties the list.
  void stopChildren();
  void logExit(const ChildExit& exit);
  void forgetFinished();
  // Until every started child is known to have finished, or the deadline.
  void waitForChildren();

  const SupervisorOptions options_;
  const ServiceLog log_;

  sync::Mutex mu_;  // the stop signal and every cycle's exit queue
  std::condition_variable_any changed_;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  std::once_flag stopOnce_;

  sync::Mutex childrenMu_;
  std::vector<RunningChild*> children_ GUARDED_BY(childrenMu_);  // the current cycle's started children

  // Every child not yet known to have finished, owned by the loop's thread.
  std::vector<std::unique_ptr<RunningChild>> started_;
};

}  // namespace scanlume::service
