#include "internal/platform/stop_requests.h"
#include "manager/front/startup.h"

int main() {
  // A page that hangs up mid-reply fails that write instead of ending the program.
  scanlume::platform::keepRunningOnBrokenPipe();
  return scanlume::manager::runManager();
}
