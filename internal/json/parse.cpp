/*
 * Turns JSON text into a Value tree with Boost's event parser, and checks single number literals
 * by hand. As the parser reads, Builder gathers split text in pending_, puts finished values and
 * keys on two stacks, and folds the top entries into one container at a closing bracket. One value
 * is left when the document ends, and parseOnce takes it. If that pass fails, parse rewrites
 * unpaired surrogate escapes and tries again, provided this changed the text.
 */
#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/json/fragments.h"
#include "internal/json/json.h"
#include "internal/json/utf8.h"

namespace scanlume::json {
namespace {

using boost::json::error_code;

// Up to 32 members are compared pairwise, which needs no allocation; larger objects use a hash set
// so the cost does not grow with the square of n.
bool hasDuplicateKeys(const std::vector<Member>& members) {
  const std::size_t n = members.size();
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[j].key == members[i].key) return true;
      }
    }
    return false;
  }
  // The views point into the members' own keys, so members must not change while the set is in
  // use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (const Member& m : members) {
    if (!seen.insert(m.key).second) return true;
  }
  return false;
}

// Keeps the first place of a repeated key and gives it the last value.
void mergeDuplicateKeys(std::vector<Member>& members) {
  // Without a repeat the vector stays as it is. With one, {"a":1,"b":2,"a":3} becomes
  // {"a":3,"b":2}.
  if (!hasDuplicateKeys(members)) return;
  std::vector<Member> merged;
  std::unordered_map<std::string, std::size_t> place;
  for (Member& m : members) {
    // The map copies the key because m is moved from next. It stores an index, which stays valid
    // when merged reallocates.
    auto [it, inserted] = place.emplace(m.key, merged.size());
    if (inserted) {
      merged.push_back(std::move(m));
    } else {
      merged[it->second].value = std::move(m.value);
    }
  }
  members = std::move(merged);
}

// Builds Values from the parser's events: finished values wait on a stack until their
// container closes and takes the last n of them (and, for an object, the last n keys).
class Builder {
 public:
  // Boost's parser requires these four limits from its handler; the largest size_t amounts to no
  // limit.
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  // The begin events need no bookkeeping, because the end events bring the element count.
  // Returning true tells the parser to go on.
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

  // Inner containers have already shrunk to one value each, so the top n values and keys belong to
  // this object. In {"a":[1,2],"b":3} the array is folded first, and n = 2 then finds the values
  // [1,2] and 3. Entries below the two bases belong to enclosing containers that are still open.
  bool on_object_end(std::size_t n, error_code&) {
    Object object;
    auto& members = object.members();
    members.reserve(n);
    const std::size_t keyBase = keys_.size() - n;
    const std::size_t valueBase = values_.size() - n;
    for (std::size_t i = 0; i < n; ++i) {
      members.emplace_back(std::move(keys_[keyBase + i]), std::move(values_[valueBase + i]));
    }
    // The moved-from entries must go before the object is pushed, or the resize would drop the
    // object itself.
    keys_.resize(keyBase);
    values_.resize(valueBase);
    mergeDuplicateKeys(members);
    values_.emplace_back(std::move(object));
    return true;
  }

  bool on_array_end(std::size_t n, error_code&) {
    Array items;
    items.reserve(n);
    const std::size_t base = values_.size() - n;
    for (std::size_t i = base; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    values_.resize(base);
    values_.emplace_back(std::move(items));
    return true;
  }

  // Parts of a key, string or number can share pending_, because one token ends before the next
  // begins and its final event empties the buffer.
  bool on_key_part(boost::json::string_view part, std::size_t, error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view last, std::size_t, error_code&) {
    keys_.push_back(takeText(last));
    return true;
  }
  bool on_string_part(boost::json::string_view part, std::size_t, error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view last, std::size_t, error_code&) {
    values_.emplace_back(takeText(last));
    return true;
  }

  bool on_number_part(boost::json::string_view part, error_code&) {
    pending_.append(part.data(), part.size());
    return true;
  }
  // The converted value is ignored and the text kept, so 1.0, 1e2 and integers too long for a
  // double's precision stay exactly as written.
  bool on_int64(std::int64_t, boost::json::string_view last, error_code&) { return number(last); }
  bool on_uint64(std::uint64_t, boost::json::string_view last, error_code&) { return number(last); }
  bool on_double(double, boost::json::string_view last, error_code&) { return number(last); }
  bool on_bool(bool b, error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(error_code&) {
    values_.emplace_back();
    return true;
  }

  // Call once, after a parse without error: back() needs a value on the stack, and the move
  // empties it.
  Value takeResult() { return std::move(values_.back()); }

 private:
  // The text of a string or key whose earlier parts wait in pending_.
  std::string takeText(boost::json::string_view last) {
    // Validation waits for the joined text, so a multi-byte character split between two parts is
    // judged whole.
    if (pending_.empty()) return validText({last.data(), last.size()});
    pending_.append(last.data(), last.size());
    std::string text = validText(pending_);
    pending_.clear();
    return text;
  }

  static std::string validText(std::string_view text) {
    if (detail::isValidUtf8(text)) return std::string(text);
    std::string out;
    detail::appendValidUtf8(out, text);
    return out;
  }

  bool number(boost::json::string_view last) {
    if (pending_.empty()) {
      values_.emplace_back(Number{std::string(last.data(), last.size())});
    } else {
      pending_.append(last.data(), last.size());
      values_.emplace_back(Number{pending_});
      pending_.clear();
    }
    return true;
  }

  // Finished values whose container is still open; after a complete document, just the root.
  std::vector<Value> values_;
  // Keys of the objects still open, outermost first.
  std::vector<std::string> keys_;
  std::string pending_;
};

// The cast matters: isxdigit is undefined for negative char values, which bytes above 0x7F can
// give.
bool isHex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return false;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Call after isHex4 has accepted the position; stoul throws if it finds no digit.
unsigned hex4(std::string_view text, std::size_t at) {
  return static_cast<unsigned>(std::stoul(std::string(text.substr(at, 4)), nullptr, 16));
}

// The text with every \u escape of an unpaired UTF-16 surrogate turned into \ufffd, which is
// what such an escape reads as; the Boost parser refuses them.
std::string replaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] != 'u' || !isHex4(text, i + 2)) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const unsigned unit = hex4(text, i + 2);
    const bool leading = unit >= 0xD800 && unit <= 0xDBFF;
    const bool trailing = unit >= 0xDC00 && unit <= 0xDFFF;
    const bool paired = leading && text.substr(i + 6, 2) == "\\u" && isHex4(text, i + 8) &&
                        hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
    if (paired) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      // The replacement is six characters long like the escape it replaces, so error offsets from
      // the second pass still fit the caller's text.
      out += (leading || trailing) ? std::string_view("\\ufffd") : text.substr(i, 6);
      i += 6;
    }
  }
  return out;
}

Result<Value> parseOnce(std::string_view text, const ParseOptions& options) {
  boost::json::parse_options boostOptions;
  // A limit of zero or below becomes 1; cast directly, a negative one would turn into a huge
  // depth.
  boostOptions.max_depth = static_cast<std::size_t>(options.maxDepth > 0 ? options.maxDepth : 1);
  // Lets malformed UTF-8 reach Builder, where validText deals with it, instead of failing the
  // parse.
  boostOptions.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> parser(boostOptions);
  error_code ec;
  // The false says that no more input follows, so text that breaks off inside a value is an error.
  // write_some does not fail on leftovers after the value, which is why they are checked below.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    return fail(fmt::format("json: {} at offset {}", ec.message(), used));
  }
  if (used < text.size() && !options.ignoreTrailingData) {
    return fail(fmt::format("json: unexpected data after the value at offset {}", used));
  }
  return parser.handler().takeResult();
}

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) {
  auto value = parseOnce(text, options);
  if (value) return value;
  // Rare enough to pay for a second pass only after a failure.
  std::string repaired = replaceLoneSurrogates(text);
  // Nothing was replaced, so a second pass would fail the same way and the first error stands.
  if (repaired == text) return value;
  return parseOnce(repaired, options);
}

// Failure is marked by moving i beyond text.size(), which skips the remaining steps and makes the
// last comparison false. "-0.5e+3" passes; "", "1." and "1e" do not.
bool isNumberText(std::string_view text) {
  auto digits = [&](std::size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // A leading zero must stand alone: "01" stops at index 1 and is refused.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (std::size_t end = digits(i); end > i) {
    i = end;
  } else {
    i = text.size() + 1;
  }
  if (i < text.size() && text[i] == '.') {
    std::size_t end = digits(i + 1);
    i = end > i + 1 ? end : text.size() + 1;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t end = digits(i);
    i = end > i ? end : text.size() + 1;
  }
  return i == text.size();
}

// Checks the form but not the range, so 1e999 is accepted and kept as text.
Result<Value> parseNumber(std::string_view text) {
  if (!isNumberText(text)) return fail(fmt::format("json: invalid number {:?}", text));
  return Value(Number{std::string(text)});
}

}  // namespace scanlume::json
