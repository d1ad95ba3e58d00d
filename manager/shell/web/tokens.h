#pragma once

// The two tokens the desktop manager's guard accepts: the page's session token, made once per
// process and kept only in memory, and the manager core's token, read from the core's token
// file at every use so that a restarted core is followed at once.

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

inline constexpr std::string_view kSessionHeader = "X-Corvel-Manager-Session";
inline constexpr std::string_view kCoreTokenHeader = "X-Corvel-Manager-Core-Token";

// 32 bytes from the secure random source as 64 lower-case hexadecimal characters.
std::string newLocalSession();

// The core token file's content, trimmed; the file's error, or
// "manager_core_session_token_invalid" when it is shorter than 64 characters.
Result<std::string> readCoreToken(const DataFolder& folder);

// The token the file holds now, when it is not `sent`: a core that started after `sent` was
// read. Such a core has the port before it writes its token and serves only after, so its 401
// to `sent` means the call reached it before anything was done for it, and may go again.
std::optional<std::string> replacedCoreToken(const DataFolder& folder, std::string_view sent);

// An Origin the guard lets through: none, "null", or an http(s) origin on a loopback host
// (any port of digits), exactly as a browser writes it.
bool isLoopbackOrigin(std::string_view origin);

}  // namespace scanlume::manager
