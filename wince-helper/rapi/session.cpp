/*
 * Opens the Remote API session in one of two ways, depending on whether the extended procedure was
 * bound. The extended way can fail at three points, each with its own message: the call itself,
 * the wait for the event, and the outcome stored in the record.
 */
#include "wince-helper/rapi/session.h"

#include <fmt/format.h>

#include <cstdint>

#include "wince-helper/rapi/host.h"

namespace scanlume::wince::rapi {

namespace {

std::string hresultText(Hresult result) {
  // Unsigned, because failure codes are negative and would otherwise print with a minus sign.
  return fmt::format("0x{:08X}", static_cast<std::uint32_t>(result));
}

}  // namespace

Result<void> initRAPI(const RemoteApi& api, clock::Clock& clock) {
  if (api.ceRapiInitEx == nullptr) {
    const Hresult result = api.ceRapiInit();
    if (result < 0) return fail("CeRapiInit failed: HRESULT " + hresultText(result));
    return {};
  }
  RapiInit init{.size = kRapiInitSize, .event = nullptr, .result = 0};
  if (const Hresult result = api.ceRapiInitEx(&init); result < 0) {
    return fail("CeRapiInitEx failed: HRESULT " + hresultText(result));
  }
  const Dword wait = waitForSingleObject(init.event, kConnectionWait, clock);
  if (wait == kWaitTimeout) return fail("WMDC/RAPI connection timeout after 12 seconds");
  if (wait != kWaitObject0) {
    return fail("WaitForSingleObject failed: " + systemErrorText(lastError()));
  }
  // Read only after the event is signalled, since the outcome is filled in by then.
  if (init.result < 0) {
    return fail("RAPI initialization failed: HRESULT " + hresultText(init.result));
  }
  return {};
}

void closeRAPI(const RemoteApi& api) {
  api.ceRapiUninit();
}

}  // namespace scanlume::wince::rapi
