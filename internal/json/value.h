#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace scanlume::json {

class Value;
struct Member;

using Array = std::vector<Value>;

enum class Kind { null, boolean, number, string, array, object };

// A JSON number kept as the exact text it was read or built from ("12.50" stays "12.50").
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

// Members in their order of arrival. Keys are unique in parsed input (the last value of a
// repeated key wins, at the place of its first occurrence); set() keeps them unique.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);
  // Defined where Member is complete: a compiler that instantiates the vector's members
  // eagerly (clang with constexpr std::vector) needs that.
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the value of an existing key, else appends.
  Value& set(std::string key, Value value);
  // Appends without looking for the key: for builders that know their keys are new.
  Value& append(std::string key, Value value);
  bool erase(std::string_view key);
  void reserve(std::size_t n);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const Member* begin() const;
  [[nodiscard]] const Member* end() const;
  [[nodiscard]] Member* begin();
  [[nodiscard]] Member* end();
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }
  [[nodiscard]] std::vector<Member>& members() { return members_; }

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

// One JSON value. Cheap to move; numbers keep their source text and stay distinct from strings.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I n) : data_(integerNumber(n)) {}
  // Written in the shortest form that reads back to the same double (0.5, 1e+21, 1e-7).
  // NaN and infinities have no JSON form and give null.
  Value(double d);
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  static Value array(std::initializer_list<Value> items = {}) { return Value(Array(items)); }
  static Value object(std::initializer_list<Member> members = {});

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool isNull() const { return kind() == Kind::null; }
  [[nodiscard]] bool isBool() const { return kind() == Kind::boolean; }
  [[nodiscard]] bool isNumber() const { return kind() == Kind::number; }
  [[nodiscard]] bool isString() const { return kind() == Kind::string; }
  [[nodiscard]] bool isArray() const { return kind() == Kind::array; }
  [[nodiscard]] bool isObject() const { return kind() == Kind::object; }

  // Accessors for a value of the matching kind (checked by the caller with is...()).
  [[nodiscard]] bool asBool() const { return std::get<bool>(data_); }
  [[nodiscard]] const std::string& numberText() const { return std::get<Number>(data_).text; }
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(data_); }
  [[nodiscard]] std::string& asString() { return std::get<std::string>(data_); }
  [[nodiscard]] const Array& asArray() const { return std::get<Array>(data_); }
  [[nodiscard]] Array& asArray() { return std::get<Array>(data_); }
  [[nodiscard]] const Object& asObject() const { return std::get<Object>(data_); }
  [[nodiscard]] Object& asObject() { return std::get<Object>(data_); }

  // Numeric readings of a number's exact text; empty when the value is no number or the
  // text does not fit (an integer reading refuses fractions and exponents).
  [[nodiscard]] std::optional<std::int64_t> toInt64() const;
  [[nodiscard]] std::optional<std::uint64_t> toUint64() const;
  [[nodiscard]] std::optional<double> toDouble() const;

  // The member of an object; nullptr for an absent key or a value that is no object.
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);

  friend bool operator==(const Value&, const Value&);

 private:
  template <class I>
  static Number integerNumber(I n) {
    if constexpr (std::is_signed_v<I>) {
      return signedNumber(static_cast<std::int64_t>(n));
    } else {
      return unsignedNumber(static_cast<std::uint64_t>(n));
    }
  }
  static Number signedNumber(std::int64_t n);
  static Number unsignedNumber(std::uint64_t n);

  // Alternatives in the order of Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline const Member* Object::begin() const {
  return members_.data();
}
inline const Member* Object::end() const {
  return members_.data() + members_.size();
}
inline Member* Object::begin() {
  return members_.data();
}
inline Member* Object::end() {
  return members_.data() + members_.size();
}

}  // namespace scanlume::json
