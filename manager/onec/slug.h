#pragma once

#include <string>
#include <string_view>

namespace scanlume::manager::onec {

// A name fit for a folder and for comparing catalog values: trimmed and lower-cased, only a-z,
// 0-9, ".", "_" and "-" kept (Cyrillic letters and spaces are dropped), then ".", "-", "_" and
// spaces trimmed from both ends.
std::string slugName(std::string_view text);

}  // namespace scanlume::manager::onec
