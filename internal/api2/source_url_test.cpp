/*
 * Runs NormalizeSourceURL over a table of service addresses and endpoint templates, comparing each
 * outcome with an exact base URL or an exact error text. The rows pin down how the two inputs
 * combine: an absolute template decides the result even when the address is no URL, while a
 * relative one is joined to the address.
 */
#include "internal/api2/source_url.h"

#include <gtest/gtest.h>

namespace scanlume::api2 {
namespace {

// `ok` decides how `want` is read, so a row that changes from success to failure needs both
// changed.
struct Case {
  std::string base;
  std::string endpoint;
  std::string want;  // the API base URL, or the error text
  bool ok;
};

TEST(NormalizeSourceURL, Table) {
  const Case cases[] = {
      {"http://srv/base", "", "http://srv/base/hs/scanlume", true},
      {"http://srv/base/", "/hs/scanlume/product?barcode={barcode}", "http://srv/base/hs/scanlume",
       true},
      {"http://srv/base/hs/scanlume/product?barcode=1", "", "http://srv/base/hs/scanlume", true},
      {"http://srv:8080/Base/HS/Scanlume/Product/#top", "", "http://srv:8080/Base/HS/Scanlume",
       true},
      {"http://srv/base/HS/Scanlume", "", "http://srv/base/HS/Scanlume", true},
      {"http://srv/base/hs/scanlume///", "", "http://srv/base/hs/scanlume", true},
      {"http://srv/unf", "/hs/scanlume/api/product?code={barcode}",
       "http://srv/unf/hs/scanlume/api", true},
      {"http://srv/", "", "http://srv/hs/scanlume", true},
      {"  http://user:pw@srv:81/base  ", "", "http://user:pw@srv:81/base/hs/scanlume", true},
      {"http://srv/base", "https://other.example/x/hs/scanlume/product?b={barcode_raw}",
       "https://other.example/x/hs/scanlume", true},
      {"not a url at all", "https://other.example/x/hs/scanlume/product",
       "https://other.example/x/hs/scanlume", true},
      {"http://srv/base", "/hs/other/item?b={barcode}", "http://srv/base/hs/other/item/hs/scanlume",
       true},
      {"http://srv/base", "hs/scanlume/", "http://srv/base/hs/scanlume", true},
      {"http://srv/база", "", "http://srv/база/hs/scanlume", true},
      {"srv/base/hs/scanlume", "", "srv/base/hs/scanlume", true},
      {"   ", "", "ws_base_url_empty", false},
      {"", "", "ws_base_url_empty", false},
      {"srv/base", "", "invalid HTTP source URL", false},
      {"http:///base", "", "invalid HTTP source URL", false},
      {"http://srv:port/base", "", "invalid HTTP source URL", false},
      {"http://srv/base%zz", "", "invalid HTTP source URL", false},
      {"srv/hs/scanlume/product", "", "invalid HTTP source URL", false},
      {"http://srv/base?next=/hs/scanlume/product", "", "invalid HTTP source URL", false},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source lines, so the trace names the inputs.
    SCOPED_TRACE(c.base + " | " + c.endpoint);
    const auto got = NormalizeSourceURL(c.base, c.endpoint);
    if (c.ok) {
      // ASSERT leaves the whole test here, before a missing value is dereferenced; later rows then
      // do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace scanlume::api2
