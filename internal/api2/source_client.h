#pragma once

// The client of the store's 1C HTTP service sync API 2.0: one JSON exchange per call, with basic
// authentication, a bounded and cleaned reply, and one error text per way of failing. It keeps
// no state between calls and may be used from several threads at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api2/records.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::api2 {

// What bounds one call besides the client's own time limit: the caller's stop request and the
// caller's deadline (on the caller's clock).
struct CallContext {
  std::stop_token stop;
  std::optional<clock::SteadyTime> deadline;
  clock::Clock* clock = nullptr;  // the machine's clock when null
};

// Replies are read up to this size; a longer reply is cut and then judged like any other.
inline constexpr std::size_t kMaxReplyBytes = 16 << 20;

struct HTTPSourceClient {
  std::string BaseURL;  // trimmed, without trailing "/"; request paths are appended as they are
  std::string Username;
  std::string Password;
  // Price types whose prices the service puts into retail_price and second_price; blank: not
  // asked for.
  std::string PriceType1ID;
  std::string PriceType2ID;
  std::chrono::milliseconds Timeout{10000};  // per request: connection, redirects, whole reply

  Result<api2::Status> Status(const CallContext& context) const;
  // limit is clamped to 1..500.
  Result<api2::Changes> Changes(const CallContext& context, std::int64_t limit) const;
  Result<api2::AckResult> Ack(const CallContext& context, const std::vector<AckItem>& items) const;
  Result<api2::FullStart> FullStart(const CallContext& context) const;
  Result<api2::FullPage> FullPage(const CallContext& context, std::string_view sessionID,
                                  std::int64_t cursor, std::int64_t limit) const;
  Result<api2::FullFinish> FullFinish(const CallContext& context, std::string_view sessionID,
                                      std::int64_t snapshotRevision, std::int64_t lastCursor) const;

  // The price types the service offers (GET /price-types).
  Result<api2::PriceTypes> PriceTypes(const CallContext& context) const;

  // One exchange: the reply body as cleaned JSON text, or the error of the exchange. The record
  // is read from it by the typed calls above.
  Result<json::Value> doRequest(const CallContext& context, std::string_view method,
                                std::string_view path, const json::Value* body) const;
  // The path with price_type_1 / price_type_2 set from the client's price types and its query
  // rewritten with sorted names.
  std::string selectedPath(std::string_view path) const;
};

// A zero or negative time limit means 10 seconds.
HTTPSourceClient NewHTTPSourceClient(std::string_view baseURL, std::string_view username,
                                     std::string_view password, std::chrono::milliseconds timeout);

}  // namespace scanlume::api2
