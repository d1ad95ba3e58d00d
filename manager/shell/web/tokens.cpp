/*
 * Makes the session token, reads the core's token from its file and judges Origin headers. Nothing
 * is cached here, so replacedCoreToken() can notice a new token by reading the file again.
 */
#include "manager/shell/web/tokens.h"

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpserver/callers.h"
#include "internal/text/text.h"

namespace scanlume::manager {

std::string newLocalSession() {
  // The random source aborts the process when it fails: nothing sound could follow.
  return crypto::hexEncode(crypto::randomBytes(32));
}

Result<std::string> readCoreToken(const DataFolder& folder) {
  auto content = files::readFile(folder.coreToken());
  if (!content) return std::unexpected(content.error());
  std::string token(text::trim(*content));
  // Counted after trimming: 63 characters and a line break are refused.
  if (token.size() < 64) return fail("manager_core_session_token_invalid");
  return token;
}

std::optional<std::string> replacedCoreToken(const DataFolder& folder, std::string_view sent) {
  auto now = readCoreToken(folder);
  // An unreadable or too short file counts as no replacement, so the caller gets a token just when
  // it differs from the one sent.
  if (!now || *now == sent) return std::nullopt;
  return std::move(*now);
}

bool isLoopbackOrigin(std::string_view origin) {
  origin = text::trim(origin);
  if (origin.empty() || origin == "null") return true;
  const auto parts = httpserver::splitOrigin(origin);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return false;
  return httpserver::isLoopbackHost(parts->hostAndPort);
}

}  // namespace scanlume::manager
