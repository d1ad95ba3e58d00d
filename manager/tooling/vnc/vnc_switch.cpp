/*
 * Turns one POST to the local connector into a typed result, passing on the call's own error
 * unchanged.
 */
#include "manager/tooling/vnc/vnc_switch.h"

#include "internal/json/json.h"
#include "internal/text/text.h"

namespace scanlume::manager {

namespace {

// A missing key or a value that is not a boolean, such as the string "true", reads as false, so a
// reply without a proper "ok" is a refusal.
bool flag(const json::Value& reply, std::string_view key) {
  const json::Value* value = reply.find(key);
  return value != nullptr && value->isBool() && value->asBool();
}

}  // namespace

Result<VncSwitchResult> switchAgentVnc(ServiceClients& services, std::string_view deviceID,
                                       bool enabled) {
  const std::string_view id = text::trim(deviceID);
  if (id.empty()) return fail("Android-ID устройства не определён", ErrorKind::invalidInput);
  const json::Value body(json::Object{{"device_id", id}, {"enabled", enabled}});
  auto reply = services.connectorRequest("POST", "/api/local/device/vnc", &body);
  if (!reply) return fail(reply.error());
  if (!flag(*reply, "ok")) {
    return fail("локальный Connector не подтвердил тестовую команду VNC", ErrorKind::notFound);
  }
  // An offline Agent is still a success; the caller has to look at online itself.
  return VncSwitchResult{
      .ok = true, .online = flag(*reply, "online"), .enabled = flag(*reply, "enabled")};
}

}  // namespace scanlume::manager
