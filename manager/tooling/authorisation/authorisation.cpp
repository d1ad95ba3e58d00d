/*
 * Gives the Agent and the Client on a terminal their credentials over adb and waits for proof that
 * both use them. The connector issues a code, a bootstrap code and a token; the Agent gets its
 * part by broadcast and is judged by its own status, then the Client gets its part as start extras
 * and is judged by marks in its fleet record. Those marks are read before the Client is started,
 * because only a rise against them counts. The steps share one list of notes, and the preparation
 * path repeats the whole sequence with newly issued credentials when the Client does not confirm.
 */
#include "manager/tooling/authorisation/authorisation.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/clock/poll.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "internal/text/trimmed.h"
#include "internal/url/base.h"
#include "manager/shell/versions/versions.h"
#include "manager/tooling/fleet/records.h"
#include "manager/tooling/naming/naming.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kLeastAgentVersion = "3.1";

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// A reply's text value, trimmed; anything that is not text counts as blank.
std::string replyText(const json::Value& reply, std::string_view key) {
  // A missing key and a value of another type both end as an empty string, so callers need a
  // single empty() check.
  const json::Value* value = reply.find(key);
  return value && value->isString() ? text::trimmed(value->asString()) : std::string();
}

std::string agentComponent(const AuthorisationContext& auth) {
  return auth.adb.agentPackage + "/.ControlReceiver";
}

// The Agent runs a version of at least 3.1 that its installed package agrees with.
bool agentVersionsAgree(const AgentStatus& status) {
  // Two versions are compared: that of the installed package and that reported by the running
  // Agent. A package at 3.2 with a process still reporting 3.1 passes the minimum but fails the
  // second test.
  return versionAtLeast(status.package_version, kLeastAgentVersion) &&
         sameVersion(status.package_version, status.agent_version);
}

bool agentOnline(const AgentStatus& status) {
  // The token alone is not enough: the transport must be up and the heartbeat must be online in
  // the same reading.
  return status.token_set && status.transport_online && status.heartbeat_online;
}

AgentStatus agentStatus(const AuthorisationContext& auth, const fs::path& adbPath,
                        std::string_view serial) {
  return readAgentStatus(auth.adb, adbPath, serial);
}

std::optional<DeviceRecord> fleetRecord(const AuthorisationContext& auth,
                                        std::string_view deviceID) {
  auto found = findFleetDevice(auth.fleet, deviceID);
  // A failed lookup and a device without a record both become nullopt, so callers of this helper
  // cannot tell them apart. They treat either as "no marks yet".
  return found ? *found : std::nullopt;
}

// Ends the Agent's process and starts its activity with the server and name again.
CommandResult restartAgent(const AuthorisationContext& auth, const fs::path& adbPath,
                           std::string_view serial, std::string_view serverURL,
                           std::string_view name) {
  const std::string& agent = auth.adb.agentPackage;
  // The result of the stop is ignored; the returned result is that of the start alone. Without the
  // stop, "am start" could just bring the running process forward, and the restart would not show
  // whether the token was kept.
  adbDevice(auth.adb, 12s, adbPath, serial, {"shell", "am", "force-stop", agent});
  return adbDevice(
      auth.adb, 20s, adbPath, serial,
      {"shell", "am", "start", "-W", "-n", agent + "/.MainActivity", "--es", "server_url",
       std::string(serverURL), "--es", "device_name", std::string(name)});
}

std::string clientActivity(const AuthorisationContext& auth) {
  return auth.clientPackage + "/.MainActivity";
}

void stopClient(const AuthorisationContext& auth, const fs::path& adbPath,
                std::string_view serial) {
  adbDevice(auth.adb, 12s, adbPath, serial, {"shell", "am", "force-stop", auth.clientPackage});
}

// "am start" of the Client, waiting for its launch or not, with the given string extras.
std::vector<std::string> clientStart(
    const AuthorisationContext& auth, bool wait,
    const std::vector<std::pair<std::string, std::string>>& extras) {
  std::vector<std::string> arguments = {"shell", "am", "start"};
  // With -W, am returns only after the launch has finished, so its output can report how the
  // launch went. Without it the call returns as soon as the start has been requested.
  if (wait) arguments.emplace_back("-W");
  arguments.insert(arguments.end(), {"-n", clientActivity(auth)});
  for (const auto& [key, value] : extras) arguments.insert(arguments.end(), {"--es", key, value});
  return arguments;
}

Error agentTokenFailure(std::string_view details) {
  // The error kind matters as much as the text: authoriseForPreparation looks for it after the
  // first attempt and gives up instead of repeating.
  return Error(fmt::format("Agent не подтвердил получение token {}", details), kAgentTokenFailure);
}

std::string marksText(std::string_view deviceID, ReadinessMarks marks) {
  return fmt::format("device_id={} client_bootstrap_at={} client_seen_at={}", text::quote(deviceID),
                     marks.bootstrapAt, marks.seenAt);
}

// The Agent being configured and the notes its steps leave.
struct AgentSetup {
  // The members are references and views, so a setup must not outlive the arguments it was built
  // from. Notes added through it land directly in the caller's list.
  const AuthorisationContext& auth;
  const fs::path& adbPath;
  std::string_view serial;
  std::string_view serverURL;
  std::vector<std::string>& notes;

  // Each call reads the device again; nothing is cached, so two calls in a row may give different
  // answers.
  AgentStatus status() const { return agentStatus(auth, adbPath, serial); }
  std::string broadcast(std::string_view action) const {
    // The action is a suffix with its leading dot, such as ".SYNC_NOW", and is put after the
    // Agent's package name.
    return sendAgentBroadcast(auth, adbPath, serial, auth.adb.agentPackage + std::string(action));
  }
};

// The server, code, token and name in one broadcast, which the Agent confirms; it must then
// hold them (or its token already) and run an agreeing version of at least 3.1.
Result<void> broadcastCredentials(const AgentSetup& setup, const Credentials& terminal,
                                  const LocalBootstrap& bootstrap) {
  const AuthorisationContext& auth = setup.auth;
  const CommandResult saved = adbRetryOnce(auth.adb, setup.adbPath, setup.serial,
                                           "атомарная передача кода Agent", 30s, setup.notes,
                                           {"shell",
                                            "am",
                                            "broadcast",
                                            "-a",
                                            auth.adb.agentPackage + ".CONFIGURE_AUTH",
                                            "-n",
                                            agentComponent(auth),
                                            "--es",
                                            "server_url",
                                            std::string(setup.serverURL),
                                            "--es",
                                            "device_code",
                                            bootstrap.agentCode,
                                            "--es",
                                            "device_token",
                                            bootstrap.deviceToken,
                                            "--es",
                                            "device_name",
                                            terminal.name,
                                            "--es",
                                            "hardware_id",
                                            std::string(setup.serial)});
  const std::string savedOutput = shortOutput(saved.output);
  setup.notes.push_back("Agent atomic auth configuration: " + savedOutput);
  // The answer is searched in lower case, so the case the Agent uses for its marker does not
  // matter. The full output is searched here, while the notes and the error carry the shortened
  // text.
  const std::string savedLower = text::toLower(saved.output);
  // All three conditions are needed: the command must succeed, its output must not mention an
  // error, and the Agent's own marker must be present. A broadcast that was sent but not answered
  // with the marker is a failure.
  if (saved.error || contains(savedLower, "error") || !contains(savedLower, "auth_config_saved")) {
    return fail(fmt::format("Agent не подтвердил атомарное сохранение кода: {}", savedOutput));
  }

  // The Agent may store the values some time after it answers, so its status is polled for up to 8
  // s. Running out of time is not an error by itself; the reading after the poll decides.
  clock::pollFor(auth.adb.clock, 8s, 400ms, auth.adb.stop, [&] {
    const AgentStatus status = setup.status();
    const bool sameServer = text::toLower(url::withoutTrailingSlashes(status.server_url)) ==
                            text::toLower(setup.serverURL);
    // A token ends the wait whatever the server is, but a code counts only if the Agent also
    // reports the server just sent.
    if (!status.token_set && !(status.code_set && sameServer)) return false;
    setup.notes.push_back(
        fmt::format("Agent auth state confirmed: code_set={} token_set={} hardware_id={}",
                    status.code_set, status.token_set, text::quote(status.hardware_id)));
    return true;
  });

  // The poll keeps no reading, so the status is read once more for the final checks and for the
  // text of their errors.
  const AgentStatus status = setup.status();
  if (!status.token_set && !status.code_set) {
    return fail(
        fmt::format("Agent не сохранил локальные реквизиты; server={} hardware_id={} auth_state={} "
                    "agent_error={}",
                    text::quote(status.server_url), text::quote(status.hardware_id),
                    text::quote(status.auth_state), text::quote(status.last_error)));
  }
  if (!agentVersionsAgree(status)) {
    return fail(fmt::format(
        "Agent имеет несогласованную версию: Android package={} runtime={}; требуется Agent 3.1",
        text::quote(status.package_version), text::quote(status.agent_version)));
  }
  return {};
}

// The Agent resumed and asked to sync, then waited for until it holds its token and its
// heartbeat is authorised; its status as last read.
Result<AgentStatus> awaitAgentToken(const AgentSetup& setup) {
  // The Agent is resumed before it is asked to sync. The replies are only noted; whether the
  // requests worked shows in the status polled below.
  setup.notes.push_back("Agent RESUME: " + setup.broadcast(".RESUME"));
  setup.notes.push_back("Agent SYNC_NOW: " + setup.broadcast(".SYNC_NOW"));

  // While the Agent has no token, the USB link is checked now and then (a terminal may drop
  // off while it connects) and the Agent is nudged every few seconds.
  clock::Clock& clock = setup.auth.adb.clock;
  const clock::SteadyTime began = clock.steadyNow();
  // Both deadlines start in the future, which leaves the first requests time to work. With instant
  // readings every 1.2 s, the first nudge falls at about 6 s, the first poll at or past the 5 s
  // mark.
  clock::SteadyTime nextLinkCheck = began + 8s;
  clock::SteadyTime nextNudge = began + 5s;
  clock::pollFor(clock, 120s, 1200ms, setup.auth.adb.stop, [&] {
    const AgentStatus current = setup.status();
    if (current.token_set && current.heartbeat_online) return true;
    // A device id in the status turns the link check off, because only a blank one leads to it.
    if (text::trimmed(current.device_id).empty() && clock.steadyNow() >= nextLinkCheck) {
      // The link's return is not waited for here, but what happened to it is kept.
      (void)awaitAdbReturn(setup.auth.adb, setup.adbPath, setup.serial, "ожидание token Agent", 90s,
                           setup.notes);
      // The next check is counted from the end of the wait, not its start. After a wait of 60 s
      // there are still 15 s of normal polling before the link is checked again.
      nextLinkCheck = clock.steadyNow() + 15s;
    }
    // The clock is read again here, since the link check above may have taken long; a nudge that
    // fell due meanwhile goes out in the same round.
    if (clock.steadyNow() >= nextNudge) {
      // RESUME is repeated only while the Agent reports autostart as off; SYNC_NOW goes out with
      // every nudge.
      if (!current.autostart) setup.broadcast(".RESUME");
      setup.broadcast(".SYNC_NOW");
      nextNudge = clock.steadyNow() + 6s;
    }
    return false;
  });

  // This last reading decides, not the outcome of the poll, so a token that arrives right at the
  // end still counts. The same reading is returned as the state before the restart.
  const AgentStatus status = setup.status();
  if (!status.token_set || !status.heartbeat_online) {
    return fail(agentTokenFailure(fmt::format(
        "после RESUME/SYNC_NOW; server={} agent_server={} transport_online={} token_set={} "
        "auth_state={} heartbeat_online={} device_id={} agent_error={} transport_error={}",
        text::quote(setup.serverURL), text::quote(status.server_url), status.transport_online,
        status.token_set, text::quote(status.auth_state), status.heartbeat_online,
        text::quote(status.device_id), text::quote(status.last_error),
        text::quote(status.transport_error))));
  }
  setup.notes.emplace_back("Agent: TCP-связь, token и авторизованный heartbeat подтверждены");
  return status;
}

// The Agent's process restarted: it must come back online with the token it kept (`status`,
// as read before the restart, stands while no fresh reading shows it online).
Result<void> confirmAfterRestart(const AgentSetup& setup, std::string_view name,
                                 AgentStatus status) {
  restartAgent(setup.auth, setup.adbPath, setup.serial, setup.serverURL, name);
  clock::pollFor(setup.auth.adb.clock, 30s, 1200ms, setup.auth.adb.stop, [&] {
    const AgentStatus restarted = setup.status();
    if (!agentOnline(restarted)) return false;
    setup.notes.emplace_back("Agent token сохранён после перезапуска процесса");
    // The reading is copied out of the poll so that the check below judges it and any error text
    // is built from it.
    status = restarted;
    return true;
  });
  if (!agentOnline(status)) {
    return fail(agentTokenFailure(
        fmt::format("после перезапуска Agent; token_set={} transport_online={} heartbeat_online={} "
                    "auth_state={} error={}",
                    status.token_set, status.transport_online, status.heartbeat_online,
                    text::quote(status.auth_state), text::quote(status.last_error))));
  }
  return {};
}

// Steps 1-12 of the first authorisation: the Agent holds its token and is online with it, also
// after its process was restarted.
Result<void> configureAgent(const AuthorisationContext& auth, const fs::path& adbPath,
                            std::string_view serial, std::string_view serverURL,
                            const Credentials& terminal, const LocalBootstrap& bootstrap,
                            std::vector<std::string>& notes) {
  // The setup takes the notes by reference, so what the steps leave there stays with the caller
  // even if a later step fails.
  const AgentSetup setup{
      .auth = auth, .adbPath = adbPath, .serial = serial, .serverURL = serverURL, .notes = notes};
  // The order is fixed: a token can only be awaited once the credentials are stored, and the
  // restart test needs a status that already showed the token.
  if (auto sent = broadcastCredentials(setup, terminal, bootstrap); !sent) return sent;
  auto online = awaitAgentToken(setup);
  if (!online) return fail(online.error());
  return confirmAfterRestart(setup, terminal.name, std::move(*online));
}

// Steps 13-17: the Client gets the bootstrap code and must reach the connector with it.
Result<void> startClient(const AuthorisationContext& auth, const fs::path& adbPath,
                         std::string_view serial, std::string_view serverURL,
                         const Credentials& terminal, const LocalBootstrap& bootstrap,
                         ReadinessMarks before, std::vector<std::string>& notes) {
  if (auto back = awaitAdbReturn(auth.adb, adbPath, serial, "запуск Client", 180s, notes); !back) {
    return back;
  }
  // Ending the Client first makes the next start a new launch that receives the extras, instead of
  // a return to an activity already on screen.
  stopClient(auth, adbPath, serial);
  const std::vector<std::pair<std::string, std::string>> extras = {
      {"url", std::string(serverURL) + "/sl"},
      {"device_id", terminal.deviceID},
      {"bootstrap_code", bootstrap.bootstrapCode},
      {"device_token", bootstrap.deviceToken},
      {"com.symbol.datawedge.data_string", "SLACT:" + bootstrap.bootstrapCode}};
  const CommandResult started = adbRetryOnce(auth.adb, adbPath, serial, "запуск Client", 35s, notes,
                                             clientStart(auth, true, extras));
  const std::string startedOutput = shortOutput(started.output);
  notes.push_back("Client: " + startedOutput);
  // The text is checked besides the command's own result, because am can print an error and still
  // end normally.
  if (started.error || contains(text::toLower(started.output), "error")) {
    return fail(fmt::format("Client не запущен: {}", startedOutput));
  }

  clock::Clock& clock = auth.adb.clock;
  clock.sleepFor(2200ms, auth.adb.stop);
  // The link may have dropped during the launch or the pause, so it is awaited again before the
  // extras are repeated.
  if (auto back = awaitAdbReturn(auth.adb, adbPath, serial, "повторная передача bootstrap Client",
                                 120s, notes);
      !back) {
    return back;
  }
  // The same extras go out a second time without waiting for the launch. The result is not looked
  // at, because the fleet record polled below is what proves success.
  adbDevice(auth.adb, 20s, adbPath, serial, clientStart(auth, false, extras));

  // Empty until the first progress note, so the first record found is noted at once and later ones
  // at most every 10 s, although the poll runs every 1.5 s.
  std::optional<clock::SteadyTime> lastProgress;
  const bool ready = clock::pollFor(clock, 60s, 1500ms, auth.adb.stop, [&] {
    auto found = findFleetDevice(auth.fleet, terminal.deviceID);
    // A failed lookup and a missing record both just mean another round; neither ends the wait
    // early.
    if (!found || !*found) return false;
    const ReadinessMarks now = readinessMarks(*found);
    if (!lastProgress || clock.steadyNow() - *lastProgress >= 10s) {
      notes.push_back("Client readiness waiting: " + marksText(terminal.deviceID, now));
      lastProgress = clock.steadyNow();
    }
    // The comparison is with the marks from before the Agent was set up, so values left by an
    // earlier activation do not pass as success.
    if (!clientReadinessAdvanced(*found, before)) return false;
    notes.push_back("Client readiness confirmed: " + marksText(terminal.deviceID, now));
    return true;
  });
  if (ready) return {};
  return fail("Client не подтвердил обмен bootstrap; ручная активация на Client отключена");
}

// Waits until the Agent of the right version is online with its token; the last status read.
bool waitAgentAuthorised(const AuthorisationContext& auth, const fs::path& adbPath,
                         std::string_view serial, clock::Duration window, AgentStatus& last) {
  return clock::pollFor(auth.adb.clock, window, 1200ms, auth.adb.stop, [&] {
    // The caller's status is overwritten by each reading, so after a timeout it holds the latest
    // one and can be used in the error text.
    last = agentStatus(auth, adbPath, serial);
    return agentVersionsAgree(last) && agentOnline(last);
  });
}

// What the connector issues for the terminal now, told of the Client's version and address.
Result<LocalBootstrap> freshBootstrap(const AuthorisationContext& auth, const fs::path& adbPath,
                                      std::string_view serial, const Credentials& terminal) {
  const std::vector<std::string> addresses = deviceIPv4(auth.adb, adbPath, serial);
  auto bootstrap = requestLocalBootstrap(
      auth, {.deviceID = terminal.deviceID,
             .name = terminal.name,
             .clientVersion = packageVersion(auth.adb, adbPath, serial, auth.clientPackage),
             .ip = addresses.empty() ? std::string() : addresses.front(),
             .hardwareID = std::string(serial)});
  if (!bootstrap) return fail(bootstrap.error().wrap("локальный bootstrap для восстановления"));
  return bootstrap;
}

}  // namespace

std::string defaultDeviceName(std::string_view name, std::string_view serial) {
  const std::string given = text::trimmed(name);
  const std::string lower = text::toLower(given);
  // Texts that stand for a missing value are refused whatever their case, but a real name is
  // returned in its own case, only trimmed. " NULL " with a serial gives "CC600", and with a blank
  // serial "Сканлюм".
  if (!given.empty() && lower != "null" && lower != "<nil>" && lower != "undefined") return given;
  return text::trim(serial).empty() ? "Сканлюм" : "CC600";
}

Result<LocalBootstrap> requestLocalBootstrap(const AuthorisationContext& auth,
                                             const BootstrapRequest& terminal) {
  const json::Value body =
      json::Value::object({{"device_id", text::trimmed(terminal.deviceID)},
                           {"name", text::trimmed(terminal.name)},
                           {"device_type", "cc600"},
                           {"app_version", text::trimmed(terminal.clientVersion)},
                           {"ip", text::trimmed(terminal.ip)},
                           {"hardware_id", text::trimmed(terminal.hardwareID)}});
  auto reply = auth.connector("POST", "/api/local/device/activate", &body);
  if (!reply) return fail(reply.error());
  // The three values are checked one by one below, so the error names the one that is missing. The
  // struct is returned only when all three are present.
  LocalBootstrap issued{.agentCode = replyText(*reply, "agent_code"),
                        .bootstrapCode = replyText(*reply, "bootstrap_code"),
                        .deviceToken = replyText(*reply, "device_token")};
  if (issued.agentCode.empty()) return fail("локальный Connector не выдал код Agent");
  if (issued.bootstrapCode.empty()) return fail("локальный Connector не выдал bootstrap Client");
  // The top-level token comes first; the one inside "device" is read only when that is blank. A
  // reply without "device" passes a null pointer on, and the check after this block handles a
  // blank result.
  if (issued.deviceToken.empty()) {
    const json::Value* device = reply->find("device");
    issued.deviceToken = text::trimmed(json::defaultText(device ? device->find("token") : nullptr));
  }
  if (issued.deviceToken.empty() || issued.deviceToken == "<nil>") {
    return fail("локальный Connector не выдал token Client");
  }
  return issued;
}

std::string sendAgentBroadcast(const AuthorisationContext& auth, const fs::path& adbPath,
                               std::string_view serial, std::string_view action) {
  const CommandResult sent = adbDevice(
      auth.adb, 20s, adbPath, serial,
      {"shell", "am", "broadcast", "-a", std::string(action), "-n", agentComponent(auth)});
  // Only the output is returned, so a failed broadcast is not reported as an error. Callers put
  // the text in their notes or ignore it, and rely on the status read afterwards.
  return shortOutput(sent.output);
}

ReadinessMarks readinessMarks(const std::optional<DeviceRecord>& record) {
  // A missing record gives default marks, so a device the fleet does not know yet still has a
  // starting point to compare with.
  if (!record) return {};
  return {.bootstrapAt = recordNumber(*record, "client_bootstrap_at"),
          .seenAt = recordNumber(*record, "client_seen_at")};
}

bool clientReadinessAdvanced(const std::optional<DeviceRecord>& record, ReadinessMarks before) {
  if (!record) return false;
  const ReadinessMarks now = readinessMarks(record);
  // A rise in either mark is enough, and equal values are not a rise. From bootstrap 100 and seen
  // 250, a seen of 251 passes, while 100 and 250 again do not.
  return now.bootstrapAt > before.bootstrapAt || now.seenAt > before.seenAt;
}

Result<void> configureAgentAndClient(const AuthorisationContext& auth, const fs::path& adbPath,
                                     std::string_view serial, const Credentials& terminal,
                                     const LocalBootstrap& bootstrap,
                                     std::vector<std::string>& notes) {
  const std::string serverURL = url::withoutTrailingSlashes(terminal.serverURL);
  if (auto back = awaitAdbReturn(auth.adb, adbPath, serial, "настройка Agent", 180s, notes);
      !back) {
    return back;
  }
  // These marks must be read before the Agent or the Client is touched. Read later, they could
  // already include the Client's answer, and the wait for a rise would then run out.
  const ReadinessMarks before = readinessMarks(fleetRecord(auth, terminal.deviceID));
  notes.push_back("Client readiness before start: " + marksText(terminal.deviceID, before));
  if (auto agent = configureAgent(auth, adbPath, serial, serverURL, terminal, bootstrap, notes);
      !agent) {
    return agent;
  }
  return startClient(auth, adbPath, serial, serverURL, terminal, bootstrap, before, notes);
}

AgentTokenPush pushAgentToken(const AuthorisationContext& auth, const fs::path& adbPath,
                              std::string_view serial, const Credentials& terminal,
                              std::string_view hardwareID, std::string_view deviceToken,
                              std::vector<std::string>& notes) {
  // The URL is trimmed before its slashes are removed, since trailing blanks would otherwise hide
  // them.
  const std::string serverURL = url::withoutTrailingSlashes(text::trim(terminal.serverURL));
  const std::string& agent = auth.adb.agentPackage;
  const CommandResult saved = adbDevice(
      auth.adb, 30s, adbPath, serial,
      {"shell", "am", "broadcast", "-a", agent + ".CONFIGURE_AUTH", "-n", agentComponent(auth),
       "--es", "server_url", serverURL, "--es", "device_token", std::string(deviceToken), "--es",
       "device_name", terminal.name, "--es", "hardware_id", std::string(hardwareID)});
  const std::string savedOutput = shortOutput(saved.output);
  notes.push_back("CONFIGURE_AUTH: " + savedOutput);
  if (saved.error || !contains(text::toLower(saved.output), "auth_config_saved")) {
    // The status stays at its defaults here, because the Agent has not been read yet at this
    // point.
    return {.result = fail(fmt::format("Agent не сохранил новый token: {}", savedOutput)),
            .status = {}};
  }
  notes.push_back("SYNC_NOW: " + sendAgentBroadcast(auth, adbPath, serial, agent + ".SYNC_NOW"));

  AgentStatus last;
  // The push counts only when one reading shows agreeing versions, the token, the transport and
  // the heartbeat together, within 45 s.
  if (!waitAgentAuthorised(auth, adbPath, serial, 45s, last)) {
    return {.result = fail(fmt::format(
                "Agent не подтвердил восстановление: package={} runtime={} transport={} token={} "
                "heartbeat={} auth_state={} error={}",
                text::quote(last.package_version), text::quote(last.agent_version),
                last.transport_online, last.token_set, last.heartbeat_online,
                text::quote(last.auth_state), text::quote(last.last_error))),
            .status = last};
  }
  notes.emplace_back("TCP-связь, token и heartbeat подтверждены");
  // A token held only in memory would be lost with the process, so the Agent is restarted and has
  // to pass the same test again, now within 35 s. The readings after the restart replace those in
  // "last".
  const CommandResult restarted = restartAgent(auth, adbPath, serial, serverURL, terminal.name);
  notes.push_back("Перезапуск Agent: " + shortOutput(restarted.output));
  if (!waitAgentAuthorised(auth, adbPath, serial, 35s, last)) {
    return {.result = fail(fmt::format(
                "Agent потерял авторизацию после перезапуска: transport={} token={} heartbeat={} "
                "auth_state={} error={}",
                last.transport_online, last.token_set, last.heartbeat_online,
                text::quote(last.auth_state), text::quote(last.last_error))),
            .status = last};
  }
  notes.emplace_back("Token сохранён после перезапуска процесса Agent");
  return {.result = {}, .status = last};
}

Result<void> pushClientToken(const AuthorisationContext& auth, const fs::path& adbPath,
                             std::string_view serial, const Credentials& terminal,
                             std::string_view deviceToken, std::vector<std::string>& notes) {
  const std::string clientURL = url::withoutTrailingSlashes(text::trim(terminal.serverURL)) + "/sl";
  // Taken before the Client is stopped, so that only what it does after the new start can raise
  // the marks.
  const ReadinessMarks before = readinessMarks(fleetRecord(auth, terminal.deviceID));
  stopClient(auth, adbPath, serial);
  // The token goes straight to the Client without a bootstrap code, so no exchange with the
  // connector has to come first.
  const std::vector<std::pair<std::string, std::string>> extras = {
      {"url", clientURL},
      {"device_id", terminal.deviceID},
      {"device_token", std::string(deviceToken)},
      {"device_name", terminal.name}};
  const CommandResult started =
      adbDevice(auth.adb, 30s, adbPath, serial, clientStart(auth, true, extras));
  const std::string startedOutput = shortOutput(started.output);
  notes.push_back("Client direct token: " + startedOutput);
  if (started.error || contains(text::toLower(started.output), "error")) {
    return fail(fmt::format("Client не принял прямой token: {}", startedOutput));
  }
  // The pause gives the first launch time to settle before the same extras are sent again. The
  // repeat is noted, but its failure does not end the attempt.
  auth.adb.clock.sleepFor(2200ms, auth.adb.stop);
  const CommandResult repeated =
      adbDevice(auth.adb, 20s, adbPath, serial, clientStart(auth, false, extras));
  notes.push_back("Client token repeat: " + shortOutput(repeated.output));

  const bool ready = clock::pollFor(auth.adb.clock, 60s, 1200ms, auth.adb.stop, [&] {
    const std::optional<DeviceRecord> record = fleetRecord(auth, terminal.deviceID);
    if (!clientReadinessAdvanced(record, before)) return false;
    const ReadinessMarks now = readinessMarks(record);
    notes.push_back(
        fmt::format("Client авторизация подтверждена: client_bootstrap_at={} "
                    "client_seen_at={}",
                    now.bootstrapAt, now.seenAt));
    return true;
  });
  if (ready) return {};
  return fail("Client не подтвердил новый локальный token; данные Client не очищались");
}

Result<void> authoriseForPreparation(const AuthorisationContext& auth, Job& job,
                                     const fs::path& adbPath, std::string_view serial,
                                     const Credentials& terminal) {
  JobRegistry& jobs = auth.adb.jobs;
  // One list serves all attempts, so after a success the job's details also show what the earlier
  // failed attempts did.
  std::vector<std::string> notes;
  auto bootstrap = freshBootstrap(auth, adbPath, serial, terminal);
  // Without credentials from the connector there is nothing to send, so a failure here ends the
  // job step at once and is not retried.
  if (!bootstrap) return fail(bootstrap.error());
  Result<void> attempt =
      configureAgentAndClient(auth, adbPath, serial, terminal, *bootstrap, notes);
  if (!attempt) {
    jobs.log(job, "Первое восстановление не подтвердилось: " + attempt.error().message);
    // A missing Agent token ends the work after the first attempt. Other failures, such as a
    // Client that did not confirm, go on to the retries.
    if (attempt.error().kind == kAgentTokenFailure) {
      return fail(fmt::format(
          "Agent не восстановил token; данные Client не очищались: {}; AndroidRuntime: {}",
          attempt.error().message, logcatErrors(auth.adb, adbPath, serial)));
    }
  }
  // The first attempt was made above, so this loop makes at most two more, numbered 2 and 3, and
  // is skipped if that one succeeded.
  for (int number = 2; !attempt && number <= 3; ++number) {
    jobs.log(job,
             fmt::format("Client ещё не подтвердил token; повтор {}/3 без очистки данных", number));
    if (auto back = restartAdbAndWait(auth.adb, &job, adbPath, serial, 180s); !back) {
      attempt = fail(back.error());
      // A terminal that does not come back uses up this attempt; the loop goes on to the next
      // number with that error kept as the latest.
      continue;
    }
    // Every retry asks for new codes instead of sending the earlier ones again, and a refusal by
    // the connector counts as a failed attempt.
    bootstrap = freshBootstrap(auth, adbPath, serial, terminal);
    attempt = bootstrap
                  ? configureAgentAndClient(auth, adbPath, serial, terminal, *bootstrap, notes)
                  : fail(bootstrap.error());
  }
  if (!attempt) {
    return fail(fmt::format(
        "Client не подтвердил token после трёх безопасных попыток; данные Client не очищались: "
        "{}; AndroidRuntime: {}",
        attempt.error().message, logcatErrors(auth.adb, adbPath, serial)));
  }
  for (const std::string& note : notes) jobs.detail(&job, note);
  jobs.log(job, "Авторизация Agent и Client подтверждена");
  jobs.detail(
      &job, "Повторный запуск без token не выполняется: Agent и Client уже подтвердили bootstrap");
  return {};
}

}  // namespace scanlume::manager
