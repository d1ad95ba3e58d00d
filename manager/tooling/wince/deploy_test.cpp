/*
 * Checks the two deployment functions that need no terminal, service or helper: the filter for the
 * connector's LAN address and the format of job ids. The address cases run through one table that
 * holds accepted and refused texts alike.
 */
#include "manager/tooling/wince/deploy.h"

#include <gtest/gtest.h>

namespace scanlume::manager {
namespace {

TEST(ConnectorLANURL, OnlyAPrivateIPv4OnPort8096OverHttpServesTheTerminal) {
  struct Case {
    std::string text;
    std::string result;  // the URL, or the error
  };
  // The two errors tell the stages apart: this one is for a text that fails on form, scheme or
  // port, the next for a well-formed URL with an unsuitable host.
  const std::string bad = "локальный адрес Connector некорректен: ";
  const std::string noLAN = "Manager не определил доступный LAN IPv4 Connector; текущий адрес: ";
  const Case cases[] = {
      {" http://192.168.1.20:8096// ", "http://192.168.1.20:8096"},
      {"HTTP://10.0.0.5:8096", "HTTP://10.0.0.5:8096"},
      {"http://172.31.255.1:8096/", "http://172.31.255.1:8096"},
      {"http://127.0.0.1:8096", noLAN + "http://127.0.0.1:8096"},
      {"http://169.254.10.1:8096", noLAN + "http://169.254.10.1:8096"},
      {"http://172.32.0.1:8096", noLAN + "http://172.32.0.1:8096"},
      {"http://8.8.8.8:8096", noLAN + "http://8.8.8.8:8096"},
      {"http://store-pc:8096", noLAN + "http://store-pc:8096"},
      {"http://[::ffff:192.168.1.20]:8096", noLAN + "http://[::ffff:192.168.1.20]:8096"},
      {"https://192.168.1.20:8096", bad + "https://192.168.1.20:8096"},
      {"http://192.168.1.20:8097", bad + "http://192.168.1.20:8097"},
      {"http://192.168.1.20", bad + "http://192.168.1.20"},
      {"192.168.1.20:8096", bad + "192.168.1.20:8096"},
      {"", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto checked = checkConnectorLANURL(c.text);
    // Comparing one string for both outcomes also catches a URL accepted where an error was
    // expected.
    EXPECT_EQ(checked ? *checked : checked.error().message, c.result);
  }
}

TEST(ConnectorLANURL, JobIDsCarryTheirStartInNanoseconds) {
  // The last digits, 456789, would be lost if the time passed through milliseconds.
  EXPECT_EQ(winceJobID(clock::SystemTime(std::chrono::nanoseconds(1704067200123456789))),
            "wince-11469-1704067200123456789");
}

}  // namespace
}  // namespace scanlume::manager
