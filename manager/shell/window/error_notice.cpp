/*
 * Writes a failure to the log as one line and, when a notifier program is set, starts it with the
 * text as it came, line ends included.
 */
#include "manager/shell/window/error_notice.h"

#include "internal/log/log.h"
#include "internal/platform/detached_start.h"

namespace scanlume::manager {

void showErrorNotice(const std::string& notifier, const std::string& text) {
  std::string line = text;
  // The box's line ends become one line of the log.
  for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) {
    const std::size_t end = line.find_first_not_of('\n', at);
    // A run of line ends becomes one space: "a\n\nb" turns into "a b".
    line.replace(at, (end == std::string::npos ? line.size() : end) - at, " ");
  }
  log::line("Corvel Manager: {}", line);
  if (notifier.empty()) return;
  auto started =
      platform::startDetached({.program = notifier, .arguments = {"Corvel Manager", text}});
  if (started) {
    // Collects the notifier's exit, so that no dead child process stays behind.
    platform::reapWhenEnded(*started);
  } else {
    log::line("notifier: {}", started.error().message);
  }
}

}  // namespace scanlume::manager
