#pragma once

// How the fake PowerShell reads what the desktop manager hands to PowerShell for an elevated 1C
// install: the launcher's -Command text, the outer script it starts (encoded, or as a file),
// and the inner command inside that, each value taken back out of its quoted literal.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace scanlume::fakepowershell {

// The value of the single-quoted literal at the start of `text` (doubled quote characters,
// typographic ones included, stand for one), and how many bytes the literal took.
struct Literal {
  std::string value;
  std::size_t size = 0;
};
Result<Literal> readLiteral(std::string_view text);

// The text of an -EncodedCommand argument.
Result<std::string> decodeCommand(std::string_view encoded);

// The launcher: the arguments it starts the elevated PowerShell with, and how it ends: the 1C
// installer's passes every exit code on ("; exit $p.ExitCode"), the WMDC installation's only a
// failing one.
struct Launcher {
  std::vector<std::string> arguments;
  bool exitsOnFailureOnly = false;
};
Result<Launcher> parseLauncher(std::string_view command);

// The WMDC installation's script, each path taken back out of its literal.
struct WMDCScript {
  std::string folder;
  std::string driver;
  std::string helper;
  std::string result;
};
// None when the script is not of that form (it may be the 1C installer's).
Result<std::optional<WMDCScript>> parseWMDCScript(std::string_view script);

struct OuterScript {
  std::string stdoutLog;
  std::string stderrLog;
  // The child's -EncodedCommand, decoded.
  std::string innerCommand;
  bool manageApache = false;
  bool closeSessions = false;
  bool forceClose = false;
  // What the session check compares command lines with.
  std::string sessionType;
  std::string sessionValue;
};
Result<OuterScript> parseOuterScript(std::string_view script);

struct InnerCommand {
  std::string entryScript;
  // -Name 'value' pairs, by name without the dash.
  std::map<std::string, std::string> parameters;
  // Switches without a value, in order.
  std::vector<std::string> switches;
};
Result<InnerCommand> parseInnerCommand(std::string_view command);

}  // namespace scanlume::fakepowershell
