/*
 * Streams one asset into a temporary file while hashing it, and gives it its final name only once
 * it is complete and synced. The head callback creates the file, and the data callback counts,
 * hashes and writes; either stops the transfer by returning false. Status, size and error are left
 * in local variables, which are judged in a fixed order after the stream ends. On failure the
 * temporary file's destructor cleans up.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cmd/connector/runtime/assets.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"

namespace scanlume::runtime {
namespace {

// The download's temporary file: closed and deleted on every way out unless it was renamed.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& folder) {
    // O_EXCL makes the open fail when the name exists, so another download's file is never
    // overwritten and a new random name is tried. After 16 failures of whatever kind the
    // descriptor stays empty, which open() reports.
    for (int attempt = 0; attempt < 16 && !fd_; ++attempt) {
      std::uint64_t random = 0;
      const std::string bytes = crypto::randomBytes(sizeof random);
      std::memcpy(&random, bytes.data(), sizeof random);
      // The file lies in the target folder itself, because rename works only within one file
      // system.
      path_ = folder / (".asset-" + std::to_string(random) + ".new");
      fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    }
  }
  ~TemporaryFile() {
    fd_.reset();
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  [[nodiscard]] bool open() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }
  // One write call may take only part of the data, so the loop goes on with the rest. An
  // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
  // running forever.
  bool write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Must run before renameTo, so that the final name does not point to data that has not reached
  // the disk. The descriptor is released before close, so it is not closed a second time, and an
  // error at close is reported too.
  Result<void> syncAndClose() {
    if (::fsync(fd_.get()) != 0) return fail(systemError("sync", path_));
    if (::close(fd_.release()) != 0) return fail(systemError("close", path_));
    return {};
  }
  Result<void> renameTo(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return fail(systemError("rename", path_));
    }
    // Tells the destructor to leave the path alone; after a failed rename the temporary file is
    // still deleted.
    renamed_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  sys::Fd fd_;
  bool renamed_ = false;
};

}  // namespace

Result<AssetRecord> downloadAsset(httpclient::Client& client, const std::string& url,
                                  const std::filesystem::path& folder, const AssetRecord& previous,
                                  bool conditional, const DownloadOptions& options) {
  httpclient::Request request;
  request.url = url;
  // A blank validator is not sent, so a record without one leads to a plain download.
  if (conditional && !text::trim(previous.etag).empty()) {
    request.headers.set("If-None-Match", previous.etag);
  }
  if (conditional && !text::trim(previous.last_modified).empty()) {
    request.headers.set("If-Modified-Since", previous.last_modified);
  }

  // Stays null until a successful head arrives, so a 304 or 404 creates neither a file nor the
  // folder.
  std::unique_ptr<TemporaryFile> file;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail("asset digest unavailable");
  }
  std::uint64_t received = 0;
  bool oversized = false;
  std::optional<Error> writeError;
  httpclient::Stream stream;
  // 0 means that no head arrived; the client's own error is then returned instead of an HTTP
  // status.
  int status = 0;
  stream.onHead = [&](const httpclient::Response& head) {
    status = head.status;
    if (!head.ok()) return false;
    if (auto made = files::ensureDir(folder, 0755); !made) {
      writeError = made.error();
      return false;
    }
    file = std::make_unique<TemporaryFile>(folder);
    if (!file->open()) {
      writeError = systemError("create temporary file in", folder);
      return false;
    }
    return true;
  };
  stream.onData = [&](std::string_view data) {
    // Counted before the check, so the piece that crosses the cap is neither hashed nor written.
    // With a cap of 10, ten bytes pass and the eleventh stops the transfer.
    received += data.size();
    if (received > options.maxBytes) {
      oversized = true;
      return false;
    }
    EVP_DigestUpdate(digest.get(), data.data(), data.size());
    if (!file->write(data)) {
      writeError = systemError("write", file->path());
      return false;
    }
    return true;
  };
  auto response = client.stream(request, stream);
  // The callbacks' own reasons are checked first, whatever the client reports for a transfer they
  // stopped.
  if (writeError) return std::unexpected(*writeError);
  if (oversized) {
    // As many bytes as were read: the cap and one.
    return fail("asset size invalid: " + std::to_string(options.maxBytes + 1));
  }
  // A 304 helps only while the earlier file is still usable. Otherwise the next check turns it
  // into the error "asset HTTP 304".
  if (status == 304 && assetFileUsable(folder, previous.filename)) return previous;
  if (status != 0 && (status < 200 || status > 299)) {
    return fail("asset HTTP " + std::to_string(status));
  }
  if (!response) return std::unexpected(response.error());
  // Beyond this point the data callback has run, so the file exists and can be synced.
  if (received == 0) return fail("asset size invalid: 0");
  if (auto synced = file->syncAndClose(); !synced) return std::unexpected(synced.error());

  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  const std::string sha =
      crypto::hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), length));
  std::string name = assetFileName(url, sha);
  // Without a name from the URL, the first 32 of the 64 hexadecimal digits of the hash serve as
  // one.
  if (name.empty()) {
    name = sha.substr(0, 32) + assetExtension(url, response->headers.get("Content-Type"));
  }

  const std::filesystem::path target = folder / name;
  // When the file is in place and the earlier hash matches, it is kept and the new copy is deleted
  // by the destructor. The record is still built anew, so changed validators are taken over.
  const bool same =
      assetFileUsable(folder, name) && text::toLower(text::trim(previous.sha256)) == sha;
  if (!same) {
    ::unlink(target.c_str());
    if (auto renamed = file->renameTo(target); !renamed) return std::unexpected(renamed.error());
  }
  AssetRecord record;
  record.filename = name;
  record.sha256 = sha;
  record.etag = std::string(text::trim(response->headers.get("ETag")));
  record.last_modified = std::string(text::trim(response->headers.get("Last-Modified")));
  record.content_length = static_cast<std::int64_t>(received);
  return record;
}

}  // namespace scanlume::runtime
