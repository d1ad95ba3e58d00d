// The product image store: files named by the SHA-256 of their bytes under DataHub/images,
// uploaded by the paired 1C side and read by terminals on the LAN without a token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "cmd/connector/storegateway/gateway.h"
#include "cmd/connector/storegateway/images.h"
#include "cmd/connector/storegateway/replies.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/error.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/mime.h"
#include "internal/httpserver/replies.h"
#include "internal/managerstore/managerstore.h"
#include "internal/sys/fd.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::storegateway {
namespace {

// Upload and PUT share this limit. It equals 16777216 bytes, and a body of exactly that size is
// still accepted.
constexpr std::size_t kMaxImage = 16 * 1024 * 1024;
constexpr std::size_t kSniffBytes = 512;
constexpr std::string_view kImagePrefix = "/api/store-gateway/v1/images/";

// The whole body, or nullopt when it cannot be read or exceeds the image limit.
std::optional<std::string> readImageBody(httpserver::Request& request) {
  // The prefix asked for is one byte longer than the limit: 16777216 bytes pass, while a
  // 16777217th byte shows that the body is too long.
  auto body = request.readPrefix(kMaxImage + 1);
  if (!body || body->size() > kMaxImage) return std::nullopt;
  return std::move(*body);
}

// Writes the bytes under a temporary name of their own and renames it over the file, so that
// readers see the old file or the whole new one, and two writers of one image both succeed.
Result<void> storeImage(const std::filesystem::path& target, std::string_view bytes) {
  // A PUT depends on this for its two-digit folder, which imageByHash does not make itself;
  // uploadImage has already made it by the time it gets here.
  if (auto made = files::ensureDir(target.parent_path(), 0700); !made) return made;
  return files::writeFileAtomic(target, bytes, 0600);
}

// Changes only A to Z, whatever the locale. Digests are stored in lower case, so a URL with a
// digest in capitals has to be folded before it can name a file.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips every quote at both ends, so "abc" with or without quotes compares equal to the digest
// abc. A weak tag such as W/"abc" keeps its W/ and so does not match. The result is a view into
// the argument and must not outlive it.
std::string_view trimQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Serves the stored image: sniffed type, cached for a year by its digest, 304 when the client
// holds it already.
void serveImage(httpserver::Request& request, httpserver::ResponseWriter& w,
                const std::filesystem::path& path, const std::string& digest) {
  // O_NOFOLLOW makes the open fail when the final name is a symbolic link, which ends in the 500
  // below and not in a read of the link's target.
  const sys::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    if (errno == ENOENT) return writeDetail(w, 404, "image_not_cached");
    return writeDetail(w, 500, systemError("open", path).message);
  }
  const int fd = file.get();
  struct stat info {};
  // The size is taken from the open descriptor, not from the path: if a writer renames a new file
  // over the path meanwhile, the length and the bytes still belong to the same file.
  if (::fstat(fd, &info) != 0) return writeDetail(w, 500, systemError("stat", path).message);

  std::string head(kSniffBytes, '\0');
  // pread leaves the file offset at 0, so the copy loop below still starts with the first byte. A
  // failed read gives an empty head and the type is sniffed from that.
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  w.header().set("Content-Type", httpserver::sniffContentType(head));
  // A year (365 * 86400 s) and "immutable" hold because the URL names the hash of the bytes: other
  // bytes would have another URL.
  w.header().set("Cache-Control", "public, max-age=31536000, immutable");
  w.header().set("ETag", "\"" + digest + "\"");
  // Whatever the bytes look like, a browser never runs them as a page of this origin.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Security-Policy", "sandbox");
  // Checked after the headers are set, so that a 304 carries the tag and the cache lifetime too,
  // and before Content-Length, which it goes without.
  if (trimQuotes(request.headers.get("If-None-Match")) == digest) return w.writeHeader(304);

  w.header().set("Content-Length", std::to_string(info.st_size));
  w.writeHeader(200);
  if (request.method == "HEAD") return;
  std::array<char, 64 * 1024> buffer;
  // The status has been written by now, so a read error or a failed write can only end the
  // transfer early; it cannot become an error reply.
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) return;
    if (!w.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace

// A digest starting with ab12 gives images/ab/ab12... under the data folder. The digest is not
// checked here: callers pass either a computed hash or one already found to be 64 lower-case hex
// digits.
std::filesystem::path imagePath(const std::filesystem::path& dataDir, std::string_view digest) {
  return std::filesystem::path(managerstore::ImagesDir(dataDir.string())) /
         std::string(digest.substr(0, 2)) / std::string(digest);
}

// The caller need not know the hash: it is computed from the body and returned as sha256, which is
// then the name to read the image by.
void Gateway::uploadImage(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.method != "POST") return writeDetail(w, 405, "method_not_allowed");
  if (!authorize(request, w)) return;
  auto body = readImageBody(request);
  // An empty body gets the same answer as an oversized one.
  if (!body || body->empty()) return writeDetail(w, 413, "image_too_large");

  const std::string digest = crypto::sha256Hex(*body);
  const std::filesystem::path target = imagePath(context_.dataDir, digest);
  if (auto made = files::ensureDir(target.parent_path(), 0700); !made) {
    return writeDetail(w, 500, made.error().message);
  }
  auto stored = files::readFileIfExists(target);
  // True when the file is absent, cannot be read or holds other bytes, so uploading an image again
  // also replaces a damaged copy. Equal bytes leave the file untouched.
  const bool changed = !stored || !*stored || **stored != *body;
  if (changed) {
    if (auto written = storeImage(target, *body); !written) {
      return writeDetail(w, 500, written.error().message);
    }
  }
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"cached", true},
                                             {"changed", changed},
                                             {"mime", httpserver::sniffContentType(*body)},
                                             {"ok", true},
                                             {"sha256", digest},
                                             {"size", static_cast<std::int64_t>(body->size())}}));
}

void Gateway::imageByHash(httpserver::Request& request, httpserver::ResponseWriter& w) {
  // The prefix is cut by length without being compared, and substr throws when the path is
  // shorter, so only paths under kImagePrefix may be routed here.
  const std::string digest =
      lowerASCII(text::trim(std::string_view(request.path).substr(kImagePrefix.size())));
  if (digest.size() != 64) return writeDetail(w, 400, "sha256_required");
  // Together with the length check this keeps separators and dots out of the path built next.
  if (!std::ranges::all_of(digest, text::isLowerHexDigit))
    return writeDetail(w, 400, "sha256_invalid");
  const std::filesystem::path target = imagePath(context_.dataDir, digest);

  if (request.method == "GET") {
    // Reads ask for no token; the caller's address decides.
    if (!httpserver::isPrivateLANRequest(request)) return writeDetail(w, 403, "private_lan_only");
    return serveImage(request, w, target, digest);
  }
  if (request.method != "PUT") return writeDetail(w, 405, "method_not_allowed");
  if (!authorize(request, w)) return;
  auto body = readImageBody(request);
  if (!body) return writeDetail(w, 413, "image_too_large");
  // The digest in the URL is only the client's claim. Storing bytes under a name that is not their
  // hash would break the year-long caching done by serveImage.
  if (crypto::sha256Hex(*body) != digest) return writeDetail(w, 422, "image_hash_mismatch");
  if (auto written = storeImage(target, *body); !written) {
    return writeDetail(w, 500, written.error().message);
  }
  httpserver::writeJSON(w, 200,
                        json::Value::object({{"cached", true},
                                             {"ok", true},
                                             {"sha256", digest},
                                             {"size", static_cast<std::int64_t>(body->size())}}));
}

}  // namespace scanlume::storegateway
