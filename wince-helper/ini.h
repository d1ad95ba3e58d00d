#pragma once

// The terminal application's settings file (lines of KEY=value, CRLF, "#" and ";" comments)
// and the small text helpers around it.

#include <map>
#include <string>
#include <string_view>

namespace scanlume::wince {

// Upper-case key -> trimmed value; a later line wins.
using IniValues = std::map<std::string, std::string, std::less<>>;

IniValues parseINI(std::string_view bytes);

// Rewrites the lines of the keys in `values` in place (the key spelled as the file spells
// it), appends the known keys that no line carried, and leaves every other line as it was.
std::string mergeINI(std::string_view old, const IniValues& values);

// "1" for 1/true/yes/on, "0" for 0/false/no/off (trimmed, any case), else the fallback.
std::string boolOption(std::string_view text, std::string_view fallback);

// The last `n` non-empty lines (at least one), trimmed, without carriage returns, joined by
// line feeds.
std::string tailLines(std::string_view text, int n);

}  // namespace scanlume::wince
