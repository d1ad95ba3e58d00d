#pragma once

#include <string>
#include <string_view>

namespace scanlume::url {

// A base address as settings and peers give it, ready to have paths appended: blanks around it
// and every trailing "/" removed ("https://d.example// " gives "https://d.example").
std::string withoutTrailingSlashes(std::string_view address);

}  // namespace scanlume::url
