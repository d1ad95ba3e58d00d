/*
 * Checks the addresses derived from listeners with tables of cases: first the pure text functions,
 * then a setting that follows a listener through the process environment. The second test sets or
 * unsets both variables before each read and unsets them at the end.
 */
#include "internal/settings/listeners.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace scanlume::settings {
namespace {

TEST(Listeners, ACallerReachesTheListenerFromThisComputer) {
  struct Case {
    std::string_view listen;
    std::string_view url;
    std::string_view port;
  };
  // Wildcard hosts, written out or left empty, become loopback of the same family, while specific
  // hosts stay as they are.
  const Case cases[] = {
      {"0.0.0.0:8096", "http://127.0.0.1:8096", "8096"},
      {":24617", "http://127.0.0.1:24617", "24617"},
      {"[::]:8096", "http://[::1]:8096", "8096"},
      {"127.0.0.1:9098", "http://127.0.0.1:9098", "9098"},
      {"127.0.0.2:8099", "http://127.0.0.2:8099", "8099"},
      {"[::1]:8097", "http://[::1]:8097", "8097"},
      {"192.168.1.20:8096", "http://192.168.1.20:8096", "8096"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localURL(c.listen), c.url) << c.listen;
    EXPECT_EQ(portOf(c.listen), c.port) << c.listen;
  }
}

// kTestCaller keeps a reference to this setting, so it needs static storage for that one to be
// constexpr.
inline constexpr Setting kTestListen{"SCANLUME_LISTENERS_TEST_LISTEN", "0.0.0.0:8096"};
inline constexpr FollowingSetting kTestCaller{
    "SCANLUME_LISTENERS_TEST_CALLER", kTestListen,
    [](std::string_view address) { return localURL(address) + "/api/edge/status"; }};

TEST(Listeners, ACallerFollowsTheListenerUnlessItsOwnVariableIsSet) {
  struct Case {
    const char* listen;  // nullptr: unset
    const char* caller;  // nullptr: unset
    std::string_view value;
  };
  const Case cases[] = {
      {nullptr, nullptr, "http://127.0.0.1:8096/api/edge/status"},
      {"0.0.0.0:24617", nullptr, "http://127.0.0.1:24617/api/edge/status"},
      {"0.0.0.0:24617", "", "http://127.0.0.1:24617/api/edge/status"},
      {"0.0.0.0:24617", "http://127.0.0.1:9/s", "http://127.0.0.1:9/s"},
      {nullptr, "http://127.0.0.1:9/s", "http://127.0.0.1:9/s"},
  };
  // The name goes to C functions through data(), so the view must end at a null character, as one
  // over a whole string literal does.
  const auto put = [](std::string_view name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name.data());
    } else {
      ::setenv(name.data(), value, 1);
    }
  };
  for (const Case& c : cases) {
    put(kTestListen.envName(), c.listen);
    put(kTestCaller.envName(), c.caller);
    EXPECT_EQ(kTestCaller.value(), c.value)
        << (c.listen ? c.listen : "(unset)") << " " << (c.caller ? c.caller : "(unset)");
  }
  ::unsetenv(kTestListen.envName().data());
  ::unsetenv(kTestCaller.envName().data());
}

}  // namespace
}  // namespace scanlume::settings
