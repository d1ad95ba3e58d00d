/*
 * Serves the manager page, its pictures and the event log's tail, and recognises the page by its
 * markers. pageRoute() fills the placeholders of the built-in document on each request and sends
 * it under a policy made from the document's script digests. The handlers keep references to what
 * they are given, so the context and the event log must outlive them.
 */
#include "manager/shell/web/page.h"

#include "internal/crypto/crypto.h"
#include "internal/httpserver/replies.h"
#include "internal/json/value.h"
#include "internal/text/replace.h"
#include "internal/version/version.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/web/page_document.h"
#include "manager/shell/web/pictures.h"

namespace scanlume::manager {

namespace {

// Only the page's own inline scripts may run (each allowed by its digest), so that a name or
// message from outside that ever reached the document as markup could not act with the session
// token. Images may come from anywhere on the web: the store's logo may be served over http.
std::string pagePolicy() {
  std::string scripts;
  for (std::string_view digest : managerPageScriptDigests()) {
    // The digests are raw bytes, while a policy source needs them in base64 within quotes. The
    // leading space separates each from the one before.
    scripts += " 'sha256-" + crypto::base64Encode(digest) + "'";
  }
  return "default-src 'self'; script-src" + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' https: http: data:; "
         "connect-src 'self'; frame-ancestors 'none'";
}

constexpr std::string_view kPictureCache = "no-store, no-cache, must-revalidate, max-age=0";

void writePicture(httpserver::ResponseWriter& w, std::string_view type, std::string_view bytes) {
  w.header().set("Content-Type", std::string(type));
  w.header().set("Cache-Control", std::string(kPictureCache));
  w.writeHeader(200);
  w.write(bytes);
}

}  // namespace

bool isManagerPage(std::string_view text) {
  static const std::string comment = "<!-- Corvel Manager " + std::string(kVersion) + " -->";
  // All three markers are required, so a page of another version fails on the comment even when
  // both ids are there.
  return text.find(comment) != std::string_view::npos &&
         text.find(R"(id="page-home")") != std::string_view::npos &&
         text.find(R"(id="settingsNav")") != std::string_view::npos;
}

httpserver::Handler pageRoute(const PageContext& context) {
  return [&context](httpserver::Request& request, httpserver::ResponseWriter& w) {
    const std::string& path = request.path;
    if (path == "/" || path == "/index.html") {
      // Built once, at the first page request. It stays valid for every served copy because no
      // placeholder lies inside a script; a value filled in there would change the script's digest
      // and the browser would refuse to run it.
      static const std::string policy = pagePolicy();
      std::string page =
          text::replaceAll(std::string(managerPageDocument()), "{{.Version}}", kVersion);
      page = text::replaceAll(std::move(page), "{{.Theme}}", context.theme());
      page = text::replaceAll(std::move(page), "{{.SessionToken}}", context.sessionToken);
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.header().set("Content-Security-Policy", policy);
      // The served copy holds the session token and the current theme, so no cache may keep it.
      w.header().set("Cache-Control", "no-store");
      w.writeHeader(200);
      w.write(page);
    } else if (path == "/favicon.ico" || path == "/scanlume-manager.ico") {
      writePicture(w, "image/x-icon", managerIcon());
    } else if (path == "/scanlume-manager.png") {
      writePicture(w, "image/png", managerImage());
    } else {
      httpserver::notFound(w);
    }
  };
}

httpserver::Handler managerLogsRoute(const EventLog& events) {
  return [&events](httpserver::Request&, httpserver::ResponseWriter& w) {
    // 262144 bytes are 256 * 1024, which bounds the reply however long the log grows.
    writeReply(w, 200,
               json::Value::object(
                   {{"ok", true}, {"log", events.tail(262144)}, {"path", events.path().string()}}));
  };
}

}  // namespace scanlume::manager
