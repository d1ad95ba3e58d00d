#include "manager/shell/web/page.h"

#include "internal/httpserver/replies.h"
#include "internal/json/value.h"
#include "internal/version/version.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/web/pictures.h"

namespace scanlume::manager {

namespace {

// The page until the full manager page is built into the program: the document title and the
// three markers, so that the manager's own start-up and window find it.
constexpr std::string_view kPageTemplate = R"(<!DOCTYPE html>
<html lang="ru" data-theme="{{.Theme}}">
<head>
<meta charset="utf-8">
<meta name="corvel-manager-version" content="{{.Version}}">
<meta name="corvel-manager-theme" content="{{.Theme}}">
<meta name="corvel-manager-session" content="{{.SessionToken}}">
<title>Corvel Manager</title>
<link rel="icon" href="/favicon.ico?v={{.Version}}">
</head>
<body>
<!-- Corvel Manager {{.Version}} -->
<main id="page-home">
<h1>Corvel Manager</h1>
<p>v{{.Version}}</p>
</main>
<nav id="settingsNav" hidden></nav>
</body>
</html>
)";

constexpr std::string_view kPictureCache = "no-store, no-cache, must-revalidate, max-age=0";

void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

void writePicture(httpserver::ResponseWriter& w, std::string_view type, std::string_view bytes) {
  w.header().set("Content-Type", std::string(type));
  w.header().set("Cache-Control", std::string(kPictureCache));
  w.writeHeader(200);
  w.write(bytes);
}

}  // namespace

bool isManagerPage(std::string_view text) {
  static const std::string comment = "<!-- Corvel Manager " + std::string(kVersion) + " -->";
  return text.find(comment) != std::string_view::npos &&
         text.find(R"(id="page-home")") != std::string_view::npos &&
         text.find(R"(id="settingsNav")") != std::string_view::npos;
}

httpserver::Handler pageRoute(const PageContext& context) {
  return [&context](httpserver::Request& request, httpserver::ResponseWriter& w) {
    const std::string& path = request.path;
    if (path == "/" || path == "/index.html") {
      std::string page(kPageTemplate);
      replaceAll(page, "{{.Version}}", kVersion);
      replaceAll(page, "{{.Theme}}", context.theme());
      replaceAll(page, "{{.SessionToken}}", context.sessionToken);
      w.header().set("Content-Type", "text/html; charset=utf-8");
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
    writeReply(w, 200,
               json::Value::object(
                   {{"ok", true}, {"log", events.tail(262144)}, {"path", events.path().string()}}));
  };
}

}  // namespace scanlume::manager
