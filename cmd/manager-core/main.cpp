#include <cstdlib>

#include "cmd/manager-core/front/startup.h"
#include "internal/platform/stop_requests.h"

int main() {
  // A peer that hangs up mid-reply fails that write instead of ending the program.
  scanlume::platform::keepRunningOnBrokenPipe();
  // Background tasks may still run: end at once, as after a fatal log line.
  std::_Exit(scanlume::managercore::runManagerCore());
}
