// scanlume-service: keeps the connector, the relay and the manager core running. No arguments,
// no configuration file; run by the service manager, or from a console until its process ends.

#include <cstdlib>

#include "cmd/service/service_program.h"

int main() {
  using namespace scanlume;
  auto manager = platform::openServiceManager();
  service::Supervisor supervisor(service::SupervisorOptions::forThisProcess());
  // Watchers may still wait on children that outlive the service: end at once.
  std::_Exit(service::ServiceProgram(*manager, supervisor).main());
}
