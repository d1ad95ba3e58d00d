/*
 * Turns JSON bodies into texts and results into JSON replies for the manager's routes. Failures go
 * through writeFailure into writeReply, which leaves out Cache-Control. The two readers return
 * errors and write no reply, so the calling route picks the status and the word.
 */
#include "manager/shell/replies/replies.h"

#include "internal/httpserver/json_body.h"
#include "internal/httpserver/replies.h"
#include "internal/json/json.h"

namespace scanlume::manager {

void writeReply(httpserver::ResponseWriter& w, int status, const json::Value& value) {
  httpserver::writeJSON(w, status, value, httpserver::CacheControl::omit);
}

void writeFailure(httpserver::ResponseWriter& w, int status, std::string_view error) {
  writeReply(w, status, json::Value::object({{"ok", false}, {"error", std::string(error)}}));
}

// There is no default case, so a compiler that warns about unhandled enumerators points out a
// newly added kind; without a case it would be answered 500.
int statusFor(const Error& error) {
  switch (error.kind) {
    case ErrorKind::invalidInput:
      return 400;
    case ErrorKind::unauthorized:
      return 401;
    case ErrorKind::forbidden:
      return 403;
    case ErrorKind::notFound:
      return 404;
    case ErrorKind::conflict:
      return 409;
    case ErrorKind::tooLarge:
      return 413;
    case ErrorKind::aborted:
      return 503;
    case ErrorKind::timeout:
      return 504;
    case ErrorKind::unavailable:
    case ErrorKind::gone:
    case ErrorKind::notConnected:
    case ErrorKind::connectionLost:
      return 502;
    case ErrorKind::none:
    case ErrorKind::endOfStream:
    case ErrorKind::damaged:
      break;
  }
  return 500;
}

// With key "url", the bodies null, {} and {"url":null} all give an empty text, while [1] and
// {"url":5} fail as invalid input. A caller therefore can't tell an absent field from an empty
// one.
Result<std::string> readTextField(httpserver::Request& request, std::size_t max,
                                  std::string_view key) {
  auto body = httpserver::readJSONBody(request, {.max = max});
  if (!body) return std::unexpected(body.error());
  if (body->isNull()) return std::string();
  if (!body->isObject())
    return fail("json: cannot read a non-object body", ErrorKind::invalidInput);
  const json::Value* field = body->find(key);
  if (!field || field->isNull()) return std::string();
  if (!field->isString()) {
    return fail("json: " + std::string(key) + " is not a string", ErrorKind::invalidInput);
  }
  return field->asString();
}

Result<json::Value> readTextMembers(
    httpserver::Request& request, std::size_t max,
    std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  auto body = httpserver::readJSONBody(request, {.max = max});
  if (!body) return std::unexpected(body.error());
  // A null body is not an object and fails here, where readTextField takes it as empty.
  if (!body->isObject()) {
    return fail("json: cannot read a non-object body", ErrorKind::invalidInput);
  }
  // Members are written in list order and nothing is rolled back: for "a" then "b",
  // {"a":"x","b":5} sets a's string to x before it fails on b. Callers should not use the strings
  // after a failure.
  for (const auto& [key, text] : members) {
    const json::Value* field = body->find(key);
    if (!field || field->isNull()) continue;
    if (!field->isString()) {
      return fail("json: " + std::string(key) + " is not a string", ErrorKind::invalidInput);
    }
    *text = field->asString();
  }
  return body;
}

// On false the reply is already written, so the caller must return without writing another.
bool requireMethod(httpserver::Request& request, httpserver::ResponseWriter& w,
                   std::string_view method, std::string_view wrongMethodWord) {
  if (request.method == method) return true;
  writeFailure(w, 405, wrongMethodWord);
  return false;
}

}  // namespace scanlume::manager
