#include <cstdlib>

#include "cmd/connector/front/startup.h"

int main() {
  // Background tasks may still run: end at once, as after a fatal log line.
  std::_Exit(scanlume::connector::runConnector());
}
