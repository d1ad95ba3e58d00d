/*
 * Sends one JSON POST to the delivery service and turns the outcome into parsed JSON or an error
 * whose kind tells the caller whether the pairing still stands. An outcome is judged by transport
 * first, then by HTTP status, then as JSON. Decoding into a DeliveryReply is a separate step, so a
 * disconnect can do without it. Nothing is kept between calls.
 */
#include "manager/delivery/delivery_service.h"

#include <array>

#include "internal/httpclient/refusal.h"
#include "internal/json/json.h"
#include "internal/log/redact.h"
#include "internal/text/text.h"

namespace scanlume::manager {

namespace {

// The service's text of a refused call.
std::string refusalText(const httpclient::Response& response) {
  std::string text = httpclient::readRefusal(response.status, response.body).text();
  if (text.empty()) text = "Corvel SaaS HTTP " + std::to_string(response.status);
  return text;
}

}  // namespace

bool isDeliveryUnbound(std::string_view message) {
  static constexpr std::array<std::string_view, 3> kWords = {
      "manager_not_authorized", "manager_bound_to_another_installation", "store_not_found"};
  // The search is for a substring of the lowered text, so "STORE_NOT_FOUND" matches, and so does a
  // word buried in a whole body used as the refusal.
  const std::string lower = text::toLower(message);
  for (std::string_view word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<json::Value> postDelivery(httpclient::Client& client, std::string_view baseURL,
                                 std::string_view path, std::string_view token,
                                 const json::Value& body) {
  httpclient::Request request =
      httpclient::jsonRequest("POST", std::string(baseURL) + std::string(path), body);
  request.timeout = kDeliveryCallLimit;
  const std::string_view trimmed = text::trim(token);
  // Activation has no token yet and passes "", so its call carries neither header.
  if (!trimmed.empty()) {
    request.headers.set("Authorization", "Bearer " + std::string(trimmed));
    request.headers.set("X-Corvel-Manager-Token", std::string(trimmed));
  }
  auto response = httpclient::sendReadingAtMost(client, request, kMaxDeliveryReply);
  // Failure texts reach the page and the binding's error: a token the service echoes back in
  // them must not.
  if (!response) {
    // This stays unavailable even if the transport's text happens to hold an unbound word, so a
    // network failure cannot end a pairing.
    return fail(log::redactSecret(response.error().message, trimmed), ErrorKind::unavailable);
  }
  if (!response->ok()) {
    // Only the service's own words may mark a failure as unbound.
    std::string refusal = log::redactSecret(refusalText(*response), trimmed);
    const ErrorKind kind = isDeliveryUnbound(refusal) ? kUnboundKind : ErrorKind::unavailable;
    return fail(std::move(refusal), kind);
  }
  auto answer = json::parse(response->body);
  if (!answer) return fail("Corvel SaaS answer is not JSON: " + answer.error().message);
  return answer;
}

Result<DeliveryReply> readDeliveryReply(const json::Value& answer) {
  auto reply = json::decode<DeliveryReply>(answer);
  if (!reply) return fail("Corvel SaaS answer unreadable: " + reply.error().message);
  return reply;
}

}  // namespace scanlume::manager
