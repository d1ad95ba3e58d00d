// A stand-in for Windows PowerShell, lying where Windows keeps it in the tool folder
// (SCANLUME_WINDOWS_TOOLS names the fake tools' folder in tests). It takes a launcher exactly as
// Windows would get it (-NoProfile -ExecutionPolicy Bypass -Command <launcher>), records the
// call with the other fake tools when their state folder is set, and decodes the chain.
//
// The WMDC installation: launcher -> the install script. It checks the script's form, "runs"
// the driver and WMDC Helper packages (the line "#fake exit=<code>" of a package is its exit
// code, 0 by default), judges the codes as the script does, writes the result file as the
// script would (not when the WMDC Helper package holds "#fake result=none", as when the
// elevation was refused) and wmdc-install-seen.json beside it: the four paths it decoded. The
// Helper package's "#fake wait=<path>" holds the installation as the 1C install's does.
//
// The 1C install: launcher -> outer script -> inner command, each step's form checked. Then, in
// place of the package's script:
// - it reads the password file named by -PasswordFile, and fails with exit code 90 when the
//   password shows in any argument, the outer script or the inner command;
// - it writes fake-powershell-seen.json beside -ResultJson: what it decoded (parameters,
//   switches, the outer script's session and Apache settings, the launcher's form);
// - it acts on the lines "#fake key=value" of the package's script: stdout=<text> and
//   stderr=<text> become the two logs, result=<JSON> becomes result.json (none without it),
//   and exit=<code> its exit code (0 by default); wait=<path> holds it until that file exists
//   (at most a minute), so a test can see an install while it runs.
// A launcher or script of the wrong form ends it with exit code 64 and the reason on standard
// error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "testing/fakepowershell/decode.h"
#include "testing/fakewintools/tool_state.h"

namespace fakeps = scanlume::fakepowershell;
namespace files = scanlume::files;
namespace json = scanlume::json;

namespace {

constexpr int kWrongForm = 64;
constexpr int kPasswordLeaked = 90;

int refuse(const std::string& reason) {
  std::fprintf(stderr, "fake-powershell: %s\n", reason.c_str());
  return kWrongForm;
}

// "#fake key=value" lines of the package's script.
std::string directive(const std::string& script, std::string_view key) {
  const std::string marker = "#fake " + std::string(key) + "=";
  const std::size_t at = script.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return script.substr(start, script.find('\n', start) - start);
}

json::Value seenRecord(const fakeps::InnerCommand& inner, const fakeps::OuterScript& outer,
                       std::string_view form) {
  json::Object parameters;
  for (const auto& [name, value] : inner.parameters) parameters.append(name, value);
  json::Array switches;
  for (const std::string& name : inner.switches) switches.emplace_back(name);
  return json::Value::object({{"launcher_form", std::string(form)},
                              {"entry_script", inner.entryScript},
                              {"parameters", json::Value(std::move(parameters))},
                              {"switches", json::Value(std::move(switches))},
                              {"stdout_log", outer.stdoutLog},
                              {"stderr_log", outer.stderrLog},
                              {"manage_apache", outer.manageApache},
                              {"close_sessions", outer.closeSessions},
                              {"force_close", outer.forceClose},
                              {"session_type", outer.sessionType},
                              {"session_value", outer.sessionValue}});
}

// Holds the program until the file exists (at most a minute), so a test can see a run while it
// lasts; nothing when no file is named.
void waitForFile(const std::string& path) {
  if (path.empty()) return;
  for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int exitCodeOf(const std::string& package) {
  const std::string code = directive(files::readFile(package).value_or(""), "exit");
  return code.empty() ? 0 : std::stoi(code);
}

int installWMDC(const fakeps::WMDCScript& script) {
  (void)files::writeFileAtomic(
      std::filesystem::path(script.result).parent_path() / "wmdc-install-seen.json",
      json::write(json::Value::object({{"folder", script.folder},
                                       {"driver", script.driver},
                                       {"helper", script.helper},
                                       {"result", script.result}})),
      0600);
  const int driver = exitCodeOf(script.driver);
  if (driver != 0 && driver != 1641 && driver != 3010) {
    std::fprintf(stderr, "WMDC driver exit code %d\n", driver);
    return 1;
  }
  waitForFile(directive(files::readFile(script.helper).value_or(""), "wait"));
  const int helper = exitCodeOf(script.helper);
  if (helper != 0) {
    std::fprintf(stderr, "WMDC Helper exit code %d\n", helper);
    return 1;
  }
  if (directive(files::readFile(script.helper).value_or(""), "result") == "none") return 0;
  (void)files::writeFileAtomic(
      script.result,
      "driver=" + std::to_string(driver) + ";helper=" + std::to_string(helper) + ";reboot=1\r\n",
      0644);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(scanlume::testing::wintools::kStateVariable)) {
    scanlume::testing::wintools::recordCall("powershell.exe", argc, argv);
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() != 5 || arguments[0] != "-NoProfile" || arguments[1] != "-ExecutionPolicy" ||
      arguments[2] != "Bypass" || arguments[3] != "-Command") {
    return refuse("expected -NoProfile -ExecutionPolicy Bypass -Command <launcher>");
  }
  auto launcher = fakeps::parseLauncher(arguments[4]);
  if (!launcher) return refuse(launcher.error().message);
  const std::vector<std::string>* elevated = &launcher->arguments;
  if (elevated->size() != 5 || (*elevated)[0] != "-NoProfile" ||
      (*elevated)[1] != "-ExecutionPolicy" || (*elevated)[2] != "Bypass") {
    return refuse("elevated PowerShell gets other arguments");
  }
  std::string outerText;
  const std::string form = (*elevated)[3];
  if (form == "-EncodedCommand") {
    auto decoded = fakeps::decodeCommand((*elevated)[4]);
    if (!decoded) return refuse(decoded.error().message);
    outerText = std::move(*decoded);
  } else if (form == "-File") {
    auto content = files::readFile((*elevated)[4]);
    if (!content) return refuse(content.error().message);
    if (!content->starts_with("\xEF\xBB\xBF")) return refuse("script file without byte-order mark");
    outerText = content->substr(3);
  } else {
    return refuse("elevated PowerShell gets neither -EncodedCommand nor -File");
  }
  auto wmdc = fakeps::parseWMDCScript(outerText);
  if (!wmdc) return refuse(wmdc.error().message);
  if (*wmdc) {
    if (!launcher->exitsOnFailureOnly) return refuse("WMDC launcher passes every exit code on");
    return installWMDC(**wmdc);
  }
  if (launcher->exitsOnFailureOnly) return refuse("1C launcher passes only failures on");
  auto outer = fakeps::parseOuterScript(outerText);
  if (!outer) return refuse(outer.error().message);
  auto inner = fakeps::parseInnerCommand(outer->innerCommand);
  if (!inner) return refuse(inner.error().message);

  const std::string passwordFile = inner->parameters["PasswordFile"];
  auto password = files::readFile(passwordFile);
  if (!password) return refuse("password file: " + password.error().message);
  if (!password->empty()) {
    std::vector<std::string_view> texts(arguments.begin(), arguments.end());
    texts.push_back(outerText);
    texts.push_back(outer->innerCommand);
    for (std::string_view text : texts) {
      if (text.find(*password) != std::string_view::npos) {
        std::fprintf(stderr, "fake-powershell: the password is in a command line\n");
        return kPasswordLeaked;
      }
    }
  }

  const std::string resultPath = inner->parameters["ResultJson"];
  const std::filesystem::path workFolder = std::filesystem::path(resultPath).parent_path();
  (void)files::writeFileAtomic(workFolder / "fake-powershell-seen.json",
                               json::write(seenRecord(*inner, *outer, form)), 0600);
  const std::string script = files::readFile(inner->entryScript).value_or("");
  (void)files::writeFileAtomic(outer->stdoutLog, directive(script, "stdout"), 0600);
  (void)files::writeFileAtomic(outer->stderrLog, directive(script, "stderr"), 0600);
  if (const std::string result = directive(script, "result"); !result.empty()) {
    (void)files::writeFileAtomic(resultPath, result, 0600);
  }
  waitForFile(directive(script, "wait"));
  const std::string exitCode = directive(script, "exit");
  return exitCode.empty() ? 0 : std::stoi(exitCode);
}
