#pragma once

// The value a member carries as text, where an absent member, null and the text "<nil>" (what
// the absent one prints as) all mean that it carries none.

#include <string>

#include "internal/json/json.h"

namespace scanlume::json {

// The member's default text, trimmed; "" for an absent member, null or a text reading "<nil>".
std::string presentText(const Value* value, NumberForm numbers = NumberForm::exact);

}  // namespace scanlume::json
