/*
 * Takes nested PowerShell command text apart by comparing its fixed pieces byte for byte and
 * reading the quoted literals between them. A launcher's arguments come out of parseLauncher;
 * decodeCommand turns an encoded one into script text, which goes to parseWMDCScript first and,
 * when that gives none, to parseOuterScript. The outer script carries one more encoded command,
 * whose decoded text is the input of parseInnerCommand. The functions share no state, and a
 * deviation from the expected form comes back as an error rather than a partial result.
 */
#include "testing/fakepowershell/decode.h"

#include "internal/crypto/crypto.h"
#include "internal/text/text.h"

namespace scanlume::fakepowershell {

namespace {

constexpr std::string_view kLauncherHead =
    "$p=Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru -ArgumentList @(";
constexpr std::string_view kLauncherTail = "); exit $p.ExitCode";
// Ends in " }" where the other tail ends in "ExitCode", so a command can match at most one of the
// two.
constexpr std::string_view kFailureOnlyTail = "); if($p.ExitCode -ne 0){ exit $p.ExitCode }";
constexpr std::string_view kInnerHead = "$ErrorActionPreference='Stop'; & ";
constexpr std::string_view kInnerTail =
    "; if ($null -eq $LASTEXITCODE) { exit 0 } else { exit [int]$LASTEXITCODE }";
// The trailing space belongs to the prefix: what follows it must be the base64 text alone.
constexpr std::string_view kChildPrefix = "-NoProfile -ExecutionPolicy Bypass -EncodedCommand ";

// PowerShell takes the typographic single quotes U+2018 to U+201B for the plain one, so a path
// holding one of them could end a literal early unless it is doubled.
bool isQuote(char32_t rune) {
  return rune == U'\'' || (rune >= U'\u2018' && rune <= U'\u201B');
}

// The literal assigned by the line "<name> = '...'" of a script; none when it has no such line.
Result<std::optional<std::string>> assigned(std::string_view script, std::string_view name) {
  // The leading newline ties the match to the start of a line, so a mere use of the variable is
  // not taken for its assignment. An assignment on the script's very first line is not found.
  const std::string marker = "\n" + std::string(name) + " = ";
  std::size_t at = script.find(marker);
  if (at == std::string_view::npos) {
    // Only an indent of exactly two spaces is tried, and only when no unindented assignment exists
    // anywhere in the script.
    const std::string indented = "\n  " + std::string(name) + " = ";
    at = script.find(indented);
    if (at == std::string_view::npos) return std::nullopt;
    at += indented.size();
  } else {
    at += marker.size();
  }
  auto literal = readLiteral(script.substr(at));
  if (!literal) return std::unexpected(literal.error());
  return literal->value;
}

}  // namespace

// Opening and closing quote need not be the same character. For 'it''s' the value is it's and the
// size is 7, both outer quotes and the doubled one counted.
Result<Literal> readLiteral(std::string_view text) {
  const std::string_view start = text;
  text::DecodedRune rune = text::decodeRune(text);
  if (!isQuote(rune.rune)) return fail("expected a quoted literal");
  text.remove_prefix(rune.size);
  Literal literal;
  while (!text.empty()) {
    rune = text::decodeRune(text);
    if (!isQuote(rune.rune)) {
      // Copies the source bytes instead of encoding the rune again, so the value keeps the bytes
      // the literal had.
      literal.value += text.substr(0, rune.size);
      text.remove_prefix(rune.size);
      continue;
    }
    text.remove_prefix(rune.size);
    const text::DecodedRune next = text::decodeRune(text);
    // Two quotes in a row stand for one, and the second is the one kept. The emptiness check
    // covers a closing quote that ends the input, where there is no next character to judge.
    if (!text.empty() && isQuote(next.rune)) {
      literal.value += text.substr(0, next.size);
      text.remove_prefix(next.size);
      continue;
    }
    literal.size = start.size() - text.size();
    return literal;
  }
  return fail("unterminated literal");
}

Result<std::string> decodeCommand(std::string_view encoded) {
  auto bytes = crypto::base64Decode(encoded);
  if (!bytes) return std::unexpected(bytes.error());
  // UTF-16 units take two bytes, so an odd count means the last unit is cut in half.
  if (bytes->size() % 2 != 0) return fail("encoded command of odd length");
  return text::utf16LeToUtf8(*bytes);
}

Result<Launcher> parseLauncher(std::string_view command) {
  Launcher launcher;
  if (!command.starts_with(kLauncherHead)) {
    return fail("launcher is not Start-Process -Verb RunAs ...");
  }
  if (command.ends_with(kLauncherTail)) {
    command.remove_suffix(kLauncherTail.size());
  } else if (command.ends_with(kFailureOnlyTail)) {
    command.remove_suffix(kFailureOnlyTail.size());
    launcher.exitsOnFailureOnly = true;
  } else {
    return fail("launcher does not pass the elevated exit code on");
  }
  // The tail is already gone by now. Head and tail cannot have shared characters, because the tail
  // starts with ")" and the head has none.
  command.remove_prefix(kLauncherHead.size());
  std::vector<std::string>& arguments = launcher.arguments;
  // Literals must be joined by a bare comma: '-File','C:\a.ps1' gives two arguments, while a space
  // after the comma fails in readLiteral on the next round.
  while (!command.empty()) {
    auto literal = readLiteral(command);
    if (!literal) return std::unexpected(literal.error());
    arguments.push_back(std::move(literal->value));
    command.remove_prefix(literal->size);
    if (command.starts_with(','))
      command.remove_prefix(1);
    else if (!command.empty())
      return fail("launcher arguments are not a list of literals");
  }
  return launcher;
}

Result<std::optional<WMDCScript>> parseWMDCScript(std::string_view script) {
  constexpr std::string_view kHead = "$ErrorActionPreference='Stop'; Set-Location -LiteralPath ";
  // Only a different head means "not this script". After it, every mismatch is an error, so a
  // damaged WMDC script is not passed on as a 1C one.
  if (!script.starts_with(kHead)) return std::nullopt;
  script.remove_prefix(kHead.size());
  // The script's fixed pieces in order, each followed by a literal, the last by nothing.
  const std::string_view pieces[] = {
      "; $d=Start-Process -FilePath ",
      " -WorkingDirectory ",
      " -Wait -PassThru; if(@(0,1641,3010) -notcontains $d.ExitCode){ throw \"WMDC driver exit "
      "code $($d.ExitCode)\" }; $h=Start-Process -FilePath ",
      " -WorkingDirectory ",
      " -Wait -PassThru; if($h.ExitCode -ne 0){ throw \"WMDC Helper exit code $($h.ExitCode)\" "
      "}; Set-Content -LiteralPath ",
      " -Value (\"driver=\"+$d.ExitCode+\";helper=\"+$h.ExitCode+\";reboot=1\") -Encoding ASCII",
  };
  // Six literals in script order: folder, driver, driver's working folder, helper, helper's
  // working folder, result file.
  std::vector<std::string> literals;
  for (std::size_t i = 0;; ++i) {
    auto literal = readLiteral(script);
    if (!literal) return std::unexpected(literal.error());
    literals.push_back(std::move(literal->value));
    script.remove_prefix(literal->size);
    if (!script.starts_with(pieces[i])) return fail("WMDC script differs after a literal");
    script.remove_prefix(pieces[i].size());
    if (i + 1 == std::size(pieces)) break;
  }
  if (!script.empty()) return fail("WMDC script has a stray tail");
  // Compared as plain text, so another spelling of the same folder, such as a different letter
  // case, is refused too.
  if (literals[2] != literals[0] || literals[4] != literals[0]) {
    return fail("WMDC packages run outside the install folder");
  }
  return WMDCScript{
      .folder = literals[0], .driver = literals[1], .helper = literals[3], .result = literals[5]};
}

Result<OuterScript> parseOuterScript(std::string_view script) {
  OuterScript outer;
  // Keeps three outcomes apart: an unreadable literal is an error even for an optional name, a
  // missing line is an error only when required, and a missing optional one leaves the field
  // empty.
  const auto take = [&](std::string_view name, std::string& into, bool required) -> Result<void> {
    auto value = assigned(script, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) {
      if (required) return fail("outer script sets no " + std::string(name));
      return {};
    }
    into = std::move(**value);
    return {};
  };
  std::string childArguments;
  // All five calls run, left to right, before the loop looks at the first outcome; the error
  // returned is the first in this order.
  for (auto step :
       {take("$slStdoutLog", outer.stdoutLog, true), take("$slStderrLog", outer.stderrLog, true),
        take("$slStart.Arguments", childArguments, true),
        take("$slConnectionType", outer.sessionType, false),
        take("$slConnectionValue", outer.sessionValue, false)}) {
    if (!step) return std::unexpected(step.error());
  }
  if (!childArguments.starts_with(kChildPrefix)) return fail("child is not started encoded");
  auto inner = decodeCommand(std::string_view(childArguments).substr(kChildPrefix.size()));
  if (!inner) return std::unexpected(inner.error());
  outer.innerCommand = std::move(*inner);
  // These settings are recognised by a piece of text anywhere in the script, so rewording it there
  // turns the flag off without an error.
  outer.manageApache = script.find("-ClassName Win32_Service") != std::string_view::npos;
  outer.closeSessions =
      script.find("function Test-Scanlume1CClientProcess") != std::string_view::npos;
  outer.forceClose = script.find("$slForceClose = $true") != std::string_view::npos;
  return outer;
}

Result<InnerCommand> parseInnerCommand(std::string_view command) {
  if (!command.starts_with(kInnerHead) || !command.ends_with(kInnerTail)) {
    return fail("inner command does not call a script and pass on its exit code");
  }
  command.remove_prefix(kInnerHead.size());
  command.remove_suffix(kInnerTail.size());
  InnerCommand inner;
  auto entry = readLiteral(command);
  if (!entry) return std::unexpected(entry.error());
  inner.entryScript = std::move(entry->value);
  command.remove_prefix(entry->size);
  while (!command.empty()) {
    if (!command.starts_with(" -")) return fail("inner command has a stray token");
    command.remove_prefix(2);
    // Without a further space the name runs to the end of the command.
    const std::size_t end = command.find(' ');
    const std::string name(command.substr(0, end));
    command = end == std::string_view::npos ? std::string_view() : command.substr(end);
    // A quote after the space makes the name a parameter, otherwise it is a switch: " -ResultJson
    // 'C:\r.json' -Quiet" gives one of each. An unquoted value is left in place and refused as a
    // stray token on the next round.
    if (command.starts_with(" '") || (command.size() > 1 && command[0] == ' ' &&
                                      isQuote(text::decodeRune(command.substr(1)).rune))) {
      auto value = readLiteral(command.substr(1));
      if (!value) return std::unexpected(value.error());
      // A name given twice keeps its last value.
      inner.parameters[name] = std::move(value->value);
      command.remove_prefix(1 + value->size);
    } else {
      inner.switches.push_back(name);
    }
  }
  return inner;
}

}  // namespace scanlume::fakepowershell
