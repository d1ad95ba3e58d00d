#pragma once

// What the MK500 price check and the MK500 gateway share: the terminal's query parameters, its
// record in devices.json (MK500 terminals carry no token; their first request registers them)
// and the text reply of a failure.

#include <string>
#include <string_view>

#include "cmd/connector/terminals/device_record.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/errors/error.h"
#include "internal/httpserver/http.h"

namespace scanlume::products {

struct MK500Params {
  std::string deviceID;
  std::string deviceName;  // "MK500" when the terminal sent none
  std::string appVersion;
  std::string updaterVersion;
};

// The first value of each query parameter, trimmed.
MK500Params mk500Params(const httpserver::Request& request);

struct TouchedDevice {
  int status = 200;
  std::string code;  // empty on success
  terminals::DeviceRecord record;
};

// Finds the terminal's record by device id (any case, or the "-" suffix rule) or hardware id,
// or adds one with a fresh token, and refreshes its id, name, type, versions, address and
// presence (and the agent's contact when `fromAgent`). Fails with 400 "device_id_required",
// or 500 "local_device_save_failed" when devices.json cannot be read or written (an unreadable
// file is never written over).
TouchedDevice touchMK500Device(terminals::DeviceRegistry& devices,
                               const httpserver::Request& request, bool fromAgent);

// The failure as text lines with the status given, "no-store", and no body for HEAD.
void writeGatewayError(httpserver::ResponseWriter& w, const httpserver::Request& request,
                       int status, std::string_view code, const Error* cause = nullptr);

// Content-Type "text/plain; charset=utf-8" and Cache-Control "no-store", the status, then the
// lines unless the request is a HEAD.
void writeTextLines(httpserver::ResponseWriter& w, const httpserver::Request& request, int status,
                    std::string_view lines);

}  // namespace scanlume::products
