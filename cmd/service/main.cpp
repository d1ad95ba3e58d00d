// scanlume-service: keeps the connector, the relay and the manager core running. No arguments,
// no configuration file; run by the service manager, or from a console until its process ends
// or is asked to end.

#include <cstdlib>

#include "cmd/service/service_program.h"
#include "internal/platform/stop_requests.h"

int main() {
  using namespace scanlume;
  auto manager = platform::openServiceManager();
  service::Supervisor supervisor(service::SupervisorOptions::forThisProcess());
  service::ServiceProgram program(*manager, supervisor);
  // Before any thread starts, so that every thread leaves these signals to it.
  platform::StopRequests stops([&program] { program.stop(); });
  // Watchers may still wait on children that outlive the service: end at once.
  std::_Exit(program.main());
}
