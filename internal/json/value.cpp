/*
 * Implements an ordered JSON value tree in which an object is a vector of members searched from
 * the front and a number is text. Numbers become text when a value is built and are parsed only
 * when a numeric reading is asked for, so the text stays exact in between. Lookups on a value go
 * through to its object. Equality compares this storage directly, so 1 and 1.0 differ, and so do
 * objects with the same members in another order.
 */
#include "internal/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/json/json.h"
#include "internal/json/number_parse.h"

namespace scanlume::json {

Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) set(m.key, m.value);
}

const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  // The cast only takes off the const that as_const added, since this overload runs on a non-const
  // object.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// A replaced value keeps its key's old position. The returned reference points into the vector, so
// a later append or erase can invalidate it.
Value& Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append(std::move(key), std::move(value));
}

Value& Object::append(std::string key, Value value) {
  return members_.emplace_back(Member{std::move(key), std::move(value)}).value;
}

bool Object::erase(std::string_view key) {
  auto it =
      std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

void Object::reserve(std::size_t n) {
  members_.reserve(n);
}

bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

Value::Value(double d) {
  // data_ starts as monostate, so skipping the assignment is what leaves null.
  if (std::isfinite(d)) data_ = Number{formatDouble(d)};
}

Value Value::object(std::initializer_list<Member> members) {
  return Value(Object(members));
}

namespace {

template <class I>
Number integerText(I n) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and ec needs no check.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  return Number{std::string(buffer, end)};
}

}  // namespace

Number Value::signedNumber(std::int64_t n) {
  return integerText(n);
}

Number Value::unsignedNumber(std::uint64_t n) {
  return integerText(n);
}

std::optional<std::int64_t> Value::toInt64() const {
  if (!isNumber()) return std::nullopt;
  return detail::readInteger<std::int64_t>(numberText());
}

std::optional<std::uint64_t> Value::toUint64() const {
  if (!isNumber()) return std::nullopt;
  return detail::readInteger<std::uint64_t>(numberText());
}

std::optional<double> Value::toDouble() const {
  if (!isNumber()) return std::nullopt;
  return detail::readDouble(numberText());
}

const Value* Value::find(std::string_view key) const {
  return isObject() ? asObject().find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
  return isObject() ? asObject().find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  return a.data_ == b.data_;
}

}  // namespace scanlume::json
