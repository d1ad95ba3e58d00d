/*
 * Hands queued jobs to a polling caller and collects the results it posts. The test fills the
 * queue and reads the results through the object, and the route handlers work on the same locked
 * State. Results are kept in order of arrival and are not matched with jobs.
 */
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/relay.h"

namespace scanlume::fakedelivery {

RelayEndpoints::RelayEndpoints(Service& service) {
  service.route(
      std::string(kRelayPollPath), Credentials::token, [state = state_](const Call&) -> Reply {
        sync::Lock lock(state->mu);
        // An empty queue answers at once with 204; the poll does not wait for a job.
        if (state->jobs.empty()) return {.status = 204, .body = "", .contentType = ""};
        // Oldest job first. It leaves the queue as it is handed out, so a second poll gets the
        // next one.
        json::Value job = std::move(state->jobs.front());
        state->jobs.erase(state->jobs.begin());
        return jsonReply(200, json::Value::object({{"ok", true}, {"job", std::move(job)}}));
      });
  service.route(std::string(kRelayResultPath), Credentials::token,
                [state = state_](const Call& call) -> Reply {
                  sync::Lock lock(state->mu);
                  state->results.push_back(call.json);
                  return jsonReply(200, json::Value::object({{"ok", true}}));
                });
}

void RelayEndpoints::queue(json::Value job) {
  sync::Lock lock(state_->mu);
  state_->jobs.push_back(std::move(job));
}

std::vector<json::Value> RelayEndpoints::results() const {
  sync::Lock lock(state_->mu);
  return state_->results;
}

}  // namespace scanlume::fakedelivery
