#pragma once

// The streamed download beneath the manager's verified downloads (components and the product
// installer): the reply's body goes straight into a fresh temporary file beside the target
// while its SHA-256 is computed, so memory stays bounded whatever the file's size, and the
// caller compares size and digest before the file replaces the target in one rename.
//
//   auto got = downloadToTemporary(client, {.request = request, .folder = target.parent_path(),
//                                           .temporaryPrefix = ".component-"});
//   if (!got) ...                      // worded with the order's subject
//   if (got->sha256 != expected) ...   // the temporary file goes with `got`
//   replaceTarget(*got, target, 5, clock);

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"

namespace scanlume::manager {

// Where a file the manager keeps or runs may come from: https, or http to a loopback or
// private-range IP address (or "localhost"). Anything else fails with kind forbidden.
Result<void> checkDownloadAddress(std::string_view url);

// A downloaded file under its temporary name, removed when this is dropped unless it has
// replaced its target.
class TemporaryDownload {
 public:
  TemporaryDownload(std::filesystem::path path, std::uint64_t bytes, std::string sha256)
      : path_(std::move(path)), bytes_(bytes), sha256_(std::move(sha256)) {}
  TemporaryDownload(TemporaryDownload&& other) noexcept;
  TemporaryDownload& operator=(TemporaryDownload&&) = delete;
  TemporaryDownload(const TemporaryDownload&) = delete;
  ~TemporaryDownload();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // Lower-case hex.
  [[nodiscard]] const std::string& sha256() const { return sha256_; }

  // Renames the file over `target` (one atomic step: a reader sees the old file or the new
  // one), trying `attempts` times; after failed attempt n it waits n × 250 ms on the clock.
  // The last rename error when none succeeded; the target is then left as it was.
  Result<void> replace(const std::filesystem::path& target, int attempts, clock::Clock& clock);

 private:
  std::filesystem::path path_;  // empty once moved from or renamed
  std::uint64_t bytes_;
  std::string sha256_;
};

struct DownloadOrder {
  httpclient::Request request;
  // Where the temporary file goes (the target's folder), made with `folderMode` when missing.
  std::filesystem::path folder;
  mode_t folderMode = 0755;
  // The temporary file is "<prefix><random>.download", made with `fileMode`.
  std::string_view temporaryPrefix;
  mode_t fileMode = 0600;
  // The body beyond this is not read; the download then ends with what it has.
  std::uint64_t maxBytes = 0;
  // A stop request ends the download as a transport failure ("aborted").
  std::stop_token stop{};
  // What the failures' texts call the download, and whether they name its address.
  std::string_view subject = "скачивание";
  bool nameAddressInFailures = true;
};

// GETs the order's request into a fresh temporary file. A failure is told in the order's words:
// an address checkDownloadAddress refuses (for the request or a redirect) with kind forbidden;
// a status other than 200 as "<subject> HTTP <status>: <up to 4096 bytes of the body, trimmed>"
// with kind unavailable; no reply, or one that broke off, as "<subject> <url>: <cause>" (without
// the URL when `nameAddressInFailures` is false); the folder or the temporary file that could
// not be made with their place in front; a failed write as it is.
Result<TemporaryDownload> downloadToTemporary(httpclient::Client& client,
                                              const DownloadOrder& order);

}  // namespace scanlume::manager
