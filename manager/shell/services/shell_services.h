#pragma once

// What the page asks of the desktop through the manager: an external address opened in the
// default browser, the event log opened in the text editor, and a folder chosen in the folder
// dialog. Each runs a program through the platform layer with an argument list.

#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

// Opens an http or https address that has a host; anything else (text that does not parse
// included) is "invalid_external_url" and starts nothing.
Result<void> openExternalURL(std::string_view address);

// POST /api/open-url {"url"} (at most 16 KiB): 200 {"ok": true}, or 400 with
// "invalid_json", "invalid_external_url" or the start failure; 405 "method_not_allowed".
httpserver::Handler openURLRoute();

// POST /api/manager/log/open: "Manager log opened by user" in the event log, then the text
// editor on it; 200 {"ok": true, "path"}, or 500 with the start failure and the path; 405
// "method not allowed".
httpserver::Handler openManagerLogRoute(EventLog& events);

// POST /api/ui/select-folder {"initial_path"} (at most 16 KiB): the dialog, open as long as
// the user needs; 200 {"ok": true, "cancelled", "path"}, 400 "invalid_json", 500 with the
// dialog's failure, 405 "method_not_allowed".
httpserver::Handler selectFolderRoute();

}  // namespace scanlume::manager
