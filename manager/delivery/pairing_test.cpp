/*
 * Drives the pairing routes over HTTP against a fake delivery service and a manager core, then
 * checks the answers, the bytes of the binding file, the calls the service received and the event
 * log. The fixture supplies a settable clock, a store description and scripted replies; a scripted
 * reply is used for one call, after which the fake answers normally again. Most tests activate
 * first, since status and disconnect contact the service only when a pairing is stored. The later
 * tests cover timing, overlapping requests, token redaction and files left by interrupted saves.
 */
#include "manager/delivery/pairing_test.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/platform/host_name.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::manager::testing {
namespace {

using httpserver::testing::RawResponse;

// A body that is no JSON becomes a null value instead of raising an exception here.
json::Value bodyOf(const RawResponse& response) {
  return json::parse(response.body).value_or(json::Value());
}

// A missing member and one that is no string both give "", so tests that need a key to be absent
// compare find() with nullptr instead.
std::string textAt(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->isString() ? member->asString() : "";
}

// Follows one activation through all its effects: the page's answer, the file, the request to the
// service, the core's settings and the push to 1C. The code is sent with blanks around it to show
// that they are trimmed.
TEST_F(PairingTest, ActivationWritesTheBindingAndPreparesTheCore) {
  const RawResponse reply = activate(" 12345678\t");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string host(text::trim(platform::computerName()));
  // The whole body is compared, so key order and the closing line end count. The last_seen_at
  // value is the service's server_ts and not the test clock, which stands at 1704067200.
  EXPECT_EQ(reply.body,
            "{\"ok\":true,\"message\":\"Магазин подключён\",\"active\":true,\"store_id\":42,"
            "\"store_name\":\"Магазин на Ленина\",\"store_code\":\"lenina-42\",\"hostname\":" +
                json::write(json::Value(host)) + ",\"last_seen_at\":1734220800}\n");

  // The parameters as the core was given them: trimmed, the URLs without trailing "/".
  const std::string url = delivery->url();
  // Repeats the digest by hand: six values in fixed order joined by line ends. A change to the
  // order in integrationBootstrapHash shows up here.
  const std::string hash = crypto::sha256Hex(url + "\nlenina-42\nintegration-token-1\n" + url +
                                             "/onec\nexchange\nsecret");
  // Comparing the file byte for byte also proves what is absent: no "error" and no
  // "integration_bootstrap_error", so each step of the core's preparation went through. The two
  // times differ because last_seen_at comes from the service and integration_bootstrap_at from the
  // manager's clock.
  EXPECT_EQ(bindingBytes(), fmt::format(R"({{
  "active": true,
  "store_id": 42,
  "store_name": "Магазин на Ленина",
  "store_code": "lenina-42",
  "server_url": "{0}",
  "installation_id": "delivery-installation-1",
  "installation_token": "delivery-installation-token",
  "hostname": {1},
  "manager_version": "{3}",
  "last_seen_at": 1734220800,
  "configuration_type": "shtrihm_retail",
  "configuration_title": "Штрих-М: Торговля",
  "integration_type": "onec_http",
  "connection_mode": "pg",
  "extensions_url": "{0}/api/corvel-manager/extensions",
  "extension_modules": [
    "prices",
    "orders"
  ],
  "integration_bootstrap_hash": "{2}",
  "integration_bootstrap_at": 1704067200
}}
)",
                                        url, json::write(json::Value(host)), hash, kVersion));
  // The file holds the installation token, so only its owner may read or write it.
  EXPECT_EQ(std::filesystem::status(bindingPath()).permissions(), std::filesystem::perms(0600));

  // The service heard the code and this installation's identity from the core.
  const json::Value config = coreGet("/api/config");
  const auto activations = delivery->calls(fakedelivery::kActivatePath);
  ASSERT_EQ(activations.size(), 1u);
  const json::Value& sent = activations[0].json;
  // The service must receive the trimmed code, and the ids must be those the core reports, not
  // ones made up by the pairing.
  EXPECT_EQ(textAt(sent, "code"), "12345678");
  EXPECT_EQ(textAt(sent, "installation_id"), textAt(config, "installation_id"));
  EXPECT_EQ(textAt(sent, "machine_id"), textAt(config, "machine_id"));
  EXPECT_EQ(textAt(sent, "hostname"), host);
  EXPECT_EQ(textAt(sent, "version"), kVersion);
  // There is no token before activation, so no header may be sent for it.
  EXPECT_EQ(activations[0].headers.find("Authorization"), nullptr);

  // The data hub's provider, the common source and the 1C side were set up by the core.
  const json::Value provider = coreGet("/api/source/provider");
  // Asserted and not merely expected, because the next line dereferences the result.
  ASSERT_NE(provider.find("source"), nullptr) << json::write(provider);
  EXPECT_EQ(textAt(*provider.find("source"), "configuration"), "shtrihm_retail");
  EXPECT_EQ(textAt(config, "source_owner"), "delivery");
  EXPECT_EQ(textAt(config, "connection_mode"), "pg");
  EXPECT_EQ(textAt(config, "pg_host"), "db.store.local");
  // One push is expected: the activation forces it, and no heartbeat has run yet.
  const auto pushes = delivery->calls(kOneCBootstrapPath);
  ASSERT_EQ(pushes.size(), 1u);
  // The body that reaches the 1C side carries the id the service issued, so the binding's
  // installation_id was set before the push. The one_c_* values are not among its keys.
  EXPECT_EQ(pushes[0].body,
            "{\"integration_token\":\"integration-token-1\",\"manager_installation_id\":"
            "\"delivery-installation-1\",\"manager_version\":\"" +
                std::string(kVersion) + "\",\"server_url\":\"" + url +
                "\",\"store_code\":\"lenina-42\"}");
  // The core reads the binding as bound.
  const json::Value coreStatus = coreGet("/api/status");
  ASSERT_NE(coreStatus.find("connector"), nullptr) << json::write(coreStatus);
  EXPECT_EQ(textAt(*coreStatus.find("connector"), "store_name"), "Магазин на Ленина");
  // The event names the store and the installation id but not the token.
  EXPECT_NE(events().find("Corvel Delivery activated: store_id=42 store=\"Магазин на Ленина\" "
                          "installation=delivery-installation-1"),
            std::string::npos)
      << events();
}

// A store described by three keys leaves the optional ones empty, and empty keys must not appear
// in the file at all. The missing integration parameters are not a failure of the activation: it
// answers 200 and leaves just a note in integration_bootstrap_error.
TEST_F(PairingTest, AStoreWithoutConfigurationOrIntegrationOmitsTheirKeys) {
  pairing->setStore(json::Object{{"store_id", 7}, {"store_name", "Киоск"}, {"store_code", "k7"}});
  ASSERT_EQ(activate().status, 200);
  const json::Value binding = json::parse(bindingBytes()).value();
  std::vector<std::string> keys;
  for (const json::Member& member : binding.asObject()) keys.push_back(member.key);
  // The comparison covers the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "store_id", "store_name", "store_code",
                                            "server_url", "installation_id", "installation_token",
                                            "hostname", "manager_version", "last_seen_at",
                                            "integration_bootstrap_error"}));
  EXPECT_EQ(textAt(binding, "integration_bootstrap_error"),
            "сервер не вернул параметры автоматической интеграции 1С");
  // Without the required parameters the digest is empty, so even the forced push of an activation
  // stops before it calls the core.
  EXPECT_TRUE(delivery->calls(kOneCBootstrapPath).empty());
}

// Separates two kinds of refusal: a readable body with an unusable code gives 422, a body that
// cannot be read as an object with a text code gives 400.
TEST_F(PairingTest, CodesThatAreNotEightAsciiDigitsNeverReachTheService) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The full-width and Arabic-Indic rows are eight characters but 24 and 16 bytes, so the byte
  // count refuses them. An empty object reads as an empty code and gives 422, while a numeric code
  // has the wrong kind and gives 400. The padded row holds a valid code but exceeds the 32 KiB
  // limit.
  const Case cases[] = {
      {R"({"code":"1234 5678"})", 422, "activation_code_invalid"},
      {R"({"code":"1234567"})", 422, "activation_code_invalid"},
      {R"({"code":"123456789"})", 422, "activation_code_invalid"},
      {R"({"code":"１２３４５６７８"})", 422, "activation_code_invalid"},
      {R"({"code":"١٢٣٤٥٦٧٨"})", 422, "activation_code_invalid"},
      {R"({})", 422, "activation_code_invalid"},
      {R"(["12345678"])", 400, "invalid_json"},
      {R"({"code":12345678})", 400, "invalid_json"},
      {"not json", 400, "invalid_json"},
      {"{\"code\":\"12345678\",\"pad\":\"" + std::string(33 << 10, 'x') + "\"}", 400,
       "invalid_json"},
  };
  for (const Case& c : cases) {
    const RawResponse reply = send("POST", "/api/delivery/activate", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(textAt(bodyOf(reply), "error"), c.error) << c.body.substr(0, 40);
  }
  // Each route accepts a single method; the wrong one is refused before the binding is touched.
  EXPECT_EQ(send("GET", "/api/delivery/activate").status, 405);
  EXPECT_EQ(send("POST", "/api/delivery/status").status, 405);
  EXPECT_EQ(send("GET", "/api/delivery/disconnect").status, 405);
  // Checked once after all the rows, so a single call or write by any of them fails the test.
  EXPECT_TRUE(delivery->calls(fakedelivery::kActivatePath).empty());
  EXPECT_FALSE(std::filesystem::exists(bindingPath()));
}

// Runs an activation for each mix of the two token keys and checks which value is stored, trimmed.
TEST_F(PairingTest, TheTokenIsTheInstallationTokenElseTheToken) {
  struct Case {
    json::Object tokens;
    std::string stored;  // empty: nothing may be written
  };
  // A blank installation_token counts as absent, so " issued-2" is taken from the other key and
  // stored as "issued-2". With neither usable, the service's success still ends in a 502.
  const Case cases[] = {
      {{{"installation_token", " issued-1 "}, {"token", "other"}}, "issued-1"},
      {{{"installation_token", "  "}, {"token", " issued-2"}}, "issued-2"},
      {{{"token", "issued-3"}}, "issued-3"},
      {{{"installation_token", ""}, {"token", nullptr}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, so that the check for a missing file speaks for this row
    // alone.
    std::filesystem::remove(bindingPath());
    json::Object answer = store();
    // The row's tokens are set on a full store description, so the tokens are all that varies
    // between the replies.
    for (const json::Member& member : c.tokens) answer.set(member.key, member.value);
    delivery->script(std::string(fakedelivery::kActivatePath),
                     fakedelivery::jsonReply(200, json::Value(answer)));
    const RawResponse reply = activate();
    if (c.stored.empty()) {
      EXPECT_EQ(reply.status, 502);
      EXPECT_EQ(textAt(bodyOf(reply), "error"), "Corvel SaaS не вернул installation_token");
      EXPECT_FALSE(std::filesystem::exists(bindingPath()));
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(textAt(json::parse(bindingBytes()).value(), "installation_token"), c.stored);
    }
  }
}

// Goes through the sources of the error text in turn: the service's own detail, the plain body
// trimmed, and the status number when the body is empty.
TEST_F(PairingTest, RefusedActivationsAnswer502WithTheServicesWords) {
  const RawResponse wrong = activate("87654321");
  EXPECT_EQ(wrong.status, 502);
  EXPECT_EQ(wrong.body, "{\"ok\":false,\"error\":\"activation_code_not_found\"}\n");
  // The blanks and the line end around "busy" must be gone in the page's error.
  delivery->script(std::string(fakedelivery::kActivatePath), {.status = 500, .body = " busy \n"});
  EXPECT_EQ(textAt(bodyOf(activate()), "error"), "busy");
  delivery->script(std::string(fakedelivery::kActivatePath), {.status = 503, .body = ""});
  EXPECT_EQ(textAt(bodyOf(activate()), "error"), "Corvel SaaS HTTP 503");
  // A success answer that is no JSON, or has a key of the wrong kind, pairs nothing.
  delivery->script(std::string(fakedelivery::kActivatePath), {.status = 200, .body = "<html>"});
  // A 200 status is not enough: the body must parse before anything is stored.
  EXPECT_EQ(activate().status, 502);
  // The store_id here is the text "42". It is refused and not converted, although the token beside
  // it would have been usable.
  delivery->script(std::string(fakedelivery::kActivatePath),
                   {.status = 200, .body = R"({"installation_token":"t","store_id":"42"})"});
  EXPECT_EQ(activate().status, 502);
  EXPECT_FALSE(std::filesystem::exists(bindingPath()));
}

// Covers two unpaired states, no file at all and a file that cannot be read as a binding. In both,
// the status request must stay local.
TEST_F(PairingTest, WithoutAPairingStatusAsksNoOneAndWritesNothing) {
  const json::Value answer = bodyOf(status());
  EXPECT_EQ(answer.find("active")->asBool(), false);
  EXPECT_EQ(textAt(answer, "server_url"), delivery->url());
  EXPECT_EQ(answer.find("installation_token"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(bindingPath()));

  // The folder may not exist yet, since nothing has been saved in this test.
  ASSERT_TRUE(files::ensureDir(folder.root, 0755));
  // "active" is a text where a boolean belongs, which makes the file damaged although it is valid
  // JSON.
  ASSERT_TRUE(files::writeFileAtomic(bindingPath(), "{\"active\":\"yes\"}", 0600));
  const json::Value damaged = bodyOf(status());
  EXPECT_EQ(textAt(damaged, "error"), "локальная привязка Corvel Delivery повреждена");
  EXPECT_TRUE(delivery->calls(fakedelivery::kHeartbeatPath).empty());
  // The next activation replaces the damaged file.
  ASSERT_EQ(activate().status, 200);
  // Activation does not build on the loaded binding, so the damaged content cannot get in its way.
  EXPECT_TRUE(json::parse(bindingBytes()).value().find("active")->asBool());
}

// Alters the store after activation so that one heartbeat exercises several refresh rules, then
// checks the answer, the file and the request that was sent.
TEST_F(PairingTest, AHeartbeatRefreshesTheBindingWithTheTokenInBothHeaders) {
  ASSERT_EQ(activate().status, 200);
  json::Object changed = store();
  changed.set("store_name", "Магазин на Мира");
  // A blank store_code must leave the stored one in place, unlike the changed name above it.
  changed.set("store_code", "  ");
  changed.set("connection_mode", "ws");
  // An empty list is still a given list, so it replaces "prices" and "orders". An empty list is
  // then left out of the JSON, which is why the key is expected to be missing below.
  changed.set("extension_modules", json::Value::array());
  pairing->setStore(changed);

  const json::Value answer = bodyOf(status());
  EXPECT_TRUE(answer.find("active")->asBool());
  EXPECT_EQ(textAt(answer, "store_name"), "Магазин на Мира");
  EXPECT_EQ(textAt(answer, "store_code"), "lenina-42");
  EXPECT_EQ(textAt(answer, "connection_mode"), "ws");
  EXPECT_EQ(answer.find("extension_modules"), nullptr);
  EXPECT_EQ(answer.find("installation_token"), nullptr);
  // The connector and the core go on presenting the id the service issued at activation.
  EXPECT_EQ(textAt(answer, "installation_id"), delivery->options().installationId);
  // The answer and the file must agree key for key once the token is taken out, so the page is
  // shown what was saved.
  EXPECT_EQ(json::write(answer), json::write([&] {
              json::Value stored = json::parse(bindingBytes()).value();
              stored.asObject().erase("installation_token");
              return stored;
            }()));

  const auto heartbeats = delivery->calls(fakedelivery::kHeartbeatPath);
  // Activation itself sends no heartbeat; the single one comes from the status request above.
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0].headers.get("Authorization"), "Bearer " + token());
  EXPECT_EQ(heartbeats[0].headers.get("X-Corvel-Manager-Token"), token());
  EXPECT_EQ(textAt(heartbeats[0].json, "token"), token());
  EXPECT_EQ(textAt(heartbeats[0].json, "manager_version"), kVersion);
  // The heartbeat tells the service this installation's own id, which fills a binding without
  // one.
  const std::string ownID = textAt(coreGet("/api/config"), "installation_id");
  EXPECT_EQ(textAt(heartbeats[0].json, "installation_id"), ownID);
  json::Value withoutID = json::parse(bindingBytes()).value();
  // A lone blank counts as no id. The heartbeat then fills in the installation's own id, which it
  // would not do over an id that is present.
  withoutID.asObject().set("installation_id", " ");
  ASSERT_TRUE(files::writeFileAtomic(bindingPath(), json::write(withoutID), 0600));
  EXPECT_EQ(textAt(bodyOf(status()), "installation_id"), ownID);
}

// A 503 carries no word about the pairing, so the binding must stay active with its token, and
// just the error is added to the answer and the file.
TEST_F(PairingTest, ATransientHeartbeatFailureKeepsThePairingActive) {
  ASSERT_EQ(activate().status, 200);
  delivery->script(std::string(fakedelivery::kHeartbeatPath),
                   fakedelivery::jsonReply(503, json::Value::object({{"detail", "maintenance"}})));
  const json::Value failed = bodyOf(status());
  EXPECT_TRUE(failed.find("active")->asBool());
  EXPECT_EQ(textAt(failed, "error"), "maintenance");
  const json::Value stored = json::parse(bindingBytes()).value();
  EXPECT_TRUE(stored.find("active")->asBool());
  EXPECT_EQ(textAt(stored, "error"), "maintenance");
  EXPECT_EQ(textAt(stored, "installation_token"), token());

  // The scripted 503 has been used up, so this heartbeat succeeds and has to clear the error in
  // both places.
  const json::Value recovered = bodyOf(status());
  EXPECT_TRUE(recovered.find("active")->asBool());
  EXPECT_EQ(recovered.find("error"), nullptr);
  EXPECT_EQ(json::parse(bindingBytes()).value().find("error"), nullptr);
}

// A folder in which no file may be made, renamed or removed, with a permission failure that
// holds for root too (the immutable flag); the files in it can still be read and written.
class ImmutableFolder {
 public:
  // Reads the flags before setting them, so that the folder's other flags are kept. If the open or
  // either ioctl fails, set_ stays false and the test can skip; setting this flag needs a
  // privilege and a file system that knows it.
  explicit ImmutableFolder(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int flags = 0;
    set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  // The flag has to be cleared again, or the folder's contents could not be removed afterwards. It
  // is cleared only if this object set it, and before the descriptor it needs is closed.
  ~ImmutableFolder() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would clear the flag and close the same descriptor a second time.
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// Only the service's words end a pairing: a binding this computer may not write (a permission
// failure, as the service's refusals are) keeps the pairing and its file as they were.
TEST_F(PairingTest, ABindingThatCannotBeSavedHereStaysPaired) {
  ASSERT_EQ(activate().status, 200);
  // Kept to show later that the refused save did not change a single byte.
  const std::string stored = bindingBytes();
  {
    ImmutableFolder refused(folder.root);
    // Without the flag the save would succeed and the test would prove nothing, so it is skipped
    // and not failed.
    if (!refused.set()) GTEST_SKIP() << "this file system has no immutable flag";
    const json::Value answer = bodyOf(status());
    EXPECT_TRUE(answer.find("active")->asBool());
    // The heartbeat itself succeeded, so this text comes from the failed save. It must be shown
    // without the pairing being treated as refused.
    EXPECT_NE(textAt(answer, "error").find("Operation not permitted"), std::string::npos)
        << json::write(answer);
    // These keys are cleared when a pairing ends, so their presence shows that the unbound branch
    // was not taken.
    EXPECT_EQ(textAt(answer, "store_code"), "lenina-42");
    EXPECT_EQ(textAt(answer, "installation_id"), delivery->options().installationId);
  }
  EXPECT_EQ(bindingBytes(), stored);
  // The folder is writable again once the block above has ended, so the same request now saves and
  // the error is gone.
  const json::Value recovered = bodyOf(status());
  EXPECT_TRUE(recovered.find("active")->asBool());
  EXPECT_EQ(recovered.find("error"), nullptr);
  EXPECT_EQ(textAt(recovered, "store_code"), "lenina-42");
}

// A 307 asks the client to repeat the POST with its body, and the body holds the token as well as
// the headers do. The second service must therefore receive no call at all.
TEST_F(PairingTest, NoRedirectTakesTheTokenToAnotherHost) {
  ASSERT_EQ(activate().status, 200);
  auto elsewhere = fakedelivery::Service::start().value();
  // The route accepts calls without credentials, so a followed redirect would be recorded even if
  // the headers had been dropped.
  elsewhere->route(std::string(fakedelivery::kHeartbeatPath), fakedelivery::Credentials::none);
  delivery->script(
      std::string(fakedelivery::kHeartbeatPath),
      {.status = 307,
       .headers = {{"Location", elsewhere->url() + std::string(fakedelivery::kHeartbeatPath)}}});
  const json::Value answer = bodyOf(status());
  // The refused redirect is an ordinary failure: the page sees an error, and the pairing stays.
  EXPECT_TRUE(answer.find("active")->asBool());
  EXPECT_NE(textAt(answer, "error"), "");
  EXPECT_TRUE(elsewhere->calls().empty());
}

// Tries each of the three words. One is in capitals, to show that matching ignores case while the
// page still gets the text as the service wrote it.
TEST_F(PairingTest, TheServicesUnboundWordsDeleteTheBinding) {
  for (std::string_view word :
       {"manager_bound_to_another_installation", "STORE_NOT_FOUND", "manager_not_authorized"}) {
    // Each round needs a new activation, because the round before it deleted the binding.
    ASSERT_EQ(activate().status, 200);
    pairing->unbindWith(std::string(word));
    const json::Value answer = bodyOf(status());
    EXPECT_FALSE(answer.find("active")->asBool()) << word;
    EXPECT_EQ(textAt(answer, "error"), word);
    // The answer is built from the cleared copy: the id is 0 and the names are empty, while the
    // error explains why.
    EXPECT_EQ(answer.find("store_id")->toInt64(), 0);
    for (std::string_view key : {"store_name", "store_code", "installation_id"}) {
      EXPECT_EQ(textAt(answer, key), "") << key;
    }
    EXPECT_FALSE(std::filesystem::exists(bindingPath())) << word;
  }
}

// Goes through a disconnect without a pairing, one the service refuses, one it accepts, and one
// for a pairing it has already dropped.
TEST_F(PairingTest, DisconnectTellsTheServiceAndKeepsTheFileWhenItCannot) {
  // With nothing stored the request still succeeds, and the service is not called.
  EXPECT_EQ(disconnect().body, "{\"ok\":true,\"active\":false}\n");
  ASSERT_EQ(activate().status, 200);

  delivery->script(std::string(fakedelivery::kDisconnectPath), {.status = 503, .body = "down"});
  const RawResponse refused = disconnect();
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "{\"ok\":false,\"error\":\"down\"}\n");
  // The file must survive the 503, since its token is needed to try again.
  EXPECT_TRUE(std::filesystem::exists(bindingPath()));

  const RawResponse done = disconnect();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"ok\":true,\"active\":false}\n");
  EXPECT_FALSE(std::filesystem::exists(bindingPath()));
  EXPECT_FALSE(pairing->paired());
  const json::Value coreStatus = coreGet("/api/status");
  ASSERT_NE(coreStatus.find("connector"), nullptr);
  // The core no longer reports the store once the binding file is gone.
  EXPECT_EQ(textAt(*coreStatus.find("connector"), "store_name"), "");
  const auto calls = delivery->calls(fakedelivery::kDisconnectPath);
  // Two calls, the refused one and the accepted one; the disconnect made before the activation did
  // not add a third.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].headers.get("X-Corvel-Manager-Token"), token());

  // A pairing the service no longer knows goes locally too.
  ASSERT_EQ(activate().status, 200);
  // The service refuses this call with an unbound word, which a disconnect takes as done and
  // answers with 200.
  pairing->unbindWith("store_not_found");
  EXPECT_EQ(disconnect().status, 200);
  EXPECT_FALSE(std::filesystem::exists(bindingPath()));
}

// Counts the pushes that arrive at the 1C side while the clock moves: one at activation, one on a
// change, one after a full hour, and then a failed one with its retry.
TEST_F(PairingTest, IntegrationParametersAreRepushedWhenChangedOrAfterAnHour) {
  ASSERT_EQ(activate().status, 200);
  ASSERT_EQ(delivery->calls(kOneCBootstrapPath).size(), 1u);

  // 3540 s after the first push with the same parameters, so the count stays at one.
  clock.advance(std::chrono::minutes(59));
  ASSERT_EQ(status().status, 200);
  EXPECT_EQ(delivery->calls(kOneCBootstrapPath).size(), 1u);

  json::Object changed = store();
  // The password is an optional parameter, yet changing it alters the digest, so the push goes out
  // although the hour is not over.
  changed.find("delivery_integration")->asObject().set("one_c_http_password", "rotated");
  pairing->setStore(changed);
  ASSERT_EQ(status().status, 200);
  ASSERT_EQ(delivery->calls(kOneCBootstrapPath).size(), 2u);
  const std::int64_t pushedAt =
      json::parse(bindingBytes()).value().find("integration_bootstrap_at")->toInt64().value();
  // The hour now counts from this second push, at 1704067200 + 3540, and no longer from the
  // activation.
  EXPECT_EQ(pushedAt, 1704067200 + 59 * 60);

  // Probes the limit from both sides: at 3599 s nothing is sent, and one second later, at exactly
  // 3600 s, the third push goes out.
  clock.advance(std::chrono::seconds(3599));
  ASSERT_EQ(status().status, 200);
  EXPECT_EQ(delivery->calls(kOneCBootstrapPath).size(), 2u);
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(status().status, 200);
  EXPECT_EQ(delivery->calls(kOneCBootstrapPath).size(), 3u);

  // A failed push is remembered beside the last good one and retried at the next heartbeat.
  delivery->script(std::string(kOneCBootstrapPath), {.status = 500, .body = "1C is down"});
  // The parameters change again so that a push is due at once, and the scripted 500 makes this
  // fourth one fail.
  changed.find("delivery_integration")->asObject().set("one_c_http_password", "again");
  pairing->setStore(changed);
  ASSERT_EQ(status().status, 200);
  const json::Value stored = json::parse(bindingBytes()).value();
  EXPECT_EQ(textAt(stored, "integration_bootstrap_error"), "1C bootstrap HTTP 500: 1C is down");
  // A failed push to 1C does not touch the pairing.
  EXPECT_TRUE(stored.find("active")->asBool());
  ASSERT_EQ(status().status, 200);
  // The digest of the failed push was not stored, so the same parameters still differ from the
  // last good ones. The retry is the fifth call, made without moving the clock.
  EXPECT_EQ(delivery->calls(kOneCBootstrapPath).size(), 5u);
  EXPECT_EQ(json::parse(bindingBytes()).value().find("integration_bootstrap_error"), nullptr);
}

// A push made while the clock ran a year ahead would hold back the next one for the year once
// the clock is put right: it is not recent, so the next heartbeat pushes again.
TEST_F(PairingTest, IntegrationParametersPushedUnderAClockThatRanAheadAreRepushed) {
  const clock::SystemTime real = clock.now();
  // The activation stores a push time one year ahead of the real clock.
  clock.setNow(real + std::chrono::hours(24 * 365));
  ASSERT_EQ(activate().status, 200);
  ASSERT_EQ(delivery->calls(kOneCBootstrapPath).size(), 1u);
  clock.setNow(real);
  ASSERT_EQ(status().status, 200);
  EXPECT_EQ(delivery->calls(kOneCBootstrapPath).size(), 2u);
  // The second push stored the corrected time, so the usual hour applies again: 59 minutes later
  // nothing is sent.
  clock.advance(std::chrono::minutes(59));
  ASSERT_EQ(status().status, 200);
  EXPECT_EQ(delivery->calls(kOneCBootstrapPath).size(), 2u);
}

// Twenty status requests overlap, and each of them loads, changes and saves the same file. The
// lock has to make them take turns, and the file must be whole at the end.
TEST_F(PairingTest, ConcurrentStatusRequestsLeaveOneValidFile) {
  ASSERT_EQ(activate().status, 200);
  constexpr int kRequests = 20;
  std::vector<RawResponse> replies(kRequests);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kRequests; ++i) {
      // Each thread writes its own element of a vector that is already full size, so the replies
      // need no lock. The threads are joined when the block ends, before the replies are read.
      callers.emplace_back([&, i] { replies[i] = status(); });
    }
  }
  for (const RawResponse& reply : replies) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(bodyOf(reply).find("active")->asBool()) << reply.body;
  }
  // Waiting requests are not merged: each one makes its own heartbeat once its turn comes.
  EXPECT_EQ(delivery->calls(fakedelivery::kHeartbeatPath).size(), std::size_t{kRequests});
  const std::string bytes = bindingBytes();
  auto stored = json::parse(bytes);
  ASSERT_TRUE(stored) << bytes;
  EXPECT_EQ(textAt(*stored, "installation_token"), token());
  // Collects the binding's file and anything named after it, so a temporary file left by one of
  // the saves would show up as a second name.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("corvel-delivery-binding")) names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"corvel-delivery-binding.json"});
}

// A heartbeat that saved after the disconnect would bring the pairing back. The lock rules this
// out: the disconnect either waits for a status request or comes first, and a later status finds
// no pairing and writes nothing.
TEST_F(PairingTest, HeartbeatsUnderWayNeverUndoADisconnect) {
  ASSERT_EQ(activate().status, 200);
  // Heartbeats the service holds for a while, so that the disconnect arrives meanwhile.
  fakedelivery::Reply held = fakedelivery::jsonReply(200, json::Value(store()));
  held.delay = std::chrono::milliseconds(500);
  // One delayed reply for each of the three callers.
  for (int i = 0; i < 3; ++i) delivery->script(std::string(fakedelivery::kHeartbeatPath), held);
  RawResponse disconnected;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { (void)status(); });
    // Waits until a heartbeat has reached the service, so that a status request is certainly
    // holding the lock when the disconnect starts.
    ASSERT_TRUE(delivery->waitForCalls(fakedelivery::kHeartbeatPath, 1));
    callers.emplace_back([&] { disconnected = disconnect(); });
  }
  EXPECT_EQ(disconnected.status, 200);
  // The block has joined all the threads, so no status request is left that could still write the
  // file.
  EXPECT_FALSE(std::filesystem::exists(bindingPath())) << bindingBytes();
}

// Collects the answers of successful, failed and refused calls and searches them all, and the
// event log, for the token.
TEST_F(PairingTest, TheTokenAppearsInNoAnswerAndNoEvent) {
  std::vector<RawResponse> replies;
  replies.push_back(activate());
  replies.push_back(status());
  delivery->script(std::string(fakedelivery::kHeartbeatPath), {.status = 502, .body = ""});
  replies.push_back(status());
  // The refused disconnect keeps the pairing, so the status request after it still has a token to
  // send and be refused with.
  delivery->script(std::string(fakedelivery::kDisconnectPath), {.status = 500, .body = ""});
  replies.push_back(disconnect());
  pairing->unbindWith("manager_not_authorized");
  replies.push_back(status());
  // The refusal before it deleted the binding, so a new activation is needed for the last
  // disconnect to reach the service.
  replies.push_back(activate());
  replies.push_back(disconnect());
  for (const RawResponse& reply : replies) {
    EXPECT_EQ(reply.body.find(token()), std::string::npos) << reply.body;
  }
  EXPECT_EQ(events().find(token()), std::string::npos);
}

// Here the service itself repeats the token in its refusals. The heartbeat cases check the page's
// answer and mostly the file as well, since a failed heartbeat saves its error; the disconnect
// case checks the page alone.
TEST_F(PairingTest, ATokenThePeerEchoesReachesNeitherThePageNorTheBinding) {
  ASSERT_EQ(activate().status, 200);
  delivery->script(std::string(fakedelivery::kHeartbeatPath),
                   fakedelivery::jsonReply(400, json::Value::object(
                                                    {{"detail", "bad token " + token()}})));
  const RawResponse shown = status();
  EXPECT_EQ(shown.body.find(token()), std::string::npos) << shown.body;
  EXPECT_EQ(textAt(bodyOf(shown), "error"), "bad token REDACTED");
  EXPECT_EQ(textAt(json::parse(bindingBytes()).value(), "error"), "bad token REDACTED");

  // A refusal without a detail is its whole body.
  delivery->script(std::string(fakedelivery::kHeartbeatPath),
                   {.status = 401, .body = "token=" + token() + " refused"});
  EXPECT_EQ(textAt(bodyOf(status()), "error"), "token=REDACTED refused");

  delivery->script(std::string(fakedelivery::kDisconnectPath),
                   fakedelivery::jsonReply(500, json::Value::object(
                                                    {{"detail", token() + " is not known"}})));
  const RawResponse refused = disconnect();
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "{\"ok\":false,\"error\":\"REDACTED is not known\"}\n");
  EXPECT_EQ(events().find(token()), std::string::npos);

  // Nor in the spellings an HTML page, a URL escaped twice or a JSON writer give it.
  ASSERT_EQ(token(), "delivery-installation-token");
  // The rows below spell out this very token by hand, so the test stops here if the fixture's
  // token ever changes.
  const std::pair<fakedelivery::Reply, std::string_view> spelled[] = {
      {fakedelivery::jsonReply(
           400,
           json::Value::object({{"detail", "bad token delivery&#45;installation&#x2D;token"}})),
       "bad token REDACTED"},
      {fakedelivery::jsonReply(
           400, json::Value::object({{"detail", "bad token delivery%252Dinstallation%252dtoken"}})),
       "bad token REDACTED"},
      {{.status = 401, .body = R"({"seen": "delivery\u002dinstallation\u002Dtoken"})"},
       R"({"seen":"REDACTED"})"},
  };
  for (const auto& [reply, redacted] : spelled) {
    delivery->script(std::string(fakedelivery::kHeartbeatPath), reply);
    EXPECT_EQ(textAt(bodyOf(status()), "error"), redacted) << reply.body;
    EXPECT_EQ(textAt(json::parse(bindingBytes()).value(), "error"), redacted) << reply.body;
  }
}

// Plants a temporary file such as an interrupted save would leave, and checks the three occasions
// that remove it: construction, disconnect and an unbound heartbeat. Such a leftover may hold a
// full copy of the binding, token included.
TEST_F(PairingTest, WhatACrashedSaveLeftGoesAtStartAndOnDisconnect) {
  ASSERT_EQ(activate().status, 200);
  const std::filesystem::path leftover =
      folder.root / "corvel-delivery-binding.json.0123456789ab.tmp";
  // A leftover of another file in the same folder; it must survive, so the removal has to go by
  // the binding's own name.
  const std::filesystem::path othersLeftover =
      folder.root / "manager-fleet-cache.json.0123456789ab.tmp";
  auto plant = [&] {
    ASSERT_TRUE(files::writeFileAtomic(leftover, bindingBytes(), 0600));
    ASSERT_TRUE(files::writeFileAtomic(othersLeftover, "{}", 0600));
  };
  plant();
  // Built for the effect of its constructor alone, which runs beside the fixture's own pairing and
  // must leave the real binding in place.
  const DeliveryPairing started(PairingContext{
      .binding = BindingFile(folder.root, [this] { return delivery->url(); }),
      .core = *core,
      .events = eventLog,
      .clock = clock});
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(bindingPath()));
  EXPECT_TRUE(std::filesystem::exists(othersLeftover));

  // The first leftover is already gone, so it is planted anew for the disconnect to remove.
  plant();
  ASSERT_EQ(disconnect().status, 200);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(bindingPath()));

  // A pairing the service no longer knows is removed as a disconnect is.
  ASSERT_EQ(activate().status, 200);
  plant();
  // The status request now gets an unbound word, so the file and its leftover go without a
  // disconnect by the user.
  pairing->unbindWith("manager_not_authorized");
  ASSERT_EQ(status().status, 200);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(bindingPath()));
  EXPECT_TRUE(std::filesystem::exists(othersLeftover));
}

// Reads and edits the source settings through the manager's routes and confirms the edit in the
// core's own configuration.
TEST_F(PairingTest, SourceRequestsGoToTheCore) {
  const RawResponse shown = send("GET", "/api/source?refresh=1");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_TRUE(bodyOf(shown).find("ok")->asBool());
  EXPECT_NE(bodyOf(shown).find("source"), nullptr);

  const RawResponse edited =
      send("POST", "/api/source", R"({"connection_mode":"pg","pg_host":"db.local"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(textAt(coreGet("/api/config"), "pg_host"), "db.local");

  // The wording tells who answered: "invalid json" and "method not allowed" are written with
  // blanks here, while the pairing's own handlers use underscores. An array is valid JSON but is
  // refused, because an object is expected.
  EXPECT_EQ(send("POST", "/api/source", "[1]").body, "{\"ok\":false,\"error\":\"invalid json\"}\n");
  EXPECT_EQ(send("POST", "/api/source", "{").status, 400);
  EXPECT_EQ(send("PUT", "/api/source", "{}").body,
            "{\"ok\":false,\"error\":\"method not allowed\"}\n");
}

}  // namespace
}  // namespace scanlume::manager::testing
