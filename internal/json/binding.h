#pragma once

// Field binding: a record declares its JSON fields once, in its key order,
//
//   struct Price {
//     std::string id;
//     double value = 0;
//     std::vector<std::string> tags;
//     static constexpr auto jsonFields() {
//       return json::fields(json::field("id", &Price::id),
//                           json::field("value", &Price::value),
//                           json::field("tags", &Price::tags, json::kOmitEmpty));
//     }
//   };
//
// and decode<Price>(value) / encode(price) follow the system's reading rules: a key is matched
// to a field exactly first, then ignoring ASCII letter case; a key given twice takes its last
// value; unknown keys are ignored (or kept with extraKeys); null leaves a field as it is, except
// that it empties an optional, vector, map or raw Value; a value of the wrong kind fails the
// whole read with an error naming the field. Records nest, and vectors, optionals and maps of
// any supported type work generically. Other types join by specialising Codec.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/value.h"
#include "internal/text/ascii.h"

namespace scanlume::json {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;  // left out when empty: "", 0, false, empty, null
inline constexpr unsigned kSortKeys = 2;   // objects inside the field written with sorted keys

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  unsigned flags = 0;
};

// Collects the members that match no field, in arrival order; written after the fields.
template <class C>
struct ExtraKeys {
  Object C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <class C>
constexpr ExtraKeys<C> extraKeys(Object C::*member) {
  return {member};
}

template <class... F>
constexpr std::tuple<F...> fields(F... entries) {
  return std::tuple<F...>(entries...);
}

void sortKeys(Value& value);  // json.h

template <class T>
concept Record = requires {
  T::jsonFields();
};

// Why a value could not be read, and where: path is "bundle.payload.store_id" or "items[2]".
struct DecodeError {
  std::string path;
  std::string reason;
};
using Decoded = std::expected<void, DecodeError>;

// "expected <want>, got <kind of value>"
std::unexpected<DecodeError> wrongKind(const Value& got, std::string_view want);

// How one C++ type reads from and writes to a Value:
//   static Decoded decode(const Value& v, T& out);   // v is never null here
//   static Value encode(const T& x);
//   static bool isEmpty(const T& x);                  // for kOmitEmpty
//   static void onNull(T& x);                         // optional: what null does (default:
//   nothing)
template <class T>
struct Codec;

namespace detail {

std::unexpected<DecodeError> outOfRange(const Value& got, std::string_view want);
DecodeError prefixed(DecodeError error, std::string_view key);
DecodeError indexed(DecodeError error, std::size_t index);
Error toError(const DecodeError& error);

template <class T>
Decoded read(const Value& v, T& out) {
  if (v.isNull()) {
    if constexpr (requires { Codec<T>::onNull(out); }) Codec<T>::onNull(out);
    return {};
  }
  return Codec<T>::decode(v, out);
}

template <class E>
inline constexpr bool kIsField = false;
template <class C, class M>
inline constexpr bool kIsField<Field<C, M>> = true;

template <class E>
bool keyMatches(const E& entry, std::string_view key, bool exact) {
  if constexpr (kIsField<E>) {
    return exact ? entry.key == key : text::equalsIgnoreAsciiCase(entry.key, key);
  } else {
    return false;
  }
}

// Index of the field for a key: exact match first, then ignoring case; -1 when none.
template <class Tuple>
int findField(const Tuple& entries, std::string_view key) {
  int found = -1;
  for (bool exact : {true, false}) {
    std::apply(
        [&](const auto&... entry) {
          int i = 0;
          ((found < 0 && keyMatches(entry, key, exact) ? found = i : 0, ++i), ...);
        },
        entries);
    if (found >= 0) break;
  }
  return found;
}

template <class Tuple, class Fn>
void visitAt(const Tuple& entries, int index, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((static_cast<int>(I) == index ? (fn(std::get<I>(entries)), 0) : 0), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

// Reads a value into an existing object (keys that are absent keep what out holds).
template <class T>
Result<void> decodeInto(const Value& v, T& out) {
  if (auto decoded = detail::read(v, out); !decoded) return fail(detail::toError(decoded.error()));
  return {};
}

// Reads a value into a default-constructed T.
template <class T>
Result<T> decode(const Value& v) {
  T out{};
  if (auto status = decodeInto(v, out); !status) return std::unexpected(status.error());
  return out;
}

template <class T>
Value encode(const T& x) {
  return Codec<T>::encode(x);
}

template <Record T>
struct Codec<T> {
  static Decoded decode(const Value& v, T& out) {
    if (!v.isObject()) return wrongKind(v, "object");
    constexpr auto entries = T::jsonFields();
    std::apply([&](const auto&... entry) { (clearExtras(entry, out), ...); }, entries);
    for (const Member& m : v.asObject()) {
      int index = detail::findField(entries, m.key);
      Decoded decoded;
      if (index < 0) {
        std::apply([&](const auto&... entry) { (keepExtra(entry, m, out), ...); }, entries);
        continue;
      }
      detail::visitAt(entries, index, [&](const auto& f) {
        if constexpr (detail::kIsField<std::decay_t<decltype(f)>>) {
          decoded = detail::read(m.value, out.*(f.member));
          if (!decoded) decoded = std::unexpected(detail::prefixed(decoded.error(), f.key));
        }
      });
      if (!decoded) return decoded;
    }
    return {};
  }

  static Value encode(const T& x) {
    constexpr auto entries = T::jsonFields();
    Object object;
    object.reserve(std::tuple_size_v<decltype(entries)>);
    std::apply([&](const auto&... entry) { (write(entry, x, object), ...); }, entries);
    return Value(std::move(object));
  }

  static bool isEmpty(const T&) { return false; }

 private:
  // A field may name a member of one of the record's bases.
  template <class C, class M>
  requires std::is_base_of_v<C, T>
  static void clearExtras(const Field<C, M>&, T&) {}
  static void clearExtras(const ExtraKeys<T>& e, T& out) { out.*(e.member) = Object(); }

  template <class C, class M>
  requires std::is_base_of_v<C, T>
  static void keepExtra(const Field<C, M>&, const Member&, T&) {}
  static void keepExtra(const ExtraKeys<T>& e, const Member& m, T& out) {
    (out.*(e.member)).set(m.key, m.value);
  }

  template <class C, class M>
  requires std::is_base_of_v<C, T>
  static void write(const Field<C, M>& f, const T& x, Object& object) {
    const M& member = x.*(f.member);
    if ((f.flags & kOmitEmpty) && Codec<M>::isEmpty(member)) return;
    Value& written = object.append(std::string(f.key), Codec<M>::encode(member));
    if (f.flags & kSortKeys) sortKeys(written);
  }
  static void write(const ExtraKeys<T>& e, const T& x, Object& object) {
    for (const Member& m : x.*(e.member)) object.append(m.key, m.value);
  }
};

template <>
struct Codec<std::string> {
  static Decoded decode(const Value& v, std::string& out) {
    if (!v.isString()) return wrongKind(v, "string");
    out = v.asString();
    return {};
  }
  static Value encode(const std::string& s) { return Value(s); }
  static bool isEmpty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<bool> {
  static Decoded decode(const Value& v, bool& out) {
    if (!v.isBool()) return wrongKind(v, "boolean");
    out = v.asBool();
    return {};
  }
  static Value encode(bool b) { return Value(b); }
  static bool isEmpty(bool b) { return !b; }
};

template <class I>
requires(std::integral<I> && !std::same_as<I, bool>) struct Codec<I> {
  static Decoded decode(const Value& v, I& out) {
    if (!v.isNumber()) return wrongKind(v, "integer");
    if constexpr (std::is_signed_v<I>) {
      auto n = v.toInt64();
      if (!n || *n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max()) {
        return detail::outOfRange(v, "integer");
      }
      out = static_cast<I>(*n);
    } else {
      auto n = v.toUint64();
      if (!n || *n > std::numeric_limits<I>::max()) {
        return detail::outOfRange(v, "unsigned integer");
      }
      out = static_cast<I>(*n);
    }
    return {};
  }
  static Value encode(I n) { return Value(n); }
  static bool isEmpty(I n) { return n == 0; }
};

template <>
struct Codec<double> {
  static Decoded decode(const Value& v, double& out) {
    if (!v.isNumber()) return wrongKind(v, "number");
    auto d = v.toDouble();
    if (!d) return detail::outOfRange(v, "double");
    out = *d;
    return {};
  }
  static Value encode(double d) { return Value(d); }
  static bool isEmpty(double d) { return d == 0; }
};

// A raw value: taken and written as it is.
template <>
struct Codec<Value> {
  static Decoded decode(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static Value encode(const Value& v) { return v; }
  static bool isEmpty(const Value& v) { return v.isNull(); }
  static void onNull(Value& v) { v = nullptr; }
};

template <>
struct Codec<Object> {
  static Decoded decode(const Value& v, Object& out) {
    if (!v.isObject()) return wrongKind(v, "object");
    out = v.asObject();
    return {};
  }
  static Value encode(const Object& o) { return Value(o); }
  static bool isEmpty(const Object& o) { return o.empty(); }
  static void onNull(Object& o) { o = Object(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Decoded decode(const Value& v, std::optional<T>& out) {
    if (!out) out.emplace();
    return Codec<T>::decode(v, *out);
  }
  static Value encode(const std::optional<T>& x) { return x ? Codec<T>::encode(*x) : Value(); }
  static bool isEmpty(const std::optional<T>& x) { return !x.has_value(); }
  static void onNull(std::optional<T>& x) { x.reset(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Decoded decode(const Value& v, std::vector<T>& out) {
    if (!v.isArray()) return wrongKind(v, "array");
    const Array& items = v.asArray();
    out.clear();
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto decoded = detail::read(items[i], out[i]); !decoded) {
        return std::unexpected(detail::indexed(decoded.error(), i));
      }
    }
    return {};
  }
  static Value encode(const std::vector<T>& x) {
    Array items;
    items.reserve(x.size());
    for (const T& item : x) items.push_back(Codec<T>::encode(item));
    return Value(std::move(items));
  }
  static bool isEmpty(const std::vector<T>& x) { return x.empty(); }
  static void onNull(std::vector<T>& x) { x.clear(); }
};

// Written with keys in ascending byte order, as a map is.
template <class T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static Decoded decode(const Value& v, Map& out) {
    if (!v.isObject()) return wrongKind(v, "object");
    out.clear();
    for (const Member& m : v.asObject()) {
      if (auto decoded = detail::read(m.value, out[m.key]); !decoded) {
        return std::unexpected(detail::prefixed(decoded.error(), m.key));
      }
    }
    return {};
  }
  static Value encode(const Map& x) {
    Object object;
    object.reserve(x.size());
    for (const auto& [key, item] : x) object.append(key, Codec<T>::encode(item));
    return Value(std::move(object));
  }
  static bool isEmpty(const Map& x) { return x.empty(); }
  static void onNull(Map& x) { x.clear(); }
};

}  // namespace scanlume::json
