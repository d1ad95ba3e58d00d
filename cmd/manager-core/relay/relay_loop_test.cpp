// The delivery relay's cycles against the fake delivery service on loopback, with the real
// PostgreSQL test server and a real DataHub behind the jobs.

#include "cmd/manager-core/relay/relay_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/front/core_log.h"
#include "cmd/manager-core/relay/relay_pending.h"
#include "cmd/manager-core/relay/relay_test_support.h"
#include "internal/log/log.h"
#include "internal/version/version.h"
#include "testing/fakedelivery/relay.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::parsedJSON;

// Fixture that adds a fake delivery service to the relay test base. Tests step the relay's cycles
// by hand on the test clock, which records each wait, so the expected delays are exact numbers of
// milliseconds and not measured times.
class RelayLoop : public testing::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    auto started = fakedelivery::Service::start();
    ASSERT_TRUE(started) << started.error().message;
    delivery_ = std::move(*started);
    endpoints_ = std::make_unique<fakedelivery::RelayEndpoints>(*delivery_);
  }

  // Writes the binding file for the fake service. An empty installationId means the service's own
  // id, so tests name one only when they need a mismatch or a certain spelling.
  void bind(std::int64_t storeId = 7, std::string installationId = "") {
    const fakedelivery::Options& o = delivery_->options();
    // The URL has blanks around it and extra slashes at its end on purpose: a call reaches the
    // right path only if these are stripped first, so the tests that use this binding cover that
    // too.
    json::Value binding = json::Value::object(
        {{"active", true},
         {"store_id", storeId},
         {"store_code", "S7"},
         {"server_url", " " + delivery_->url() + "/// "},
         {"installation_id", installationId.empty() ? o.installationId : installationId},
         {"installation_token", o.token}});
    put("corvel-delivery-binding.json", json::write(binding));
  }

  deliverybinding::ServiceBinding binding() { return deliverybinding::loadServiceBinding(dir_); }

  // Runs `count` cycles; the waits they made, in milliseconds.
  std::vector<long> cycles(int count) {
    // Clears earlier waits so that the result covers these cycles alone. backoff_ is not reset: it
    // carries over from one call to the next, as it does between the task's own cycles.
    clock_.clearWaits();
    for (int i = 0; i < count; ++i) EXPECT_TRUE(relay().cycle(backoff_));
    return clock_.waits();
  }

  std::vector<std::string> calledPaths() const {
    std::vector<std::string> paths;
    for (const fakedelivery::Call& call : delivery_->calls()) paths.push_back(call.path);
    return paths;
  }

  // Stores a result as if a job had run under the given store and installation, taking the other
  // fields from the current binding, so bind() comes first. An empty installationId is stored as
  // it is and later matches the bound installation.
  void storeResult(std::string_view jobId, std::int64_t storeId, std::string installationId) {
    deliverybinding::ServiceBinding stored = binding();
    stored.store_id = storeId;
    stored.installation_id = std::move(installationId);
    ASSERT_TRUE(saveRelayPending(
        dir_, clock_, jobId, json::Value::object({{"job_id", std::string(jobId)}, {"ok", true}}),
        stored));
  }

  // Names of the files that quarantineRelayPending moved aside, found by the mark it puts in the
  // name.
  std::vector<std::string> orphans() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".orphaned-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // endpoints_ is built over *delivery_, so it must be declared after it: members are destroyed in
  // reverse order, and the service has to outlive its endpoints.
  std::unique_ptr<fakedelivery::Service> delivery_;
  std::unique_ptr<fakedelivery::RelayEndpoints> endpoints_;
  std::chrono::seconds backoff_ = 1s;
};

TEST_F(RelayLoop, AQueryAndAnOrderCommandReachTheServiceWithTheirResults) {
  useDatabase();
  bind();
  // The order command passes through the hub's inbox, so the hub must be open before the first
  // cycle.
  ASSERT_TRUE(dataHub_.open(dir_, clock_, *config_));
  endpoints_->queue(parsedJSON(R"({"id":"q1","type":"pg_query","protocol":"pg_query_v1",
      "payload":{"sql":"SELECT g AS n, $1 AS label FROM generate_series(1, 2) g",
                 "args":[{"t":"str","v":"шт"}]}})"));
  endpoints_->queue(parsedJSON(R"({"id":"o1","type":"onec_order_command",
      "protocol":"onec_order_command_v1","payload":{"order_id":"A-17","sum":"12.50"}})"));
  // The store's 1C client takes the command from the inbox and answers it, as it would
  // through the store gateway's orders/next.
  std::string seenPayload;
  // The callback runs inside the relay's wait, while the order job is waiting for its answer. With
  // no second thread, this is the one place where the test can play the store's client.
  clock_.onWait = [&] {
    managerstore::ManagerStore& hub = *dataHub_.store();
    auto claimed = hub.ClaimInbox("onec_order_command_v1", "1c", 5min);
    // The claim can succeed and still hold no command, hence the two checks.
    if (claimed && *claimed) {
      seenPayload = (*claimed)->payload;
      EXPECT_TRUE(hub.CompleteInbox((*claimed)->id, "1c", "", R"({"ok":true,"result":{"n":1}})"));
    }
    return true;
  };

  // The query needs no wait. The order job waits 250 ms once, finds its answer and ends, and no
  // pause follows a cycle that ran a job.
  EXPECT_EQ(cycles(2), (std::vector<long>{250}));
  dataHub_.close();

  // Compared as parsed JSON, so the payload must reach the inbox with the same content, while
  // spacing does not matter.
  EXPECT_EQ(parsedJSON(seenPayload), parsedJSON(R"({"order_id":"A-17","sum":"12.50"})"));
  const std::vector<json::Value> results = endpoints_->results();
  ASSERT_EQ(results.size(), 2u);
  const std::string id = delivery_->options().installationId;
  EXPECT_EQ(
      json::write(results[0]),
      fmt::format(R"({{"installation_id":"{}","job_id":"q1","ok":true,)"
                  R"("rows":[{{"n":1,"label":"шт"}},{{"n":2,"label":"шт"}}],"duration_ms":0}})",
                  id));
  // The job id comes back as command_id, and operation_key is built from the order id. The
  // duration is the single 250 ms wait on the test clock; the query above shows 0 because that
  // clock did not move during it.
  EXPECT_EQ(
      json::write(results[1]),
      fmt::format(R"({{"installation_id":"{}","job_id":"o1","ok":true,"rows":[{{"n":1,)"
                  R"("command_id":"o1","operation_key":"onec-order:A-17","order_id":"A-17"}}],)"
                  R"("duration_ms":250}})",
                  id));
  // A delivered result is removed; if it stayed, the next cycle would send it again.
  EXPECT_FALSE(fs::exists(relayPendingPath(dir_)));

  // Two cycles make two polls: each job's result goes out in the cycle that ran it.
  const std::vector<fakedelivery::Call> polls = delivery_->calls(fakedelivery::kRelayPollPath);
  ASSERT_EQ(polls.size(), 2u);
  for (const fakedelivery::Call& call : delivery_->calls())
    EXPECT_EQ(call.refused, "") << call.path;
  EXPECT_EQ(polls[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(polls[0].headers.get("Accept"), "application/json");
  const json::Value& poll = polls[0].json;
  EXPECT_EQ(json::defaultText(poll.find("installation_id")), id);
  EXPECT_EQ(json::defaultText(poll.find("manager_version")), kVersion);
  EXPECT_EQ(json::write(*poll.find("capabilities")), R"(["pg_query_v1","onec_order_command_v1"])");
  EXPECT_EQ(json::write(*poll.find("wait_seconds")), "20");
}

TEST_F(RelayLoop, FailedPollsBackOffAndAnEmptyAnswerPollsAgainAtOnce) {
  bind();
  // Each failed poll waits the current back-off and then doubles it, up to 16 s, so the sixth
  // failure waits 16 s again.
  for (int i = 0; i < 6; ++i)
    delivery_->script(std::string(fakedelivery::kRelayPollPath), {.status = 503});
  EXPECT_EQ(cycles(6), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 16000}));
  EXPECT_EQ(cycles(1), (std::vector<long>{1000}));  // 204 at once: a second to the next poll

  const fakedelivery::Reply replies[] = {
      {.status = 200, .body = "not json"},
      {.status = 200, .body = ""},
      {.status = 200, .body = R"({"ok":true,"job":null})"},
      {.status = 200, .body = R"({"ok":true,"job":{"id":5}})"},
      {.status = 404, .body = "gone"},
  };
  for (const fakedelivery::Reply& reply : replies) {
    delivery_->script(std::string(fakedelivery::kRelayPollPath), reply);
  }
  // An empty body and a null job are answers without a job and put the back-off at 1 s. The job
  // with a numeric id is a failed poll: it waits 1 s and doubles the back-off, so the 404 after it
  // waits 2 s and leaves 4 s.
  EXPECT_EQ(cycles(5), (std::vector<long>{1000, 1000, 1000, 1000, 2000}));
  EXPECT_EQ(backoff_, 4s);
  EXPECT_TRUE(endpoints_->results().empty());
}

TEST_F(RelayLoop, PollsThatComeBackWithoutAJobWithinASecondAreASecondApart) {
  bind();
  // The fake service answers 204 at once, as a broken or hostile one would.
  EXPECT_EQ(cycles(3), (std::vector<long>{1000, 1000, 1000}));
  // One poll per cycle: the wait comes after a poll and does not replace it.
  EXPECT_EQ(delivery_->calls(fakedelivery::kRelayPollPath).size(), 3u);

  // A poll held by the service counts towards the second; one held a second or more is
  // followed by the next at once.
  std::chrono::milliseconds held{0};
  // The handler takes held by reference, so the loop below can change how long each poll lasts
  // without a new route. Moving the test clock inside the handler makes the relay see a held poll
  // with no real delay.
  delivery_->route(std::string(fakedelivery::kRelayPollPath), fakedelivery::Credentials::token,
                   [&](const fakedelivery::Call&) {
                     clock_.advance(held);
                     return fakedelivery::jsonReply(200, parsedJSON(R"({"ok":true,"job":null})"));
                   });
  // The wait is what is left of one second: 400 ms held leaves 600, 999 ms leaves 1, and from 1000
  // ms on there is no wait at all.
  const std::pair<std::chrono::milliseconds, std::vector<long>> cases[] = {
      {400ms, {600}}, {999ms, {1}}, {1000ms, {}}, {20s, {}}};
  for (const auto& [hold, waits] : cases) {
    held = hold;
    EXPECT_EQ(cycles(1), waits) << hold.count();
    // A poll without a job is no failure, so the back-off stays at its lowest value whatever the
    // pause was.
    EXPECT_EQ(backoff_, 1s);
  }
}

TEST_F(RelayLoop, AJobWhosePayloadIsNoObjectIsAFailedPoll) {
  bind();
  // A string, an array, null and a missing payload: the four ways of not being an object.
  for (std::string_view payload :
       {R"(,"payload":"SELECT 1")", R"(,"payload":[])", R"(,"payload":null)", ""}) {
    endpoints_->queue(parsedJSON(
        fmt::format(R"({{"id":"j","type":"pg_query","protocol":"pg_query_v1"{}}})", payload)));
  }
  // The doubling waits show that each counts as a failed poll; an answer without a job would wait
  // 1 s every time.
  EXPECT_EQ(cycles(4), (std::vector<long>{1000, 2000, 4000, 8000}));
  // Such a job gets no failure result either: it is refused before it runs, so nothing is stored
  // or sent.
  EXPECT_TRUE(endpoints_->results().empty());
  EXPECT_FALSE(fs::exists(relayPendingPath(dir_)));
}

TEST_F(RelayLoop, TheTokenNeverFollowsARedirectToAnotherOrigin) {
  bind();
  // A second service on its own port, which makes it another origin although both are on loopback.
  auto elsewhere = fakedelivery::Service::start();
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  fakedelivery::RelayEndpoints other(**elsewhere);
  const std::string_view paths[] = {fakedelivery::kRelayPollPath, fakedelivery::kRelayResultPath};
  for (std::string_view path : paths) {
    // Status 307 keeps the method and the body, so the client repeats the whole POST at the new
    // address.
    delivery_->script(
        std::string(path),
        {.status = 307, .headers = {{"Location", (*elsewhere)->url() + std::string(path)}}});
  }
  EXPECT_EQ(cycles(1), (std::vector<long>{1000}));
  // Stored only after the poll has been tested: with a result waiting, the cycle would deliver it
  // and not poll.
  storeResult("r", 7, "");
  relay().deliverPending(binding());

  for (std::string_view path : paths) {
    const std::vector<fakedelivery::Call> followed = (*elsewhere)->calls(path);
    // The redirect itself is followed, once per path; only the credentials are held back.
    ASSERT_EQ(followed.size(), 1u) << path;
    EXPECT_FALSE(followed[0].headers.has("X-Corvel-Manager-Token")) << path;
    EXPECT_FALSE(followed[0].headers.has("Authorization")) << path;
    // The body must arrive unchanged, which shows that dropping the headers did not turn the
    // request into a different one.
    EXPECT_EQ(followed[0].json, delivery_->calls(path).front().json) << path;
  }
}

TEST_F(RelayLoop, WithoutAUsableBindingNothingIsCalled) {
  // No binding file exists yet. The pause is a fixed 2 s that does not double, since a missing
  // binding is no failed call.
  EXPECT_EQ(cycles(2), (std::vector<long>{2000, 2000}));
  // Every other field is filled in here, so the active flag alone must stop the relay.
  put("corvel-delivery-binding.json", R"({"active":false,"server_url":"http://127.0.0.1:1",)"
                                      R"("installation_id":"i","installation_token":"t"})");
  EXPECT_EQ(cycles(1), (std::vector<long>{2000}));
  EXPECT_TRUE(delivery_->calls().empty());
}

TEST_F(RelayLoop, AJobWithoutIdIsNotRun) {
  bind();
  // An id of one blank counts as missing: without an id, a result could not be matched to its job.
  endpoints_->queue(parsedJSON(R"({"id":" ","type":"pg_query","protocol":"pg_query_v1",
                                   "payload":{"sql":"SELECT 1"}})"));
  // The first cycle takes the job and skips it, the second finds the queue empty. Two polls and no
  // result call show that the job was not answered.
  EXPECT_EQ(cycles(2), (std::vector<long>{1000, 1000}));
  EXPECT_EQ(calledPaths(), (std::vector<std::string>{std::string(fakedelivery::kRelayPollPath),
                                                     std::string(fakedelivery::kRelayPollPath)}));
  EXPECT_FALSE(fs::exists(relayPendingPath(dir_)));
}

TEST_F(RelayLoop, AStoredResultGoesOutBeforeTheNextPollAfterARestart) {
  bind();
  storeResult("left-over", 7, delivery_->options().installationId);
  // The file holds a job's result, so only its owner may read or write it.
  EXPECT_EQ(fs::status(relayPendingPath(dir_)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A new relay over the same folder, as after a crash between storing and delivering.
  EXPECT_EQ(cycles(2), (std::vector<long>{1000}));
  // The first cycle only delivers and ends without a poll or a wait; the 1000 ms belong to the
  // second, whose poll brought no job.
  EXPECT_EQ(calledPaths(), (std::vector<std::string>{std::string(fakedelivery::kRelayResultPath),
                                                     std::string(fakedelivery::kRelayPollPath)}));
  ASSERT_EQ(endpoints_->results().size(), 1u);
  EXPECT_EQ(json::defaultText(endpoints_->results()[0].find("job_id")), "left-over");
}

TEST_F(RelayLoop, ARefusalOtherThan408Or429DropsTheResultAnythingElseKeepsIt) {
  bind();
  // The flag tells whether the result must still be stored after that status.
  const std::pair<int, bool> cases[] = {{200, false}, {202, false}, {400, false}, {409, false},
                                        {408, true},  {429, true},  {500, true},  {503, true}};
  for (const auto& [status, kept] : cases) {
    storeResult("r", 7, "");
    delivery_->script(std::string(fakedelivery::kRelayResultPath), {.status = status});
    const DeliveryRelay::Delivery delivered = relay().deliverPending(binding());
    // handled is true in both cases because a result was stored; error alone tells the cycle
    // whether to back off and try again.
    EXPECT_TRUE(delivered.handled) << status;
    EXPECT_EQ(delivered.error.has_value(), kept) << status;
    EXPECT_EQ(fs::exists(relayPendingPath(dir_)), kept) << status;
    // Gives each case an empty start. For the dropped results the file is already gone, so
    // removing a missing file has to succeed.
    ASSERT_TRUE(removeRelayPending(dir_));
  }
  // With nothing stored, handled is false, which lets a cycle go on to its poll.
  EXPECT_FALSE(relay().deliverPending(binding()).handled);

  // A kept result is tried again with the back-off before any poll.
  const size_t before = delivery_->calls(fakedelivery::kRelayResultPath).size();
  storeResult("r", 7, "");
  delivery_->script(std::string(fakedelivery::kRelayResultPath), {.status = 429});
  delivery_->script(std::string(fakedelivery::kRelayResultPath), {.status = 500});
  // The 429 waits 1 s and the 500 waits 2 s; the third try gets the service's normal answer and
  // needs no wait.
  EXPECT_EQ(cycles(3), (std::vector<long>{1000, 2000}));
  EXPECT_EQ(delivery_->calls(fakedelivery::kRelayResultPath).size(), before + 3);
  EXPECT_TRUE(delivery_->calls(fakedelivery::kRelayPollPath).empty());
  EXPECT_FALSE(fs::exists(relayPendingPath(dir_)));
}

// The service may echo the token in its refusals, in any encoding or cut short, and in a
// redirect: manager-core.log, which any local user may read, keeps of a refusal only its status
// and the service's error code, and of a transport failure its text without the token.
TEST_F(RelayLoop, TheServicesRefusalsReachTheLogWithoutTheToken) {
  bind();
  const std::string& token = delivery_->options().token;
  // The echoes below are written out by hand from this token. If the token changed, the checks for
  // them would pass without testing anything.
  ASSERT_EQ(token, "delivery-installation-token");
  // The token as the service may echo it: cut short, JSON-escaped, as character references,
  // escaped twice for a URL, in base64 alone and behind "Bearer ".
  const std::string echoes[] = {"delivery-installation-t",
                                R"(delivery\u002dinstallation\u002Dtoken)",
                                "delivery&#45;installation&#x2d;token",
                                "delivery%252Dinstallation%252dtoken",
                                "ZGVsaXZlcnktaW5zdGFsbGF0aW9uLXRva2Vu",
                                "QmVhcmVyIGRlbGl2ZXJ5LWluc3RhbGxhdGlvbi10b2tlbg=="};
  storeResult("r", 7, "");
  // This body has no error code, so the log line may hold the status alone.
  delivery_->script(std::string(fakedelivery::kRelayResultPath),
                    {.status = 503, .body = "busy: " + echoes[5] + " " + echoes[0]});
  // The error code sits inside a detail object here and is the plain detail text in the 401 below;
  // both forms must yield the code and leave out the text beside it.
  delivery_->script(
      std::string(fakedelivery::kRelayResultPath),
      {.status = 403,
       .body = fmt::format(R"({{"detail":{{"code":"manager_not_authorized","message":"{} {}"}}}})",
                           echoes[1], echoes[2])});
  delivery_->script(
      std::string(fakedelivery::kRelayPollPath),
      {.status = 401,
       .body = fmt::format(R"({{"detail":"manager_not_authorized","seen":"{}"}})", echoes[4])});
  // Then a poll sent round by redirects that carry the token, until the client gives up.
  for (int hop = 0; hop < 10; ++hop) {
    delivery_->script(std::string(fakedelivery::kRelayPollPath),
                      {.status = 307,
                       .headers = {{"Location", std::string(fakedelivery::kRelayPollPath) +
                                                    "?echo=" + echoes[3]}}});
  }
  {
    // The log lives only in this block, so it has ended before the file is read.
    const CoreLog coreLog(path("manager-core.log"));
    cycles(4);  // the stored result twice, then two polls
  }

  std::vector<std::string> lines;
  std::istringstream written(get("manager-core.log"));
  for (std::string line; std::getline(written, line);) {
    // Past the date and time.
    lines.push_back(line.substr(std::string_view("2006/01/02 15:04:05.000000 ").size()));
  }
  // Whole lines are compared, so extra text from a reply fails the test even if it is no known
  // echo. The 503 keeps the result, the 403 drops it, and the two polls follow.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Corvel Delivery relay pending result retry: Corvel Delivery relay HTTP 503",
          "Corvel Delivery relay result terminal rejection job=r status=403: "
          "Corvel Delivery relay HTTP 403: manager_not_authorized",
          "Corvel Delivery relay poll: Corvel Delivery relay HTTP 401: manager_not_authorized",
          fmt::format(R"(Corvel Delivery relay poll: Post "{}{}?echo=REDACTED": )"
                      "too_many_redirects",
                      delivery_->url(), fakedelivery::kRelayPollPath)}));
  for (const std::string& line : lines) {
    // This word is part of the token, so the check also catches pieces cut differently from the
    // listed echoes.
    EXPECT_EQ(line.find("installation"), std::string::npos) << line;
    for (const std::string& echo : echoes) EXPECT_EQ(line.find(echo), std::string::npos) << line;
  }
}

TEST_F(RelayLoop, AResultOfAnotherStoreOrInstallationOrABrokenFileIsMovedAside) {
  bind(7, "Inst-1");
  struct Case {
    std::int64_t storeId;
    std::string installationId;
    bool delivered;
  };
  // Installation ids match without regard to case or outer blanks, and a stored store id of 0 or
  // an empty installation id matches any binding. A different non-zero store or a different id
  // does not.
  const Case cases[] = {{7, " inst-1 ", true},
                        {0, "INST-1", true},
                        {7, "", true},
                        {8, "Inst-1", false},
                        {7, "Inst-2", false}};
  for (const Case& c : cases) {
    storeResult("r", c.storeId, c.installationId);
    const DeliveryRelay::Delivery outcome = relay().deliverPending(binding());
    // Sent and moved aside look the same to the caller, so the counts of calls and orphans after
    // the loop tell them apart.
    EXPECT_TRUE(outcome.handled && !outcome.error) << c.storeId << c.installationId;
    EXPECT_FALSE(fs::exists(relayPendingPath(dir_)));
    // The orphan's name holds the clock's seconds; without this step two orphans would share one
    // name and the count would be short.
    clock_.advance(1s);
  }
  EXPECT_EQ(delivery_->calls(fakedelivery::kRelayResultPath).size(), 3u);
  EXPECT_EQ(orphans().size(), 2u);

  // An unknown schema, a blank job id, a missing payload, an empty file and cut-off JSON: each
  // fails to load at a different check or field.
  for (std::string_view broken :
       {R"({"schema":2,"job_id":"j","payload":{}})", R"({"schema":1,"job_id":" ","payload":{}})",
        R"({"schema":1,"job_id":"j"})", "", "{"}) {
    put("corvel-delivery-relay-pending.json", broken);
    const DeliveryRelay::Delivery outcome = relay().deliverPending(binding());
    EXPECT_TRUE(outcome.handled && !outcome.error) << broken;
    clock_.advance(1s);
  }
  // Two orphans from the mismatches above and five from these files.
  EXPECT_EQ(orphans().size(), 7u);
  EXPECT_EQ(delivery_->calls(fakedelivery::kRelayResultPath).size(), 3u);
}

TEST_F(RelayLoop, AResultThatCannotBeMovedAsideWaitsTheBackOff) {
  bind();
  put("corvel-delivery-relay-pending.json", "{");
  // The quarantine name is taken by a folder that is not empty.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  // A file cannot be renamed onto a folder, so the move fails. The name must hold the same second
  // the relay will use, which works because the test clock stands still until the cycle waits.
  put(fmt::format("corvel-delivery-relay-pending.json.orphaned-{}/x", seconds), "x");
  EXPECT_EQ(cycles(1), (std::vector<long>{1000}));
  // The file stays and the poll is held back: a new job's result would overwrite the stored one.
  EXPECT_TRUE(fs::exists(relayPendingPath(dir_)));
  EXPECT_TRUE(delivery_->calls().empty());
}

TEST_F(RelayLoop, AnOversizeResultIsReplacedByAShortFailure) {
  useDatabase();
  bind();
  // Thirteen rows of 1048576 characters come to 13631488, more than a stored result may hold.
  endpoints_->queue(parsedJSON(R"~({"id":"big","type":"pg_query","protocol":"pg_query_v1",
      "payload":{"sql":"SELECT repeat('x', 1048576) AS s FROM generate_series(1, 13)"}})~"));
  EXPECT_EQ(cycles(1), (std::vector<long>{}));
  ASSERT_EQ(endpoints_->results().size(), 1u);
  // The service still gets an answer for the job, with the rows left out and an error code in
  // their place, so the job does not stay open.
  EXPECT_EQ(json::write(endpoints_->results()[0]),
            fmt::format(R"({{"installation_id":"{}","job_id":"big","ok":false,"rows":[],)"
                        R"("duration_ms":0,"error":"relay_result_too_large_local"}})",
                        delivery_->options().installationId));
}

TEST_F(RelayLoop, AStopEndsAHeldPollAtOnce) {
  bind();
  // The reply is held for 60 s of real time, so the stop below meets a call in progress.
  delivery_->script(std::string(fakedelivery::kRelayPollPath), {.status = 204, .delay = 60s});
  relay().start();
  // Without this wait the stop could come before the poll had begun, and no held call would be
  // tested.
  ASSERT_TRUE(delivery_->waitForCalls(fakedelivery::kRelayPollPath, 1));
  relay().stop();
  EXPECT_TRUE(endpoints_->results().empty());
}

}  // namespace
}  // namespace scanlume::managercore
