#include "internal/log/redact.h"

namespace scanlume::log {

std::string redactURL(std::string_view url) {
  return std::string(url);
}
std::string redactURLsInText(std::string_view text) {
  return std::string(text);
}

}  // namespace scanlume::log
