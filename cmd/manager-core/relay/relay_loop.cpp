#include "cmd/manager-core/relay/relay_loop.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/manager-core/relay/relay_jobs.h"
#include "cmd/manager-core/relay/relay_pending.h"
#include "internal/httpclient/refusal.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/log/redact.h"
#include "internal/platform/host_name.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::managercore {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReplyReadLimit = 16 * 1024 * 1024;
constexpr std::string_view kTokenHeader = "X-Corvel-Manager-Token";
constexpr auto kUnboundPause = 2s;
constexpr auto kLongestBackoff = 16s;
// The service holds a poll without a job open for up to 20 s; one that answers at once must
// not be asked again at once, over and over.
constexpr auto kEmptyPollSpacing = 1s;

httpclient::Client relayClient(std::chrono::seconds deadline) {
  // The service holds a poll open for up to 20 s; the call's own deadline ends it earlier than
  // the relay's 35 s overall limit. The tenth redirect in a row fails the call. The token
  // header, like Authorization, never follows a redirect to another origin.
  return httpclient::Client(
      httpclient::ClientOptions{.timeout = std::min<std::chrono::milliseconds>(deadline, 35s),
                                .maxRedirects = 9,
                                .credentialHeaders = {std::string(kTokenHeader)}});
}

// The relay also needs the installation id, which its results are matched by.
bool usableForRelay(const deliverybinding::ServiceBinding& binding) {
  return binding.complete() && !binding.installation_id.empty();
}

void growBackoff(std::chrono::seconds& backoff) {
  if (backoff < 15s) backoff *= 2;
}

bool sameInstallation(std::string_view stored, std::string_view bound) {
  return text::equalsIgnoreAsciiCase(text::trim(stored), text::trim(bound));
}

// A 4xx answer refuses the result for good, except 408 and 429, which ask for a later try.
bool refusedForGood(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

json::Value pollRequest(const deliverybinding::ServiceBinding& binding) {
  return json::Value::object(
      {{"installation_id", binding.installation_id},
       {"manager_version", std::string(kVersion)},
       {"hostname", std::string(text::trim(platform::computerName()))},
       {"capabilities", json::Value::array({"pg_query_v1", "onec_order_command_v1"})},
       {"wait_seconds", 20}});
}

struct RelayPollReply {
  bool ok = false;
  std::optional<RelayJob> job;

  static constexpr auto jsonFields() {
    using R = RelayPollReply;
    return json::fields(json::field("ok", &R::ok), json::field("job", &R::job));
  }
};

// A lower_snake_case word, as the service's error codes are.
bool isErrorCode(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A refusal as the log keeps it: the status and the service's error code from its JSON body.
// Its free text stays out, since the service may echo in it, in any encoding, the token it was
// sent; a code still passes the redaction, in case the token itself was taken for one.
Error refusalError(int status, std::string_view reply, std::string_view token) {
  const httpclient::Refusal refusal = httpclient::readRefusal(status, reply);
  for (const std::string& code : {refusal.code, refusal.detail}) {
    if (isErrorCode(code)) {
      return Error(
          fmt::format("Corvel Delivery relay HTTP {}: {}", status, log::redactSecret(code, token)));
    }
  }
  return Error(fmt::format("Corvel Delivery relay HTTP {}", status));
}

json::Value resultObject(const deliverybinding::ServiceBinding& binding, const RelayJob& job,
                         bool ok, json::Array rows, std::int64_t durationMs,
                         std::optional<std::string> error) {
  json::Value result = json::Value::object({{"installation_id", binding.installation_id},
                                            {"job_id", job.id},
                                            {"ok", ok},
                                            {"rows", std::move(rows)},
                                            {"duration_ms", durationMs}});
  if (error) result.asObject().append("error", std::move(*error));
  return result;
}

}  // namespace

RelayCall postRelay(httpclient::Client& client, std::string_view path, const json::Value& body,
                    bool wantReply, const deliverybinding::ServiceBinding& binding,
                    std::stop_token stop) {
  httpclient::Request request =
      httpclient::jsonRequest("POST", binding.server_url + std::string(path), body);
  request.headers.set("Accept", "application/json");
  request.headers.set("Authorization", "Bearer " + binding.installation_token);
  request.headers.set(kTokenHeader, binding.installation_token);

  std::string reply;
  const httpclient::Stream stream{
      .onHead = {},
      .onData =
          [&reply](std::string_view piece) {
            // What lies past the limit is not kept.
            reply.append(
                piece.substr(0, kReplyReadLimit - std::min(reply.size(), kReplyReadLimit)));
            return true;
          },
      .stop = std::move(stop)};
  // What the transport says goes to the log: a token echoed in it must not.
  const std::string_view token = text::trim(binding.installation_token);
  Result<httpclient::Response> response = client.stream(request, stream);
  if (!response) {
    return {.error =
                Error(log::redactSecret(response.error().message, token), response.error().kind)};
  }

  const int status = response->status;
  if (status == 204) return {.status = status};
  if (status >= 200 && status <= 299) {
    if (!wantReply || reply.empty()) return {.status = status};
    Result<json::Value> decoded = json::parse(reply);
    if (!decoded) return {.status = status, .error = decoded.error()};
    return {.status = status, .reply = std::move(*decoded)};
  }
  return {.status = status, .error = refusalError(status, reply, token)};
}

DeliveryRelay::DeliveryRelay(RelayContext context)
    : context_(std::move(context)), poll_(relayClient(32s)), result_(relayClient(30s)) {}

void DeliveryRelay::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void DeliveryRelay::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void DeliveryRelay::run(std::stop_token stop) {
  std::chrono::seconds backoff = 1s;
  while (!stop.stop_requested() && cycle(backoff, stop)) {
  }
}

DeliveryRelay::Delivery DeliveryRelay::deliverPending(
    const deliverybinding::ServiceBinding& binding, std::stop_token stop) {
  const auto& dataDir = context_.dataDir;
  // A stored result that cannot be moved aside stays in the way of every poll; the loop then
  // waits its back-off rather than trying again at once.
  auto giveUp = [&](std::string_view reason) -> Delivery {
    Result<void> moved = quarantineRelayPending(dataDir, *context_.clock, reason);
    if (!moved) return {.handled = true, .error = moved.error()};
    return {.handled = true};
  };
  Result<std::optional<RelayPendingResult>> loaded = loadRelayPending(dataDir);
  if (!loaded) return giveUp("invalid_pending");
  if (!*loaded) return {};
  const RelayPendingResult& pending = **loaded;
  if (pending.store_id != 0 && binding.store_id != 0 && pending.store_id != binding.store_id) {
    return giveUp("store_changed");
  }
  if (!text::trim(pending.installation_id).empty() &&
      !sameInstallation(pending.installation_id, binding.installation_id)) {
    return giveUp("installation_changed");
  }

  RelayCall call = postRelay(result_, kRelayResultPath, pending.payload, false, binding, stop);
  if (!call.error) {
    if (Result<void> removed = removeRelayPending(dataDir); !removed) {
      return {.handled = true, .error = removed.error()};
    }
    log::line("Corvel Delivery relay result delivered job={}", pending.job_id);
    return {.handled = true};
  }
  if (refusedForGood(call.status)) {
    log::line("Corvel Delivery relay result terminal rejection job={} status={}: {}",
              pending.job_id, call.status, call.error->message);
    if (Result<void> removed = removeRelayPending(dataDir); !removed) {
      return {.handled = true, .error = removed.error()};
    }
    return {.handled = true};
  }
  return {.handled = true, .error = call.error};
}

json::Value DeliveryRelay::runJob(const RelayJob& job,
                                  const deliverybinding::ServiceBinding& binding,
                                  std::stop_token stop) {
  clock::Clock& clock = *context_.clock;
  const clock::SteadyTime started = clock.steadyNow();
  auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - started)
        .count();
  };
  Result<json::Array> rows = runRelayJob(context_, job, stop);
  json::Value result =
      rows ? resultObject(binding, job, true, std::move(*rows), elapsedMs(), std::nullopt)
           : resultObject(binding, job, false, {}, elapsedMs(), rows.error().message);
  if (json::write(result).size() > kRelayResultMaxBytes) {
    result = resultObject(binding, job, false, {}, elapsedMs(), "relay_result_too_large_local");
  }
  return result;
}

bool DeliveryRelay::cycle(std::chrono::seconds& backoff, std::stop_token stop) {
  clock::Clock& clock = *context_.clock;
  auto pause = [&](std::chrono::seconds wait) { return clock.sleepFor(wait, stop); };
  auto backOff = [&] {
    const bool awake = pause(backoff);
    growBackoff(backoff);
    return awake;
  };

  const deliverybinding::ServiceBinding binding =
      deliverybinding::loadServiceBinding(context_.dataDir);
  if (!usableForRelay(binding)) return pause(kUnboundPause);

  const Delivery stored = deliverPending(binding, stop);
  if (stored.handled) {
    if (!stored.error) {
      backoff = 1s;
      return true;
    }
    log::line("Corvel Delivery relay pending result retry: {}", stored.error->message);
    return backOff();
  }

  const clock::SteadyTime polledAt = clock.steadyNow();
  RelayCall polled = postRelay(poll_, kRelayPollPath, pollRequest(binding), true, binding, stop);
  std::optional<RelayPollReply> reply;
  if (!polled.error && polled.reply) {
    Result<RelayPollReply> decoded = json::decode<RelayPollReply>(*polled.reply);
    if (!decoded)
      polled.error = decoded.error();
    else if (decoded->job && !decoded->job->payload.isObject())
      polled.error = Error("relay job payload is not an object");
    else
      reply = std::move(*decoded);
  }
  if (polled.error) {
    if (stop.stop_requested()) return false;
    log::line("Corvel Delivery relay poll: {}", polled.error->message);
    return backOff();
  }
  if (!reply || !reply->job) {
    backoff = 1s;
    const clock::SteadyTime nextPoll = polledAt + kEmptyPollSpacing;
    return clock.steadyNow() >= nextPoll || clock.sleepUntil(nextPoll, stop);
  }
  const RelayJob& job = *reply->job;
  // Its result could never be matched to the job, so it is not run at all.
  if (text::trim(job.id).empty()) {
    log::line("Corvel Delivery relay poll: job without id skipped (type={})", job.type);
    return backOff();
  }

  const json::Value result = runJob(job, binding, stop);
  if (stop.stop_requested()) return false;
  if (Result<void> saved = saveRelayPending(context_.dataDir, clock, job.id, result, binding);
      !saved) {
    log::line("Corvel Delivery relay result persist job={}: {}", job.id, saved.error().message);
    backoff = 2s;
    return pause(1s);
  }
  const Delivery delivered = deliverPending(binding, stop);
  if (delivered.error) {
    log::line("Corvel Delivery relay result job={}: {}", job.id, delivered.error->message);
    backoff = 2s;
    return pause(1s);
  }
  backoff = 1s;
  return true;
}

}  // namespace scanlume::managercore
