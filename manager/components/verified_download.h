#pragma once

// The verified download of the manager's component files, also used by the 1C integration
// installer (with a manager core address), the Android preparation and the Agent repair: the
// file replaces its target only when it has the expected size and SHA-256, so a failed or
// forged download leaves the cached file as it was.
//
//   Result<void> done = downloadVerifiedFile(downloads, entry.url, path, entry.sha256, entry.size);

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

struct DownloadContext {
  // The shared client (60 s for the whole exchange, body included).
  httpclient::Client& client;
  // Only a URL beneath the core's own address gets the core token.
  CoreClient& core;
  // The waits between attempts to replace a target.
  clock::Clock& clock;
  // The kept file's mode; the 1C installer keeps its packages to the user alone.
  mode_t fileMode = 0644;
  // The stop of the job the download is for: a stop request ends the transfer at once, and the
  // target is left as it was.
  std::stop_token stop{};
};

// GETs the URL into the target's folder (made 0755 when missing) and moves the file over the
// target (with the context's mode), retrying the move up to five times. An expected SHA-256
// that is empty and a size of 0 are not compared; callers that keep what they download pass
// both. The address must pass checkDownloadAddress. Errors are the Russian texts the page
// shows.
Result<void> downloadVerifiedFile(const DownloadContext& context, std::string_view url,
                                  const std::filesystem::path& target, std::string_view sha256,
                                  std::int64_t size);

}  // namespace scanlume::manager
