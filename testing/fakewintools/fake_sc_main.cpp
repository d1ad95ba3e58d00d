// sc.exe query <service>: the service's status block when the state lists it, else the
// service manager's refusal with its exit code 1060.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "testing/fakewintools/tool_state.h"

namespace wintools = scanlume::testing::wintools;

int main(int argc, char** argv) {
  wintools::recordCall("sc.exe", argc, argv);
  if (argc != 3 || std::string_view(argv[1]) != "query") return 1;
  if (!std::filesystem::exists(wintools::stateFolder() / "services" / argv[2])) {
    std::fputs(
        "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
        "The specified service does not exist as an installed service.\r\n\r\n",
        stdout);
    return 1060;
  }
  std::printf(
      "\r\nSERVICE_NAME: %s \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
      "        STATE              : 4  RUNNING \r\n"
      "        WIN32_EXIT_CODE    : 0  (0x0)\r\n        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
      "        CHECKPOINT         : 0x0\r\n        WAIT_HINT          : 0x0\r\n",
      argv[2]);
  return 0;
}
