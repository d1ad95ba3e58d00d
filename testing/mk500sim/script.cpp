/*
 * Turns a text script into a Script for the simulator. readScript() strips comments, splits each
 * line at white space and hands the words to readDirective(), which takes the first as the
 * directive and the others as options. Everything gathers in one Script, and the first bad line
 * discards it and reports the file name and line number.
 */
#include "testing/mk500sim/script.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace scanlume::testing::mk500 {

namespace {

struct Option {
  std::string key;
  std::string value;
};

// Splits at the first equals sign, so a value may contain more: "path=a=b" gives "path" and "a=b".
// A bare word gets an empty value, which suits flags and is refused where a number is needed.
Option splitOption(const std::string& token) {
  const auto equals = token.find('=');
  if (equals == std::string::npos) return {token, ""};
  return {token.substr(0, equals), token.substr(equals + 1)};
}

// Base 0 lets the prefix choose the base: "0x20" is 32 and "010" is 8. Trailing characters make it
// fail, so "5ms" is no number.
bool readNumber(const std::string& text, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

// Expects at least one word, which readScript() ensures by skipping empty lines. The returns of
// the form "error = ..., false" set the message and then yield false.
bool readDirective(const std::vector<std::string>& words, Script& script, std::string& error) {
  const std::string& name = words[0];
  std::vector<Option> options;
  for (size_t i = 1; i < words.size(); ++i) options.push_back(splitOption(words[i]));
  // Takes any integer field and casts to that field's own type, leaving it unchanged when the text
  // is no number.
  auto number = [&](const Option& option, auto& out) {
    long long value = 0;
    if (!readNumber(option.value, value)) {
      error = "bad number in " + option.key + "=" + option.value;
      return false;
    }
    out = static_cast<std::remove_reference_t<decltype(out)>>(value);
    return true;
  };
  if (name == "init") {
    if (options.empty()) return error = "init needs a mode", false;
    const std::string& mode = options[0].key;
    if (mode == "fail") {
      script.init.mode = InitScript::Mode::fail;
    } else if (mode == "timeout") {
      script.init.mode = InitScript::Mode::timeout;
    } else if (mode == "result") {
      script.init.mode = InitScript::Mode::result;
    } else {
      return error = "unknown init mode " + mode, false;
    }
    // Set again on each init line, so a code from an earlier one does not carry over.
    script.init.hresult = static_cast<std::int32_t>(0x80004005u);
    for (size_t i = 1; i < options.size(); ++i) {
      if (options[i].key != "hresult")
        return error = "unknown init option " + options[i].key, false;
      long long value = 0;
      if (!readNumber(options[i].value, value)) return error = "bad hresult", false;
      // Passing through the unsigned type keeps the 32 bits of a code written in hex: 0x80070005
      // becomes -2147024891.
      script.init.hresult = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    return true;
  }
  if (name == "fail") {
    FaultRule rule;
    for (const Option& option : options) {
      if (option.key == "op") {
        rule.op = option.value;
      } else if (option.key == "path") {
        // Paths are stored in lower case, whereas op keeps its spelling.
        rule.path = asciiLower(option.value);
      } else if (option.key == "skip") {
        if (!number(option, rule.skip)) return false;
      } else if (option.key == "times") {
        if (!number(option, rule.times)) return false;
      } else if (option.key == "error") {
        if (!number(option, rule.error)) return false;
      } else {
        return error = "unknown fail option " + option.key, false;
      }
    }
    if (rule.op.empty() || rule.path.empty()) return error = "fail needs op= and path=", false;
    // Fail lines add up in file order, while a later init line replaces the mode of an earlier
    // one.
    script.faults.push_back(rule);
    return true;
  }
  if (name == "agent") {
    AgentScript& agent = script.agent;
    for (const Option& option : options) {
      if (option.key == "lock-delay-ms") {
        if (!number(option, agent.lockDelayMs)) return false;
      } else if (option.key == "marker-delay-ms") {
        if (!number(option, agent.markerDelayMs)) return false;
      } else if (option.key == "stop-delay-ms") {
        if (!number(option, agent.stopDelayMs)) return false;
      } else if (option.key == "no-lock") {
        // Naming the flag is enough; a value after it is not read.
        agent.noLock = true;
      } else if (option.key == "no-marker") {
        agent.noMarker = true;
      } else if (option.key == "ignore-stop") {
        agent.ignoreStop = true;
      } else {
        return error = "unknown agent option " + option.key, false;
      }
    }
    return true;
  }
  error = "unknown directive " + name;
  return false;
}

}  // namespace

// Changes only A to Z, whatever the locale, and leaves other bytes alone, so UTF-8 text stays
// intact.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<Script> readScript(const std::string& fileName, std::string& error) {
  Script script;
  // No file name means no script: the defaults are returned, not an error.
  if (fileName.empty()) return script;
  std::ifstream file(fileName);
  if (!file) {
    error = "cannot read script " + fileName;
    return std::nullopt;
  }
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // A # cuts the line wherever it stands, even inside a value. Emptied lines still count, so
    // reported numbers match the file.
    if (const auto comment = line.find('#'); comment != std::string::npos) line.erase(comment);
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    if (tokens.empty()) continue;
    if (!readDirective(tokens, script, error)) {
      error = fileName + ":" + std::to_string(number) + ": " + error;
      return std::nullopt;
    }
  }
  return script;
}

}  // namespace scanlume::testing::mk500
