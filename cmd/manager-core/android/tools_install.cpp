/*
 * Installs the Android platform tools, or only records the path when an adb is already found.
 * installPlatformTools() drives the steps: download() streams the archive to one fixed file and
 * hashes it, the digest is compared, unpack() fills a staging folder, and renames put that folder
 * under the live name while the replaced one is kept. The new adb then runs once from its final
 * place, and restorePrevious() brings the old folder back if that run fails. The order matters:
 * nothing is unpacked before the digest matches, and the live folder is untouched until adb.exe is
 * found in staging.
 */
#include "cmd/manager-core/android/tools_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cmd/manager-core/android/android.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/platform/program_run.h"
#include "internal/sync/mutex.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::managercore {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kArchiveLimit = 200ull * 1024 * 1024;
inline constexpr std::uint64_t kArchiveMinimum = 1024 * 1024;
inline constexpr std::uint64_t kEntryLimit = 100ull * 1024 * 1024;
inline constexpr std::string_view kEntryPrefix = "platform-tools/";

// A failure on this computer: the folders, the files, the settings.
std::unexpected<Error> failure(std::string message) {
  return fail(std::move(message));
}

// The download failed, or what it brought is not the official tools.
std::unexpected<Error> downloadFailure(std::string message) {
  return fail(std::move(message), ErrorKind::unavailable);
}

// Keeps only the text, so that failure() makes the error. Without the qualification the function
// would call itself.
std::string systemError(std::string_view operation, const fs::path& path, int error) {
  return scanlume::systemError(operation, path, error).message;
}

// Staging, live and previous sit side by side in tools, so the swap renames folders and copies no
// files. The member order counts: archive is built from downloads, which must be initialised
// first.
struct Folders {
  fs::path downloads, archive, staging, live, previous;
  explicit Folders(const fs::path& data)
      : downloads(data / "downloads"),
        archive(downloads / "platform-tools-latest-windows.zip.download"),
        staging(data / "tools" / "platform-tools.new"),
        live(data / "tools" / "platform-tools"),
        previous(data / "tools" / "platform-tools.previous") {}
};

struct Download {
  std::string sha256;
  std::uint64_t written = 0;
};

// Steps 3 and 4: the archive streamed to its file, at most kArchiveLimit bytes of it, hashed on
// the way.
Result<Download> download(const AndroidOptions& android, const fs::path& archive) {
  httpclient::Client client(httpclient::ClientOptions{.timeout = 300s});
  httpclient::Request request;
  request.url = android.platformToolsURL;
  request.headers.set("User-Agent", "Scanlume-Manager/" + std::string(kVersion));

  int status = 0;
  sys::Fd file;
  int createError = 0;
  bool writeFailed = false;
  bool capReached = false;
  Download result;
  crypto::Sha256 digest;
  httpclient::Stream stream;
  stream.onHead = [&](const httpclient::Response& head) {
    status = head.status;
    if (status != 200) return false;
    file.reset(
        ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    // Saved at once, since errno may change before the stream has ended and the message is built.
    if (!file) createError = errno;
    return file.valid();
  };
  stream.onData = [&](std::string_view data) {
    // With 100 bytes of room and 150 arriving, the first 100 are hashed and written, and the false
    // returned below ends the stream. An archive of exactly kArchiveLimit bytes does not set
    // capReached, because its last piece equals the room left.
    const std::uint64_t room = kArchiveLimit - result.written;
    if (data.size() > room) {
      data = data.substr(0, room);
      capReached = true;
    }
    digest.update(data);
    while (!data.empty()) {
      const ssize_t n = ::write(file.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed = true;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      result.written += static_cast<std::uint64_t>(n);
    }
    return !capReached;
  };
  auto response = client.stream(request, stream);
  // A status of 0 means that onHead saw no reply. The status tests come before the file test
  // because a reply other than 200 also leaves the file unopened, and must not be reported as a
  // failed open.
  if (status == 0) {
    return downloadFailure("скачивание ADB: " +
                           (response ? std::string("no reply") : response.error().message));
  }
  if (status != 200) return downloadFailure("скачивание ADB: HTTP " + std::to_string(status));
  if (!file) return failure(systemError("open", archive, createError));
  // Reaching the cap ends the stream early, so a failed response is accepted in that case; the
  // digest check then decides on the cut archive.
  const bool copied = !writeFailed && (response || capReached);
  // release() gives up the descriptor, so that sys::Fd does not close it a second time. The result
  // is checked because a late write error can show up only here.
  const bool closed = ::close(file.release()) == 0;
  if (!copied || !closed || result.written < kArchiveMinimum) {
    ::unlink(archive.c_str());
    return downloadFailure("неполный архив ADB");
  }
  result.sha256 = digest.finishHex();
  return result;
}

using ZipArchive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

bool isFolderEntry(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/') || name.ends_with('\\')) return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  // The Unix mode is in the upper 16 bits: 0x41ED0000 gives 0x41ED, octal 040755, a folder.
  if (system == ZIP_OPSYS_UNIX) return S_ISDIR(attributes >> 16);
  return system == ZIP_OPSYS_DOS && (attributes & 0x10) != 0;
}

// One file entry copied to its target, at most kEntryLimit bytes.
Result<void> unpackFile(zip_t* archive, zip_uint64_t index, const fs::path& target) {
  if (auto made = files::ensureDir(target.parent_path(), 0755); !made) {
    return failure(made.error().message);
  }
  zip_file_t* entry = zip_fopen_index(archive, index, 0);
  if (!entry) return failure(zip_strerror(archive));
  sys::Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file) {
    // Taken before zip_fclose, which may change errno.
    const int error = errno;
    zip_fclose(entry);
    return failure(systemError("open", target, error));
  }
  // "<nil>" stands for no error. Both results go into the message, so a failed close after a good
  // copy reads "<nil>" and then the close error.
  std::string copyError = "<nil>";
  char buffer[65536];
  std::uint64_t copied = 0;
  while (copied < kEntryLimit) {
    const zip_int64_t want =
        static_cast<zip_int64_t>(std::min<std::uint64_t>(sizeof buffer, kEntryLimit - copied));
    const zip_int64_t n = zip_fread(entry, buffer, static_cast<zip_uint64_t>(want));
    if (n < 0) {
      copyError = zip_file_strerror(entry);
      break;
    }
    if (n == 0) break;
    if (::write(file.get(), buffer, static_cast<std::size_t>(n)) != n) {
      copyError = systemError("write", target, errno);
      break;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  const std::string closeError =
      ::close(file.release()) == 0 ? "<nil>" : systemError("close", target, errno);
  zip_fclose(entry);
  if (copyError != "<nil>" || closeError != "<nil>") {
    return failure("распаковка ADB: " + copyError + " " + closeError);
  }
  return {};
}

// Steps 6 to 8.
Result<void> unpack(const Folders& folders) {
  int openError = 0;
  ZipArchive archive(zip_open(folders.archive.c_str(), ZIP_RDONLY, &openError), zip_discard);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, openError);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    ::unlink(folders.archive.c_str());
    return downloadFailure("архив ADB повреждён: " + message);
  }
  std::error_code ignored;
  // A run that failed earlier may have left files here, and they would go live with the new ones.
  fs::remove_all(folders.staging, ignored);
  if (auto made = files::ensureDir(folders.staging, 0755); !made) {
    return failure(made.error().message);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (!raw) continue;
    const std::string name = toolsEntryPath(raw);
    if (name.empty()) continue;
    const fs::path target = folders.staging / name;
    // Takes the raw name, because the cleaned one has lost its closing slash:
    // "platform-tools/lib/" becomes "lib".
    if (isFolderEntry(archive.get(), index, raw)) {
      (void)files::ensureDir(target, 0755);
      continue;
    }
    if (auto unpacked = unpackFile(archive.get(), index, target); !unpacked) return unpacked;
  }
  return {};
}

// Puts the replaced tools back under the live name.
void restorePrevious(const Folders& folders) {
  // After a failed first installation there is no previous folder; the rename then fails and its
  // error is dropped.
  std::error_code ignored;
  fs::rename(folders.previous, folders.live, ignored);
}

}  // namespace

// Splits the part after the prefix at slashes and keeps a stack of elements. For
// "platform-tools/lib//./x/../fastboot.exe" the stack grows to lib, x; ".." takes x off again, and
// "lib/fastboot.exe" remains. The prefix test is case-sensitive and runs after back-slashes are
// turned.
std::string toolsEntryPath(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.starts_with(kEntryPrefix)) return {};
  const std::string_view rest = std::string_view(name).substr(kEntryPrefix.size());
  if (rest.empty()) return {};
  const bool rooted = rest.starts_with('/');
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view element = rest.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // With nothing left to take off, ".." is kept so that the final test sees it:
    // "a/../../evil.exe" ends as "../evil.exe" and is refused.
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..")
        elements.pop_back();
      else if (!rooted)
        elements.push_back(element);
      continue;
    }
    elements.push_back(element);
  }
  std::string clean;
  for (const std::string_view element : elements) {
    if (!clean.empty()) clean += '/';
    clean += element;
  }
  // An absolute name, one that cleans to nothing or one that climbs out is not unpacked.
  if (rooted || clean.empty() || clean.starts_with("..")) return {};
  return clean;
}

Result<ToolsInstalled> installPlatformTools(const AndroidContext& context,
                                            runtimecfg::RuntimeConfig& config) {
  // Held until the method returns, because the archive, staging, live and previous names are fixed
  // and two runs would overwrite each other's files.
  sync::Lock turn(*context.toolsInstallation);
  const runtimecfg::RuntimeConfig loaded = config;
  if (const fs::path found = findADB(context, config.adb_path); !found.empty()) {
    config.adb_path = found.string();
    (void)context.config->save(loaded, config);
    return ToolsInstalled{found.string(), "ADB уже установлен"};
  }
  const Folders folders(context.dataDir);
  if (auto made = files::ensureDir(folders.downloads, 0755); !made) {
    return failure(made.error().message);
  }
  auto downloaded = download(context.options, folders.archive);
  if (!downloaded) return std::unexpected(downloaded.error());

  const std::string& expected = context.options.platformToolsSHA256;
  if (downloaded->sha256 != text::toLower(expected)) {
    ::unlink(folders.archive.c_str());
    return downloadFailure("архив ADB повреждён: SHA256 не совпал: получен " + downloaded->sha256 +
                           ", ожидался " + expected);
  }
  if (auto unpacked = unpack(folders); !unpacked) return std::unexpected(unpacked.error());

  const fs::path stagedADB = folders.staging / "adb.exe";
  std::error_code error;
  // Tested while the live tools are still in place, so an archive without adb.exe does not disturb
  // them.
  if (!fs::is_regular_file(stagedADB, error)) {
    return downloadFailure("adb.exe отсутствует в официальном архиве");
  }
  // Entry modes are not taken from the archive; the one program the core runs is made
  // executable here, where the system asks for that bit.
  ::chmod(stagedADB.c_str(), 0755);

  // Only one replaced version is kept. The older one has to go first, since a folder can't be
  // renamed over one that has files in it.
  fs::remove_all(folders.previous, error);
  if (fs::exists(folders.live, error)) fs::rename(folders.live, folders.previous, error);
  fs::rename(folders.staging, folders.live, error);
  if (error) {
    restorePrevious(folders);
    return failure("установка ADB: " + error.message());
  }
  ::unlink(folders.archive.c_str());

  const fs::path adb = folders.live / "adb.exe";
  const platform::ProgramRun check = platform::runProgram(adb, {"version"}, *context.clock, 10s);
  if (check.failure) {
    // The live name must be free before the replaced tools can be renamed back to it.
    fs::remove_all(folders.live, error);
    restorePrevious(folders);
    return downloadFailure("проверка adb.exe: " + *check.failure);
  }
  // Made absolute so that the saved path does not depend on the working folder when dataDir is
  // relative.
  config.adb_path = fs::absolute(adb).string();
  if (auto saved = context.config->save(loaded, config); !saved) {
    return failure(saved.error().message);
  }
  return ToolsInstalled{config.adb_path,
                        "Официальные Android Platform Tools установлены и проверены"};
}

}  // namespace scanlume::managercore
