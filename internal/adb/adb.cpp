/*
 * Turns one adb request into an argument list and runs it: run passes commandLine's result to
 * platform::runProgram, and commandLine sends the words after a leading "shell" through shellWord,
 * which quotes whatever plainShellWord turns down.
 */
#include "internal/adb/adb.h"

#include <utility>

namespace scanlume::adb {

namespace {

bool plainShellWord(std::string_view argument) {
  // An empty word would vanish when the device's shell splits the line, so it is not plain and
  // becomes ''.
  if (argument.empty()) return false;
  for (const char c : argument) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string shellWord(std::string_view argument) {
  if (plainShellWord(argument)) return std::string(argument);
  std::string quoted = "'";
  for (const char c : argument) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::vector<std::string> commandLine(std::string_view serial,
                                     const std::vector<std::string>& arguments) {
  std::vector<std::string> line;
  if (!serial.empty()) line = {"-s", std::string(serial)};
  const bool shell = !arguments.empty() && arguments.front() == "shell";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    line.push_back(shell && i > 0 ? shellWord(arguments[i]) : arguments[i]);
  }
  return line;
}

platform::ProgramRun run(const std::filesystem::path& adb, std::string_view serial,
                         const std::vector<std::string>& arguments, clock::Clock& clock,
                         clock::Duration timeout, std::stop_token stop) {
  return platform::runProgram(adb, commandLine(serial, arguments), clock, timeout, std::move(stop));
}

}  // namespace scanlume::adb
