#pragma once

// Fragments of the writer's output for replies written straight into a buffer on hot paths: the
// same text as json::write gives for the same values, without making the values first.

#include <string>
#include <string_view>

namespace scanlume::json {

// Whether the text is a JSON number (what parseNumber takes): "12.50", "-0", "1e3"; not ".5",
// "+5" or "5.".
bool isNumberText(std::string_view text);

// A string as json::write gives it; appendStringText leaves out the quotes, so that a string can
// be written in parts.
void appendQuoted(std::string& out, std::string_view text, bool escapeHtml = true);
void appendStringText(std::string& out, std::string_view text, bool escapeHtml = true);

}  // namespace scanlume::json
