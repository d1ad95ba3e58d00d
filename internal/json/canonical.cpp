#include "internal/json/json.h"

namespace scanlume::json {

Result<std::string> canonicalJSON(const Value&) {
  return fail("json: not ready");
}
std::string defaultText(const Value&, NumberForm) {
  return {};
}
std::string defaultText(const Value*, NumberForm) {
  return {};
}

}  // namespace scanlume::json
