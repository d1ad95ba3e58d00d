/*
 * Pins the byte layout of the start-up and extended-protocol messages and the results of the body
 * decoders on whole, empty and truncated input. Expected messages are put together from the fake
 * server's byte helpers and compared whole, while the decoders get bodies built with the same
 * helpers or written out by hand. No connection is opened.
 */
#include "internal/pgwire/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pgwire/fake_server.h"

namespace scanlume::pgwire {
namespace {

using namespace std::string_literals;
using fake::cstr;
using fake::dataRow;
using fake::int16Bytes;
using fake::int32Bytes;
using fake::rowDescription;

TEST(Messages, StartupMessageCarriesSessionParametersInOrder) {
  std::string message = startupMessage("alice", "");
  // 196608 is 3 * 65536, protocol 3.0 with the major number in the upper 16 bits. The empty
  // database still goes out as a pair, and the last empty string ends the parameter list.
  std::string body = int32Bytes(196608) + cstr("user") + cstr("alice") + cstr("database") +
                     cstr("") + cstr("client_encoding") + cstr("UTF8") + cstr("application_name") +
                     cstr("Scanlume Autonomous") + cstr("");
  // The length counts its own four bytes, and no type byte comes before it.
  EXPECT_EQ(message, int32Bytes(static_cast<int32_t>(body.size() + 4)) + body);
}

TEST(Messages, ExtendedQueryCarriesParametersAsCountedBytes) {
  const std::vector<std::string> params = {"4'; DROP TABLE goods; --"};
  std::string bytes = extendedQueryMessages("SELECT name FROM goods WHERE barcode = $1", params);

  // Unnamed portal, unnamed statement, no parameter format codes (so text), one parameter as
  // length and bytes, no result format codes (so text).
  std::string bind = cstr("") + cstr("") + int16Bytes(0) + int16Bytes(1) +
                     int32Bytes(static_cast<int32_t>(params[0].size())) + params[0] + int16Bytes(0);
  std::string expected =
      frameMessage('P',
                   cstr("") + cstr("SELECT name FROM goods WHERE barcode = $1") + int16Bytes(0)) +
      frameMessage('B', bind) + frameMessage('D', "P" + cstr("")) +
      frameMessage('E', cstr("") + int32Bytes(0)) + frameMessage('S', "");
  EXPECT_EQ(bytes, expected);
}

TEST(Messages, ErrorText) {
  struct Case {
    std::string body;
    std::string text;
  };
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one.
  const Case cases[] = {
      {"SERROR\0Mno such table\0Dsome detail\0\0"s, "no such table; some detail"},
      {"SFATAL\0C28P01\0\0"s, "FATAL"},
      {"SERROR\0Mboom\0\0"s, "boom"},
      {"C42000\0\0"s, "postgres error"},
      {""s, "postgres error"},
      {"Donly detail\0\0"s, "; only detail"},
      // A field without its NUL ends the walk; what came before stands.
      {"Mfirst\0Dcut off"s, "first"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(c.body), c.text) << c.body;
}

TEST(Messages, ColumnNamesStopAtTruncatedField) {
  EXPECT_THAT(columnNames(rowDescription({"id", "name"})), ::testing::ElementsAre("id", "name"));
  std::string cut = rowDescription({"id", "name"});
  // The second column loses the last byte of its fixed-size part, so its name is dropped although
  // it is complete.
  cut.resize(cut.size() - 1);
  EXPECT_THAT(columnNames(cut), ::testing::ElementsAre("id"));
  EXPECT_THAT(columnNames(int16Bytes(1) + "nonul"), ::testing::IsEmpty());
  EXPECT_THAT(columnNames("x"), ::testing::IsEmpty());
}

TEST(Messages, DecodeRowKeepsNullAndEmptyAsEmptyText) {
  Row row = decodeRow({"a", "b"}, dataRow({std::nullopt, ""}));
  // A Row cannot tell NULL from the empty text.
  EXPECT_EQ(row, (Row{{"a", ""}, {"b", ""}}));
}

TEST(Messages, DecodeRowNamesValuesPastTheColumns) {
  Row row = decodeRow({"a", "b", "c"}, dataRow({"1", "2", "3", "4", "5"}));
  EXPECT_EQ(row, (Row{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"col_3", "4"}, {"col_4", "5"}}));
}

TEST(Messages, DecodeRowLaterValueOfSameNameWins) {
  EXPECT_EQ(decodeRow({"x", "x"}, dataRow({"first", "second"})), (Row{{"x", "second"}}));
}

TEST(Messages, DecodeRowValueRunningPastBodyIsEmptyAndEndsRow) {
  // The second value announces 100 bytes but only 10 remain, so b is empty and the third value is
  // not reached.
  std::string body =
      int16Bytes(3) + int32Bytes(2) + "ok" + int32Bytes(100) + "short" + int32Bytes(1) + "z";
  EXPECT_EQ(decodeRow({"a", "b", "c"}, body), (Row{{"a", "ok"}, {"b", ""}}));
  // Fewer than four bytes left: the walk stops.
  EXPECT_EQ(decodeRow({"a"}, int16Bytes(1) + "ab"), Row{});
}

}  // namespace
}  // namespace scanlume::pgwire
