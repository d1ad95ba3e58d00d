#include "internal/api2/source_client.h"

#include <gtest/gtest.h>

#include "internal/clock/manual_clock.h"
#include "testing/fake1c/fake1c.h"

namespace scanlume::api2 {
namespace {

using namespace std::chrono_literals;

class SourceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { service = fake1c::Service::start().value(); }

  // Generous: a 16 MiB reply under the sanitizers on a loaded machine takes seconds, and no test
  // here is about this time-out.
  HTTPSourceClient client(std::string_view user = "", std::string_view password = "") const {
    return NewHTTPSourceClient(service->apiURL() + "/", user, password, 60s);
  }

  std::unique_ptr<fake1c::Service> service;
  CallContext context;
};

TEST_F(SourceClientTest, ReplyStatusAndEnvelopeGiveOneTextEach) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // error text, or "" for success
  };
  const std::string longError(600, 'e');
  const Case cases[] = {
      {200, "", "HTTP 200 returned empty response"},
      {204, "  \r\n", "HTTP 204 returned empty response"},
      {503, "Service Unavailable", "HTTP 503: Service Unavailable"},
      {200, R"({"success":false,"error":"locked"})", "HTTP 200: locked"},
      {500, R"({"success":false,"error":" a ","message":"b "})", "HTTP 500: a  b"},
      {404, R"({"success":true})", R"(HTTP 404: {"success":true})"},
      {200, R"({"success":false})", "API status returned success=false"},
      {200, R"({"success":false,"error":{"code":1}})", "API status returned success=false"},
      {200, R"({"success":false,"error":")" + longError + R"("})",
       "HTTP 200: " + longError.substr(0, 500)},
      {200, R"({"success":true,"schema_version":"2"})", "invalid API JSON: "},
      {200, R"({"success":true,"current_revision":1.5})", "invalid API JSON: "},
      {200, "<html>", "invalid API JSON: "},
      {200, R"({"success":true,"source":"A"} trailing {)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service->replaceReplies("/sync/status", fake1c::Reply{c.status, "text/plain", c.body, {}});
    const auto got = client().Status(context);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      if (c.want.ends_with(": ")) {
        EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
      } else {
        EXPECT_EQ(got.error().message, c.want);
      }
    }
  }
}

TEST_F(SourceClientTest, EveryEncodingReadsTheSame) {
  service->editStatus([](api2::Status& s) { s.source = "Склад «Центр» 𝄞"; });
  for (auto encoding : {fake1c::Encoding::kUtf8, fake1c::Encoding::kUtf8Bom,
                        fake1c::Encoding::kUtf16Le, fake1c::Encoding::kUtf16Be}) {
    service->setEncoding(encoding);
    const auto got = client().Status(context);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->source, "Склад «Центр» 𝄞");
    EXPECT_EQ(got->api_version, "2.0");
  }
}

TEST_F(SourceClientTest, BodyPastTheCapIsCutAndJudged) {
  service->pad("/sync/status", kMaxReplyBytes + 1);
  auto got = client().Status(context);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("invalid API JSON: ")) << got.error().message;

  // A cut error reply is still reported by its status, with at most 500 bytes of it.
  service->replaceReplies(
      "/sync/status", fake1c::Reply{502, "text/plain", std::string(kMaxReplyBytes + 10, 'z'), {}});
  got = client().Status(context);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "HTTP 502: " + std::string(500, 'z'));
}

TEST_F(SourceClientTest, BasicAuthenticationIsCheckedAndNotCarriedToAnotherHost) {
  auto guarded = fake1c::Service::start({"127.0.0.1", "кассир", "p:ss"}).value();
  auto other = fake1c::Service::start({"127.0.0.2", "", ""}).value();
  const auto authed = NewHTTPSourceClient(guarded->apiURL(), "кассир", "p:ss", 5s);
  ASSERT_TRUE(authed.Status(context).has_value());
  const auto wrong = NewHTTPSourceClient(guarded->apiURL(), "кассир", "nope", 5s);
  EXPECT_EQ(wrong.Status(context).error().message, "HTTP 401: unauthorized");

  // Same host: the credentials follow the redirect; another host: they are dropped.
  fake1c::Reply sameHost{302, "text/plain", "", {}};
  sameHost.headers.set("Location", guarded->apiURL() + "/sync/status");
  guarded->replaceReplies("/sync/moved", sameHost);
  ASSERT_TRUE(authed.doRequest(context, "GET", "/sync/moved", nullptr).has_value());

  fake1c::Reply otherHost{307, "text/plain", "", {}};
  otherHost.headers.set("Location", other->apiURL() + "/sync/status");
  guarded->replaceReplies("/sync/status", otherHost);
  ASSERT_TRUE(authed.Status(context).has_value());
  const auto calls = other->calls("/sync/status");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].headers.has("Authorization"));
}

TEST_F(SourceClientTest, CallsSendTheirPathsQueriesAndBodies) {
  auto c = client();
  c.PriceType1ID = " A ";
  c.PriceType2ID = "Б 2";
  api2::Product change;
  change.external_id = "p1";
  change.revision = 2;
  change.change_token = "t1";
  service->addChanges({change});

  ASSERT_TRUE(c.Status(context).has_value());
  ASSERT_TRUE(c.Changes(context, 0).has_value());
  ASSERT_TRUE(c.Changes(context, 900).has_value());
  const auto start = c.FullStart(context);
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(c.FullPage(context, start->session_id, 0, 0).has_value());
  ASSERT_TRUE(c.FullFinish(context, start->session_id, start->snapshot_revision, 0).has_value());
  const auto ack = c.Ack(context, {{"p1", 2, "t1"}, {"p9", 1, "x"}});
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->acknowledged, 1);
  EXPECT_EQ(ack->skipped, 1);

  const auto calls = service->calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].path, "/sync/status");
  EXPECT_EQ(calls[0].rawQuery, "");
  EXPECT_EQ(calls[0].headers.get("Accept"), "application/json");
  EXPECT_FALSE(calls[0].headers.has("Content-Type"));
  EXPECT_EQ(calls[1].rawQuery, "limit=1&price_type_1=A&price_type_2=%D0%91+2");
  EXPECT_EQ(calls[2].rawQuery, "limit=500&price_type_1=A&price_type_2=%D0%91+2");
  EXPECT_EQ(calls[3].method, "POST");
  EXPECT_EQ(calls[3].body, "{}");
  EXPECT_EQ(calls[3].headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(calls[4].rawQuery, "cursor=0&limit=1&price_type_1=A&price_type_2=%D0%91+2&session_id=" +
                                   start->session_id);
  EXPECT_EQ(calls[5].body, R"({"last_cursor":0,"session_id":")" + start->session_id +
                               R"(","snapshot_revision":2})");
  EXPECT_EQ(calls[6].body, R"({"items":[{"external_id":"p1","revision":2,"change_token":"t1"},)"
                           R"({"external_id":"p9","revision":1,"change_token":"x"}]})");
}

TEST(SelectedPath, SetsPriceTypesAndSortsTheQuery) {
  HTTPSourceClient c;
  EXPECT_EQ(c.selectedPath("/sync/full/page?session_id=a+b%26c&cursor=0&limit=5"),
            "/sync/full/page?cursor=0&limit=5&session_id=a+b%26c");
  c.PriceType1ID = "розн";
  EXPECT_EQ(c.selectedPath("/sync/changes?limit=500&price_type_1=old"),
            "/sync/changes?limit=500&price_type_1=%D1%80%D0%BE%D0%B7%D0%BD");
  c.PriceType1ID = "  ";
  c.PriceType2ID = "B";
  EXPECT_EQ(c.selectedPath("/sync/changes"), "/sync/changes?price_type_2=B");
}

TEST_F(SourceClientTest, TimeLimitsAndStopEndACall) {
  service->setDelay("/sync/status", 2s);
  const auto quick = NewHTTPSourceClient(service->apiURL(), "", "", 200ms);
  const auto slow = quick.Status(context);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is(ErrorKind::timeout)) << slow.error().message;

  clock::ManualClock clock;
  CallContext late{{}, clock.steadyNow(), &clock};
  EXPECT_EQ(client().Status(late).error().message, "context deadline exceeded");

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(client().Status({stop.get_token(), std::nullopt, nullptr}).error().message,
            "context canceled");
}

TEST(SourceClient, TransportErrorsDoNotShowCredentials) {
  // Port 1 on loopback refuses connections.
  const auto c =
      NewHTTPSourceClient("http://user:secret@127.0.0.1:1/hs/scanlume?token=abc", "", "", 2s);
  const auto got = c.Status({});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message.find("secret"), std::string::npos) << got.error().message;
  EXPECT_EQ(got.error().message.find("abc"), std::string::npos) << got.error().message;
}

TEST(NewHTTPSourceClient, TrimsTheBaseAndDefaultsTheTimeLimit) {
  const auto c = NewHTTPSourceClient("  http://h/hs/scanlume// ", "u", "p", 0ms);
  EXPECT_EQ(c.BaseURL, "http://h/hs/scanlume");
  EXPECT_EQ(c.Timeout, 10s);
  EXPECT_EQ(NewHTTPSourceClient("x", "", "", -5ms).Timeout, 10s);
}

}  // namespace
}  // namespace scanlume::api2
