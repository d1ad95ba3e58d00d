/*
 * Registers two routes: one serves files from the asset folder by name, the other returns the
 * public settings as JSON. A file request passes a name check, the open, a check for a regular
 * file and the choice of a type, and a failure in the first three steps gives the same 404. The
 * route handlers share ownership of the state they use, so it lives as long as they do.
 */
#include "cmd/connector/runtime/asset_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/connector/runtime/assets.h"
#include "cmd/connector/runtime/public_settings.h"
#include "internal/httpserver/content.h"
#include "internal/httpserver/mime.h"
#include "internal/httpserver/replies.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"

namespace scanlume::runtime {
namespace {

// A type for content whose name says nothing: the common media signatures, else text or bytes.
std::string sniffContentType(std::string_view head) {
  struct Signature {
    std::size_t offset;
    std::string_view bytes;
    const char* type;
  };
  // The first match wins. WebP and MP4 have their marks further in: "WEBP" follows "RIFF" and a
  // four-byte size, and "ftyp" follows a four-byte box size.
  static constexpr Signature kSignatures[] = {
      {0, "\x89PNG\r\n\x1a\n", "image/png"},
      {0, "\xff\xd8\xff", "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {0, "BM", "image/bmp"},
      {8, "WEBP", "image/webp"},
      {4, "ftyp", "video/mp4"},
      {0, "\x1a\x45\xdf\xa3", "video/webm"},
      {0, "OggS", "application/ogg"},
      {0, "%PDF-", "application/pdf"},
      {0, "ID3", "audio/mpeg"},
  };
  for (const Signature& s : kSignatures) {
    // The length is checked first because substr throws when the offset lies beyond the end, as it
    // would for a 3-byte file and offset 8.
    if (head.size() >= s.offset + s.bytes.size() &&
        head.substr(s.offset, s.bytes.size()) == s.bytes) {
      return s.type;
    }
  }
  // Tab, line feed, form feed, carriage return and escape are not in this set, since plain text
  // may contain them.
  const bool binary =
      head.find_first_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0e\x0f\x10\x11"
                                          "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1c\x1d\x1e\x1f",
                                          28)) != std::string_view::npos;
  if (!binary && text::isValidUtf8(head)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void handleAssetFile(const AssetRouteContext& context, httpserver::Request& request,
                     httpserver::ResponseWriter& w) {
  // Relies on the router passing only paths that begin with the prefix; substr would throw on a
  // shorter path.
  std::string_view rest = std::string_view(request.path).substr(kAssetsPrefix.size());
  // Without a separator find_last_of gives npos, and adding 1 wraps to 0, so the name is the whole
  // rest.
  const std::string_view name = rest.substr(rest.find_last_of("/\\") + 1);
  // Only regular files directly inside the folder: no empty or dot-only names, no separators,
  // no links.
  if (name.empty() || name.find_first_not_of('.') == std::string_view::npos ||
      rest.find_first_of("/\\") != std::string_view::npos) {
    httpserver::notFound(w);
    return;
  }
  const std::filesystem::path path = AssetPaths(context.dataDir).folder / std::string(name);
  // O_NOFOLLOW makes the open fail when the name is a symbolic link. O_NONBLOCK keeps it from
  // hanging on a FIFO without a writer, which the check below then refuses.
  const sys::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) {
    httpserver::notFound(w);
    return;
  }
  const int fd = file.get();
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the file served even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    httpserver::notFound(w);
    return;
  }
  std::string type = httpserver::contentTypeByExtension(httpserver::fileExtension(name));
  if (type.empty()) {
    std::string head(512, '\0');
    // pread leaves the file position at the start for serving. A failed read gives an empty head,
    // and the request goes on.
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    type = sniffContentType(head);
  }
  w.header().set("Content-Type", type);
  // Tells browsers to keep to the type chosen here and not to guess their own.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Accept-Ranges", "bytes");
  // Browsers may keep the file for a year without asking again, so changed content needs a new
  // name to be seen.
  w.header().set("Cache-Control", "public,max-age=31536000,immutable");
  httpserver::serveOpenFile(request, w, fd, info);
}

void handlePublicSettings(PublicSettings& settings, httpserver::ResponseWriter& w) {
  // The result wraps a pointer to finished JSON text, hence the two stars below; only the error
  // body is built here.
  auto reply = settings.reply();
  if (!reply) {
    httpserver::writeJSON(w, 500, json::Value::object({{"detail", reply.error().message}}));
    return;
  }
  httpserver::writeJSONText(w, 200, **reply);
}

}  // namespace

void registerAssetRoutes(httpserver::Router& router, AssetRouteContext context) {
  // Must come before the context is moved below, or the settings would be made from an emptied
  // one. This one object serves all requests to its route.
  auto settings = std::make_shared<PublicSettings>(context);
  router.handle("/api/public-settings",
                [settings](httpserver::Request&, httpserver::ResponseWriter& w) {
                  handlePublicSettings(*settings, w);
                });
  auto shared = std::make_shared<const AssetRouteContext>(std::move(context));
  router.handle(std::string(kAssetsPrefix),
                [shared](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  handleAssetFile(*shared, request, w);
                });
}

}  // namespace scanlume::runtime
