/*
 * Fills in a ResponseWriter for the common kinds of reply. The JSON writers that take a value turn
 * it into text first and pass it to writeJSONText, which sets the header fields, the status and
 * the body; notFound goes through writeTextError in the same way.
 */
#include "internal/httpserver/replies.h"

#include "internal/json/json.h"

namespace scanlume::httpserver {
namespace {

void writeJSONWith(ResponseWriter& w, int status, const json::Value& value, CacheControl cache,
                   json::WriteOptions options) {
  std::string body = json::write(value, options);
  body.push_back('\n');
  writeJSONText(w, status, body, cache);
}

}  // namespace

void writeJSON(ResponseWriter& w, int status, const json::Value& value, CacheControl cache) {
  writeJSONWith(w, status, value, cache, {});
}

void writeSortedJSON(ResponseWriter& w, int status, const json::Value& value) {
  writeJSONWith(w, status, value, CacheControl::noStore, {.sortKeys = true});
}

void writeJSONText(ResponseWriter& w, int status, std::string_view body, CacheControl cache) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  if (cache == CacheControl::noStore) w.header().set("Cache-Control", "no-store");
  // The status has to come before the write: the first status set is the one kept, and a write
  // without one settles it at 200.
  w.writeHeader(status);
  w.write(body);
}

void writeTextError(ResponseWriter& w, int status, std::string_view text) {
  // A length set for the reply the handler had planned would not fit the error text.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

void notFound(ResponseWriter& w) {
  writeTextError(w, 404, "404 page not found");
}

void redirect(const Request& request, ResponseWriter& w, std::string_view location, int status) {
  w.header().set("Location", std::string(location));
  // HEAD gets the same Content-Type as GET but no body; other methods get only the Location field
  // and the status.
  const bool getOrHead = request.method == "GET" || request.method == "HEAD";
  if (getOrHead) w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (request.method == "GET") {
    // The location goes into an HTML attribute, so "/a?b=1&c=2" is written there as
    // "/a?b=1&amp;c=2", while the Location field carries it unchanged.
    std::string link;
    for (const char c : location) {
      switch (c) {
        case '<':
          link += "&lt;";
          break;
        case '>':
          link += "&gt;";
          break;
        case '&':
          link += "&amp;";
          break;
        case '"':
          link += "&#34;";
          break;
        case '\'':
          link += "&#39;";
          break;
        default:
          link.push_back(c);
      }
    }
    w.write("<a href=\"" + link + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace scanlume::httpserver
