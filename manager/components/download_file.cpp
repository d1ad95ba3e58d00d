/*
 * Streams an HTTP GET into an exclusively created temporary file, hashing it on the way, and later
 * renames that file over a target. The stream's head callback checks address and status and opens
 * the file; the data callback feeds a Sink, which buffers, hashes and writes. The callbacks can
 * only answer go on or stop, so they leave their reasons in shared locals, which are examined in a
 * fixed order once the stream ends. Responsibility for deleting the file passes from a local guard
 * to TemporaryDownload, which gives it up when a rename succeeds.
 */
#include "manager/components/download_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>

#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/httpserver/download_address.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxErrorBody = 4096;
// Body bytes gathered before one write to the file.
constexpr std::size_t kWriteBuffer = 256 * 1024;
// Written bytes handed to the disk's write-back as the download goes, so that the sync before
// the rename finds little left to write.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

Error refusedAddress(std::string_view url) {
  return Error("адрес загрузки должен быть https или http к локальному адресу: " + std::string(url),
               ErrorKind::forbidden);
}

// The temporary file being written: its descriptor, the bytes gathered for the next write and
// the running digest.
class Sink {
 public:
  Sink(sys::Fd file, std::uint64_t maxBytes) : file_(std::move(file)), maxBytes_(maxBytes) {
    buffer_.reserve(kWriteBuffer);
  }

  // False once the cap is reached (the rest is not wanted) or a write failed.
  bool take(std::string_view data) {
    // A zero cap means no cap. With a cap of 10 and 8 bytes taken, a 5-byte piece is cut to 2 and
    // the sink is capped; a body of exactly 10 bytes does not set the flag.
    if (maxBytes_ > 0 && bytes_ + data.size() > maxBytes_) {
      data = data.substr(0, maxBytes_ - bytes_);
      capped_ = true;
    }
    // Hashed after the cut, so the digest and the count cover exactly the bytes meant for the
    // file.
    hash_.update(data);
    bytes_ += data.size();
    while (!data.empty()) {
      // With 250 KiB gathered and 20 KiB arriving, 6 KiB fill the buffer, it is flushed, and the
      // other 14 KiB start the next one.
      const std::size_t room = kWriteBuffer - buffer_.size();
      buffer_.append(data.substr(0, room));
      data.remove_prefix(std::min(room, data.size()));
      if (buffer_.size() == kWriteBuffer && !flush()) return false;
    }
    return !capped_;
  }

  // Writes what is gathered, syncs and closes the file.
  Result<void> finish(const std::filesystem::path& path) {
    if (!flush()) return std::unexpected(*failed_);
    // The sync has to come before the caller's rename, or a crash could leave the target's name on
    // data that never reached the disk.
    if (::fsync(file_.get()) != 0) return std::unexpected(systemError("fsync", path));
    // release() gives up ownership first, so the descriptor is not closed a second time by its
    // owner, and a close error can still be reported.
    if (::close(file_.release()) != 0) return std::unexpected(systemError("close", path));
    return {};
  }

  [[nodiscard]] bool capped() const { return capped_; }
  [[nodiscard]] const std::optional<Error>& failed() const { return failed_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  std::string digest() { return hash_.finishHex(); }

 private:
  bool flush() {
    // A failure is final: part of the buffer may already be in the file, and writing it again
    // would repeat those bytes.
    if (failed_) return false;
    std::string_view rest = buffer_;
    while (!rest.empty()) {
      const ssize_t written = ::write(file_.get(), rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        failed_ = systemError("write");
        return false;
      }
      // write may accept less than it was given, so the loop goes on with the remainder.
      rest.remove_prefix(static_cast<std::size_t>(written));
      written_ += static_cast<std::uint64_t>(written);
    }
    buffer_.clear();
    // Full buffers are 256 KiB, so 32 of them reach the 8 MiB step.
    if (written_ - handedToDisk_ >= kWriteBackStep) {
      // Only a hint: a failure shows at the sync.
      (void)::sync_file_range(file_.get(), static_cast<off_t>(handedToDisk_),
                              static_cast<off_t>(written_ - handedToDisk_), SYNC_FILE_RANGE_WRITE);
      handedToDisk_ = written_;
    }
    return true;
  }

  sys::Fd file_;
  std::uint64_t maxBytes_;
  std::uint64_t bytes_ = 0;
  // Between successful calls bytes_ - written_ is what buffer_ holds, and handedToDisk_ never
  // passes written_.
  std::uint64_t written_ = 0;
  std::uint64_t handedToDisk_ = 0;
  bool capped_ = false;
  std::optional<Error> failed_;
  std::string buffer_;
  crypto::Sha256 hash_;
};

// A fresh "<prefix><random>.download" in the folder, created exclusively.
Result<std::pair<sys::Fd, std::filesystem::path>> createTemporary(const DownloadOrder& order) {
  // Only a name already taken is worth another random one; other open errors would come back the
  // same and end the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path path =
        order.folder / (std::string(order.temporaryPrefix) +
                        crypto::hexEncode(crypto::randomBytes(8)) + ".download");
    sys::Fd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, order.fileMode));
    if (file) {
      // The mode exactly, whatever the umask.
      if (::fchmod(file.get(), order.fileMode) != 0) {
        // The error is built before the unlink, which may overwrite errno.
        const Error error = systemError("chmod", path);
        ::unlink(path.c_str());
        return std::unexpected(error);
      }
      return std::pair{std::move(file), path};
    }
    if (errno != EEXIST) return std::unexpected(systemError("open", path));
  }
  return fail("no free temporary name in " + order.folder.string());
}

}  // namespace

Result<void> checkDownloadAddress(std::string_view url) {
  if (!httpserver::isTrustedDownloadAddress(url)) return std::unexpected(refusedAddress(url));
  return {};
}

// The source's path is explicitly emptied, so its destructor does not unlink the file that now
// belongs to this object.
TemporaryDownload::TemporaryDownload(TemporaryDownload&& other) noexcept
    : path_(std::exchange(other.path_, {})), bytes_(other.bytes_), sha256_(other.sha256_) {}

TemporaryDownload::~TemporaryDownload() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> TemporaryDownload::replace(const std::filesystem::path& target, int attempts,
                                        clock::Clock& clock) {
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (::rename(path_.c_str(), target.c_str()) == 0) {
      // From here the file is the target, and an empty path tells the destructor there is nothing
      // to remove.
      path_.clear();
      (void)files::fsyncDir(target.parent_path());
      return {};
    }
    last = systemError("rename", target);
    // Five failed attempts wait 250, 500, 750, 1000 and 1250 ms, 3750 ms together; the last wait
    // comes before the error is returned.
    clock.sleepFor(std::chrono::milliseconds(250) * attempt);
  }
  return std::unexpected(last);
}

Result<TemporaryDownload> downloadToTemporary(httpclient::Client& client,
                                              const DownloadOrder& order) {
  if (auto allowed = checkDownloadAddress(order.request.url); !allowed) {
    return std::unexpected(allowed.error());
  }
  std::optional<Error> failure;
  int refusedStatus = 0;
  std::optional<Sink> sink;
  std::filesystem::path temporary;
  std::string errorBody;
  // Holds a reference, so it does nothing until the head callback sets `temporary`, and then
  // covers each early return below.
  struct RemoveOnFailure {
    std::filesystem::path& path;
    ~RemoveOnFailure() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{temporary};

  httpclient::Stream stream;
  stream.stop = order.stop;
  stream.onHead = [&](const httpclient::Response& head) {
    // The address that answered may differ from the requested one after a redirect, so it is
    // checked before anything is created on disk.
    if (auto allowed = checkDownloadAddress(head.url); !allowed) {
      failure = allowed.error();
      return false;
    }
    if (head.status != 200) {
      refusedStatus = head.status;
      // Going on without a sink lets the data callback collect the body as the error's text.
      return true;
    }
    if (auto made = files::ensureDir(order.folder, order.folderMode); !made) {
      failure = made.error().wrap(fmt::format("каталог {}", order.folder.string()));
      return false;
    }
    auto created = createTemporary(order);
    if (!created) {
      failure = created.error().wrap(fmt::format("временный файл в {}", order.folder.string()));
      return false;
    }
    temporary = created->second;
    sink.emplace(std::move(created->first), order.maxBytes);
    return true;
  };
  stream.onData = [&](std::string_view data) {
    if (!sink) {
      errorBody.append(data.substr(0, kMaxErrorBody - errorBody.size()));
      return errorBody.size() < kMaxErrorBody;
    }
    return sink->take(data);
  };
  auto sent = client.stream(order.request, stream);
  // The callbacks' own reasons come before `sent`, since stopping the stream may also show up
  // there as a less telling error.
  if (failure) return std::unexpected(std::move(*failure));
  if (refusedStatus != 0) {
    return fail(fmt::format("{} HTTP {}: {}", order.subject, refusedStatus, text::trim(errorBody)),
                ErrorKind::unavailable);
  }
  if (sink && sink->failed()) return std::unexpected(*sink->failed());
  const auto brokeOff = [&](const Error& cause) {
    return std::unexpected(cause.wrap(order.nameAddressInFailures
                                          ? fmt::format("{} {}", order.subject, order.request.url)
                                          : std::string(order.subject)));
  };
  // A capped sink stopped the stream itself, so a stream error is then not a failure.
  if (!sent && !(sink && sink->capped())) return brokeOff(sent.error());
  if (!sink) return brokeOff(Error("no reply body"));
  if (auto finished = sink->finish(temporary); !finished) return std::unexpected(finished.error());
  // Emptying `temporary` disarms the guard; the file now lives as long as `download` or what it is
  // moved into.
  TemporaryDownload download(std::exchange(temporary, {}), sink->bytes(), sink->digest());
  return download;
}

}  // namespace scanlume::manager
