#pragma once

// Names of relay SQL as the statement writes them, beside the names of the parser's tree.
//
// The parser cuts a name at 63 bytes of UTF-8 and folds only the ASCII letters of an unquoted
// one; the store's server cuts in the database's own encoding (a Cyrillic letter is one byte in
// WIN1251) and, in a single-byte encoding, may fold the other letters too. So what goes to the
// server's catalog is the name as written, and two names of the tree that the server could
// take for one are treated as one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::managercore {

// The dotted names that begin at byte `location` of the statement (s . "t" /* c */ . u), each
// as written with its quotes; a "*" after the last dot ends the chain without being one.
// Nothing when no name begins there.
std::optional<std::vector<std::string_view>> writtenNamesAt(std::string_view sql,
                                                            std::size_t location);

// A written name as the parser reads it: unquoted and its ASCII letters folded when bare, cut
// at 63 bytes without splitting a character.
std::string parserName(std::string_view written);

// Every name the statement writes (wherever it stands) that the parser reads as `name`.
std::vector<std::string_view> writtenNamesReadAs(std::string_view sql, std::string_view name);

// True when the server could read two names of the tree as one: the same letters, in any case.
// (Names of the tree longer than the parser keeps begin alike wherever the server's are one.)
bool maySameName(std::string_view a, std::string_view b);

}  // namespace scanlume::managercore
