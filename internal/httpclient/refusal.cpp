/*
 * Turns a peer's refusal into a Refusal by looking for a message in fixed order, and gives callers
 * one text to show from it. readRefusal fills the fields; text() and message() then pick the first
 * that is not empty.
 */
#include "internal/httpclient/refusal.h"

#include <fmt/format.h>

#include "internal/json/json.h"
#include "internal/text/text.h"

namespace scanlume::httpclient {

namespace {

// A member's printed text, trimmed; empty for an absent or null member.
std::string printed(const json::Value* value) {
  std::string text(text::trim(json::defaultText(value, json::NumberForm::float64)));
  // A member whose own text is "<nil>" also counts as absent.
  return text == "<nil>" ? std::string() : text;
}

}  // namespace

std::string Refusal::text() const {
  if (!detail.empty()) return detail;
  if (!code.empty()) return code;
  return body;
}

std::string Refusal::message() const {
  if (!detail.empty() || !code.empty()) return text();
  if (!body.empty()) return fmt::format("HTTP {}: {}", status, body);
  return fmt::format("HTTP {}", status);
}

Refusal readRefusal(int status, std::string_view body) {
  Refusal refusal{.status = status, .body = std::string(text::trim(body))};
  auto parsed = json::parse(body);
  // A body that is no JSON object leaves only status and body set.
  if (!parsed || !parsed->isObject()) return refusal;
  if (const json::Value* detail = parsed->find("detail")) {
    if (detail->isString()) {
      refusal.detail = std::string(text::trim(detail->asString()));
    } else if (detail->isObject()) {
      refusal.fields = detail->asObject();
      refusal.code = printed(detail->find("code"));
      refusal.detail = printed(detail->find("message"));
    }
  }
  // Also reached when an object has no message: {"detail":{"code":"E1"},"error":"busy"} gives code
  // "E1" and detail "busy".
  if (refusal.detail.empty()) refusal.detail = printed(parsed->find("error"));
  return refusal;
}

}  // namespace scanlume::httpclient
