#include "testing/fakepowershell/decode.h"

#include "internal/crypto/crypto.h"
#include "internal/text/text.h"

namespace scanlume::fakepowershell {

namespace {

constexpr std::string_view kLauncherHead =
    "$p=Start-Process -FilePath 'powershell.exe' -Verb RunAs -Wait -PassThru -ArgumentList @(";
constexpr std::string_view kLauncherTail = "); exit $p.ExitCode";
constexpr std::string_view kInnerHead = "$ErrorActionPreference='Stop'; & ";
constexpr std::string_view kInnerTail =
    "; if ($null -eq $LASTEXITCODE) { exit 0 } else { exit [int]$LASTEXITCODE }";
constexpr std::string_view kChildPrefix = "-NoProfile -ExecutionPolicy Bypass -EncodedCommand ";

bool isQuote(char32_t rune) {
  return rune == U'\'' || (rune >= U'\u2018' && rune <= U'\u201B');
}

// The literal assigned by the line "<name> = '...'" of a script; none when it has no such line.
Result<std::optional<std::string>> assigned(std::string_view script, std::string_view name) {
  const std::string marker = "\n" + std::string(name) + " = ";
  std::size_t at = script.find(marker);
  if (at == std::string_view::npos) {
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

Result<Literal> readLiteral(std::string_view text) {
  const std::string_view start = text;
  text::DecodedRune rune = text::decodeRune(text);
  if (!isQuote(rune.rune)) return fail("expected a quoted literal");
  text.remove_prefix(rune.size);
  Literal literal;
  while (!text.empty()) {
    rune = text::decodeRune(text);
    if (!isQuote(rune.rune)) {
      literal.value += text.substr(0, rune.size);
      text.remove_prefix(rune.size);
      continue;
    }
    text.remove_prefix(rune.size);
    const text::DecodedRune next = text::decodeRune(text);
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
  if (bytes->size() % 2 != 0) return fail("encoded command of odd length");
  return text::utf16LeToUtf8(*bytes);
}

Result<std::vector<std::string>> parseLauncher(std::string_view command) {
  if (!command.starts_with(kLauncherHead) || !command.ends_with(kLauncherTail)) {
    return fail("launcher is not Start-Process -Verb RunAs ... exit $p.ExitCode");
  }
  command.remove_prefix(kLauncherHead.size());
  command.remove_suffix(kLauncherTail.size());
  std::vector<std::string> arguments;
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
  return arguments;
}

Result<OuterScript> parseOuterScript(std::string_view script) {
  OuterScript outer;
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
    const std::size_t end = command.find(' ');
    const std::string name(command.substr(0, end));
    command = end == std::string_view::npos ? std::string_view() : command.substr(end);
    if (command.starts_with(" '") || (command.size() > 1 && command[0] == ' ' &&
                                      isQuote(text::decodeRune(command.substr(1)).rune))) {
      auto value = readLiteral(command.substr(1));
      if (!value) return std::unexpected(value.error());
      inner.parameters[name] = std::move(value->value);
      command.remove_prefix(1 + value->size);
    } else {
      inner.switches.push_back(name);
    }
  }
  return inner;
}

}  // namespace scanlume::fakepowershell
