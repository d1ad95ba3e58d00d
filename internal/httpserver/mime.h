#pragma once

// Content types for routes that serve files: by a file's extension (the web formats terminals
// and browsers load: pages, scripts, style sheets, pictures, video) or by its first bytes.

#include <string>
#include <string_view>

namespace scanlume::httpserver {

// The type for an extension with its leading dot (".css"), compared ignoring ASCII letter case;
// "" when the extension is not in the table. Text types carry "; charset=utf-8".
std::string contentTypeByExtension(std::string_view extension);

// The first extension (in sorted order) whose type, without its parameters, is `type`
// (ignoring ASCII letter case); "" when none is.
std::string_view extensionByContentType(std::string_view type);

// The content type of data by its first bytes, after the WHATWG MIME Sniffing algorithm (as
// browsers and Go's http.DetectContentType apply it): only the first 512 bytes are looked at;
// "application/octet-stream" when nothing matches.
std::string sniffContentType(std::string_view data);

// The extension of a file name or path: from the last "." of its last element, "" when none.
std::string_view fileExtension(std::string_view name);

}  // namespace scanlume::httpserver
