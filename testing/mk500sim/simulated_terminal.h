#pragma once

// For tests: a simulated MK500 terminal in a fresh folder, reached through the Remote API
// stand-in; a runner for the helper program; a clock whose sleeps take a fraction of their
// length.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/sync/mutex.h"
#include "testing/mk500sim/terminal_layout.h"

namespace scanlume::testing::mk500 {

namespace fs = std::filesystem;

class SimulatedTerminal {
 public:
  // A fresh folder holding the terminal's tree, its script and a scratch folder for the
  // computer's side; named in the environment the stand-in reads (this process and the
  // programs it starts).
  SimulatedTerminal();
  // Switches the terminal off (waiting for its programs to end) and removes the folder.
  ~SimulatedTerminal();
  SimulatedTerminal(const SimulatedTerminal&) = delete;
  SimulatedTerminal& operator=(const SimulatedTerminal&) = delete;

  const fs::path& root() const { return root_; }
  // A folder on the computer's side for component files, backups and the like.
  const fs::path& scratch() const { return scratch_; }
  fs::path local(std::string_view terminalPath) const;

  // Writes a terminal file, making its folders.
  void put(std::string_view terminalPath, std::string_view content) const;
  std::optional<std::string> get(std::string_view terminalPath) const;
  bool exists(std::string_view terminalPath) const;

  // Replaces the behaviour script (see script.h).
  void setScript(std::string_view text) const;
  // Makes the stand-in behave as a computer with no terminal docked.
  void undock() const;

  // The program starts so far: the terminal path, then a tab and the command line if any.
  std::vector<std::string> processes() const;
  // Every file of the terminal's tree by terminal path, with its content.
  std::map<std::string, std::string> files() const;

  // Ends every simulated program and waits until they have ended.
  void switchOff() const;

 private:
  fs::path base_;
  fs::path root_;
  fs::path scratch_;
  fs::path script_;
};

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Ends every simulated program of the terminal whose tree is `root` and waits until they have
// ended.
void switchOffTerminal(const fs::path& root);

// Runs the program with the arguments and this process's environment; collects its standard
// output and standard error apart.
ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& arguments);

// Virtual time that moves only by sleeping: a sleep moves it to the sleep's end at once and
// takes `realShare` of its length in real time, so that other processes (the simulated
// terminal's programs) get their moment while a polling loop still runs through a minute-long
// time-out in a few seconds or, with a share of 0, at once.
class QuickClock final : public clock::Clock {
 public:
  explicit QuickClock(double realShare = 0);

  clock::SystemTime now() const override;
  clock::SteadyTime steadyNow() const override;
  bool sleepUntil(clock::SteadyTime deadline, std::stop_token stop) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 clock::SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override;

  // Virtual time spent sleeping so far.
  clock::Duration slept() const;

 private:
  double realShare_;
  mutable sync::Mutex mu_;
  clock::SystemTime start_ GUARDED_BY(mu_);
  clock::SteadyTime steady_ GUARDED_BY(mu_){};
};

}  // namespace scanlume::testing::mk500
