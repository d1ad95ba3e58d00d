/*
 * Keeps one pairing through its life: activation makes it, heartbeats confirm it, a disconnect
 * ends it. The handlers and the test's setters share a locked State holding the store's keys, the
 * paired flag and the refusal word. Token and installation id are copied from the service's
 * options at construction, so each activation issues the same ones.
 */
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/pairing.h"

namespace scanlume::fakedelivery {

namespace {

// A store with no configuration and no integration parameters.
json::Object defaultStore() {
  return json::Object{
      {"store_id", 42}, {"store_name", "Магазин на Ленина"}, {"store_code", "lenina-42"}};
}

// The answer to a known pairing: ok, the store's keys, server_ts.
json::Object storeAnswer(const json::Object& store, std::int64_t serverTime) {
  json::Object answer{{"ok", true}};
  for (const json::Member& member : store) answer.set(member.key, member.value);
  if (serverTime != 0) answer.set("server_ts", serverTime);
  return answer;
}

// The token must match in all three places, and in the body it must be a JSON string; one missing
// or different copy refuses the call.
bool presentsToken(const Call& call, const std::string& token) {
  const json::Value* given = call.json.find("installation_token");
  return call.headers.get("Authorization") == "Bearer " + token &&
         call.headers.get("X-Corvel-Manager-Token") == token && given != nullptr &&
         given->isString() && given->asString() == token;
}

}  // namespace

PairingEndpoints::PairingEndpoints(Service& service, PairingOptions options)
    : options_(std::move(options)) {
  state_->store = defaultStore();
  const std::string token = service.options().token;
  const std::string installationId = service.options().installationId;

  service.route(
      std::string(kActivatePath), Credentials::none,
      [state = state_, options = options_, token, installationId](const Call& call) {
        const json::Value* code = call.json.find("code");
        // The code is compared as text, so a JSON number 12345678 is refused like a wrong code.
        if (code == nullptr || !code->isString() || code->asString() != options.code) {
          return jsonReply(
              404, json::Value::object({{"ok", false}, {"detail", "activation_code_not_found"}}));
        }
        sync::Lock lock(state->mu);
        // Activating again also lifts a refusal set by unbindWith(), so a test calls that after
        // the activation.
        state->paired = true;
        state->unboundWord.clear();
        json::Object answer = storeAnswer(state->store, options.serverTime);
        answer.set("message", "Магазин подключён");
        answer.set("installation_token", token);
        answer.set("installation_id", installationId);
        return jsonReply(200, json::Value(std::move(answer)));
      });

  // The heartbeat and the disconnect refuse the same way; a disconnect forgets the pairing.
  auto pairedCall = [state = state_, options = options_, token](bool disconnect) {
    // Called once per route, this makes two handlers that differ only in `disconnect` and share
    // one State, so the heartbeat after a disconnect gets 401.
    return [state, options, token, disconnect](const Call& call) {
      sync::Lock lock(state->mu);
      if (!presentsToken(call, token) || !state->paired) {
        return jsonReply(401, json::Value::object({{"detail", "manager_not_authorized"}}));
      }
      // Checked after the token and the pairing, so only a caller that would otherwise be accepted
      // sees the word. It comes before the disconnect, which therefore leaves `paired` set when
      // refused.
      if (!state->unboundWord.empty()) {
        return jsonReply(403, json::Value::object({{"detail", state->unboundWord}}));
      }
      if (disconnect) {
        state->paired = false;
        return jsonReply(200, json::Value::object({{"ok", true}}));
      }
      return jsonReply(200, json::Value(storeAnswer(state->store, options.serverTime)));
    };
  };
  service.route(std::string(kHeartbeatPath), Credentials::none, pairedCall(false));
  service.route(std::string(kDisconnectPath), Credentials::none, pairedCall(true));
}

// Replaces all the keys, the default store's included.
void PairingEndpoints::setStore(json::Object keys) {
  sync::Lock lock(state_->mu);
  state_->store = std::move(keys);
}

// An empty word ends the refusal.
void PairingEndpoints::unbindWith(std::string word) {
  sync::Lock lock(state_->mu);
  state_->unboundWord = std::move(word);
}

bool PairingEndpoints::paired() const {
  sync::Lock lock(state_->mu);
  return state_->paired && state_->unboundWord.empty();
}

}  // namespace scanlume::fakedelivery
