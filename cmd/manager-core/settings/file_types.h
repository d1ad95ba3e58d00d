#pragma once

// The manager core's table of file types by extension: the web types the HTTP server knows,
// and those the core enters at its start (registerExtensionTypes), which come first.

#include <map>
#include <string>
#include <string_view>

namespace scanlume::managercore {

class FileTypes {
 public:
  // `extension` with its leading dot; letter case does not count.
  void add(std::string_view extension, std::string type);
  // The type of an extension; "" when the table has none.
  [[nodiscard]] std::string byExtension(std::string_view extension) const;

 private:
  std::map<std::string, std::string, std::less<>> added_;
};

// Enters the 1C files the core hands out, configuration extensions (".cfe") and external
// processing (".epf"), as opaque bytes.
void registerExtensionTypes(FileTypes& types);

}  // namespace scanlume::managercore
