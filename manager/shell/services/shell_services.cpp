/*
 * Answers the page's requests for a browser, a text editor or a folder dialog by calling the
 * platform layer. Each route checks the method first, then does its work and replies in JSON.
 * Bodies are read through readTextField, and the web address is checked in openExternalURL before
 * anything starts.
 */
#include "manager/shell/services/shell_services.h"

#include <boost/url/parse.hpp>

#include "internal/json/value.h"
#include "internal/platform/shell_open.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/shell/replies/replies.h"

namespace scanlume::manager {

namespace {

constexpr std::size_t kMaxBody = 16 * 1024;

}  // namespace

Result<void> openExternalURL(std::string_view address) {
  address = text::trim(address);
  auto url = boost::urls::parse_uri(address);
  if (!url) return fail("invalid_external_url", ErrorKind::invalidInput);
  const std::string scheme = text::toLowerAscii(url->scheme());
  if ((scheme != "http" && scheme != "https") || url->encoded_host().empty()) {
    return fail("invalid_external_url", ErrorKind::invalidInput);
  }
  return platform::openInBrowser(std::string(address));
}

httpserver::Handler openURLRoute() {
  return [](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method_not_allowed")) return;
    auto url = readTextField(request, kMaxBody, "url");
    // Any read failure, an oversized body included, gets this one answer. A body of {} is read as
    // an empty address instead, which has no scheme and ends as "invalid_external_url".
    if (!url) return writeFailure(w, 400, "invalid_json");
    if (auto opened = openExternalURL(*url); !opened) {
      return writeFailure(w, 400, opened.error().message);
    }
    writeReply(w, 200, json::Value::object({{"ok", true}}));
  };
}

// The handler keeps a reference to events, so the log must outlive it.
httpserver::Handler openManagerLogRoute(EventLog& events) {
  return [&events](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method not allowed")) return;
    // Written before the editor starts, so the request is on record even when the start fails.
    events.write("Manager log opened by user");
    const std::string path = events.path().string();
    if (auto opened = platform::openInTextEditor(path); !opened) {
      return writeReply(w, 500,
                        json::Value::object(
                            {{"ok", false},
                             {"error", "не удалось открыть TXT-журнал: " + opened.error().message},
                             {"path", path}}));
    }
    writeReply(w, 200, json::Value::object({{"ok", true}, {"path", path}}));
  };
}

httpserver::Handler selectFolderRoute() {
  return [](httpserver::Request& request, httpserver::ResponseWriter& w) {
    if (!requireMethod(request, w, "POST", "method_not_allowed")) return;
    auto initial = readTextField(request, kMaxBody, "initial_path");
    if (!initial) return writeFailure(w, 400, "invalid_json");
    auto chosen = platform::pickFolder(std::string(text::trim(*initial)));
    if (!chosen) return writeFailure(w, 500, chosen.error().message);
    // A cancelled dialog is a normal result with status 200; the page tells it apart by
    // "cancelled".
    writeReply(w, 200,
               json::Value::object(
                   {{"ok", true}, {"cancelled", chosen->cancelled}, {"path", chosen->path}}));
  };
}

}  // namespace scanlume::manager
