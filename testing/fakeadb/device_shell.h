#pragma once

// How a device's shell reads the one command line that `adb shell` sends it: adb joins its
// arguments with single blanks, and the shell splits the line again by its own rules. Quotes
// ('...', "..." with \ escapes), backslashes and the separators ; & | && || and line feeds are
// honoured, so that an argument which is not quoted for the shell reaches it as several words
// or several commands, as on a real device. Substitutions, redirections and variables are not
// modelled: their characters are taken as they stand.

#include <string>
#include <string_view>
#include <vector>

namespace scanlume::fakeadb {

using Words = std::vector<std::string>;

// The commands of one shell line, each as its words; empty commands are dropped.
std::vector<Words> splitShellLine(std::string_view line);

}  // namespace scanlume::fakeadb
