/*
 * Pins the JSON dialect from text to value and back: reading, writing, number access and printing,
 * canonical bytes and record binding. Many tests walk a table of cases and stream the input or
 * expected text, so a failure names its row. roundTrip joins the reader to the writer, and read
 * joins the reader to record decoding. Expected output is compared as exact text, which makes
 * member order, escapes and the spelling of numbers part of each check.
 */
#include "internal/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scanlume::json {
namespace {

// A parse failure comes back as text, so a table row then fails as a plain mismatch and no empty
// result is dereferenced.
std::string roundTrip(std::string_view text, WriteOptions options = {}) {
  auto value = parse(text);
  if (!value) return "error: " + value.error().message;
  return write(*value, options);
}

TEST(Reader, RoundTripsKeepExactTextOrderAndLastDuplicate) {
  struct Case {
    std::string_view input;
    std::string_view compact;
  };
  const Case cases[] = {
      {R"({"price": 12.50, "qty": 1E3, "neg": -0, "z": 0.10})",
       R"({"price":12.50,"qty":1E3,"neg":-0,"z":0.10})"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e400", "1e400"},
      {R"({"b":1,"a":2,"c":{"y":1,"x":2}})", R"({"b":1,"a":2,"c":{"y":1,"x":2}})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"o":{"k":1,"k":{"deep":true}}})", R"({"o":{"k":{"deep":true}}})"},
      {R"(["<b>&amp;</b>"])", R"(["\u003cb\u003e\u0026amp;\u003c/b\u003e"])"},
      {R"("\u0001\b\f\n\r\t\"\\\/")", R"("\u0001\b\f\n\r\t\"\\/")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"\"Цена 😀\"", "\"Цена 😀\""},
      {"\"a\xff"
       "b\xe2\x82\"",
       "\"a�b��\""},
      {"{\"k\xc0\xaf\":1}", "{\"k��\":1}"},
      {R"("a\ud800b\udc00\ud83d\ude00")", "\"a�b�😀\""},
      {R"("\\ud800")", R"("\\ud800")"},
      {" [ true , false , null , [ ] , { } ] ", "[true,false,null,[],{}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.input), c.compact) << c.input;
}

TEST(Reader, ParsedInvalidUtf8BecomesReplacementCharacter) {
  auto value = parse("[\"x\xffy\"]");
  ASSERT_TRUE(value) << value.error().message;
  // The value itself already holds the three bytes of U+FFFD, so the replacement is made on
  // reading and not left to the writer.
  EXPECT_EQ(value->asArray()[0].asString(), "x\xEF\xBF\xBDy");
}

TEST(Reader, NumbersStayDistinctFromStrings) {
  auto value = parse(R"({"n":12.50,"s":"12.50"})");
  ASSERT_TRUE(value);
  // Both members carry the text 12.50; only the kind tells them apart, and each has its own
  // accessor.
  EXPECT_TRUE(value->find("n")->isNumber());
  EXPECT_EQ(value->find("n")->numberText(), "12.50");
  EXPECT_TRUE(value->find("s")->isString());
  EXPECT_EQ(value->find("s")->asString(), "12.50");
  EXPECT_EQ(value->find("missing"), nullptr);
}

TEST(Reader, RefusesMalformedInput) {
  // "{} x" and "[1] [2]" begin with a complete value and fail only for what follows it, since
  // trailing data is an error by default. The last row has a raw control byte inside a string,
  // which is accepted only in escaped form.
  const std::string_view cases[] = {
      "",       " ",   "{",  "[1,]", "{'a':1}",    "{\"a\" 1}",
      "/*c*/1", "NaN", "01", "{} x", "[1] [2]",    "\"open",
      "tru",    "-",   "1.", "1e",   "{\"a\":1,}", "\"\x01\"",
  };
  for (auto text : cases) EXPECT_FALSE(parse(text)) << text;
}

TEST(Reader, FirstValueModeIgnoresTrailingData) {
  const ParseOptions first{.ignoreTrailingData = true};
  auto value = parse(R"({"a":1} {"b":2})", first);
  ASSERT_TRUE(value);
  EXPECT_EQ(write(*value), R"({"a":1})");
  EXPECT_EQ(write(*parse("{}garbage", first)), "{}");
  // Ignoring what follows does not excuse a first value that is itself unfinished.
  EXPECT_FALSE(parse("{", first));
}

TEST(Reader, MaxDepthIsEnforced) {
  // Twenty brackets nest exactly twenty arrays, so the pair of limits shows that maxDepth is
  // inclusive: 20 passes and 19 fails.
  std::string nested = std::string(20, '[') + std::string(20, ']');
  EXPECT_TRUE(parse(nested, {.maxDepth = 20}));
  EXPECT_FALSE(parse(nested, {.maxDepth = 19}));
  // Well-formed text, but 5000 levels exceed the default limit of 1000.
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(parse(deep));
}

TEST(Reader, LongStringsAndNumbersSurviveAnywhereInTheInput) {
  std::string text = "[";
  std::string longText(100000, 'x');
  // A two-byte character after the long ASCII run checks that the end of the string is still read
  // as UTF-8.
  longText += "\xd0\xaf";
  text += "\"" + longText + "\",";
  // Four hundred digits are far beyond the range of a double, so the number can survive only as
  // text.
  text += std::string(400, '1') + "]";
  auto value = parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->asArray()[0].asString(), longText);
  EXPECT_EQ(value->asArray()[1].numberText(), std::string(400, '1'));
}

TEST(Writer, IndentedFormHasTwoSpacesAndNoFinalNewline) {
  auto value = parse(R"({"a":1,"list":[1,{"x":null}],"empty":{},"none":[]})");
  ASSERT_TRUE(value);
  // Empty containers stay on one line as {} and [], while the array with content is broken up one
  // element per line.
  EXPECT_EQ(write(*value, {.indent = true}),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
}

TEST(Writer, SortedKeysUseByteOrderAtEveryLevel) {
  auto value = parse(R"({"b":{"z":1,"Z":2},"a":[{"d":1,"c":2}],"\u044f":0,"B":1})");
  ASSERT_TRUE(value);
  // Byte order puts B (0x42) before a (0x61), and the Cyrillic letter, whose first byte is 0xD1,
  // after both.
  const std::string expected = R"({"B":1,"a":[{"c":2,"d":1}],"b":{"Z":2,"z":1},"я":0})";
  EXPECT_EQ(write(*value, {.sortKeys = true}), expected);
  Value sorted = *value;
  sortKeys(sorted);
  EXPECT_EQ(write(sorted), expected);
  // The sortKeys option orders only the output and the function worked on a copy, so the parsed
  // value still has its arrival order.
  EXPECT_EQ(write(*value), R"({"b":{"z":1,"Z":2},"a":[{"d":1,"c":2}],"я":0,"B":1})");
}

TEST(Writer, HtmlEscapingCanBeTurnedOff) {
  EXPECT_EQ(write(Value("<a&b>"), {.escapeHtml = false}), R"("<a&b>")");
  // This value was built directly, so its bad byte reaches the writer, which gives the
  // six-character escape. A byte replaced by the reader is instead written as the character
  // itself.
  EXPECT_EQ(write(Value("a\xff"), {.escapeHtml = false}), R"("a\ufffd")");
}


TEST(Writer, WrittenSizeIsTheWrittenLengthUpToTheLimit) {
  // Every escape the writer makes, in keys and values, at every level and in every form.
  auto value = parse(
      R"({"k\"<":["\u0001\t\\\u2028\u2029я",true,null,12.50,{}],"e":{"a":[],"b":"x&y"}})");
  ASSERT_TRUE(value);
  Value withInvalid = *value;
  // Appended after parsing because the reader would have replaced the invalid bytes; this way the
  // size count has to deal with them too.
  withInvalid.asObject().append("raw", Value("a\xff\xc3"));
  for (const WriteOptions options : {WriteOptions{}, WriteOptions{.escapeHtml = false},
                                     WriteOptions{.indent = true, .sortKeys = true}}) {
    const std::size_t size = write(withInvalid, options).size();
    EXPECT_EQ(writtenSize(withInvalid, size, options), size);
    // One less than the true length is the largest limit that must be refused, so the two checks
    // pin the boundary from both sides.
    EXPECT_EQ(writtenSize(withInvalid, size - 1, options), std::nullopt);
  }
  // A string that escapes to six bytes a byte is longer than the limit its own length meets.
  const Value controls(std::string(1000, '\x01'));
  // 1000 control bytes at six characters each plus two quotes make 6002. The 1002 below would be
  // enough if no byte needed an escape.
  EXPECT_EQ(writtenSize(controls, 6002), 6002u);
  EXPECT_EQ(writtenSize(controls, 1002), std::nullopt);
  // The first element alone would use up the whole limit, so the opening bracket already makes the
  // text too long.
  EXPECT_EQ(writtenSize(Value::array({controls, controls}), 6002), std::nullopt);
}
TEST(ValueType, BuildersAndConstructors) {
  Value built = Value::object({{"id", "p1"},
                               {"count", 3},
                               {"big", std::numeric_limits<std::uint64_t>::max()},
                               {"min", std::numeric_limits<std::int64_t>::min()},
                               {"ratio", 0.1},
                               {"nan", std::nan("")},
                               {"ok", true},
                               {"tags", Value::array({"a", nullptr})}});
  // The two integer extremes keep every digit, which a detour through double would lose. NaN has
  // no JSON form and is written as null.
  EXPECT_EQ(write(built),
            R"({"id":"p1","count":3,"big":18446744073709551615,"min":-9223372036854775808,)"
            R"("ratio":0.1,"nan":null,"ok":true,"tags":["a",null]})");
  Object& object = built.asObject();
  object.set("count", 4);
  object.set("new", "x");
  EXPECT_TRUE(object.erase("big"));
  EXPECT_FALSE(object.erase("big"));
  // Eight members to begin with; set on "count" replaces one, "new" adds one and erasing "big"
  // takes one away, so eight remain. The second erase finds nothing and returns false.
  EXPECT_EQ(object.size(), 8u);
  EXPECT_EQ(built.find("count")->toInt64(), 4);
  EXPECT_EQ(object.members().back().key, "new");
}

TEST(ValueType, NumericReadingsOfExactText) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> i;
    std::optional<std::uint64_t> u;
    std::optional<double> d;
  };
  // Integer readings need plain digits: 1e3 is a whole number, yet only the double reading takes
  // it. 18446744073709551615 is 2^64-1 and fits only the unsigned type. Overflow and underflow
  // differ: 1e400 has no double, whereas 1e-400 and the long run of zeros read as 0.
  const Case cases[] = {
      {"42", 42, 42u, 42.0},
      {"-7", -7, std::nullopt, -7.0},
      {"12.50", std::nullopt, std::nullopt, 12.5},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"18446744073709551615", std::nullopt, 18446744073709551615u, 1.8446744073709552e19},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       std::nullopt, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    auto value = parseNumber(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(value->toInt64(), c.i) << c.text;
    EXPECT_EQ(value->toUint64(), c.u) << c.text;
    EXPECT_EQ(value->toDouble(), c.d) << c.text;
  }
  // A string of digits is still a string and has no integer reading.
  EXPECT_EQ(Value("42").toInt64(), std::nullopt);
}

TEST(ValueType, ParseNumberKeepsTextAndChecksGrammar) {
  for (auto good : {"0", "-0", "12.50", "1E+3", "-1.5e-7", "123456789012345678901234567890"}) {
    auto value = parseNumber(good);
    ASSERT_TRUE(value) << good;
    EXPECT_EQ(value->numberText(), good);
  }
  // White space around the number is refused here, although parse allows it around a value.
  for (auto bad : {"", "-", "01", "1.", ".5", "+1", "1e", "1e+", "0x10", " 1", "1 ", "NaN"}) {
    EXPECT_FALSE(parseNumber(bad)) << bad;
  }
}

TEST(Printers, FormatDoubleIsTheShortestJsonForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The rows around the switch of notation are 1e20 against 1e21 and 1e-6 against 1e-7. In plain
  // form, zeros fill the places beyond the shortest digits: 1.2345678901234567e19 has 17
  // significant digits and gets three zeros.
  const Case cases[] = {
      {0, "0"},
      {5432, "5432"},
      {0.5, "0.5"},
      {20, "20"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1.2345678901234567e19, "12345678901234567000"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.value), c.text) << c.text;
}

TEST(Printers, FormatPlainIsThePercentVForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The switch depends on the decimal exponent: 999999 has exponent 5 and stays plain, 1000000 has
  // 6 and becomes 1e+06. At the small end 0.0001 stays plain and 0.00001 becomes 1e-05, with the
  // exponent padded to two digits.
  const Case cases[] = {
      {1000000, "1e+06"},
      {123456, "123456"},
      {0.00001, "1e-05"},
      {1234567, "1.234567e+06"},
      {12345678, "1.2345678e+07"},
      {20, "20"},
      {0.0001, "0.0001"},
      {999999, "999999"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-2.5, "-2.5"},
      {0, "0"},
      {0.1, "0.1"},
      {1.5e-300, "1.5e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPlain(c.value), c.text) << c.text;
}

TEST(Printers, DefaultTextForm) {
  auto value = parse(R"({"s":" text ","n":1234567,"f":12.50,"t":true,"z":null,
                         "a":[1,"x",null],"o":{"b":1000000,"a":"y"}})");
  ASSERT_TRUE(value);
  struct Case {
    std::string_view key;
    std::string_view exact;
    std::string_view float64;
  };
  // The number form reaches into containers, as b inside o shows, and leaves strings alone. In
  // exact form 12.50 keeps its final zero.
  const Case cases[] = {
      {"s", " text ", " text "},
      {"n", "1234567", "1.234567e+06"},
      {"f", "12.50", "12.5"},
      {"t", "true", "true"},
      {"z", "<nil>", "<nil>"},
      {"missing", "<nil>", "<nil>"},
      {"a", "[1 x <nil>]", "[1 x <nil>]"},
      {"o", "map[a:y b:1000000]", "map[a:y b:1e+06]"},
  };
  for (const auto& c : cases) {
    // find gives a pointer, so the overload for absent members is used: a member that is null and
    // one that is missing both print <nil>.
    EXPECT_EQ(defaultText(value->find(c.key)), c.exact) << c.key;
    EXPECT_EQ(defaultText(value->find(c.key), NumberForm::float64), c.float64) << c.key;
  }
}

TEST(Canonical, SortsKeysReadsNumbersAsDoublesAndEscapesMinimally) {
  struct Case {
    std::string_view input;
    std::string_view canonical;
  };
  // Null members and empty objects are kept, not dropped, and -0 keeps its sign through the
  // double. U+2028 is still escaped though HTML escaping is off.
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"port":5432,"half":0.5,"big":1e21,"price":12.50,"tiny":0.0000001,"int":1E2})",
       R"({"big":1e+21,"half":0.5,"int":100,"port":5432,"price":12.5,"tiny":1e-7})"},
      {R"({"html":"<a&b>","ru":"Цена","ls":"\u2028","ctl":"\u0001\t"})",
       R"({"ctl":"\u0001\t","html":"<a&b>","ls":"\u2028","ru":"Цена"})"},
      {R"({"settings":null,"source":{},"list":[{"y":1,"x":2}],"n":-0})",
       R"({"list":[{"x":2,"y":1}],"n":-0,"settings":null,"source":{}})"},
      {"{\"k\":\"a\xff\"}", "{\"k\":\"a�\"}"},
      {R"([ 1 , true , "x" ])", R"([1,true,"x"])"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.input);
    ASSERT_TRUE(value) << c.input;
    auto canonical = canonicalJSON(*value);
    ASSERT_TRUE(canonical) << c.input;
    EXPECT_EQ(*canonical, c.canonical) << c.input;
  }
}

TEST(Canonical, BuiltValuesAreNormalisedLikeReadOnes) {
  // Built by hand because parsed text would arrive already cleaned, and the replacing and merging
  // inside canonicalJSON would then go untested.
  Object object;
  object.append("k\xfe", 1);
  object.append("k\xff", 2);  // both keys read back as "k\ufffd": the later one wins
  object.append("a", Value(std::string("x\xff")));
  auto canonical = canonicalJSON(Value(std::move(object)));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, "{\"a\":\"x�\",\"k�\":2}");
}

TEST(Canonical, NumberBeyondDoubleFails) {
  auto value = parse(R"({"n":1e400})");
  ASSERT_TRUE(value);
  auto canonical = canonicalJSON(*value);
  ASSERT_FALSE(canonical);
  // The reader accepts 1e400 because it keeps only the text, so the failure first shows here, and
  // the message must quote the number.
  EXPECT_NE(canonical.error().message.find("1e400"), std::string::npos);
}

// Records as the system declares them: one table of fields per record.
struct Price {
  std::string id;
  double value = 0;
  // Being optional, this is left out only when unset; a stock of 0 counts as present and is
  // written.
  std::optional<std::int64_t> stock;
  // Codec keeps the result in a constexpr variable, so this must be computable at compile time.
  // The order of the entries is the order of the written keys.
  static constexpr auto jsonFields() {
    return fields(field("id", &Price::id), field("value", &Price::value),
                  field("stock", &Price::stock, kOmitEmpty));
  }
};

struct Product {
  // Defaults other than empty or zero let the tests tell a field that was left alone from one that
  // was reset.
  std::string name = "unnamed";
  int port = 5432;
  bool active = false;
  std::uint64_t revision = 0;
  std::vector<Price> prices;
  std::vector<std::string> tags;
  std::optional<Price> main;
  std::map<std::string, Value> settings;
  Value raw;
  std::string note;
  static constexpr auto jsonFields() {
    return fields(field("name", &Product::name), field("port", &Product::port),
                  field("active", &Product::active), field("revision", &Product::revision),
                  field("prices", &Product::prices), field("tags", &Product::tags),
                  field("main", &Product::main), field("settings", &Product::settings),
                  field("raw", &Product::raw, kSortKeys),
                  field("note", &Product::note, kOmitEmpty));
  }
};

struct Payload {
  std::string schema;
  std::int64_t version = 0;
  // Decoding empties this before it reads any member, so extras of an earlier read into the same
  // object do not linger.
  Object extra;
  static constexpr auto jsonFields() {
    return fields(field("schema", &Payload::schema), field("version", &Payload::version),
                  extraKeys(&Payload::extra));
  }
};

// Text that does not parse and a value that does not fit the record both come back as the error of
// the same Result.
template <class T>
Result<T> read(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(value.error());
  return decode<T>(*value);
}

TEST(Binding, ReadsAndWritesDeclaredFieldsInOrder) {
  auto product = read<Product>(R"({
    "tags": ["a", "b"], "name": "Milk", "port": 6432, "active": true,
    "revision": 18446744073709551615,
    "prices": [{"id": "p1", "value": 12.50, "stock": 3}, {"id": "p2", "value": 1e2}],
    "main": {"id": "m", "value": 0.5},
    "settings": {"z": 1, "a": {"y": 2, "x": 1}},
    "raw": {"b": [1, "x"], "a": 12.50},
    "unknown": {"ignored": true}
  })");
  ASSERT_TRUE(product) << product.error().message;
  EXPECT_EQ(product->name, "Milk");
  EXPECT_EQ(product->port, 6432);
  EXPECT_TRUE(product->active);
  EXPECT_EQ(product->revision, 18446744073709551615u);
  ASSERT_EQ(product->prices.size(), 2u);
  EXPECT_EQ(product->prices[0].stock, 3);
  EXPECT_EQ(product->prices[1].value, 100.0);
  // The second price gives no stock, and an absent key leaves the optional as it was constructed.
  EXPECT_FALSE(product->prices[1].stock);
  ASSERT_TRUE(product->main);
  EXPECT_EQ(product->main->value, 0.5);
  EXPECT_EQ(product->tags, (std::vector<std::string>{"a", "b"}));
  // Output follows the declaration, not the input. The price 12.50 went through a double and lost
  // its zero, while raw keeps the original text. The map sorts only the outer keys of settings, so
  // y still precedes x inside it; raw is sorted by its kSortKeys flag.
  EXPECT_EQ(write(encode(*product)),
            R"({"name":"Milk","port":6432,"active":true,"revision":18446744073709551615,)"
            R"("prices":[{"id":"p1","value":12.5,"stock":3},{"id":"p2","value":100}],)"
            R"("tags":["a","b"],"main":{"id":"m","value":0.5},)"
            R"("settings":{"a":{"y":2,"x":1},"z":1},"raw":{"a":12.50,"b":[1,"x"]}})");
}

TEST(Binding, KeysMatchExactlyFirstThenIgnoringCaseAndLastWins) {
  struct Case {
    std::string_view input;
    std::string_view name;
    int port;
  };
  // In the third row the exact key comes first and the other spelling still overrides it:
  // exactness decides which field a key belongs to, and arrival order decides which value stays.
  const Case cases[] = {
      {R"({"NAME":"a","PORT":1})", "a", 1},
      {R"({"Name":"a","name":"b"})", "b", 5432},
      {R"({"name":"b","Name":"a"})", "a", 5432},
      {R"({"port":1,"port":2})", "unnamed", 2},
  };
  for (const auto& c : cases) {
    auto product = read<Product>(c.input);
    ASSERT_TRUE(product) << c.input;
    EXPECT_EQ(product->name, c.name) << c.input;
    EXPECT_EQ(product->port, c.port) << c.input;
  }
}

TEST(Binding, NullLeavesScalarsAndEmptiesContainers) {
  Product product;
  product.tags = {"keep?"};
  product.main = Price{"m", 1, std::nullopt};
  product.settings["k"] = 1;
  product.raw = "x";
  auto value = parse(R"({"name":null,"port":null,"tags":null,"main":null,"settings":null,
                         "raw":null,"prices":[null,{"id":"b"}]})");
  ASSERT_TRUE(value);
  // decodeInto works on the filled object; decode would start from a fresh one and could not show
  // that null empties anything.
  ASSERT_TRUE(decodeInto(*value, product));
  EXPECT_EQ(product.name, "unnamed");
  EXPECT_EQ(product.port, 5432);
  EXPECT_TRUE(product.tags.empty());
  EXPECT_FALSE(product.main);
  EXPECT_TRUE(product.settings.empty());
  EXPECT_TRUE(product.raw.isNull());
  // The vector is resized before its elements are read, so the null element remains as a
  // default-constructed Price and still takes up a place.
  ASSERT_EQ(product.prices.size(), 2u);
  EXPECT_EQ(product.prices[0].id, "");
  EXPECT_EQ(product.prices[1].id, "b");
}

TEST(Binding, WrongKindFailsTheWholeReadNamingTheField) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // PORT is matched ignoring case, but the message names the declared key. 2147483648 is 2^31: it
  // reads as a 64-bit integer and then fails the range of int by one. In the last row the
  // outermost value is wrong, so there is no path and the message names no field.
  const Case cases[] = {
      {R"({"port":"5432"})", "json: field port: expected integer, got string"},
      {R"({"PORT":1.5})", "json: field port: number 1.5 does not fit integer"},
      {R"({"port":1e3})", "json: field port: number 1e3 does not fit integer"},
      {R"({"port":2147483648})", "json: field port: number 2147483648 does not fit integer"},
      {R"({"revision":-1})", "json: field revision: number -1 does not fit unsigned integer"},
      {R"({"name":12})", "json: field name: expected string, got number"},
      {R"({"active":"true"})", "json: field active: expected boolean, got string"},
      {R"({"prices":{}})", "json: field prices: expected array, got object"},
      {R"({"prices":[{"id":"a"},{"id":"b","stock":"3"}]})",
       "json: field prices[1].stock: expected integer, got string"},
      {R"({"main":{"value":1e999}})", "json: field main.value: number 1e999 does not fit double"},
      {R"({"tags":["a",1]})", "json: field tags[1]: expected string, got number"},
      {R"({"settings":[]})", "json: field settings: expected object, got array"},
      {R"([1])", "json: expected object, got array"},
  };
  for (const auto& c : cases) {
    auto product = read<Product>(c.input);
    ASSERT_FALSE(product) << c.input;
    EXPECT_EQ(product.error().message, c.message) << c.input;
  }
}

TEST(Binding, OmitEmptyLeavesOutEmptyValuesOnly) {
  Product product;
  // Only note carries kOmitEmpty, so it alone is missing; the other empty fields are written as
  // [], null or {}.
  EXPECT_EQ(write(encode(product)),
            R"({"name":"unnamed","port":5432,"active":false,"revision":0,"prices":[],)"
            R"("tags":[],"main":null,"settings":{},"raw":null})");
  product.note = "n";
  product.prices.push_back(Price{"p", 0, 0});
  // The third initialiser sets stock to 0, which is not the same as leaving it unset, so the key
  // appears.
  EXPECT_EQ(write(encode(product.prices)), R"([{"id":"p","value":0,"stock":0}])");
  EXPECT_NE(write(encode(product)).find(R"("note":"n")"), std::string::npos);
}

TEST(Binding, ExtraKeysAreKeptAndWrittenBack) {
  auto payload = read<Payload>(R"({"future":[1,2.50],"SCHEMA":"s1","version":3,"x":{"b":1}})");
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->schema, "s1");
  // SCHEMA matched the declared field ignoring case and is not an extra, which leaves future and
  // x.
  EXPECT_EQ(payload->extra.size(), 2u);
  // Extras follow the declared fields in arrival order, and 2.50 keeps its text because they are
  // stored as raw values.
  EXPECT_EQ(write(encode(*payload)),
            R"({"schema":"s1","version":3,"future":[1,2.50],"x":{"b":1}})");
  auto canonical = canonicalJSON(encode(*payload));
  ASSERT_TRUE(canonical);
  // In canonical form the extras are sorted in among the declared fields, and 2.50 is reduced to
  // 2.5.
  EXPECT_EQ(*canonical, R"({"future":[1,2.5],"schema":"s1","version":3,"x":{"b":1}})");
}

}  // namespace
}  // namespace scanlume::json
