/*
 * Judges a package's path as text under Windows rules. Callers clean the path first; the checks
 * rely on that form, where "\" is the one separator and any ".." left in a relative path stands at
 * the front. joinedBelow then turns the elements into a path of this platform, and isWithinDir
 * tests the result once more without resolving links.
 */
#include "manager/onec/windows_path.h"

#include <algorithm>
#include <array>
#include <vector>

#include "internal/text/ascii.h"

namespace scanlume::manager::onec {

namespace fs = std::filesystem;

namespace {

// The views point into the argument, so its string must outlive them. Empty elements from leading
// or doubled separators are skipped.
std::vector<std::string_view> elementsOf(std::string_view cleaned) {
  std::vector<std::string_view> elements;
  while (!cleaned.empty()) {
    const std::size_t end = cleaned.find('\\');
    if (end != 0) elements.push_back(cleaned.substr(0, end));
    if (end == std::string_view::npos) break;
    cleaned.remove_prefix(end + 1);
  }
  return elements;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '/', '\\');
  const bool rooted = slashed.starts_with('\\');
  std::vector<std::string_view> kept;
  for (std::string_view element : elementsOf(slashed)) {
    if (element == ".") continue;
    // A ".." cancels only a named element: "a\..\..\x" first loses "a", then keeps the second ".."
    // and becomes "..\x".
    if (element == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
      continue;
    }
    // Above the root there is nothing to climb to.
    if (element == ".." && rooted && kept.empty()) continue;
    kept.push_back(element);
  }
  std::string cleaned = rooted ? "\\" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '\\';
    cleaned += kept[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

bool isRootedOrDrive(std::string_view cleaned) {
  return cleaned.starts_with('\\') || cleaned.find(':') != std::string_view::npos;
}

bool climbsOut(std::string_view cleaned) {
  return cleaned == ".." || cleaned.starts_with("..\\");
}

bool namesDevice(std::string_view cleaned) {
  static constexpr std::array<std::string_view, 6> kPlain = {"con",    "prn",   "aux",
                                                             "nul",    "conin$", "conout$"};
  // What may follow COM and LPT: a digit, or a superscript one, two or three (in UTF-8).
  static constexpr std::array<std::string_view, 13> kPortNumbers = {
      "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
  // "aux . txt" is cut to "aux " and then to "aux". Each element is tested, so a folder named
  // after a device is refused too.
  for (std::string_view element : elementsOf(cleaned)) {
    // Windows ignores what follows the first dot of a device name, and trailing spaces.
    std::string stem = text::toLowerAscii(element.substr(0, element.find('.')));
    while (stem.ends_with(' ')) stem.pop_back();
    if (std::ranges::find(kPlain, stem) != kPlain.end()) return true;
    if ((stem.starts_with("com") || stem.starts_with("lpt")) &&
        std::ranges::find(kPortNumbers, std::string_view(stem).substr(3)) != kPortNumbers.end()) {
      return true;
    }
  }
  return false;
}

fs::path joinedBelow(const fs::path& base, std::string_view cleaned) {
  fs::path joined = base;
  // Appending element by element puts in this platform's own separator.
  for (std::string_view element : elementsOf(cleaned)) joined /= std::string(element);
  return joined;
}

bool isWithinDir(const fs::path& base, const fs::path& path) {
  std::error_code error;
  const fs::path absoluteBase = fs::absolute(base, error).lexically_normal();
  if (error) return false;
  const fs::path absolutePath = fs::absolute(path, error).lexically_normal();
  if (error) return false;
  const fs::path relative = absolutePath.lexically_relative(absoluteBase);
  // For base "/t", "/t" itself gives "." and passes, "/t/a" gives "a" and passes, and "/x" gives
  // "../x" and fails.
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace scanlume::manager::onec
