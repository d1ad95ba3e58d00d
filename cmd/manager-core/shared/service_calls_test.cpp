/*
 * Checks the outbound call helpers against a local peer and the pure helpers against tables of
 * cases. EchoPeer answers with one fixed reply and remembers the headers of the latest request, so
 * a test makes a call first and then asks the peer what arrived. The refusal tests follow an error
 * from the raw body to the message a caller sees.
 */
#include "cmd/manager-core/shared/service_calls.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cmd/manager-core/front/test_support.h"

namespace scanlume::managercore {
namespace {

using testing::Peer;

struct ErrorCase {
  int status;
  std::string body;
  std::string message;
  std::string code;
  std::string detail;
};

// The cases walk down the fallbacks. An empty message gives way to the code, a numeric code 12
// becomes the text "12", and null members count as absent. When nothing usable is left, the
// message is the status with the trimmed body, or the bare "HTTP 404" when the body is empty.
TEST(ServiceHTTPError, TheMessageTakesDetailThenCodeThenBody) {
  const std::vector<ErrorCase> cases = {
      {409, R"({"detail":{"code":"source_revision_conflict","message":"","current_revision":7}})",
       "source_revision_conflict", "source_revision_conflict", ""},
      {400, R"({"detail":" bad_request "})", "bad_request", "", "bad_request"},
      {403, R"({"error":"denied"})", "denied", "", "denied"},
      {400, R"({"detail":{"code":12}})", "12", "12", ""},
      {400, R"({"detail":{"code":null,"message":"Нет доступа"}})", "Нет доступа", "",
       "Нет доступа"},
      {400, R"({"detail":{"message":null},"error":null})",
       R"(HTTP 400: {"detail":{"message":null},"error":null})", "", ""},
      {404, "", "HTTP 404", "", ""},
      {502, " Bad Gateway\n", "HTTP 502: Bad Gateway", "", ""},
      {400, R"({"detail":{}})", R"(HTTP 400: {"detail":{}})", "", ""},
  };
  for (const ErrorCase& c : cases) {
    const ServiceHTTPError error = httpclient::readRefusal(c.status, c.body);
    EXPECT_EQ(error.message(), c.message) << c.body;
    EXPECT_EQ(error.code, c.code) << c.body;
    EXPECT_EQ(error.detail, c.detail) << c.body;
    EXPECT_EQ(error.status, c.status);
  }
  const ServiceHTTPError conflict = httpclient::readRefusal(
      409, R"({"detail":{"code":"source_revision_conflict","message":"","current_revision":7}})");
  // The fields are those of the inner "detail" object, not of the whole body: code, message and
  // current_revision make three.
  ASSERT_TRUE(conflict.fields);
  EXPECT_EQ(conflict.fields->size(), 3u);
  EXPECT_EQ(*conflict.fields->find("current_revision"), json::Value(7));
}

// A peer that records the headers of each request and answers with a fixed reply.
class EchoPeer {
 public:
  EchoPeer(int status, std::string body) {
    // The status and body are copied into the handler, because it is still called after the
    // constructor's parameters are gone.
    peer_.handle("/call", [=, this](httpserver::Request& request, httpserver::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      contentType_ = request.headers.get("Content-Type");
      // An absent header is stored as nullopt, which keeps it distinct from one sent with an empty
      // value.
      authorization_ = request.headers.find("Authorization")
                           ? std::optional(request.headers.get("Authorization"))
                           : std::nullopt;
      w.writeHeader(status);
      w.write(body);
    });
    peer_.start();
  }
  std::string url() const { return peer_.url() + "/call"; }
  std::string contentType() {
    // The handler writes these fields under the same lock, so a getter returns a copy rather than
    // a reference that would outlive the lock.
    std::lock_guard lock(mu_);
    return contentType_;
  }
  std::optional<std::string> authorization() {
    std::lock_guard lock(mu_);
    return authorization_;
  }

 private:
  Peer peer_;
  std::mutex mu_;
  std::string contentType_;
  std::optional<std::string> authorization_;
};

TEST(CallJSON, HeadersOnEveryCall) {
  httpclient::Client client;
  EchoPeer peer(200, R"({"ok":true})");
  ASSERT_TRUE(callJSON(client, {.url = peer.url()}));
  EXPECT_EQ(peer.contentType(), "application/json");
  // Without a bearer the header must be missing altogether, not sent as a bare "Bearer ".
  EXPECT_EQ(peer.authorization(), std::nullopt);
  ASSERT_TRUE(callJSON(client, {.method = "POST",
                                .url = peer.url(),
                                .bearer = "tok",
                                .body = json::Value::object({{"a", 1}})}));
  EXPECT_EQ(peer.authorization(), "Bearer tok");
}

TEST(CallJSON, AnEmptySuccessDecodesOnlyWhenAsked) {
  httpclient::Client client;
  EchoPeer peer(200, "");
  // Empty text is not a JSON value, so a 200 reply alone is not enough while decoding is on.
  EXPECT_FALSE(callJSON(client, {.url = peer.url()}));
  EXPECT_TRUE(callJSON(client, {.url = peer.url(), .decodeReply = false}));
}

TEST(CallJSON, APeerFailureKeepsItsFields) {
  httpclient::Client client;
  EchoPeer conflict(409, R"({"detail":{"code":"source_revision_conflict","current_revision":7}})");
  ServiceHTTPError refusal;
  // The detail carries a code but no message, so the code doubles as the error text, while the
  // revision is reachable through the refusal's fields.
  auto failed = callJSON(client, {.url = conflict.url()}, &refusal);
  ASSERT_FALSE(failed);
  EXPECT_EQ(refusal.status, 409);
  EXPECT_EQ(refusal.code, "source_revision_conflict");
  ASSERT_TRUE(refusal.fields);
  EXPECT_NE(refusal.fields->find("current_revision"), nullptr);
  EXPECT_EQ(failed.error().message, "source_revision_conflict");
}

TEST(SendReadingAtMost, AnOverlongReplyIsCutAndKeepsItsStatus) {
  httpclient::Client client;
  EchoPeer huge(500, R"({"detail":"a message that goes on and on"})");
  httpclient::Request request;
  request.url = huge.url();
  auto cut = sendReadingAtMost(client, request, 12);
  // A 500 is still a completed exchange at this level; turning the status into an error is left to
  // callJSON.
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(cut->status, 500);
  // The limit of 12 bytes ends just after the first letter of the message: ten bytes for the key
  // and colon, one for the quote, one for "a".
  EXPECT_EQ(cut->body, R"({"detail":"a)");
  // Cut so, the reply loses its JSON and keeps the text.
  EXPECT_EQ(httpclient::readRefusal(cut->status, cut->body).message(), R"(HTTP 500: {"detail":"a)");

  // A limit above the body's length leaves the reply untouched.
  auto whole = sendReadingAtMost(client, request, 1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, R"({"detail":"a message that goes on and on"})");
}

TEST(CallJSON, TransportErrorsHideCredentialsOfTheURL) {
  httpclient::Client client;
  ServiceHTTPError refusal;
  auto failed = callJSON(
      client, {.url = testing::closedURL() + "/x?manager_token=abc123&connector_id=c"}, &refusal);
  ASSERT_FALSE(failed);
  // No reply arrived, so the refusal keeps its initial status of 0.
  EXPECT_EQ(refusal.status, 0);
  EXPECT_EQ(failed.error().message.find("abc123"), std::string::npos) << failed.error().message;
  // Redaction takes out the token's value but leaves the harmless parameter, so the error still
  // says which call failed.
  EXPECT_NE(failed.error().message.find("connector_id=c"), std::string::npos);
}

TEST(PrintedText, NumbersAsDoublesAndAbsenceAsNil) {
  EXPECT_EQ(printedText(nullptr), "<nil>");
  // As doubles, 1234567 turns to exponent form while 5901 stays plain, which matters to code that
  // parses the printed text as a decimal integer.
  const std::vector<std::pair<std::string, std::string>> cases = {{"null", "<nil>"},
                                                                  {"1234567", "1.234567e+06"},
                                                                  {"5901", "5901"},
                                                                  {"\" x \"", "x"},
                                                                  {"true", "true"}};
  for (const auto& [raw, printed] : cases) {
    const json::Value value = json::parse(raw).value();
    EXPECT_EQ(printedText(&value), printed) << raw;
  }
}

}  // namespace
}  // namespace scanlume::managercore
