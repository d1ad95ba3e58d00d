#pragma once

// A device played by a test: each command is answered by the test's function, the ADB waits by
// another, and everything the code under test did is kept in order for the test to check.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/text.h"
#include "manager/tooling/deviceshell/device_shell.h"

namespace scanlume::manager::devicetest {

class ScriptedShell final : public DeviceShell {
 public:
  using Arguments = std::vector<std::string>;

  std::function<ShellOutput(const Arguments&)> answer = [](const Arguments&) {
    return ShellOutput{};
  };
  std::function<Result<void>(clock::Duration)> comeBack = [](clock::Duration) {
    return Result<void>{};
  };

  std::vector<Arguments> commands;
  std::vector<clock::Duration> waits;
  std::vector<std::string> jobLines;
  std::vector<std::string> detailLines;

  ShellOutput run(clock::Duration, const Arguments& arguments) override {
    commands.push_back(arguments);
    return answer(arguments);
  }
  Result<void> restartAndWait(clock::Duration wait) override {
    waits.push_back(wait);
    return comeBack(wait);
  }
  // Trimmed only, so tests see what reached the message.
  [[nodiscard]] std::string brief(std::string_view output) const override {
    return std::string(text::trim(output));
  }
  void jobLine(std::string_view line) override { jobLines.emplace_back(line); }
  void detailLine(std::string_view line) override { detailLines.emplace_back(line); }
};

}  // namespace scanlume::manager::devicetest
