#pragma once

// The escapes of URLs and of the form encoding of queries, for every part of the system that
// reads or writes a URL's path or query: percent-decoding, the form's query pairs and the
// escaping of path and query components.
//
//   url::QueryValues query = url::parseQuery("b=2&a=x+y");  // {"a": ["x y"], "b": ["2"]}
//   query["price_type_1"] = {"retail"};
//   std::string raw = url::encodeQuery(query);  // "a=x+y&b=2&price_type_1=retail"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace scanlume::url {

// What "+" stands for in escaped text: itself in a path, a blank in a query.
enum class Plus { literal, blank };

// "%XX" becomes the byte XX; fails with "invalid URL escape" where a "%" is not followed by two
// hexadecimal digits.
Result<std::string> unescape(std::string_view text, Plus plus);

// Every "%" of the text begins two hexadecimal digits.
bool hasValidEscapes(std::string_view text);

// ASCII letters, digits and "-_.~": what no URL component needs to escape.
bool isUnreserved(char c);

// Appends "%XX" for the byte, in upper-case hexadecimal.
void appendEscapedByte(std::string& out, char byte);

// One query name or value in the form encoding: unreserved characters stay, a blank becomes
// "+", every other byte "%XX".
std::string queryEscape(std::string_view text);

// A decoded path as a URL path: unreserved characters, "/" and "$&+,:;=@" stay, every other
// byte becomes "%XX".
std::string pathEscape(std::string_view path);

// One path segment: unreserved characters and "$&+:=@" stay, every other byte, "/" among them,
// becomes "%XX".
std::string pathSegmentEscape(std::string_view segment);

// Query parameters by name, values in the order given.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// The pairs of a raw query, split at "&" and at their first "=", names and values unescaped with
// "+" as a blank; a pair without "=" has the empty value. Empty pairs, pairs with an escape that
// does not decode, and pairs holding ";" are no parameters. Some servers split pairs at ";" as
// well as at "&", so such a pair would name other parameters to them than to us; reading none
// of it keeps every reader of a URL in agreement about what it asks.
QueryValues parseQuery(std::string_view rawQuery);

// The first value of the name by the rules of parseQuery; none when the query has no such
// parameter.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name);

// Sorted by name, each value as "name=value" with both queryEscape'd, joined by "&".
std::string encodeQuery(const QueryValues& values);

}  // namespace scanlume::url
