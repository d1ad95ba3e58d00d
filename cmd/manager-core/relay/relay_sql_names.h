#pragma once

// Names of relay SQL as the statement writes them, beside the names of the parser's tree.
//
// The parser cuts a name at 63 bytes of UTF-8 and folds only the ASCII letters of an unquoted
// one; the store's server cuts in the database's own encoding (a Cyrillic letter is one byte in
// WIN1251) and, in a single-byte encoding, may fold the other letters too. So what goes to the
// server's catalog is the name as written, and two names of the tree that the server could
// take for one are treated as one.

#include <cstddef>
#include <functional>
#include <map>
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

// Every name the statement writes in its code (each writing once), keyed by the name the parser
// reads.
std::map<std::string, std::vector<std::string_view>, std::less<>> writtenNamesByParserName(
    std::string_view sql);

// Names of the tree that the server could read as one have one key: the same letters, those
// beyond ASCII in any case. (Where the server's names are one, those that the parser cuts begin
// alike as far.)
std::string nameKey(std::string_view name);

}  // namespace scanlume::managercore
