/*
 * Writes one configuration per case into a temporary folder and checks which address
 * deliveryBaseURL returns, from a missing file to values of the wrong type.
 */
#include "manager/delivery/base_url.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "internal/runtimecfg/built_in.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

TEST(DeliveryBaseURL, TakesAnHttpAddressFromTheConfigurationElseTheDefault) {
  // Taken from the same setting the code reads, so the test does not depend on the default's text.
  const std::string fallback = runtimecfg::defaultZizozuDoderovoURL.value();
  struct Case {
    const char* config;  // nullptr: no file
    std::string url;
  };
  const Case cases[] = {
      {nullptr, fallback},
      {"not json", fallback},
      {"[]", fallback},
      {R"({})", fallback},
      {R"({"corvel_delivery_url": null})", fallback},
      {R"({"corvel_delivery_url": "  https://d.example/api// "})", "https://d.example/api"},
      {R"({"corvel_delivery_url": "http://10.0.0.5:8080"})", "http://10.0.0.5:8080"},
      {R"({"corvel_delivery_url": "HTTPS://d.example"})", fallback},  // exact prefixes only
      {R"({"corvel_delivery_url": "ftp://d.example"})", fallback},
      {R"({"corvel_delivery_url": "///"})", fallback},
      {R"({"corvel_delivery_url": 42})", fallback},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps an earlier configuration from answering for the case that
    // has no file.
    testsupport::TempDir dir;
    const DataFolder folder{dir.path()};
    if (c.config) {
      ASSERT_TRUE(files::writeFileAtomic(folder.config(), c.config, 0600));
    }
    EXPECT_EQ(deliveryBaseURL(folder), c.url) << (c.config ? c.config : "(no file)");
  }
}

}  // namespace
}  // namespace scanlume::manager
