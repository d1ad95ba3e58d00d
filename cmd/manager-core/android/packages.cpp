/*
 * Turns package manager listings into sorted name lists, judges names, and runs the pm, cmd
 * package and am commands that change packages for user 0. Action results go through
 * adbOutputError, since a command can end with exit status 0 and still print a failure; the
 * force-stop calls are the exception, their results being dropped. applyPackageAction chooses
 * between setPackageEnabled, restorePackage and a direct uninstall. None of the action methods
 * checks its target, so a caller must apply isPackageName or isComponentName, and the protection
 * rule, beforehand.
 */
#include "cmd/manager-core/android/packages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "cmd/manager-core/android/android.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"

namespace scanlume::managercore {

namespace {

using namespace std::chrono_literals;

// Compared as whole, case-sensitive names; isProtectedPackage adds substring rules on top. The
// size is part of the type: a 30th entry does not compile until 29 is raised.
constexpr std::array<std::string_view, 29> kProtectedPackages = {
    "android",
    "net.christianbeier.droidvnc_ng",
    "com.symbol.datawedge",
    "com.symbol.scanning.scanningframework",
    "com.symbol.emdk.emdkservice",
    "com.symbol.scannerfirmwareupdate",
    "com.android.settings",
    "com.android.systemui",
    "com.android.launcher3",
    "com.google.android.webview",
    "com.android.webview",
    "com.google.android.gms",
    "com.google.android.gsf",
    "com.android.shell",
    "com.android.packageinstaller",
    "com.google.android.packageinstaller",
    "com.android.permissioncontroller",
    "com.android.providers.settings",
    "com.android.providers.downloads",
    "com.android.providers.downloads.ui",
    "com.android.providers.media",
    "com.android.externalstorage",
    "com.android.mtp",
    "com.android.inputmethod.latin",
    "com.google.android.inputmethod.latin",
    "jp.co.omronsoft.openwnn",
    "com.android.bluetooth",
    "com.android.location.fused",
    "com.android.managedprovisioning",
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Plain range checks keep the result independent of the locale and reject every byte of a
// multi-byte UTF-8 character.
bool asciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool asciiDigit(char c) {
  return c >= '0' && c <= '9';
}

// Dot-separated identifiers whose first characters pass `first` and the rest `rest`.
template <class First, class Rest>
bool dottedName(std::string_view name, First first, Rest rest) {
  if (name.empty()) return false;
  std::size_t start = 0;
  // The bound includes size() so that a trailing dot is noticed: for "com." the second round
  // starts at 4, finds an empty part and rejects the name.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // The empty test has to come first, as front() on an empty view is undefined.
    if (part.empty() || !first(part.front())) return false;
    if (!std::all_of(part.begin() + 1, part.end(), rest)) return false;
    start = end + 1;
  }
  return true;
}

std::string joinTexts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += separator;
    joined += text;
  }
  return joined;
}

}  // namespace

std::vector<std::string> parsePackageList(std::string_view output) {
  // The set drops duplicates and gives the ascending order that the binary search in packageStates
  // depends on.
  std::set<std::string> names;
  std::size_t start = 0;
  // Text after the last newline counts as a line too. When the output ends in a newline, that line
  // is empty and is dropped below.
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = text::trim(output.substr(start, end - start));
    start = end + 1;
    // A line without the prefix is kept whole as a name, so "c" gives "c"; "package:" alone
    // becomes empty and is dropped.
    if (line.starts_with("package:")) line.remove_prefix(8);
    if (!line.empty()) names.emplace(line);
  }
  return {names.begin(), names.end()};
}

PackageStates packageStates(std::string_view enabled, std::string_view disabled,
                            std::string_view installed, std::string_view all) {
  PackageStates states{parsePackageList(enabled), parsePackageList(disabled), {}};
  const std::vector<std::string> forUser = parsePackageList(installed);
  // Walks the sorted names of the full listing and keeps those not installed for the user, so
  // removed comes out sorted as well. With a, b installed and a, b, c in the full listing, only c
  // is kept.
  for (std::string& name : parsePackageList(all)) {
    if (!std::binary_search(forUser.begin(), forUser.end(), name)) {
      states.removed.push_back(std::move(name));
    }
  }
  return states;
}

// Ignores case and surrounding blanks, unlike the other name rules: "com.SVOX.pico" matches.
bool isTTSPackage(std::string_view name) {
  const std::string lower = text::toLower(text::trim(name));
  return lower == "com.svox.pico" || lower == "com.android.tts" || lower == "com.android.speech" ||
         lower == "com.google.android.tts" || contains(lower, "texttospeech") ||
         lower.ends_with(".tts");
}

bool isProtectedPackage(std::string_view name, const AndroidOptions& android) {
  name = text::trim(name);
  // Leaves before the comparisons below, where an empty name would equal an unset clientPackage or
  // agentPackage.
  if (name.empty()) return false;
  // Apart from the speech check, case matters: "org.my.launcher2" is protected by its substring,
  // "org.my.Launcher" is not.
  return isTTSPackage(name) || name == android.clientPackage || name == android.agentPackage ||
         std::find(kProtectedPackages.begin(), kProtectedPackages.end(), name) !=
             kProtectedPackages.end() ||
         contains(name, "launcher") || contains(name, "webview");
}

// A case-sensitive substring test that does not consult the protection rule; a name can satisfy
// both.
bool isRecommendedToDisable(std::string_view name) {
  return contains(name, "youtube") || contains(name, "gmail") || contains(name, "maps") ||
         contains(name, "photos");
}

// Blanks, quotes, semicolons and slashes all fail, and so does a part starting with a digit, such
// as "com.1x". The name is not trimmed first.
bool isPackageName(std::string_view name) {
  return dottedName(name, asciiLetter,
                    [](char c) { return asciiLetter(c) || asciiDigit(c) || c == '_'; });
}

bool isComponentName(std::string_view name) {
  // Splits at the first slash; a second one lands in the class part, where no character rule
  // admits it.
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos || !isPackageName(name.substr(0, slash))) return false;
  std::string_view type = name.substr(slash + 1);
  // Drops one leading dot, which dottedName would otherwise see as an empty first part. "com.x/."
  // leaves nothing and is rejected.
  if (type.starts_with('.')) type.remove_prefix(1);
  const auto start = [](char c) { return asciiLetter(c) || c == '_' || c == '$'; };
  return dottedName(type, start, [&](char c) { return start(c) || asciiDigit(c); });
}

std::optional<Error> adbOutputError(std::string_view output, const std::optional<Error>& error) {
  const std::string_view trimmedOutput = text::trim(output);
  // A failed run stays a failure whatever it printed; the output is only appended. "exit status 1"
  // with output "busy" becomes "exit status 1: busy".
  if (error) {
    if (trimmedOutput.empty()) return error;
    return Error(error->message + ": " + std::string(trimmedOutput));
  }
  // The lower-case copy serves the search only; the returned error keeps the original spelling.
  const std::string lower = text::toLower(trimmedOutput);
  for (std::string_view marker :
       {"error:", "failure", "unknown package", "unknown component", "exception", "java.lang."}) {
    if (contains(lower, marker)) return Error(std::string(trimmedOutput));
  }
  return std::nullopt;
}

PackageActions::Listing PackageActions::run(const std::vector<std::string>& arguments) {
  ADBRun result = runADB(context_, serial_, arguments, config_);
  return {std::move(result.output), std::move(result.error)};
}

ActionResult PackageActions::setPackageEnabled(std::string_view action, const std::string& target,
                                               bool skipForceStop) {
  // Every action other than "enable" takes the disable-user form.
  const std::vector<std::string> command =
      action == "enable"
          ? std::vector<std::string>{"shell", "pm", "enable", target}
          : std::vector<std::string>{"shell", "pm", "disable-user", "--user", "0", target};
  ActionResult last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const Listing result = run(command);
    last.text = text::trimmed(result.output);
    last.error = adbOutputError(result.output, result.error);
    if (!last.error) {
      // The result is ignored, so a failed force-stop does not turn a completed disable into an
      // error.
      if (action == "disable" && !skipForceStop) run({"shell", "am", "force-stop", target});
      return last;
    }
    // Waits 700 ms after the first failure and 1400 ms after the second; the third is not followed
    // by a pause.
    if (attempt < 3) context_.clock->sleepFor(attempt * 700ms);
  }
  // The loop is left this way only after a third failure, so last.error is set and can be
  // dereferenced.
  last.error = Error(fmt::format("{} {} после 3 попыток: {}", action, target, last.error->message));
  return last;
}

ActionResult PackageActions::restorePackage(const std::string& package) {
  std::vector<std::string> outputs;
  std::optional<Error> error;
  for (const std::string_view tool : {"cmd package", "pm"}) {
    std::vector<std::string> command = {"shell"};
    if (tool == "pm")
      command.emplace_back("pm");
    else
      command.insert(command.end(), {"cmd", "package"});
    command.insert(command.end(), {"install-existing", "--user", "0", package});
    const Listing result = run(command);
    // Keeps the output of a failed first tool too, so a success through pm may return both texts,
    // joined by "; ".
    if (const std::string text = text::trimmed(result.output); !text.empty())
      outputs.push_back(text);
    error = adbOutputError(result.output, result.error);
    if (!error) return {joinTexts(outputs, "; "), std::nullopt};
  }
  // Reports the error of the pm attempt alone; what cmd package printed survives only in the text.
  return {
      joinTexts(outputs, "; "),
      Error(fmt::format("не удалось вернуть {} для пользователя 0: {}", package, error->message))};
}

ActionResult PackageActions::applyPackageAction(std::string_view action, const std::string& target,
                                                bool component) {
  // Components skip the force-stop, so switching one off does not stop its whole package.
  if (component) return setPackageEnabled(action, target, true);
  if (action == "disable") {
    run({"shell", "am", "force-stop", target});
    // Uninstalls for user 0 only, and -k keeps the package's data, which lets install-existing
    // bring it back later.
    const Listing result = run({"shell", "pm", "uninstall", "-k", "--user", "0", target});
    const std::string text = text::trimmed(result.output);
    if (auto error = adbOutputError(result.output, result.error)) {
      return {text, Error(fmt::format("не удалось скрыть {} для пользователя 0: {}", target,
                                      error->message))};
    }
    return {"скрыт с устройства для пользователя 0: " + text, std::nullopt};
  }
  ActionResult restored = restorePackage(target);
  if (restored.error) return restored;
  // A package can be both removed and disabled, so being installed again does not yet mean it is
  // enabled.
  const ActionResult enabled = setPackageEnabled("enable", target, false);
  std::string joined = restored.text + "; " + enabled.text;
  // If either text is empty, the join leaves a stray separator: "" and "x" give "; x", which is
  // trimmed to "x".
  const auto edge = [](char c) {
    return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  while (!joined.empty() && edge(joined.back())) joined.pop_back();
  joined.erase(0, std::find_if_not(joined.begin(), joined.end(), edge) - joined.begin());
  // The package stays installed when only the enable step fails; the text still tells what was
  // done.
  if (enabled.error) return {joined, enabled.error};
  return {"возвращён для пользователя 0: " + joined, std::nullopt};
}

std::string snapshotName(std::string_view textIn) {
  const std::string_view source = text::trim(textIn);
  if (source.empty()) return "device";
  // Code points rather than bytes, so that the limit below counts characters and cannot cut one in
  // half.
  std::u32string kept;
  for (std::size_t i = 0; i < source.size();) {
    const text::DecodedRune rune = text::decodeRune(source.substr(i));
    const char32_t c = rune.rune;
    const bool stays = c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                       (c >= 'a' && c <= 'z') || (c >= 0x400 && c <= 0x4FF);
    // Replaces one for one without merging: "Касса №2" has two unsuitable characters in a row and
    // becomes "Касса__2".
    kept.push_back(stays ? c : U'_');
    i += rune.size;
  }
  const auto edge = [](char32_t c) { return c == '_' || c == '.' || c == '-'; };
  while (!kept.empty() && edge(kept.back())) kept.pop_back();
  kept.erase(0, std::find_if_not(kept.begin(), kept.end(), edge) - kept.begin());
  // Reached by names such as "!!!", which turns into "___" and is then stripped to nothing.
  if (kept.empty()) return "device";
  // Cutting after the stripping keeps leading replacements from using up the 80 characters. With
  // Cyrillic letters the result can take 160 bytes.
  if (kept.size() > 80) kept.resize(80);
  std::string name;
  for (const char32_t c : kept) text::appendRune(name, c);
  return name;
}

}  // namespace scanlume::managercore
