#pragma once

// Relative paths that come from a package (ZIP entry names, the contract's entrypoint), judged
// as Windows would judge them wherever the manager runs: "/" and "\" both separate, a drive
// ("C:"), a stream name ("a:b") or a device name ("CON", "nul.txt") never names a plain file.

#include <filesystem>
#include <string>
#include <string_view>

namespace scanlume::manager::onec {

// The path with "/" turned into "\", repeated separators, "." elements and ".." after a named
// element removed; "." when nothing is left. A leading "\" stays, as do leading ".." elements.
std::string cleanWindowsPath(std::string_view path);

// Begins with a separator or holds a ":" (a drive, or a stream of a file).
bool isRootedOrDrive(std::string_view cleaned);
// Is ".." or begins with "..\": it climbs above where it starts.
bool climbsOut(std::string_view cleaned);
// One of its elements is a name Windows reserves for a device (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM and LPT with 0-9 or a superscript 1-3), with or without an extension, in any
// letter case, with the trailing dots and spaces Windows drops.
bool namesDevice(std::string_view cleaned);

// The cleaned relative path as a path of this platform, beneath `base`.
std::filesystem::path joinedBelow(const std::filesystem::path& base, std::string_view cleaned);

// True when `path` lies inside `base` (or is it), both taken as absolute paths.
bool isWithinDir(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace scanlume::manager::onec
