#pragma once

// Where the simulated terminal keeps what is not the terminal's own: a folder beside the
// terminal's tree, which no terminal path the helper uses reaches.

#include <filesystem>
#include <string>
#include <string_view>

namespace scanlume::testing::mk500 {

// Settings the stand-in library reads from the environment at each session start.
inline constexpr const char* kTerminalSetting = "SCANLUME_FAKE_RAPI_TERMINAL";
inline constexpr const char* kScriptSetting = "SCANLUME_FAKE_RAPI_SCRIPT";
inline constexpr const char* kSimulatorSetting = "SCANLUME_FAKE_RAPI_SIMULATOR";
inline constexpr std::string_view kSimulatorProgram = "scanlume-mk500-sim";

struct SimulatorFolder {
  std::filesystem::path root;  // the terminal's tree

  std::filesystem::path folder() const { return root / ".mk500sim"; }
  // One line per program start: the terminal path, then a tab and the command line when one
  // was passed.
  std::filesystem::path processes() const { return folder() / "processes.log"; }
  // The simulator's own complaints.
  std::filesystem::path diagnostics() const { return folder() / "simulator.log"; }
  // Every simulated program ends once this file exists.
  std::filesystem::path powerOff() const { return folder() / "poweroff"; }
  // Held shared by every running simulated program, so that switching off can wait for them.
  std::filesystem::path running() const { return folder() / "running"; }
};

// The local file behind an absolute terminal path ("\Application\X" -> root/Application/X);
// empty for a path that is not absolute or holds "." or ".." or "/" in a name.
inline std::filesystem::path localPath(const std::filesystem::path& root,
                                       std::string_view terminalPath) {
  if (terminalPath.empty() || terminalPath.front() != '\\') return {};
  std::filesystem::path local = root;
  size_t at = 1;
  while (at <= terminalPath.size()) {
    size_t end = terminalPath.find('\\', at);
    if (end == std::string_view::npos) end = terminalPath.size();
    const std::string_view name = terminalPath.substr(at, end - at);
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
    if (!name.empty()) local /= std::string(name);
    at = end + 1;
  }
  return local;
}

}  // namespace scanlume::testing::mk500
