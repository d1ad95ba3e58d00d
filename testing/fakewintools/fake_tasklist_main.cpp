// tasklist.exe as the desktop manager runs it: /FI "IMAGENAME eq <name>" /NH /FO CSV. Prints one
// CSV record per matching process in Windows' form, or the line Windows prints when none match.

#include <cstdio>
#include <string>
#include <string_view>

#include "testing/fakewintools/tool_state.h"

namespace wintools = scanlume::testing::wintools;

int main(int argc, char** argv) {
  wintools::recordCall("tasklist.exe", argc, argv);
  std::string image;
  bool csv = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kFilter = "IMAGENAME eq ";
    if (arg == "/FI" && i + 1 < argc && std::string_view(argv[i + 1]).starts_with(kFilter)) {
      image = std::string(std::string_view(argv[++i]).substr(kFilter.size()));
    } else if (arg == "/FO" && i + 1 < argc) {
      csv = std::string_view(argv[++i]) == "CSV";
    }
  }
  if (!csv) {
    std::fputs("ERROR: this stand-in speaks CSV only.\r\n", stderr);
    return 1;
  }
  bool any = false;
  for (const auto& process : wintools::liveProcesses()) {
    if (!image.empty() && process.image != image) continue;
    std::printf("\"%s\",\"%d\",\"Console\",\"1\",\"12,345 K\"\r\n", process.image.c_str(),
                static_cast<int>(process.pid));
    any = true;
  }
  if (!any)
    std::fputs("INFO: No tasks are running which match the specified criteria.\r\n", stdout);
  return 0;
}
