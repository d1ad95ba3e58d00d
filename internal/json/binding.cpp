/*
 * Builds the errors of field binding. An error starts with an empty path where the value failed,
 * and each enclosing record, map or array puts its key or index in front as it returns outwards.
 * toError then makes one message of path and reason.
 */
#include "internal/json/binding.h"

#include <fmt/format.h>

namespace scanlume::json {
namespace {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

std::unexpected<DecodeError> wrongKind(const Value& got, std::string_view want) {
  return std::unexpected(
      DecodeError{"", fmt::format("expected {}, got {}", want, kindName(got.kind()))});
}

namespace detail {

std::unexpected<DecodeError> outOfRange(const Value& got, std::string_view want) {
  return std::unexpected(
      DecodeError{"", fmt::format("number {} does not fit {}", got.numberText(), want)});
}

// With "stock" failing in the second price, indexed makes "[1].stock" of it and this makes
// "prices[1].stock": no dot goes before a bracket.
DecodeError prefixed(DecodeError error, std::string_view key) {
  std::string path(key);
  if (!error.path.empty() && error.path.front() != '[') path += '.';
  error.path = path + error.path;
  return error;
}

DecodeError indexed(DecodeError error, std::size_t index) {
  std::string path = fmt::format("[{}]", index);
  if (!error.path.empty() && error.path.front() != '[') path += '.';
  error.path = path + error.path;
  return error;
}

Error toError(const DecodeError& error) {
  // An empty path means that the outermost value itself was of the wrong kind.
  if (error.path.empty()) return Error(fmt::format("json: {}", error.reason));
  return Error(fmt::format("json: field {}: {}", error.path, error.reason));
}

}  // namespace detail
}  // namespace scanlume::json
