#pragma once

// What the MK500 price check and the MK500 gateway share: the terminal's query parameters, its
// record in devices.json (MK500 terminals carry no token; their first request registers them)
// and the text reply of a failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/connector/terminals/device_record.h"
#include "cmd/connector/terminals/registry.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/limiters.h"
#include "internal/sync/mutex.h"

namespace scanlume::products {

struct MK500Params {
  std::string deviceID;
  std::string deviceName;  // "MK500" when the terminal sent none
  std::string appVersion;
  std::string updaterVersion;
};

// The first value of each query parameter, trimmed.
MK500Params mk500Params(const httpserver::Request& request);

// Any LAN host may send made-up device ids, and every id that is new adds a record and a save
// of devices.json. The registry gains no MK500 record past this many: at the cap a new id takes
// the place of the record seen longest ago, unless the manager deployed that terminal, someone
// named it, or it is at work (kEstablishedMK500Seconds, within kMK500AtWorkLapse). What may give
// way is read from the stored record alone, so a restart or a second request from a flood's id
// changes nothing, and a flood that keeps its own records fresher than a working terminal's
// cannot push that one out. When every record must stay, the new id is refused and waits
// kMK500RegistryFullWait; a file that holds more (an earlier version let it grow) is kept as it
// is, and takes a new id only once giving way brings it below the cap.
inline constexpr std::size_t kMaxMK500Records = 256;

// A terminal seen checking for this long without a break of more than 90 seconds (the presence
// rule's streak) is at work, and stays known so after its pauses (established_at); no record
// that a single check made is.
inline constexpr std::int64_t kEstablishedMK500Seconds = 5 * 60;

// Being at work keeps a record only while it was seen this recently: the records of a flood that
// went on for minutes and then stopped give way, and a terminal back from a longer pause is at
// work again after kEstablishedMK500Seconds.
inline constexpr std::chrono::hours kMK500AtWorkLapse{24};

// The wait of a new id that finds every record kept: the next lapse may be as far as a day off,
// and a terminal asks again sooner than that anyway.
inline constexpr std::chrono::seconds kMK500RegistryFullWait{60};

// How many records new ids may add: 4 within 10 minutes from one address (then none for 10
// minutes), and one a second from anywhere. A real terminal sends one id, so a store never
// comes near; a flood of ids is refused before the registry's lock, and the saves of
// devices.json it can still cause come one at a time instead of queueing in front of the
// terminals' checks. Ids already registered are never limited.
class NewMK500Limits {
 public:
  // How long a caller at `address` has to wait before a record may be added for it; zero when
  // it may. Counts nothing.
  clock::Duration wait(const std::string& address, clock::SteadyTime now) EXCLUDES(mu_);
  // Zero when a record may be added for a caller at `address`, which is then counted; else how
  // long the caller has to wait.
  clock::Duration admit(const std::string& address, clock::SteadyTime now) EXCLUDES(mu_);

 private:
  clock::Duration waitHeld(const std::string& address, clock::SteadyTime now) REQUIRES(mu_);

  static constexpr std::chrono::minutes kWindow{10};
  static constexpr std::chrono::seconds kSpacing{1};

  // Makes each admission's look and count one step, so that callers at once cannot pass the
  // limits together.
  sync::Mutex mu_;
  httpserver::FailureLimiter perAddress_{4, kWindow, kWindow};
  clock::SteadyTime nextFromAnywhere_ GUARDED_BY(mu_){};
};

struct TouchedDevice {
  int status = 200;
  std::string code;  // empty on success
  terminals::DeviceRecord record;
  clock::Duration retryAfter{};  // with 429
};

// Finds the terminal's record by device id (any case, or the "-" suffix rule) or hardware id,
// or adds one with a fresh token within `limits` (making room under kMaxMK500Records), and
// refreshes its id, name, type, versions, address and presence (and the agent's contact when
// `fromAgent`). Fails with 400 "device_id_required", 400 "<parameter>_too_long" (the caps of
// the CC600 routes' fields), 429 "too_many_new_devices" with the wait (a new id past the
// limits, or one that finds no room: kMK500RegistryFullWait, not counted by the limits), or 500
// "local_device_save_failed" when devices.json cannot be read or written (an unreadable file is
// never written over).
TouchedDevice touchMK500Device(terminals::DeviceRegistry& devices, NewMK500Limits& limits,
                               const httpserver::Request& request, bool fromAgent);

// The failure as text lines with the status given, "no-store", and no body for HEAD.
void writeGatewayError(httpserver::ResponseWriter& w, const httpserver::Request& request,
                       int status, std::string_view code, const Error* cause = nullptr);

// Content-Type "text/plain; charset=utf-8" and Cache-Control "no-store", the status, then the
// lines unless the request is a HEAD.
void writeTextLines(httpserver::ResponseWriter& w, const httpserver::Request& request, int status,
                    std::string_view lines);

}  // namespace scanlume::products
