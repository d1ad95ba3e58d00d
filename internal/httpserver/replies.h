#pragma once

// The reply writers the routes share.

#include <string_view>

#include "internal/httpserver/http.h"
#include "internal/json/value.h"

namespace scanlume::httpserver {

enum class CacheControl { noStore, omit };

// Content-Type "application/json; charset=utf-8", Cache-Control "no-store" (unless omitted:
// the desktop manager's replies carry none), the status, then the value as compact JSON with
// <, > and & escaped, and a line feed. Objects keep the order of their members; a route that
// builds a map sorts it first (json::sortKeys) or uses writeSortedJSON. A failure to write is
// ignored.
void writeJSON(ResponseWriter& w, int status, const json::Value& value,
               CacheControl cache = CacheControl::noStore);
// The same for a value written as JSON already, its line feed included: for replies built once
// and sent many times.
void writeJSONText(ResponseWriter& w, int status, std::string_view body,
                   CacheControl cache = CacheControl::noStore);
// writeJSON with every object's keys in ascending byte order, as a map is written; the value
// itself is not reordered (nothing is moved, as json::sortKeys would).
void writeSortedJSON(ResponseWriter& w, int status, const json::Value& value);

// A plain-text error: the text and a line feed, as text/plain with nosniff.
void writeTextError(ResponseWriter& w, int status, std::string_view text);

// 404 "404 page not found".
void notFound(ResponseWriter& w);

// A redirect to location (already escaped) with the given 3xx status.
void redirect(const Request& request, ResponseWriter& w, std::string_view location, int status);

}  // namespace scanlume::httpserver
