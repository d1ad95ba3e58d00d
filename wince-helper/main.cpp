// scanlume-wince-helper: reads and changes files on an MK500 terminal docked to this computer.
#include <iostream>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "wince-helper/helper.h"
#include "wince-helper/rapi/remote_api.h"

int main(int argc, char** argv) {
  using namespace scanlume;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  wince::Console console(std::cout, std::cerr);
  return wince::runHelper(arguments, wince::rapi::kRapiLibrary.value(), clock::systemClock(),
                          console);
}
