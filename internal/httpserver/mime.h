#pragma once

// The content type of a file by its extension, for routes that serve files: the types of the
// web formats terminals and browsers load (pages, scripts, style sheets, pictures, video).

#include <string>
#include <string_view>

namespace scanlume::httpserver {

// The type for an extension with its leading dot (".css"), compared ignoring ASCII letter case;
// "" when the extension is not in the table. Text types carry "; charset=utf-8".
std::string contentTypeByExtension(std::string_view extension);

// The first extension (in sorted order) whose type, without its parameters, is `type`
// (ignoring ASCII letter case); "" when none is.
std::string_view extensionByContentType(std::string_view type);

// The extension of a file name or path: from the last "." of its last element, "" when none.
std::string_view fileExtension(std::string_view name);

}  // namespace scanlume::httpserver
