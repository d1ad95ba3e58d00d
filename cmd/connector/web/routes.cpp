#include "cmd/connector/web/routes.h"

#include "cmd/connector/web/admin_login.h"
#include "cmd/connector/web/web_files.h"
#include "internal/httpserver/mime.h"
#include "internal/httpserver/replies.h"

namespace scanlume::web {

namespace {

void writeFile(httpserver::ResponseWriter& w, std::string_view contentType,
               std::string_view cacheControl, std::string_view content) {
  if (!contentType.empty()) w.header().set("Content-Type", std::string(contentType));
  w.header().set("Cache-Control", std::string(cacheControl));
  w.writeHeader(200);
  w.write(content);
}

// The page itself is never cached: a new release must reach the terminals at their next load.
void handleIndexPage(httpserver::Request&, httpserver::ResponseWriter& w) {
  auto page = webFile("web/index.html");
  if (!page) return httpserver::writeTextError(w, 500, "web/index.html: file does not exist");
  writeFile(w, "text/html; charset=utf-8", "no-store", *page);
}

// The file of the set a request path names: "/static/..." and "/manifest.webmanifest".
std::string filePathFor(std::string_view requestPath) {
  std::string_view path = requestPath;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.starts_with("static/")) return "web/" + std::string(path);
  if (path == "manifest.webmanifest") return "web/static/manifest.webmanifest";
  return {};
}

void handleWebFiles(httpserver::Request& request, httpserver::ResponseWriter& w) {
  if (request.path == "/") return handleIndexPage(request, w);
  const std::string path = filePathFor(request.path);
  auto content = path.empty() ? std::nullopt : webFile(path);
  if (!content) return httpserver::notFound(w);
  // Versioned by the page's "?v=" query, so an hour of caching never outlives a release.
  writeFile(w, httpserver::contentTypeByExtension(httpserver::fileExtension(path)),
            "public,max-age=3600", *content);
}

}  // namespace

void registerWebRoutes(httpserver::Router& router, WebContext context) {
  router.handle("/sl", handleIndexPage);
  router.handle("/", handleWebFiles);
  router.handle("/api/admin/login",
                [login = AdminLogin(std::move(context))](httpserver::Request& request,
                                                         httpserver::ResponseWriter& w) {
                  login.handle(request, w);
                });
}

}  // namespace scanlume::web
