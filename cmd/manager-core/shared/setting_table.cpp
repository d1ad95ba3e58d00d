/*
 * Reads a port from a JSON number or string by printing it and parsing the text.
 */
#include "cmd/manager-core/shared/setting_table.h"

#include "cmd/manager-core/shared/service_calls.h"
#include "internal/json/json.h"

namespace scanlume::managercore {

std::optional<std::int64_t> portValue(const json::Value* value, PortText text) {
  if (value == nullptr) return std::nullopt;
  // The number 5901 prints as "5901" and passes. Null prints as "<nil>" and 1234567 as
  // "1.234567e+06", so both are refused. The string " 5432 " passes only in trimmed form.
  const std::optional<std::int64_t> port =
      parseDecimal(text == PortText::trimmed ? printedText(value)
                                             : json::defaultText(value, json::NumberForm::float64));
  if (!port || *port <= 0) return std::nullopt;
  return port;
}

}  // namespace scanlume::managercore
