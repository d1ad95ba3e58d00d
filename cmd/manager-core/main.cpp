#include <cstdlib>

#include "cmd/manager-core/startup.h"

int main() {
  // Background tasks may still run: end at once, as after a fatal log line.
  std::_Exit(scanlume::managercore::runManagerCore());
}
