/*
 * Pins down how config.json is read, written and interpreted. The parsing tests feed raw bytes in
 * several encodings, wrong kinds of values and incomplete records to parseConfig; the writing
 * tests compare exact text and a second round trip. The rest cover the helpers that derive the
 * source mode, configuration and price display from local settings and the bundle, the readers of
 * loosely typed bundle values, and the data folder paths. Some tests set environment variables and
 * unset them again, since the process shares them.
 */
#include "internal/runtimecfg/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "internal/platform/host_name.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/runtimecfg/normalize.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::runtimecfg {
namespace {

using namespace std::string_literals;

// Gives each character a zero high byte, which is right for ASCII input only: "{" becomes 7B 00 in
// little-endian order and 00 7B in big-endian.
std::string utf16(std::string_view ascii, ByteOrder order) {
  std::string out;
  for (char c : ascii) {
    if (order == ByteOrder::kLittleEndian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// For inputs that must parse. A failure is recorded with the input and an empty record returned,
// so the calling test goes on without touching a missing result.
RuntimeConfig parsed(std::string_view raw) {
  auto result = parseConfig(raw);
  EXPECT_TRUE(result.has_value()) << raw << ": " << result.error().message;
  return result ? result->config : RuntimeConfig{};
}

TEST(ParseConfig, EveryEncodingGivesTheSameRecordAndAsksForARewrite) {
  const std::string json = R"({"server_url": "https://central.example", "pg_port": 6432})";
  struct Case {
    const char* name;
    std::string raw;
    bool rewrite;
  };
  // The last column says whether the file's bytes differ from its normalized text by more than
  // surrounding blanks.
  const std::vector<Case> cases = {
      {"utf-8", json, false},
      {"utf-8 with blanks around", " \r\n" + json + "\n\t", false},
      {"utf-8 with mark", "\xEF\xBB\xBF" + json, true},
      {"utf-16le with mark", "\xFF\xFE"s + utf16(json, ByteOrder::kLittleEndian), true},
      {"utf-16le without mark", utf16(json, ByteOrder::kLittleEndian), true},
      {"utf-16be with mark", "\xFE\xFF"s + utf16(json, ByteOrder::kBigEndian), true},
      {"utf-16be without mark", utf16(json, ByteOrder::kBigEndian), true},
      {"utf-8 with stray zeros",
       "{\0\"server_url\": \"https://central.example\",\0"s + " \"pg_port\": 6432}\0\0"s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseConfig(c.raw);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->config.server_url, "https://central.example");
    EXPECT_EQ(result->config.pg_port, 6432);
    EXPECT_EQ(result->normalized, json);
    // The comparison a caller makes to decide on a rewrite. Trimming takes the blanks off the
    // second case, leaving the same text, while a byte order mark or a zero byte stays in the raw
    // side and makes the two differ.
    EXPECT_EQ(result->normalized != text::trim(c.raw), c.rewrite);
  }
}

TEST(ParseConfig, NothingButBlanksZerosOrMarksIsEmpty) {
  for (std::string raw :
       {""s, "  \n\t "s, "\0\0\0\0\0\0\0\0\0\0"s, "\xEF\xBB\xBF"s, "\xFF\xFE"s, "\xFE\xFF \0"s}) {
    // An error is required here, not a record of defaults: a file whose content was zeroed must
    // not pass for one that holds settings.
    auto result = parseConfig(raw);
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(raw);
    EXPECT_EQ(result.error().message, "config.json is empty or contains only zero bytes");
  }
}

// The first input has 6 bytes, the next two have 8, half of them zero. Merely dropping zeros from
// those two would leave a lone E9 byte, which is not valid UTF-8; decoding the pair E9 00 as
// U+00E9 gives é.
TEST(NormalizeConfigBytes, ZeroByteRecognitionNeedsEightBytes) {
  // Too short to be taken for UTF-16: the zeros are dropped, the bytes kept.
  EXPECT_EQ(normalizeConfigBytes("{\0 \0}\0"s), "{ }");
  // Eight bytes or more: decoded, so a character beyond ASCII survives.
  EXPECT_EQ(normalizeConfigBytes("\"\0\xE9\0\"\0 \0"s), "\"é\"");
  EXPECT_EQ(normalizeConfigBytes("\0\"\0\xE9\0\"\0x"s), "\"é\"x");
  // Mostly non-zero bytes are left alone apart from the zeros.
  EXPECT_EQ(normalizeConfigBytes("{\"a\":\0\"bcdefgh\"}"s), "{\"a\":\"bcdefgh\"}");
}

TEST(DecodeUTF16, DropsOddByteAndReplacesLoneSurrogates) {
  // The units are D83D, a high surrogate with no partner, then 0041; the fifth byte has no pair
  // and is dropped. The literal is split after \xD8 because the A that follows is a hex digit and
  // would join the escape.
  EXPECT_EQ(decodeUTF16("\x3D\xD8"
                        "A\0"
                        "x"s,
                        ByteOrder::kLittleEndian),
            "\uFFFDA");
  // D83D and DE00 form one pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(decodeUTF16("\xD8\x3D\xDE\x00"s, ByteOrder::kBigEndian), "😀");
  EXPECT_EQ(decodeUTF16("\x04\x34"s, ByteOrder::kBigEndian), "д");
}

TEST(ParseConfig, ValueOfTheWrongKindMakesTheWholeFileUnreadable) {
  for (const char* raw : {
           R"({"server_url": "ok", "pg_port": "5432"})",
           R"({"source_dirty": "yes"})",
           R"({"server_url": 5})",
           R"({"last_sync_at": 1.5})",
           R"({"last_sync_at": 1e3})",
           R"({"bundle": "signed"})",
           R"({"bundle": {"payload": {"store_id": "7"}}})",
           R"({"bundle": {"payload": {"source": [1, 2]}}})",
           R"({"bundle": {"signature": false}})",
           R"(["server_url"])",
           R"({"server_url": "a",})",
           R"({"server_url": "a"} {})",
       }) {
    // One bad value fails the whole parse, even beside good ones and even deep inside the bundle.
    // An integer field refuses 1e3 as well as 1.5, although 1e3 is a whole number. The last two
    // inputs are broken JSON: a trailing comma and a second value after the first.
    EXPECT_FALSE(parseConfig(raw).has_value()) << raw;
  }
}

// Spelling does not separate keys: device_name and DEVICE_NAME are the same setting, and the one
// later in the file gives "two". The rule also holds for the nested payload and its store_id.
TEST(ParseConfig, KeysMatchAnyCaseAndTheLastOfTwiceGivenWins) {
  RuntimeConfig config = parsed(R"({"SERVER_URL": "a", "Pg_Port": 6432, "BUNDLE": {"Payload":
      {"STORE_ID": 7}}, "adb_path": "x", "adb_path": "y", "device_name": "one",
      "DEVICE_NAME": "two"})");
  EXPECT_EQ(config.server_url, "a");
  EXPECT_EQ(config.pg_port, 6432);
  EXPECT_EQ(config.bundle.payload.store_id, 7);
  EXPECT_EQ(config.adb_path, "y");
  EXPECT_EQ(config.device_name, "two");
}

TEST(ParseConfig, DefaultsFillWhatTheFileLacks) {
  // Two mechanisms meet here. Zero, empty and blank values are decoded and then replaced by
  // applyDefaults, while a null leaves the value that stood there before decoding, so hostname
  // stays this computer's name. The unknown key is ignored.
  RuntimeConfig config = parsed(R"({"pg_port": 0, "ws_endpoint_template": "",
      "corvel_delivery_url": "   ", "hostname": null, "last_sync_at": null, "unknown": [1]})");
  EXPECT_EQ(config.pg_port, 5432);
  EXPECT_EQ(config.ws_endpoint_template, "/hs/scanlume/product?barcode={barcode}");
  EXPECT_EQ(config.corvel_delivery_url, defaultZizozuDoderovoURL.value());
  EXPECT_EQ(config.hostname, platform::computerName());
  EXPECT_EQ(config.version, kVersion);
  EXPECT_EQ(config.defaults_version, kVersion);
  EXPECT_EQ(config.local_device_code, "");

  // Only 0 stands for a missing port; a negative one is kept as written.
  EXPECT_EQ(parsed(R"({"pg_port": -1})").pg_port, -1);

  // The missing defaults_version takes the file's version, not the running program's. When the
  // file has both, as in the next case, neither is touched.
  RuntimeConfig older = parsed(R"({"version": "1.9.2"})");
  EXPECT_EQ(older.version, "1.9.2");
  EXPECT_EQ(older.defaults_version, "1.9.2");
  RuntimeConfig kept = parsed(R"({"version": "1.9.2", "defaults_version": "1.2.0"})");
  EXPECT_EQ(kept.defaults_version, "1.2.0");
}

TEST(ParseConfig, DefaultDeliveryURLIsASetting) {
  ::setenv(std::string(defaultZizozuDoderovoURL.envName()).c_str(), "https://d.example", 1);
  // The variable set above must reach both ways of getting the default: filling a parsed record
  // and building a fresh one. It is unset afterwards so that other tests see the built-in value.
  EXPECT_EQ(parsed("{}").corvel_delivery_url, "https://d.example");
  EXPECT_EQ(DefaultConfig().corvel_delivery_url, "https://d.example");
  ::unsetenv(std::string(defaultZizozuDoderovoURL.envName()).c_str());
}

// A record with one example of each formatting rule: characters to escape, a true flag that would
// be left out if false, and an unsorted nested object. The host name is fixed so the expected text
// does not depend on the machine.
RuntimeConfig sampleConfig() {
  RuntimeConfig config = DefaultConfig();
  config.hostname = "host";
  config.server_url = "https://central.example";
  config.pg_host = "db<&>";
  config.source_dirty = true;
  config.bundle.signature = "c2ln";
  config.bundle.algorithm = "Ed25519";
  config.bundle.payload.schema = "scanlume.manager.bundle.v1";
  config.bundle.payload.store_id = 12;
  // Both levels are given out of order, so the expected alpha before zeta and x before y can only
  // come from sorting on write.
  config.bundle.payload.source =
      json::Object{{"zeta", 1}, {"alpha", json::Value::object({{"y", 2}, {"x", 1}})}};
  return config;
}

TEST(SerializeConfig, WritesTheFileFormat) {
  // Empty settings marked kOmitEmpty, such as last_sync_error and pg_database, do not appear,
  // while unmarked ones such as machine_id are written as "". The absent settings object is
  // written as null. Version and delivery URL are spliced in because they can vary.
  const std::string expected = R"({
  "version": ")" + std::string(kVersion) +
                               R"(",
  "server_url": "https://central.example",
  "installation_id": "",
  "installation_token": "",
  "machine_id": "",
  "hostname": "host",
  "bundle": {
    "payload": {
      "schema": "scanlume.manager.bundle.v1",
      "bundle_version": 0,
      "issued_at": 0,
      "store_id": 12,
      "store_name": "",
      "connection_mode": "",
      "device_profile": "",
      "central_url": "",
      "source": {
        "alpha": {
          "x": 1,
          "y": 2
        },
        "zeta": 1
      },
      "settings": null,
      "extensions_url": "",
      "connector_id": "",
      "installation_id": "",
      "vnc_relay_token": "",
      "vnc_relay_control_path": ""
    },
    "signature": "c2ln",
    "algorithm": "Ed25519"
  },
  "last_sync_at": 0,
  "source_dirty": true,
  "corvel_delivery_url": ")" + defaultZizozuDoderovoURL.value() +
                               R"(",
  "adb_path": "",
  "device_name": "",
  "setup_profile": "",
  "pg_host": "db\u003c\u0026\u003e",
  "pg_port": 5432,
  "ws_endpoint_template": "/hs/scanlume/product?barcode={barcode}",
  "local_device_code": "",
  "defaults_version": ")" + std::string(kVersion) +
                               R"("
})";
  EXPECT_EQ(serializeConfig(sampleConfig()), expected);
}

// The payload mixes known keys with zeta and alpha, which BundlePayload has no fields for. They
// belong to what was signed, so losing them or respelling their numbers would change the signed
// content.
TEST(SerializeConfig, RoundTripKeepsUnknownPayloadKeysExactly) {
  const std::string raw =
      R"({"bundle": {"payload": {"schema": "s", "zeta": {"b": 1, "a": [2.50, null]},
      "store_id": 3, "alpha": "x", "settings": {"price": 12.50, "show_second_price": "да"}},
      "public_key": "k"}})";
  RuntimeConfig first = parsed(raw);
  const std::string written = serializeConfig(first);
  // 2.50 must keep its final zero, which a trip through a floating-point number would lose. The
  // array sits under bundle, payload and zeta, hence 8 spaces before its key and 10 before its
  // elements.
  EXPECT_NE(written.find(R"("a": [
          2.50,
          null
        ])"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("public_key": "k")"), std::string::npos);
  EXPECT_EQ(written.find("signed_payload_b64"), std::string::npos);
  RuntimeConfig second = parsed(written);
  // Writing what was read back gives the same bytes, so repeated saves do not drift.
  EXPECT_EQ(serializeConfig(second), written);
  // Unlike source and settings, the extra keys keep the order they arrived in: zeta stays ahead of
  // alpha. Known keys such as schema and store_id are not among them.
  ASSERT_EQ(second.bundle.payload.extra.size(), 2u);
  EXPECT_EQ(second.bundle.payload.extra.members()[0].key, "zeta");
  EXPECT_EQ(second.bundle.payload.extra.members()[1].key, "alpha");
  EXPECT_EQ(second.bundle.payload.settings->find("price")->numberText(), "12.50");
}

// A machine id and a host name alone are no identity, as a fresh machine has them too. Blank text
// in adb_path does not count either, so after it is blanked the signature alone must satisfy the
// check.
TEST(Helpers, IdentityAndTestMarkers) {
  RuntimeConfig config = DefaultConfig();
  config.hostname = "host";
  config.machine_id = "0123";
  EXPECT_FALSE(hasIdentity(config));
  config.adb_path = " C:\\adb.exe ";
  EXPECT_TRUE(hasIdentity(config));
  config.adb_path = "  ";
  config.bundle.signature = "sig";
  EXPECT_TRUE(hasIdentity(config));

  EXPECT_FALSE(isTestConfig(config));
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type. The added space and newline check that the markers are compared after trimming.
  for (auto mark :
       {+[](RuntimeConfig& c) { c.installation_id = " " + testInstallationIDMarker.value(); },
        +[](RuntimeConfig& c) {
          c.installation_token = testInstallationTokenMarker.value() + "\n";
        },
        +[](RuntimeConfig& c) { c.machine_id = testMachineIDMarker.value(); }}) {
    // A fresh copy for each round, so each marker has to be enough by itself.
    RuntimeConfig marked = config;
    mark(marked);
    EXPECT_TRUE(isTestConfig(marked));
  }
  config.machine_id = "TEST-MACHINE";
  EXPECT_FALSE(isTestConfig(config));  // exact, case-sensitive comparison
  EXPECT_EQ(testInstallationIDMarker.value().size(), 21u);
  EXPECT_EQ(testInstallationTokenMarker.value().size(), 25u);
  EXPECT_EQ(testMachineIDMarker.value().size(), 12u);
}

TEST(Helpers, SourceConnectionMode) {
  struct Case {
    const char* local;
    const char* bundle;
    const char* mode;
  };
  // The local mode wins when it is not empty: "WS" beats the bundle's "pg". The result is trimmed
  // and in lower case, "http" from either place becomes "ws", and an unknown mode such as "Other"
  // passes through as "other".
  for (const Case& c : {Case{" HTTP ", "", "ws"}, Case{"WS", "pg", "ws"}, Case{"PG", "", "pg"},
                        Case{"Other", "pg", "other"}, Case{"", " pg ", "pg"},
                        Case{"", "Http", "ws"}, Case{"", "", ""}}) {
    RuntimeConfig config;
    config.source_connection_mode = c.local;
    config.bundle.payload.connection_mode = c.bundle;
    EXPECT_EQ(SourceConnectionMode(config), c.mode) << c.local << "/" << c.bundle;
  }
  EXPECT_TRUE(IsHTTPMode(" Http"));
  // The whole word has to match; a prefix is not enough.
  EXPECT_FALSE(IsHTTPMode("https"));
}

TEST(Helpers, SourceConfiguration) {
  RuntimeConfig config;
  EXPECT_EQ(SourceConfiguration(config), "");
  config.bundle.payload.source = json::Object{{"configuration", " Retail "}};
  EXPECT_EQ(SourceConfiguration(config), "retail");
  // A null counts as no configuration and gives empty text, not the word null.
  config.bundle.payload.source = json::Object{{"configuration", nullptr}};
  EXPECT_EQ(SourceConfiguration(config), "");
  config.bundle.payload.source = json::Object{{"configuration", 1000000}};
  // A number is accepted and turned into text in the form bundleString uses, so 1000000 reads as
  // 1e+06.
  EXPECT_EQ(SourceConfiguration(config), "1e+06");
  config.bundle.payload.source = json::Object{};
  EXPECT_EQ(SourceConfiguration(config), "");
  // The bundle's source has no keys by now, so this text comes from the local setting, trimmed and
  // in lower case.
  config.source_configuration = " UT ";
  EXPECT_EQ(SourceConfiguration(config), "ut");
}

TEST(Helpers, HasSourceSettings) {
  struct Case {
    const char* owner;
    const char* mode;
    const char* bundleMode;
    const char* configuration;
    bool has;
  };
  // Owner, mode and configuration must each hold something other than blanks. The mode may come
  // from the bundle: the second case has no local mode and still passes on the bundle's "ws". Each
  // of the last three cases blanks one of the three.
  for (const Case& c :
       {Case{"delivery", "pg", "", "retail", true}, Case{" scanlume ", "", "ws", "ut", true},
        Case{"  ", "pg", "", "retail", false}, Case{"delivery", " ", "", "ut", false},
        Case{"delivery", "pg", "", "  ", false}}) {
    RuntimeConfig config;
    config.source_owner = c.owner;
    config.source_connection_mode = c.mode;
    config.bundle.payload.connection_mode = c.bundleMode;
    config.source_configuration = c.configuration;
    EXPECT_EQ(HasSourceSettings(config), c.has)
        << c.owner << "/" << c.mode << "/" << c.configuration;
  }
}

TEST(Helpers, ShowSecondPrice) {
  struct Case {
    json::Value value;
    bool show;
  };
  // Text is matched after trimming and without regard to case, Cyrillic included. The number 1
  // shows the price but 0.5 does not, and null, empty text or an array count as no.
  const std::vector<Case> cases = {
      {true, true},     {false, false}, {1, true},
      {0, false},       {0.5, false},   {"1", true},
      {" Yes ", true},  {"ДА", true},   {"on", true},
      {"TRUE", true},   {"0", false},   {"no", false},
      {nullptr, false}, {"", false},    {json::Value::array({1}), false},
  };
  for (const Case& c : cases) {
    RuntimeConfig config;
    config.bundle.payload.settings = json::Object{{"show_second_price", c.value}};
    EXPECT_EQ(ShowSecondPrice(config), c.show) << json::write(c.value);
  }
  // Numbers as a settings file spells them.
  for (const auto& [text, show] :
       std::vector<std::pair<std::string_view, bool>>{{"2", true},
                                                      {"-1", true},
                                                      {"1e3", false},
                                                      {"1.0", false},
                                                      {"0.5", false},
                                                      {"99999999999999999999", false}}) {
    // Parsed from text because the spelling matters: 1e3 and 1.0 are whole numbers but not written
    // as plain integers, so they do not count. The 20-digit number is too large for 64 bits and
    // gives false as well.
    RuntimeConfig config;
    config.bundle.payload.settings = json::Object{{"show_second_price", *json::parse(text)}};
    EXPECT_EQ(ShowSecondPrice(config), show) << text;
  }
  RuntimeConfig config;
  // First no settings object at all, then one without the key; both mean no second price.
  EXPECT_FALSE(ShowSecondPrice(config));
  config.bundle.payload.settings = json::Object{};
  EXPECT_FALSE(ShowSecondPrice(config));
}

TEST(BundleValues, ReadersFollowTheirTextForms) {
  const json::Object map = {
      {"million", 1000000}, {"plain", 123456},
      {"small", 0.00001},   {"flag", true},
      {"null", nullptr},    {"empty", ""},
      {"text", " 42 "},     {"fraction", -12.9},
      {"word", "x"},        {"port", "5432"},
      {"zero", 0},          {"negative", -1},
      {"lead", " 77abc"},   {"big", json::Value(int64_t{9007199254740993})},
  };
  EXPECT_EQ(bundleString(map, "million", "d"), "1e+06");
  EXPECT_EQ(bundleString(map, "plain", "d"), "123456");
  EXPECT_EQ(bundleString(map, "small", "d"), "1e-05");
  EXPECT_EQ(bundleString(map, "flag", "d"), "true");
  // Null and a missing key give the fallback, but an empty string is a value and is returned as it
  // is.
  EXPECT_EQ(bundleString(map, "null", "d"), "d");
  EXPECT_EQ(bundleString(map, "missing", "d"), "d");
  EXPECT_EQ(bundleString(map, "empty", "d"), "");
  EXPECT_EQ(bundleString(map, "text", "d"), "42");

  // The fraction is cut off toward zero: -12.9 gives -12, not -13.
  EXPECT_EQ(bundleInt64(map, "fraction", 5), -12);
  EXPECT_EQ(bundleInt64(map, "text", 5), 42);
  EXPECT_EQ(bundleInt64(map, "word", 5), 5);
  EXPECT_EQ(bundleInt64(map, "null", 5), 5);
  EXPECT_EQ(bundleInt64(map, "missing", 5), 5);
  // This is 2^53 + 1, which a double cannot hold; going through one would return 9007199254740992.
  EXPECT_EQ(bundleInt64(map, "big", 5), 9007199254740993);

  EXPECT_EQ(bundlePositiveInt(map, "port", 5432), 5432);
  EXPECT_EQ(bundlePositiveInt(map, "plain", 5432), 123456);
  // Zero and negative numbers are replaced by the fallback, the same as text without a number.
  EXPECT_EQ(bundlePositiveInt(map, "zero", 5432), 5432);
  EXPECT_EQ(bundlePositiveInt(map, "negative", 5432), 5432);
  EXPECT_EQ(bundlePositiveInt(map, "word", 5432), 5432);
  EXPECT_EQ(bundlePositiveInt(map, "missing", 5432), 5432);
  // Leading digits are enough: the blank is skipped, 77 is read and "abc" ignored, whereas "x"
  // above has no digits and gives the fallback.
  EXPECT_EQ(bundlePositiveInt(map, "lead", 5432), 77);
}

// Walks down the order of choice: the program's own variable, then a folder under ProgramData,
// then one under /var/lib. The first is used as the folder itself, without a name added, and only
// its outer blanks are trimmed.
TEST(DataDir, EnvironmentTrimmedElseProgramData) {
  ::setenv("SCANLUME_CONNECTOR_DATA", "  /srv/scanlume data \t", 1);
  EXPECT_EQ(DataDir(), "/srv/scanlume data");
  EXPECT_EQ(ConfigPath(DataDir()), "/srv/scanlume data/config.json");
  EXPECT_EQ(HTTPCatalogPath(DataDir()), "/srv/scanlume data/HTTP_DB/catalog.sqlite3");
  ::setenv("SCANLUME_CONNECTOR_DATA", "/srv/data//./x/", 1);
  // The doubled slash, the dot and the final slash are tidied, so differing spellings of one
  // folder lead to the same lock path.
  EXPECT_EQ(LockPath(DataDir()), "/srv/data/x/config.json.lock");
  ::setenv("SCANLUME_CONNECTOR_DATA", "   ", 1);
  ::setenv("ProgramData", "/opt/pd", 1);
  // A variable holding nothing but blanks counts as unset, so the next choice applies.
  EXPECT_EQ(DataDir(), "/opt/pd/Scanlume Connector");
  ::unsetenv("ProgramData");
  ::unsetenv("SCANLUME_CONNECTOR_DATA");
  EXPECT_EQ(DataDir(), "/var/lib/Scanlume Connector");
  EXPECT_EQ(DevicesPath(DataDir()), "/var/lib/Scanlume Connector/devices.json");
}

}  // namespace
}  // namespace scanlume::runtimecfg
