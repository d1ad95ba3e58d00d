// A stand-in for the desktop's opener and folder-picker programs (the settings
// SCANLUME_URL_OPENER, SCANLUME_TEXT_OPENER and SCANLUME_FOLDER_PICKER name it in tests):
// - appends one line to the file named by SCANLUME_FAKE_SHELL_LOG: its arguments, then the
//   picker's initial folder (CORVEL_MANAGER_PICKER_INITIAL), separated by tabs;
// - with SCANLUME_FAKE_SHELL_FAIL set, writes that text to standard error and ends with status 3;
// - with SCANLUME_FAKE_SHELL_CANCEL set, writes nothing and ends with status 1, as zenity does
//   when its dialog is cancelled;
// - otherwise writes SCANLUME_FAKE_SHELL_ANSWER (if set) to standard output, as a picker writes
//   the chosen folder, and ends with status 0.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + "\t";
  line += variable("CORVEL_MANAGER_PICKER_INITIAL") + "\n";
  if (const std::string log = variable("SCANLUME_FAKE_SHELL_LOG"); !log.empty()) {
    if (std::FILE* file = std::fopen(log.c_str(), "a")) {
      std::fputs(line.c_str(), file);
      std::fclose(file);
    }
  }
  if (const std::string failure = variable("SCANLUME_FAKE_SHELL_FAIL"); !failure.empty()) {
    std::fputs(failure.c_str(), stderr);
    return 3;
  }
  if (std::getenv("SCANLUME_FAKE_SHELL_CANCEL")) return 1;
  std::fputs(variable("SCANLUME_FAKE_SHELL_ANSWER").c_str(), stdout);
  return 0;
}
