#include "internal/json/json.h"

#include <gtest/gtest.h>

namespace scanlume::json {
namespace {

struct Inner {
  std::string name;
  std::optional<std::int64_t> count;
  static constexpr auto jsonFields() {
    return fields(field("name", &Inner::name), field("count", &Inner::count, kOmitEmpty));
  }
};

struct Outer {
  int port = 5432;
  bool flag = false;
  double ratio = 0;
  std::uint64_t big = 0;
  std::vector<Inner> items;
  std::map<std::string, Value> settings;
  Value raw;
  Object extra;
  static constexpr auto jsonFields() {
    return fields(field("port", &Outer::port), field("flag", &Outer::flag),
                  field("ratio", &Outer::ratio), field("big", &Outer::big),
                  field("items", &Outer::items), field("settings", &Outer::settings, kSortKeys),
                  field("raw", &Outer::raw), extraKeys(&Outer::extra));
  }
};

TEST(Binding, Compiles) {
  Outer outer;
  Value v = encode(outer);
  auto back = decode<Outer>(v);
  ASSERT_TRUE(back.has_value());
}

}  // namespace
}  // namespace scanlume::json
