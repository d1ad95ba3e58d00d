/*
 * Loads simulated Remote API libraries and opens sessions against a simulated terminal, comparing
 * the error text of each way to fail. The terminal and its script are set up before the library is
 * loaded. Time comes from a test clock, so the connection wait can run out without a real delay.
 */
#include "wince-helper/rapi/session.h"

#include <gtest/gtest.h>

#include "testing/mk500sim/simulated_terminal.h"

namespace scanlume::wince::rapi {
namespace {

namespace mk500 = scanlume::testing::mk500;

TEST(RemoteApiLibrary, ALibraryThatCannotBeLoadedSaysWhy) {
  auto api = loadRemoteApi("/nonexistent/rapi.dll");
  ASSERT_FALSE(api);
  EXPECT_NE(api.error().message.find("/nonexistent/rapi.dll"), std::string::npos)
      << api.error().message;
}

TEST(InitRAPI, FollowsTheScriptedConnection) {
  struct Case {
    const char* library;
    std::string script;
    std::string error;  // empty: the session opens
  };
  // "init fail" makes the call itself fail, "init result" lets the event arrive with a bad
  // outcome, and "init timeout" ends in the time-out. The second library lacks CeRapiInitEx, so
  // its failures carry the CeRapiInit text.
  const Case cases[] = {
      {SCANLUME_FAKE_RAPI, "", ""},
      {SCANLUME_FAKE_RAPI, "init fail hresult=0x80004005",
       "CeRapiInitEx failed: HRESULT 0x80004005"},
      {SCANLUME_FAKE_RAPI, "init result hresult=0x80070005",
       "RAPI initialization failed: HRESULT 0x80070005"},
      {SCANLUME_FAKE_RAPI, "init timeout", "WMDC/RAPI connection timeout after 12 seconds"},
      // Without the extended start the plain one serves.
      {SCANLUME_FAKE_RAPI_NO_INIT_EX, "", ""},
      {SCANLUME_FAKE_RAPI_NO_INIT_EX, "init fail hresult=0x8007001f",
       "CeRapiInit failed: HRESULT 0x8007001F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " / " + c.script);
    mk500::SimulatedTerminal terminal;
    terminal.setScript(c.script);
    mk500::QuickClock clock;
    auto api = loadRemoteApi(c.library);
    ASSERT_TRUE(api) << api.error().message;
    auto session = initRAPI(*api, clock);
    if (c.error.empty()) {
      EXPECT_TRUE(session) << session.error().message;
      // Closed only where the session opened.
      closeRAPI(*api);
    } else {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message, c.error);
    }
  }
}

TEST(InitRAPI, WaitsTheWholeConnectionTimeForAnUndockedTerminal) {
  mk500::SimulatedTerminal terminal;
  terminal.undock();
  mk500::QuickClock clock;
  auto api = loadRemoteApi(SCANLUME_FAKE_RAPI);
  ASSERT_TRUE(api);
  auto session = initRAPI(*api, clock);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "WMDC/RAPI connection timeout after 12 seconds");
  // Proves that the time-out came after the full twelve seconds on the test clock and not from an
  // early return.
  EXPECT_GE(clock.slept(), kConnectionWait);
}

}  // namespace
}  // namespace scanlume::wince::rapi
