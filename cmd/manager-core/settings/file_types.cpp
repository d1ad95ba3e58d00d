/*
 * Keeps a table of file types keyed by lower-case extension, which is asked before the HTTP
 * server's own table.
 */
#include "cmd/manager-core/settings/file_types.h"

#include "internal/httpserver/mime.h"
#include "internal/text/ascii.h"

namespace scanlume::managercore {

void FileTypes::add(std::string_view extension, std::string type) {
  // Entering an extension again replaces its type, and ".CFE" and ".cfe" share one key, so the
  // last entry wins.
  added_.insert_or_assign(text::toLowerAscii(extension), std::move(type));
}

std::string FileTypes::byExtension(std::string_view extension) const {
  if (auto found = added_.find(text::toLowerAscii(extension)); found != added_.end()) {
    return found->second;
  }
  return httpserver::contentTypeByExtension(extension);
}

void registerExtensionTypes(FileTypes& types) {
  for (std::string_view extension : {".cfe", ".epf"}) {
    types.add(extension, "application/octet-stream");
  }
}

}  // namespace scanlume::managercore
