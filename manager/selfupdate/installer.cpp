/*
 * Fetches the published installer entry and brings the file it names to disk.
 * fetchManagerComponent checks the entry in stages (HTTP status, key, publication, digest) and
 * returns it with an absolute URL; downloadInstaller relies on that URL and digest, so an entry
 * has to pass through the first before it reaches the second. installerPath names the target by
 * version, which lets a later attempt find the file an earlier one verified. Nothing is remembered
 * in memory between calls: a file already in place is hashed again each time.
 */
#include "manager/selfupdate/installer.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/errors/system_error.h"
#include "internal/files/digest.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/components/download_file.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxEntryReply = 4 * 1024 * 1024;
constexpr std::size_t kMaxErrorText = 4096;
constexpr auto kEntryDeadline = std::chrono::seconds(20);
constexpr auto kDownloadDeadline = std::chrono::seconds(600);

struct ManagerComponentReply {
  bool ok = false;
  Component component;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &ManagerComponentReply::ok),
                        json::field("component", &ManagerComponentReply::component));
  }
};

// Plain ASCII ranges, so the answer does not depend on the locale and the bytes of a multi-byte
// UTF-8 character match none of them. Neither slash is in the set, so a tag cannot add a path
// level.
bool isTagCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

std::string trimmedPrefix(std::string_view body) {
  // Cut first and trimmed after, so " busy \n" becomes "busy" and a long error page adds at most
  // 4096 bytes to the message.
  return std::string(text::trim(body.substr(0, kMaxErrorText)));
}

// The updates folder, narrowed to its owner when it was made wider before.
Result<void> privateFolder(const std::filesystem::path& folder) {
  if (auto made = files::ensureDir(folder, 0700); !made) return made;
  // Runs on a folder just made as well, so the mode ends at 0700 in both cases.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(systemError("chmod", folder));
  return {};
}

}  // namespace

// Removed characters leave no gap: "1.15/0" and "1.150" share the tag "1.150". The name therefore
// proves nothing about the file; the digest check in downloadInstaller does.
std::string installerVersionTag(std::string_view version) {
  std::string tag;
  for (char c : text::trim(version)) {
    if (isTagCharacter(c)) tag += c;
  }
  return tag.empty() ? "current" : tag;
}

std::filesystem::path installerPath(const DataFolder& folder, std::string_view version) {
  return folder.root / "updates" /
         ("ScanlumeConnectorSetup_" + installerVersionTag(version) + "_candidate.exe");
}

Result<Component> fetchManagerComponent(httpclient::Client& client, std::string_view baseURL) {
  // kInstallerEntryPath and relative entry URLs start with "/", so trailing slashes on the base
  // would be doubled.
  std::string_view base = baseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  httpclient::Request request;
  request.url = std::string(base) + std::string(kInstallerEntryPath);
  request.timeout = kEntryDeadline;
  request.headers.set("Cache-Control", "no-cache");
  auto reply = httpclient::sendReadingAtMost(client, request, kMaxEntryReply);
  if (!reply) {
    return std::unexpected(reply.error().wrap("сервер обновлений Corvel Delivery недоступен"));
  }
  // Tested before decoding, so an error page is reported by its status and text and not as
  // malformed JSON.
  if (reply->status != 200) {
    return fail(fmt::format("каталог Corvel Manager HTTP {}: {}", reply->status,
                            trimmedPrefix(reply->body)),
                ErrorKind::unavailable);
  }
  auto decoded = decodeJSON<ManagerComponentReply>(reply->body);
  if (!decoded) return std::unexpected(decoded.error().wrap("некорректный каталог Corvel Manager"));
  Component& entry = decoded->component;
  // An entry with another key counts as absent, so a different component's file is never taken for
  // the installer.
  if (!decoded->ok || entry.key != kManagerInstallerKey) {
    return fail("компонент Corvel Manager отсутствует в Corvel Delivery", ErrorKind::notFound);
  }
  // Trimming serves the test only; a digest of " " counts as missing. These cases read as "not
  // published", while a digest that is present but malformed fails below as a bad catalogue.
  if (!entry.available || text::trim(entry.url).empty() || text::trim(entry.version).empty() ||
      text::trim(entry.sha256).empty()) {
    return fail("установщик Corvel Manager пока не опубликован в Corvel Delivery",
                ErrorKind::notFound);
  }
  // The installer runs with elevation: only a file pinned by its digest (and its size, when
  // the entry gives one) may be started.
  if (auto pinned = checkPinnedFile(entry, PinnedSize::optional); !pinned) {
    return std::unexpected(pinned.error().wrap("некорректный каталог Corvel Manager"));
  }
  if (entry.url.starts_with('/')) entry.url = std::string(base) + entry.url;
  // `entry` is a reference into `decoded`, so without the move the component would be copied.
  return std::move(entry);
}

Result<std::uint64_t> downloadInstaller(httpclient::Client& client,
                                        const std::filesystem::path& target, const Component& entry,
                                        std::stop_token stop) {
  const std::filesystem::path folder = target.parent_path();
  // Comes before the present file is hashed: in a wider folder another user could still replace it
  // after the hash.
  if (auto made = privateFolder(folder); !made) return std::unexpected(made.error());
  // A file that is missing or cannot be hashed is no error here; it only means a download.
  if (auto present = files::fileSHA256(target);
      present && sameFile(entry, present->sha256, present->size)) {
    return present->size;
  }
  httpclient::Request request;
  request.url = entry.url;
  request.timeout = kDownloadDeadline;
  request.headers.set("Cache-Control", "no-cache");
  auto got = downloadToTemporary(client, {.request = std::move(request),
                                          .folder = folder,
                                          .folderMode = 0700,
                                          .temporaryPrefix = ".manager-update-",
                                          .fileMode = 0600,
                                          .maxBytes = kMaxComponentBytes,
                                          .stop = std::move(stop),
                                          .subject = "скачивание обновления",
                                          .nameAddressInFailures = false});
  if (!got) return std::unexpected(got.error());
  // Sizes are compared first, so a cut-off download is reported by its two sizes and not as a
  // digest mismatch. A size of 0 means the entry gave none, and the digest alone decides.
  if (entry.size > 0 && got->bytes() != static_cast<std::uint64_t>(entry.size)) {
    return fail(fmt::format("размер установщика {} вместо {}", got->bytes(), entry.size),
                ErrorKind::invalidInput);
  }
  // Hex digits may come in either case. Like the size failure, this return comes before replace(),
  // so whatever was at `target` is untouched.
  if (!text::equalsIgnoreAsciiCase(entry.sha256, got->sha256())) {
    return fail(fmt::format("SHA-256 установщика не совпал: получен {}", got->sha256()),
                ErrorKind::invalidInput);
  }
  clock::Clock& noWaits = clock::systemClock();  // a single attempt never waits
  if (auto moved = got->replace(target, 1, noWaits); !moved) {
    return std::unexpected(moved.error().wrap("не удалось сохранить установщик"));
  }
  return got->bytes();
}

}  // namespace scanlume::manager
