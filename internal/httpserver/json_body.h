#pragma once

// The reading of a request's JSON body, with the rules a route chooses: how much of it is read
// and what is made of more, and whether data after the first JSON value matters.
//
//   auto body = httpserver::readJSONBodyAs<PairRequest>(request, {.max = 64 * 1024});

#include <cstddef>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/json/json.h"

namespace scanlume::httpserver {

struct JSONBodyRules {
  std::size_t max = 0;
  // What a body longer than max is: refused with kBodyTooLarge (kind tooLarge), or cut at max
  // bytes and the rest left unread (the cut JSON then fails to parse, unless its value ended
  // before the cut).
  enum class Longer { refuse, cut } longer = Longer::refuse;
  // Data after the first JSON value: ignored, or a parse error.
  bool ignoreTrailingData = true;
};

Result<json::Value> readJSONBody(Request& request, const JSONBodyRules& rules);

// The same value read into the record T: keys it does not name are ignored, absent ones stay
// empty.
template <class T>
Result<T> readJSONBodyAs(Request& request, const JSONBodyRules& rules) {
  auto value = readJSONBody(request, rules);
  if (!value) return std::unexpected(value.error());
  return json::decode<T>(*value);
}

}  // namespace scanlume::httpserver
