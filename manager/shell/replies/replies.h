#pragma once

// The reply writer of the desktop manager's JSON routes and the failure form they share:
// {"ok": false, "error": <text>} with no "detail", and no Cache-Control header.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/json/value.h"

namespace scanlume::manager {

// The manager's writeJSON: Content-Type "application/json; charset=utf-8", the status, the value
// and a line end.
void writeReply(httpserver::ResponseWriter& w, int status, const json::Value& value);
// {"ok": false, "error": text}.
void writeFailure(httpserver::ResponseWriter& w, int status, std::string_view error);

// The status a route answers an error of this kind with: 400 invalid input, 401, 403, 404, 409
// conflict, 413 too large, 503 aborted (the manager is ending), 504 time-out, 502 for a peer
// that failed, could not be reached or no longer knows this store, 500 otherwise.
int statusFor(const Error& error);

// The body (at most `max` bytes) as a JSON object with one text field: the field's text, empty
// when the body is null or the field is absent or null. A body that is no JSON, longer than
// `max`, not an object, or whose field is not a text fails (400 "invalid_json" to the page).
Result<std::string> readTextField(httpserver::Request& request, std::size_t max,
                                  std::string_view key);

// The body (at most `max` bytes) as a JSON object whose named members are texts: each copied
// into its string (one that is null or absent leaves its string as it is); the decoded body is
// returned for any further members. Fails like readTextField.
Result<json::Value> readTextMembers(
    httpserver::Request& request, std::size_t max,
    std::initializer_list<std::pair<std::string_view, std::string*>> members);

// A route that takes only one method: true when the request has it, otherwise 405 with the
// route's word for a wrong method has been written.
bool requireMethod(httpserver::Request& request, httpserver::ResponseWriter& w,
                   std::string_view method, std::string_view wrongMethodWord);

}  // namespace scanlume::manager
