#pragma once

// The product installer as the cloud delivery service publishes it: its entry
// (GET <base>/api/public/components/corvel-manager, no credentials) and its file, downloaded
// into the data folder's "updates" folder, which only this user may write (0700): the file is
// started from there, so nobody else may put another in its place.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "manager/components/component.h"
#include "manager/shell/data/data_folder.h"

namespace scanlume::manager {

inline constexpr std::string_view kInstallerEntryPath = "/api/public/components/corvel-manager";

// The offered version with every character but ASCII letters, digits, ".", "-" and "_"
// removed; "current" when nothing is left.
std::string installerVersionTag(std::string_view version);

// updates/ScanlumeConnectorSetup_<tag>_candidate.exe in the data folder.
std::filesystem::path installerPath(const DataFolder& folder, std::string_view version);

// The published installer entry, its URL made absolute. `client` is the check's own (22 s);
// the call itself has 20 s. An entry that is not published, or whose size and SHA-256 do not
// pin its file down, is an error.
Result<Component> fetchManagerComponent(httpclient::Client& client, std::string_view baseURL);

// Brings the entry's file to `target`: an installer already there with the entry's size and
// SHA-256 is kept; otherwise it is downloaded (client of 600 s) into a temporary file beside
// it, compared and moved over it in one step. The folder is made, or narrowed, to 0700. The
// size of the verified file, which pins it down with the digest where the entry gives none. A
// stop request on `stop` ends the download.
Result<std::uint64_t> downloadInstaller(httpclient::Client& client,
                                        const std::filesystem::path& target, const Component& entry,
                                        std::stop_token stop = {});

}  // namespace scanlume::manager
