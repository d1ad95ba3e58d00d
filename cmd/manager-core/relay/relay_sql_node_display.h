#pragma once

// The server's display of a node's text in a notice (debug_print_parse with debug_pretty_print
// off): PostgreSQL's display routine breaks the text into lines of 78 characters, at the last
// blank of a line where the line has one (the blank is dropped), otherwise inside a token, even
// between a backslash and the character it escapes. The reader needs the text the server wrote,
// not its display.

#include <optional>
#include <string>
#include <string_view>

namespace scanlume::managercore {

// What the server's line of 78 counts, seen in the text the check receives: bytes when the
// text reaches the check in the server's own encoding (UTF-8, or SQL_ASCII, which is never
// converted), else characters (a single-byte encoding's text converted to UTF-8).
enum class DisplayUnits { bytes, characters };

// The display of `nodeText` as the server makes it: each line ends in a line feed.
std::string displayedNodeText(std::string_view nodeText, DisplayUnits units);

// The node text the display was made of; nothing when no text displays exactly as `display`
// does (every line rebuilt is broken again by the same rule and compared byte for byte).
// Where a full line holds no blank, the display cannot tell a break at a blank the line ended
// on from a break inside a token; it is taken for a blank before a field's name or a string in
// a list (a ':' or a '"' next), the only places a token that long ends.
std::optional<std::string> nodeTextOfDisplay(std::string_view display, DisplayUnits units);

}  // namespace scanlume::managercore
