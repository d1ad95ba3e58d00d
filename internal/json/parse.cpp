#include "internal/json/json.h"

namespace scanlume::json {

Result<Value> parse(std::string_view, ParseOptions) {
  return fail("json: reader not ready");
}
Result<Value> parseNumber(std::string_view) {
  return fail("json: reader not ready");
}

}  // namespace scanlume::json
