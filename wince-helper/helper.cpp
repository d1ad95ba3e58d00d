/*
 * Runs one command word against the terminal. runHelper loads the library, opens the session and
 * builds RemoteFiles over it, then hands dispatch the word and the remaining arguments. A step
 * that fails puts its message on the error line and ends the run with 1. The usage check comes
 * first and so needs no library, while an unknown word is reported only once the session has
 * opened.
 */
#include "wince-helper/helper.h"

#include "internal/json/json.h"
#include "internal/text/text.h"
#include "wince-helper/deploy.h"
#include "wince-helper/inspect.h"
#include "wince-helper/names.h"
#include "wince-helper/options.h"
#include "wince-helper/rapi/session.h"
#include "wince-helper/remote_files.h"
#include "wince-helper/terminal_paths.h"

namespace scanlume::wince {

namespace {

constexpr int kFailure = 1;

Result<void> startCerDisp(RemoteFiles& files, const Options& options, Console& console) {
  auto host = checkCerHost(option(options, "host"));
  if (!host) return std::unexpected(host.error());
  if (auto started = files.startRemoteProcess(paths::kCerDisp, "-h " + *host + " -c"); !started) {
    return started;
  }
  console.line("started: CERDISP2.exe -> " + *host);
  return {};
}

Result<void> dispatch(std::string_view command, std::span<const std::string> rest,
                      RemoteFiles& files, Console& console) {
  if (command == "status") {
    console.line("connected: WMDC/RAPI connection is ready");
    return {};
  }
  if (command == "inspect") {
    console.line(json::write(json::encode(runInspect(files))));
    return {};
  }
  if (command == "sync-settings") return runSyncSettings(files, parseArgs(rest), console);
  if (command == "deploy") return runDeploy(files, parseArgs(rest), console);
  if (command == "start-cerdisp") return startCerDisp(files, parseArgs(rest), console);
  return fail("unknown command");
}

}  // namespace

int runHelper(std::span<const std::string> arguments, const std::string& rapiLibrary,
              clock::Clock& clock, Console& console) {
  if (arguments.empty()) {
    console.errorLine("usage: status|inspect|deploy|sync-settings|start-cerdisp");
    return kFailure;
  }
  auto api = rapi::loadRemoteApi(rapiLibrary);
  if (!api) {
    console.errorLine("rapi.dll not found: " + api.error().message);
    return kFailure;
  }
  if (auto session = rapi::initRAPI(*api, clock); !session) {
    console.errorLine(session.error().message);
    return kFailure;
  }
  RemoteFiles files(*api, clock);
  // dispatch compares the word exactly, so it is lower-cased here: "STATUS" and "status" take the
  // same branch.
  if (auto done = dispatch(text::toLower(arguments[0]), arguments.subspan(1), files, console);
      !done) {
    console.errorLine(done.error().message);
    return kFailure;
  }
  rapi::closeRAPI(*api);
  return 0;
}

}  // namespace scanlume::wince
