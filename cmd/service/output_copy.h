#pragma once

// A child's output on its way into the child's log file.

#include <string>
#include <string_view>
#include <vector>

#include "internal/log/rotating_log.h"
#include "internal/platform/child_process.h"

namespace scanlume::service {

// The last lines a child wrote, kept so that the supervisor's own log can say why a child
// ended without anyone opening the child's log.
class OutputTail {
 public:
  static constexpr size_t kKeptBytes = 2048;
  static constexpr size_t kKeptLines = 5;

  void add(std::string_view block);
  // At most kKeptLines non-blank lines, oldest first, line ends removed.
  std::vector<std::string> lines() const;

 private:
  std::string recent_;
};

// Copies the child's output block by block, in the order written, until every writer has
// closed the pipe. A block the log does not take ends the copying and closes the pipe: the
// child's later output is lost, the child runs on.
void copyOutput(platform::ChildProcess& child, log::RotatingLog& log, OutputTail& tail);

}  // namespace scanlume::service
