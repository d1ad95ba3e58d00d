/*
 * Runs the helper's inspect command and turns its JSON output into an Inspection, with one cached
 * result shared by all callers under the mutex. That result answers unforced calls while fresh and
 * stands in for a failed run while not too old.
 */
#include "internal/sync/mutex.h"
#include "manager/tooling/wince/inspection.h"

#include "internal/json/binding.h"
#include "internal/json/json.h"
#include "internal/platform/program_run.h"
#include "internal/text/text.h"

namespace scanlume::manager {

std::string notConnectedCause(const Inspection& inspection) {
  if (inspection.error) return inspection.error->message;
  const std::string_view output = text::trim(inspection.text);
  // "a\nb" yields "b"; output without a line break is taken whole.
  const std::size_t lineEnd = output.find_last_of('\n');
  const std::string_view last =
      text::trim(lineEnd == std::string_view::npos ? output : output.substr(lineEnd + 1));
  return last.empty() ? std::string("exit status 0") : "exit status 0: " + std::string(last);
}

bool WinceInspector::cachedWithin(clock::Duration age) const {
  return cache_ && clock_.steadyNow() - cache_->at < age;
}

Inspection WinceInspector::inspect(bool force) {
  sync::Lock lock(mu_);
  if (!force && cachedWithin(kInspectFresh)) {
    return {.result = cache_->result, .text = cache_->text};
  }
  // A helper that hangs is ended at the time limit and counts as failed.
  const auto run = platform::runProgram(helper_, {"inspect"}, clock_, kInspectTimeout);
  std::string output(text::trim(run.output));
  if (run.failure) {
    // The age includes the failed run itself: a result 20 s old when a run starts that hangs for
    // 14 s is 34 s old here and no longer used.
    if (cachedWithin(kInspectFallback)) {
      return {.result = cache_->result,
              .text = "Временная ошибка RAPI; показано последнее успешное обнаружение: " + output};
    }
    return {.text = std::move(output), .error = Error(*run.failure)};
  }
  auto value = json::parse(output);
  auto decoded = value ? json::decode<InspectResult>(*value) : std::unexpected(value.error());
  if (!decoded) {
    return {.text = std::move(output),
            .error = decoded.error().wrap("helper вернул некорректный JSON")};
  }
  // An answer without a terminal does not clear the cache, so the earlier one can still serve as
  // fallback.
  if (decoded->connected) cache_ = Cached{*decoded, output, clock_.steadyNow()};
  return {.result = std::move(*decoded), .text = std::move(output)};
}

void WinceInspector::forget() {
  sync::Lock lock(mu_);
  cache_.reset();
}

}  // namespace scanlume::manager
