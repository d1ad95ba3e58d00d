#pragma once

// Every occurrence of one text replaced by another, left to right, for templates ("{barcode}")
// and for blanking secrets out of messages.

#include <string>
#include <string_view>

namespace scanlume::text {

// Occurrences are found in the original text only: a replacement that holds `from` is not
// replaced again. An empty `from` changes nothing.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace scanlume::text
