/*
 * Answers the manager's calls about one store's terminals from an in-memory list that tests set
 * and that renames and preparation reports change. Each call passes the credential check first,
 * then the mode, and only then reaches answer(), which picks the reply by the path left after the
 * prefix. The lists, the configuration and the mode share one mutex, held from the mode check
 * until the reply is built, so a call sees one consistent state.
 */
#include "internal/sync/mutex.h"
#include "testing/fakecentral/manager_devices.h"

#include <algorithm>

#include "internal/httpserver/http.h"
#include "internal/httpserver/replies.h"
#include "internal/text/text.h"

namespace scanlume::fakecentral {

namespace {

json::Value detail(std::string_view text) {
  return json::Value::object({{"detail", std::string(text)}});
}

// The form in which ids are compared: trimmed and lowercased, so " Agent-1 " and "agent-1" name
// the same terminal.
std::string lowerID(const json::Value& record) {
  return text::toLower(text::trim(json::defaultText(record.find("device_id"))));
}

}  // namespace

void ManagerDevices::setDevices(std::vector<json::Value> devices) {
  sync::Lock lock(mu_);
  devices_ = std::move(devices);
}

std::vector<json::Value> ManagerDevices::devices() const {
  sync::Lock lock(mu_);
  return devices_;
}

void ManagerDevices::setConfig(json::Value config) {
  sync::Lock lock(mu_);
  config_ = std::move(config);
}

void ManagerDevices::setMode(DevicesMode mode) {
  sync::Lock lock(mu_);
  mode_ = mode;
}

std::vector<json::Value> ManagerDevices::renames() const {
  sync::Lock lock(mu_);
  return renames_;
}

std::vector<json::Value> ManagerDevices::preparedReports() const {
  sync::Lock lock(mu_);
  return prepared_;
}

std::vector<std::string> ManagerDevices::clientUpdateCalls() const {
  sync::Lock lock(mu_);
  return clientUpdates_;
}

void ManagerDevices::serve(httpserver::Request& request, httpserver::ResponseWriter& w) {
  const std::string body = request.readAll(1 << 20).value_or("");
  const json::Value parsed = json::parse(body).value_or(json::Value());
  // Comes before the mode, so wrong credentials get their own refusal even while the service plays
  // unreachable.
  if (auto refusal = refuseManager(identity_, request.rawQuery)) {
    return httpserver::writeJSON(w, refusal->status, detail(refusal->detail));
  }
  // Leaves "device/rename" of "/api/connector/manager/device/rename". The path must begin with the
  // prefix, as the route ensures.
  const std::string_view path = std::string_view(request.path).substr(kManagerDevicesPrefix.size());
  int status = 200;
  json::Value reply;
  {
    sync::Lock lock(mu_);
    // A call turned away by the mode never reaches answer(), so it is missing from the recorded
    // renames, reports and campaign calls.
    if (mode_ == DevicesMode::unreachable) {
      status = 503;
      reply = detail("service unavailable");
    } else if (mode_ == DevicesMode::storeDeleted) {
      status = 403;
      reply = detail("deleted_on_server");
    } else {
      reply = answer(path, parsed, status);
    }
  }
  httpserver::writeJSON(w, status, reply);
}

// The status comes in as 200 and is changed only for an error.
json::Value ManagerDevices::answer(std::string_view path, const json::Value& body, int& status) {
  if (path == "fleet/status") {
    return json::Value::object(
        {{"ok", true}, {"enabled", true}, {"version", "9.3"}, {"devices", json::Array(devices_)}});
  }
  if (path == "status") {
    return json::Value::object({{"ok", true}, {"devices", json::Array(devices_)}});
  }
  if (path == "device-config") {
    if (config_.isNull()) status = 404;
    return config_.isNull() ? detail("device config not set") : config_;
  }
  // Rejected before anything is recorded, so the recorded renames and reports are all JSON
  // objects.
  if ((path == "device/rename" || path == "device/prepared") && !body.isObject()) {
    status = 400;
    return detail("bad json");
  }
  if (path == "device/rename") {
    json::Value reply = rename(body);
    // A "detail" key marks the failed rename; the success reply has none.
    if (reply.find("detail")) status = 404;
    return reply;
  }
  if (path == "device/prepared") return prepared(body);
  if (path == "fleet/client-update/start" || path == "fleet/client-update/stop") {
    const bool start = path.ends_with("start");
    clientUpdates_.emplace_back(start ? "start" : "stop");
    return json::Value::object({{"ok", true}, {"client_update", start ? "started" : "stopped"}});
  }
  status = 404;
  return detail("not found");
}

json::Value ManagerDevices::rename(const json::Value& body) {
  // Recorded before the lookup, so a test also sees renames of unknown terminals.
  renames_.push_back(body);
  const std::string id = lowerID(body);
  auto device =
      std::ranges::find_if(devices_, [&](const json::Value& d) { return lowerID(d) == id; });
  // An empty id is refused even if some record has an empty id too.
  if (id.empty() || device == devices_.end()) return detail("device not found");
  const json::Value* name = body.find("name");
  const json::Value* stamp = body.find("updated_at_ms");
  json::Object& record = device->asObject();
  record.set("name", name ? *name : json::Value(""));
  record.set("name_updated_at_ms", stamp ? *stamp : json::Value(0));
  // Read back from the record, so device_id appears as the list spells it, not as the caller sent
  // it.
  return json::Value::object({{"ok", true},
                              {"device_id", *device->find("device_id")},
                              {"name", *device->find("name")},
                              {"updated_at_ms", *device->find("name_updated_at_ms")}});
}

// Adds the terminal or replaces its whole record: fields the report leaves out, such as an earlier
// name, are gone afterwards.
json::Value ManagerDevices::prepared(const json::Value& body) {
  prepared_.push_back(body);
  const std::string id = lowerID(body);
  auto device =
      std::ranges::find_if(devices_, [&](const json::Value& d) { return lowerID(d) == id; });
  if (device == devices_.end()) {
    devices_.push_back(body);
  } else {
    *device = body;
  }
  return json::Value::object({{"ok", true}});
}

}  // namespace scanlume::fakecentral
