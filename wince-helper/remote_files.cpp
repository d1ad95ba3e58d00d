/*
 * Moves files to and from a Windows CE terminal and starts programs there, turning Remote API
 * calls into Result values. Terminal paths become UTF-16 first, and a failed call is usually
 * reported with the system's text for its last error. Writing bytes makes a local temporary file
 * and installs it; an install pushes to a side name and then swaps names by moves; the retry wraps
 * that install. The agent's lock is judged by trying to read its file. Pushes share one buffer, so
 * two on the same object must not overlap.
 */
#include "wince-helper/remote_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/errors/system_error.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"
#include "wince-helper/rapi/host.h"
#include "wince-helper/terminal_paths.h"

namespace scanlume::wince {

namespace {

using namespace rapi;

// The Remote API takes zero-terminated UTF-16; a zero character inside cannot be passed.
Result<std::u16string> widePath(std::string_view path) {
  // Otherwise the call would stop at the zero and take "\Application", a zero and "x" for
  // "\Application".
  if (path.find('\0') != std::string_view::npos) return fail("invalid argument");
  const std::string bytes = text::utf8ToUtf16Le(path);
  std::u16string wide(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    // The low byte comes first: 1A 04 gives 0x041A. Without unsigned char, a signed E9 would
    // spread its sign and turn 0x00E9 into 0xFFE9.
    wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return wide;
}

// The system's text for the last error of the call that just failed; read before anything
// else can change it.
std::string callError() {
  return systemErrorText(lastError());
}

bool validHandle(Handle handle) {
  return handle != nullptr && handle != invalidHandle();
}

// Closes a terminal handle on every way out.
class RemoteHandle {
 public:
  RemoteHandle(const RemoteApi& api, Handle handle) : api_(api), handle_(handle) {}
  ~RemoteHandle() {
    if (validHandle(handle_)) api_.ceCloseHandle(handle_);
  }
  // A copy would close the same handle a second time.
  RemoteHandle(const RemoteHandle&) = delete;
  RemoteHandle& operator=(const RemoteHandle&) = delete;
  Handle get() const { return handle_; }

 private:
  const RemoteApi& api_;
  Handle handle_;
};

}  // namespace

// The API and the clock are kept by reference and must outlive this object.
RemoteFiles::RemoteFiles(const RemoteApi& api, clock::Clock& clock)
    : api_(api), clock_(clock), buffer_(kBlockSize) {}

bool RemoteFiles::remoteExists(std::string_view path) {
  auto wide = widePath(path);
  return wide && api_.ceGetFileAttributes(wide->c_str()) != kInvalidFileAttributes;
}

Result<void> RemoteFiles::remoteMkdir(std::string_view path) {
  auto wide = widePath(path);
  if (!wide) return std::unexpected(wide.error());
  if (api_.ceCreateDirectory(wide->c_str(), nullptr) != 0) return {};
  const Dword code = lastError();
  // A zero return with no error code set counts as made too.
  if (code == kErrorSuccess || code == kErrorAlreadyExists) return {};
  return fail(systemErrorText(code));
}

Result<std::string> RemoteFiles::readRemoteFile(std::string_view path) {
  auto wide = widePath(path);
  if (!wide) return std::unexpected(wide.error());
  RemoteHandle file(api_, api_.ceCreateFile(wide->c_str(), kGenericRead, kFileShareRead, nullptr,
                                            kOpenExisting, kFileAttributeNormal, nullptr));
  if (!validHandle(file.get()))
    return fail(fmt::format("CeCreateFile read {}: {}", path, callError()));
  // Blocks land straight in the result. A file longer than one block may be large: room for
  // the largest readable file at once spares the copies of growing step by step, and the
  // untouched room costs no memory.
  std::string content;
  while (true) {
    const size_t at = content.size();
    // A small file never gets the big reservation. The extra block is needed because the read that
    // finds the end at the cap still asks for a whole block.
    if (at >= kBlockSize && content.capacity() < kReadCap + kBlockSize) {
      content.reserve(kReadCap + kBlockSize);
      adviseLargeBuffer(content.data(), content.capacity());
    }
    Dword read = 0;
    bool ok = false;
    // The string grows by a whole block and is cut to what arrived: 65536 bytes plus a read of 100
    // end at 65636. A failed read keeps the earlier length.
    content.resize_and_overwrite(at + kBlockSize, [&](char* data, size_t) {
      ok = api_.ceReadFile(file.get(), data + at, kBlockSize, &read, nullptr) != 0;
      return at + (ok ? read : 0);
    });
    if (!ok) return fail(fmt::format("CeReadFile {}: {}", path, callError()));
    if (read == 0) break;
    // Tested after the block is added, so exactly 67108864 bytes pass and one more fails.
    if (content.size() > kReadCap) return fail("remote file too large");
  }
  // Gives back a mostly empty reservation: for 100000 bytes the limit is 265536, far below the
  // reserved 67174400. A file near the cap keeps its room and is spared the copy.
  if (content.capacity() > 2 * content.size() + kBlockSize) content.shrink_to_fit();
  return content;
}

Result<void> RemoteFiles::pushFile(const std::filesystem::path& local, std::string_view path) {
  // Opened before the target, so a missing local file fails before kCreateAlways creates or
  // empties anything on the terminal.
  const sys::Fd source(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return fail(systemError("open", local));
  auto wide = widePath(path);
  if (!wide) return std::unexpected(wide.error());
  RemoteHandle target(api_, api_.ceCreateFile(wide->c_str(), kGenericWrite, 0, nullptr,
                                              kCreateAlways, kFileAttributeNormal, nullptr));
  if (!validHandle(target.get()))
    return fail(fmt::format("CeCreateFile {}: {}", path, callError()));
  while (true) {
    const ssize_t got = ::read(source.get(), buffer_.data(), buffer_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", local));
    }
    if (got == 0) return {};
    Dword written = 0;
    // The message is built before the target's destructor runs, so closing the handle cannot
    // replace the error it reports.
    if (api_.ceWriteFile(target.get(), buffer_.data(), static_cast<Dword>(got), &written,
                         nullptr) == 0) {
      return fail(fmt::format("CeWriteFile {}: {}", path, callError()));
    }
    // A partial write is not resumed, and the target stays incomplete; installRemoteFile therefore
    // pushes to a side name.
    if (written < static_cast<Dword>(got)) return fail("short write");
  }
}

Result<void> RemoteFiles::deleteRemoteFile(std::string_view path) {
  auto wide = widePath(path);
  if (!wide) return std::unexpected(wide.error());
  if (api_.ceDeleteFile(wide->c_str()) != 0) return {};
  // Kept before remoteExists, whose own call can replace the last error.
  const std::string cause = callError();
  if (!remoteExists(path)) return {};
  return fail(fmt::format("CeDeleteFile {}: {}", path, cause));
}

Result<void> RemoteFiles::moveRemoteFile(std::string_view from, std::string_view to) {
  auto wideFrom = widePath(from);
  if (!wideFrom) return std::unexpected(wideFrom.error());
  auto wideTo = widePath(to);
  if (!wideTo) return std::unexpected(wideTo.error());
  if (api_.ceMoveFile(wideFrom->c_str(), wideTo->c_str()) != 0) return {};
  return fail(fmt::format("CeMoveFile {} -> {}: {}", from, to, callError()));
}

Result<void> RemoteFiles::installRemoteFile(const std::filesystem::path& local,
                                            std::string_view path) {
  const std::string fresh = std::string(path) + ".slnew";
  const std::string previous = std::string(path) + ".slold";
  (void)deleteRemoteFile(fresh);
  // The target is still untouched here. A partial copy stays behind, and the delete above clears
  // it on the next attempt.
  if (auto pushed = pushFile(local, fresh); !pushed) return pushed;
  (void)deleteRemoteFile(previous);
  // A move does not replace an existing file, so the target must leave its name before the new
  // copy can take it.
  if (remoteExists(path)) {
    if (auto moved = moveRemoteFile(path, previous); !moved) {
      (void)deleteRemoteFile(fresh);
      return moved;
    }
  }
  // The target's name is vacant between the two moves. If this one fails, the old file moves back
  // and the new copy stays under ".slnew".
  if (auto moved = moveRemoteFile(fresh, path); !moved) {
    (void)moveRemoteFile(previous, path);
    return moved;
  }
  (void)deleteRemoteFile(previous);
  return {};
}

Result<void> RemoteFiles::installWithRetry(const std::filesystem::path& local,
                                           std::string_view path, int attempts) {
  if (attempts <= 0) attempts = 1;
  Result<void> outcome;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    outcome = installRemoteFile(local, path);
    if (outcome) return outcome;
    clock_.sleepFor(kPollInterval);
  }
  return outcome;
}

Result<void> RemoteFiles::writeRemoteFile(std::string_view path, std::string_view bytes) {
  std::string name = (std::filesystem::temp_directory_path() / "sl_wince_XXXXXX").string();
  // mkostemp fills in the X's of the name in place, so the unlink, the messages and the install
  // use the real name.
  sys::Fd temporary(::mkostemp(name.data(), O_CLOEXEC));
  if (!temporary) return fail(systemError("open", name));
  struct Remove {
    const std::string& name;
    ~Remove() { ::unlink(name.c_str()); }
  } remove{name};
  // A write may take only part: after 4 of 10 bytes, the next starts at offset 4 and asks for 6.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t put = ::write(temporary.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", name));
    }
    done += static_cast<size_t>(put);
  }
  // Closed before the install, so that an error reported only now still stops it. release() keeps
  // the descriptor from being closed twice.
  if (::close(temporary.release()) != 0) return fail(systemError("close", name));
  return installRemoteFile(name, path);
}

Result<void> RemoteFiles::startRemoteProcess(std::string_view program, std::string_view arguments) {
  auto wideProgram = widePath(program);
  if (!wideProgram) return std::unexpected(wideProgram.error());
  // Lives outside the block below because its pointer is passed to the start call.
  std::optional<std::u16string> commandLine;
  if (!text::trim(arguments).empty()) {
    auto wide = widePath(fmt::format("\"{}\" {}", program, arguments));
    if (!wide) return std::unexpected(wide.error());
    commandLine = std::move(*wide);
  }
  ProcessInformation started{};
  if (api_.ceCreateProcess(wideProgram->c_str(), commandLine ? commandLine->c_str() : nullptr,
                           nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, &started) == 0) {
    return fail(fmt::format("CeCreateProcess {}: {}", program, callError()));
  }
  api_.ceCloseHandle(started.process);
  api_.ceCloseHandle(started.thread);
  return {};
}

bool RemoteFiles::agentLockHeld() {
  // Existence is asked first: a missing file fails to read as well and would look held.
  return remoteExists(paths::kAgentLock) && !readRemoteFile(paths::kAgentLock);
}

Result<void> RemoteFiles::waitAgentLock(bool held, clock::Duration timeout) {
  const auto deadline = clock_.steadyNow() + timeout;
  while (true) {
    // Tested before the time, so even a zero time-out gets one look. The comparison below is
    // strict: at exactly the deadline there is one more pause and look.
    if (agentLockHeld() == held) return {};
    if (clock_.steadyNow() > deadline) {
      return fail(held ? "exclusive Agent lock was not acquired"
                       : "exclusive Agent lock is still held");
    }
    clock_.sleepFor(kPollInterval);
  }
}

}  // namespace scanlume::wince
