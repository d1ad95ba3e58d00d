// A stand-in for adb.exe over device folders (device_folder.h): the commands the manager core
// and the desktop manager run, the device shell's re-splitting of `adb shell` lines, the
// Agent's broadcasts, the two apps reaching the connector they were given (the Agent's
// heartbeat with its token, the Client's bootstrap exchange and heartbeat), and link faults
// played from a scenario.

#include <curl/curl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <variant>

#include "testing/fakeadb/device_folder.h"
#include "testing/fakeadb/device_shell.h"
#include "testing/fakeadb/outcome.h"
#include "testing/fakeadb/remote_screen.h"

namespace scanlume::fakeadb {
namespace {

// The words go in unquoted, so one that holds blanks can no longer be told from several. A `from`
// at or past the end gives an empty line.
std::string joined(const Words& words, std::size_t from = 0) {
  std::string line;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) line += ' ';
    line += words[i];
  }
  return line;
}

// There is no escape for the backslash itself: a backslash before anything but "n" stays as it is,
// and two backslashes and an "n" give one backslash and a line feed.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first scenario line that applies to the command, its count taken down by one; the file
// is locked while it is read and rewritten, as invocations may run side by side.
std::optional<std::vector<std::string>> scenarioFault(const fs::path& state,
                                                      const std::string& command) {
  const fs::path path = state / "scenario";
  if (!fs::exists(path)) return std::nullopt;
  // Append mode creates the lock file when it is absent and leaves an existing one as it is. The
  // lock is held until its descriptor is closed below, so that two invocations side by side do not
  // both use up the same count.
  std::ofstream(state / "scenario.lock", std::ios::app).close();
  const int lock = ::open((state / "scenario.lock").c_str(), O_RDWR | O_CLOEXEC);
  ::flock(lock, LOCK_EX);
  std::vector<std::string> lines;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::optional<std::vector<std::string>> fault;
  for (std::string& line : lines) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    // Lines with fewer than three fields are passed over, and so are those used up, which lets a
    // later line with the same match have its turn.
    if (fields.size() < 3 || fields[0] == "0") continue;
    // An empty match is found in any command, so such a line applies to whatever comes next.
    if (command.find(fields[1]) == std::string::npos) continue;
    // "2\tshell\toffline" is rewritten as "1\tshell\toffline", after the next use as
    // "0\tshell\toffline", and is then skipped. A "*" line is never changed.
    if (fields[0] != "*") {
      fields[0] = std::to_string(std::stoi(fields[0]) - 1);
      line.clear();
      for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    }
    fault = fields;
    break;
  }
  if (fault) {
    // The stream is closed at the end of this block, before the lock is given up, so the next
    // invocation reads the whole new file.
    std::ofstream out(path, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
  }
  ::close(lock);
  return fault;
}

// Plays a fault in place of the command. `fault` holds the fields of a scenario line, at least
// three of them as scenarioFault checks; the count in the first is not looked at here.
Outcome play(const fs::path& state, const std::vector<std::string>& fault) {
  const std::string& action = fault[2];
  const std::string text = fault.size() > 3 ? unescaped(fault[3]) : "";
  if (action == "hang" || action == "hold") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without the flush the text would stay in the buffer while the process waits, and the reader
    // would never see the partial output.
    std::fflush(stdout);
    // Tests wait for this before they let the command's deadline pass.
    std::ofstream(state / "hanging").flush();
    if (action == "hang") {
      // pause returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    // The file is looked for every 20 ms and is not removed here, so once it exists a later "hold"
    // passes straight through.
    while (!fs::exists(state / "released")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return failed("");
  }
  if (action == "offline") return failed("error: device offline\n");
  if (action == "closed") return failed("error: closed\n");
  if (action == "print") return {text};
  // "fail" ends here, and so does any action not named above.
  return failed(text);
}

// The pointer leads into the caller's vector: it holds until that vector grows or shrinks, and a
// change made through it lasts only once the caller hands the vector to setPackages.
Package* findPackage(std::vector<Package>& packages, const std::string& name) {
  for (Package& package : packages) {
    if (package.name == name) return &package;
  }
  return nullptr;
}

std::string unknownPackage(const std::string& verb, const std::string& name) {
  return "Exception occurred while executing '" + verb +
         "':\njava.lang.IllegalArgumentException: Unknown package: " + name + "\n";
}

// The flags narrow the list together: a package must pass each one given. "-u" lets packages
// removed for the user in, but "-e" takes them out again. The caller has checked that the words
// begin with "pm list packages", so the search for flags can start at the fourth.
Outcome listPackages(const Device& device, const Words& words) {
  const auto has = [&](const std::string& flag) {
    return std::find(words.begin() + 3, words.end(), flag) != words.end();
  };
  std::vector<std::string> names;
  for (const Package& p : device.packages()) {
    if (p.removed && !has("-u")) continue;
    if (has("-e") && (p.disabled || p.removed)) continue;
    if (has("-d") && !p.disabled) continue;
    if (has("-3") && !p.thirdParty) continue;
    names.push_back(p.name);
  }
  std::string out;
  for (const std::string& name : names) out += "package:" + name + "\n";
  return {out};
}

// pm enable / pm disable-user [--user 0] of a package or a component.
Outcome setEnabled(const Device& device, const Words& words, bool enable) {
  // The target is the last word, which steps over "--user 0" without parsing it.
  const std::string& target = words.back();
  const std::string verb = words[1];
  auto packages = device.packages();
  // For "com.x/.Y" the package looked up is "com.x"; without a slash, substr takes the whole
  // target.
  const std::size_t slash = target.find('/');
  Package* package = findPackage(packages, target.substr(0, slash));
  if (!package || words.size() < 3) return failed(unknownPackage(verb, target), 255);
  const std::string state = enable ? "enabled" : "disabled-user";
  // A component is switched in the package's list of disabled ones, and the package's own flag
  // stays as it was. Erasing before adding keeps a component that is disabled twice in the list
  // once.
  if (slash != std::string::npos) {
    auto& off = package->offComponents;
    off.erase(std::remove(off.begin(), off.end(), target), off.end());
    if (!enable) off.push_back(target);
    device.setPackages(packages);
    return {"Component {" + target + "} new state: " + state + "\n"};
  }
  package->disabled = !enable;
  device.setPackages(packages);
  return {"Package " + target + " new state: " + state + "\n"};
}

// Undoes uninstallForUser, which leaves the package in the table. A package that was disabled
// before its removal comes back still disabled.
Outcome installExisting(const Device& device, const std::string& name) {
  auto packages = device.packages();
  Package* package = findPackage(packages, name);
  if (!package) return failed("Error: Package " + name + " doesn't exist\n");
  package->removed = false;
  device.setPackages(packages);
  return {"Package " + name + " installed for user: 0\n"};
}

// Only marks the package as removed, so that installExisting can bring it back and its signer
// still counts in install; uninstall drops the entry itself. A second removal fails.
Outcome uninstallForUser(const Device& device, const std::string& name) {
  auto packages = device.packages();
  Package* package = findPackage(packages, name);
  if (!package || package->removed) return failed("Failure [not installed for 0]\n");
  package->removed = true;
  device.setPackages(packages);
  return {"Success\n"};
}

// The components are gathered first because their number heads the output. Packages that are
// disabled or removed offer no activities.
Outcome launcherActivities(const Device& device) {
  std::vector<std::string> components;
  for (const Package& p : device.packages()) {
    if (p.disabled || p.removed) continue;
    for (const std::string& activity : p.launcher) components.push_back(p.name + "/" + activity);
  }
  std::string out = std::to_string(components.size()) + " activities found:\n";
  for (std::size_t i = 0; i < components.size(); ++i) {
    out += "  Activity #" + std::to_string(i) + ":\n    " + components[i] + "\n";
  }
  return {out};
}

// The fields that vary come from the package table, the others are fixed. A package without a
// version code is shown with 1 here, while the Agent's STATUS gives 0 for it.
std::string packageDump(const Package& p) {
  return "Packages:\n  Package [" + p.name + "] (5d2e1f0):\n    userId=10123\n    versionCode=" +
         (p.versionCode.empty() ? "1" : p.versionCode) + " minSdk=26 targetSdk=30\n" +
         "    versionName=" + p.version +
         "\n    User 0: ceDataInode=0 installed=" + (p.removed ? "false" : "true") +
         " hidden=false stopped=false enabled=" + (p.disabled ? "3" : "0") + "\n";
}

// An unknown package is answered with a plain message rather than through failed(), and a service
// not modelled here with no text. The device owner is shown only for a package marked as the
// Agent, and only while the Agent's state holds device_owner "true".
Outcome dumpsys(const Device& device, const Words& words) {
  if (words.size() >= 3 && words[1] == "package") {
    auto packages = device.packages();
    if (const Package* p = findPackage(packages, words[2])) return {packageDump(*p)};
    return {"Unable to find package: " + words[2] + "\n"};
  }
  if (words.size() >= 2 && words[1] == "device_policy") {
    std::string out = "Current Device Policy Manager state:\n";
    for (const Package& p : device.packages()) {
      if (p.agent && device.agent()["device_owner"] == "true") {
        out += "  Device Owner: \n    admin=ComponentInfo{" + p.name +
               "/.AgentDeviceAdminReceiver}\n    package=" + p.name + "\n";
      }
    }
    return {out};
  }
  return {""};
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The Agent's STATUS object: its state with the kinds of the Agent's own reply; keys starting
// with "_" are its secrets and stay out.
std::string statusJSON(const std::map<std::string, std::string>& state) {
  // The state file holds text only, so these two sets decide which keys are written as JSON
  // booleans and numbers; a key in neither becomes a string. A flag is true only for the exact
  // text "true", and a number that cannot be read becomes 0. A new key of either kind has to be
  // added here.
  static const std::set<std::string> flags = {"token_set",       "code_set",   "device_owner",
                                              "autostart",       "vnc_active", "transport_online",
                                              "heartbeat_online"};
  static const std::set<std::string> numbers = {"package_version_code", "transport_last_ok_at",
                                                "heartbeat_last_ok_at"};
  std::string out = "{";
  for (const auto& [key, value] : state) {
    if (key.starts_with('_')) continue;
    // The length tells whether a member was written already; the position in the map would not do,
    // as secret keys may have been skipped before.
    if (out.size() > 1) out += ',';
    out += jsonString(key) + ":";
    if (flags.contains(key))
      out += value == "true" ? "true" : "false";
    else if (numbers.contains(key))
      out += std::to_string(std::atoll(value.c_str()));
    else
      out += jsonString(value);
  }
  return out + "}";
}

// The device's clock: the time the test's clock published for the devices, else the
// machine's, moved by the device's own offset.
std::int64_t nowMillis(const Device& device) {
  // A clock file that is absent or unreadable counts as no offset. With a published time of 10000
  // and an offset of -300 the device's time is 9700.
  std::ifstream offsetIn(device.folder() / "clock");
  std::int64_t offset = 0;
  if (!(offsetIn >> offset)) offset = 0;
  // The device's folder is <state>/devices/<serial>, so two steps up lead to the state folder that
  // the devices share.
  std::ifstream in(device.folder().parent_path().parent_path() / "now");
  std::int64_t published = 0;
  if (!(in >> published)) {
    published = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
  return published + offset;
}

// What came of a request. `error` has a text when the transfer failed; an HTTP error status is an
// answer, with its own status and body.
struct HttpReply {
  long status = 0;  // 0: no answer
  std::string body;
  std::string error;
};

// libcurl calls this once for each piece of the body, so the pieces are appended. Returning
// another number than was received would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The store's network as the terminal sees it: a line "from\tto" of <state>/network sends a
// request for an address beginning with `from` to `to` instead, so that a test's connector on
// loopback answers at the LAN address the connector announces to terminals.
std::string onStoreNetwork(const Device& device, const std::string& url) {
  std::ifstream in(device.folder().parent_path().parent_path() / "network");
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    // `tab` is also the length of `from`, so the line "A\tB" turns "A/api" into "B/api". The first
    // line that fits wins, so a longer prefix must stand before a shorter one that it begins with.
    // A line with an empty `from` is ignored, since it would fit any address.
    if (tab != std::string::npos && tab > 0 && url.starts_with(line.substr(0, tab))) {
      return line.substr(tab + 1) + url.substr(tab);
    }
  }
  return url;
}

// A JSON POST as the apps send it, with their bearer token when they hold one.
HttpReply postJSON(const Device& device, const std::string& address, const std::string& token,
                   const boost::json::object& body) {
  const std::string url = onStoreNetwork(device, address);
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return {.status = 0, .body = {}, .error = "curl_easy_init"};
  // libcurl does not copy what CURLOPT_POSTFIELDS points to, so `payload` must live until the
  // transfer is done. The header list, which does copy its strings, is likewise freed only after
  // it.
  const std::string payload = boost::json::serialize(body);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string authorization = "Authorization: Bearer " + token;
  if (!token.empty()) headers = curl_slist_append(headers, authorization.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  // Ten seconds for the whole transfer, so that a connector which accepts but never answers cannot
  // hold the command up for good.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A terminal does not go through the desktop's proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  const CURLcode result = curl_easy_perform(curl);
  // CURLE_OK means that an answer came, whatever its HTTP status: a 401 arrives as status 401, and
  // only a failed transfer leaves the status at 0. The callers rely on this difference.
  if (result == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(result);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// A text member of a JSON reply, or of an object member of it ("device", "device_id").
std::string replyText(const std::string& body, const std::string& key,
                      const std::string& inner = "") {
  // The overload with an error code does not throw on malformed text. Bad JSON, a missing member
  // and a member that is not a string all give an empty text, so callers cannot tell these apart.
  boost::system::error_code error;
  const boost::json::value parsed = boost::json::parse(body, error);
  if (error || !parsed.is_object()) return {};
  const boost::json::value* value = parsed.as_object().if_contains(key);
  // With key "device" and inner "device_id", {"device": {"device_id": "d1"}} gives "d1"; if
  // "device" is not an object the result is empty.
  if (value && !inner.empty()) {
    value = value->is_object() ? value->as_object().if_contains(inner) : nullptr;
  }
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Callers append paths that begin with a slash, and an address ending in one would give a double
// slash.
std::string withoutTrailingSlash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The Agent's heartbeat to the connector it was given, with its token: what the Agent then
// reports about its link. Without a token, or while it is still connecting, nothing happens.
void agentBeat(const Device& device, std::map<std::string, std::string>& state) {
  // Works on the caller's copy of the state, which the caller must store with setAgent afterwards.
  // Reading a key through [] adds it with an empty text when it is absent, so a key such as "name"
  // may show up in STATUS after a beat.
  if (state["_device_token"].empty() || state["_frozen"] == "true") return;
  const std::int64_t now = nowMillis(device);
  // CONFIGURE_AUTH sets this time. Configured at 1000 with a delay of 500, the Agent sends nothing
  // before 1500. `_needs_start` is left alone on this way out, so a later STATUS tries again.
  if (std::atoll(state["_connect_at"].c_str()) > now) return;
  // `boot_id` changes with the reboots counted in `_boots`: "boot-" while none is stored, "boot-1"
  // after the first.
  boost::json::object body{{"name", state["name"]},
                           {"device_id", state["device_id"]},
                           {"hardware_id", state["hardware_id"]},
                           {"device_type", "cc600"},
                           {"agent_version", state["agent_version"]},
                           {"boot_id", "boot-" + state["_boots"]}};
  const HttpReply reply =
      postJSON(device, withoutTrailingSlash(state["server_url"]) + "/api/device/heartbeat",
               state["_device_token"], body);
  // The start counts as done once a heartbeat was tried, even one that got no answer. After that
  // STATUS alone sends no more; RESUME or SYNC_NOW does.
  state["_needs_start"].clear();
  // Without an answer both links are down, but the authorization state and the times of the last
  // success keep their earlier values.
  if (reply.status == 0) {
    state["transport_online"] = state["heartbeat_online"] = "false";
    state["transport_error"] = reply.error;
    return;
  }
  state["transport_online"] = "true";
  state["transport_last_ok_at"] = std::to_string(now);
  state["transport_error"].clear();
  // Any answer proves that the connector was reached, so the transport stays online here while the
  // heartbeat is not. Each status other than 200 is recorded as unauthorized, with the reply's
  // "detail" as the last error.
  if (reply.status != 200) {
    state["heartbeat_online"] = "false";
    state["auth_state"] = "unauthorized";
    state["last_error"] = replyText(reply.body, "detail");
    return;
  }
  state["heartbeat_online"] = "true";
  state["heartbeat_last_ok_at"] = std::to_string(now);
  state["auth_state"] = "authorized";
  state["last_error"].clear();
  // The id the connector assigned is taken over only while the Agent has none; one it already
  // holds is kept.
  if (state["device_id"].empty()) state["device_id"] = replyText(reply.body, "device", "device_id");
}

// The Client started with the connector's address and either a bootstrap code to exchange or a
// token: it takes its token and reports itself ready with a heartbeat.
void clientStart(const Device& device, const Package& client,
                 const std::map<std::string, std::string>& extras) {
  const auto extra = [&](const std::string& key) {
    const auto found = extras.find(key);
    return found == extras.end() ? std::string() : found->second;
  };
  // The address may carry the path "/sl", while the API paths are appended to what comes before
  // it: "host/sl/" first loses its slash and then the three characters of "/sl", leaving "host".
  std::string base = withoutTrailingSlash(extra("url"));
  if (base.ends_with("/sl")) base.resize(base.size() - 3);
  auto state = device.client();
  const std::string code = extra("bootstrap_code");
  // A code that was exchanged before is not sent again, so starting the Client twice with the same
  // extras reuses the stored token. The code is remembered only on success; after a failed
  // exchange the old token stays and the next start tries the code again.
  if (!code.empty() && code != state["code"]) {
    const HttpReply exchanged =
        postJSON(device, base + "/api/device/bootstrap/exchange", "",
                 {{"bootstrap_code", code}, {"device_id", extra("device_id")}});
    if (exchanged.status == 200) {
      state["token"] = replyText(exchanged.body, "token");
      state["code"] = code;
    }
  } else if (code.empty() && !extra("device_token").empty()) {
    // A token given directly counts only when no bootstrap code came with it.
    state["token"] = extra("device_token");
  }
  // Stored before the heartbeat, whose result is not looked at, so a token just taken is kept even
  // if the connector does not answer.
  device.setClient(state);
  if (state["token"].empty()) return;
  postJSON(device, base + "/api/device/heartbeat", state["token"],
           {{"device_id", extra("device_id")},
            {"name", extra("device_name")},
            {"app_version", client.version},
            {"client_ready", true}});
}

// "ip -o -4 addr show": one line per address, the loopback interface first.
Outcome ipv4Addresses(const Device& device) {
  auto addresses = device.addresses();
  // The numbers count addresses, not interfaces: loopback gets 1, and an interface with two
  // addresses appears under two numbers.
  addresses.insert(addresses.begin(), {"lo", "127.0.0.1/8"});
  std::string out;
  int index = 0;
  for (const auto& [interface, address] : addresses) {
    out += std::to_string(++index) + ": " + interface + "    inet " + address + " scope global " +
           interface + "\\       valid_lft forever preferred_lft forever\n";
  }
  return {out};
}

// Extras given as "--es key value".
std::map<std::string, std::string> stringExtras(const Words& words) {
  std::map<std::string, std::string> extras;
  // The loop stops where no key and value can follow. Skipping both means that a value which is
  // itself "--es" does not start another extra. For a key given twice the last value holds.
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] == "--es") {
      extras[words[i + 1]] = words[i + 2];
      i += 2;
    }
  }
  return extras;
}

// The word after the first `name` is taken whatever it is, even another flag; a `name` that is
// missing or comes last gives an empty text.
std::string option(const Words& words, const std::string& name) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == name) return words[i + 1];
  }
  return {};
}

// The Agent's control broadcasts; any other receiver gives result 0 and no data.
Outcome broadcast(const Device& device, const Words& words) {
  const std::string action = option(words, "-a");
  const std::string component = option(words, "-n");
  // This line opens every reply, also when no receiver answers.
  std::string out =
      "Broadcasting: Intent { act=" + action + " flg=0x400000 cmp=" + component + " }\n";
  // For the component "com.x/.ControlReceiver" the package is "com.x", and the action
  // "com.x.STATUS" then leaves the name "STATUS". The component has to be in this short form, and
  // a disabled or removed Agent does not answer.
  const std::string packageName = component.substr(0, component.find('/'));
  auto packages = device.packages();
  const Package* agent = findPackage(packages, packageName);
  if (!agent || !agent->agent || agent->disabled || agent->removed ||
      component != packageName + "/.ControlReceiver" || !action.starts_with(packageName + ".")) {
    return {out + "Broadcast completed: result=0\n"};
  }
  const std::string name = action.substr(packageName.size() + 1);
  auto state = device.agent();
  const auto extras = stringExtras(words);
  const auto extra = [&](const std::string& key) {
    const auto found = extras.find(key);
    // An extra that was not sent reads as empty, like one sent empty.
    return found == extras.end() ? std::string() : found->second;
  };
  std::string data;
  if (name == "STATUS") {
    // An Agent whose process was ended starts by itself and reaches its connector again.
    if (state["_needs_start"] == "true") agentBeat(device, state);
    // The versions belong to the package table and are put into the state just for this reply;
    // they are erased again before the state is stored.
    state["package_version"] = agent->version;
    state["package_version_code"] = agent->versionCode.empty() ? "0" : agent->versionCode;
    data = statusJSON(state);
  } else if (name == "CONFIGURE_AUTH") {
    // Each of these keys is overwritten, so an extra left out clears the earlier value; without a
    // token the Agent loses the one it had. `code_set` is different: once true, it is not taken
    // back here.
    state["server_url"] = extra("server_url");
    state["name"] = extra("device_name");
    state["hardware_id"] = extra("hardware_id");
    state["_device_token"] = extra("device_token");
    state["token_set"] = extra("device_token").empty() ? "false" : "true";
    if (!extra("device_code").empty()) state["code_set"] = "true";
    // No heartbeat is sent here. The earliest time for one is noted, by the device's own clock,
    // and agentBeat holds back until then.
    state["_connect_at"] =
        std::to_string(nowMillis(device) + std::atoll(state["_token_delay_ms"].c_str()));
    data = "auth_config_saved";
  } else if (name == "RESUME") {
    // RESUME and SYNC_NOW both send a heartbeat at once and reply without data; RESUME also turns
    // autostart on. How the heartbeat went is seen through STATUS.
    state["autostart"] = "true";
    agentBeat(device, state);
  } else if (name == "SYNC_NOW") {
    agentBeat(device, state);
  } else if (name == "SET_NAME") {
    state["name"] = extra("device_name");
    // The name is kept twice, in the Agent's state for its heartbeats and in the device's secure
    // settings, where "settings get" finds it.
    device.putSetting("secure", "scanlume_device_name", extra("device_name"));
    data = "name_saved";
  } else if (name == "CONFIGURE_DATAWEDGE") {
    data = "datawedge_configured";
  } else {
    // Leaves before the state is stored, so an unknown action changes nothing.
    return {out + "Broadcast completed: result=0\n"};
  }
  state.erase("package_version");
  state.erase("package_version_code");
  device.setAgent(state);
  // Result -1 marks a broadcast that the Agent handled, 0 one that nobody did. The quotes inside
  // the STATUS object are not escaped, so its end is the last quote of the line, not the next one.
  out += "Broadcast completed: result=-1";
  if (!data.empty()) out += ", data=\"" + data + "\"";
  return {out + "\n"};
}

// The app's process ended; the Agent's link is down until it runs again.
Outcome forceStop(const Device& device, const std::string& name) {
  // Only the Agent has state that a stop changes; for other names, unknown ones too, nothing
  // happens. `_needs_start` makes the next STATUS or start of its activity send a heartbeat, which
  // may bring the link up again.
  auto packages = device.packages();
  const Package* package = findPackage(packages, name);
  if (package && package->agent) {
    auto state = device.agent();
    if (state["_frozen"] != "true") {
      state["transport_online"] = state["heartbeat_online"] = "false";
      state["_needs_start"] = "true";
      device.setAgent(state);
    }
  }
  return {""};
}

// "am start [-W] -n <component> --es ...": the Agent's activity starts its service, the Client's
// reaches the connector.
Outcome startActivity(const Device& device, const Words& words) {
  const std::string component = option(words, "-n");
  const std::string name = component.substr(0, component.find('/'));
  auto packages = device.packages();
  const Package* package = findPackage(packages, name);
  // Only the main activity in its short form, of a package that is present and enabled, has an
  // effect. The text returned below is the same either way, so a caller has to look at the apps'
  // state to learn whether one started.
  const bool running =
      package && !package->disabled && !package->removed && component == name + "/.MainActivity";
  if (running && package->agent) {
    auto state = device.agent();
    // Without `_needs_start` the Agent counts as running already, and starting its activity sends
    // no further heartbeat.
    if (state["_needs_start"] == "true") agentBeat(device, state);
    device.setAgent(state);
  } else if (running && package->client) {
    clientStart(device, *package, stringExtras(words));
  }
  std::string out = "Starting: Intent { cmp=" + component + " }\n";
  if (std::find(words.begin(), words.end(), "-W") != words.end()) {
    out += "Status: ok\nLaunchState: COLD\nActivity: " + component + "\nTotalTime: 412\nComplete\n";
  }
  return {out};
}

// One command of the device's shell.
Outcome deviceCommand(const Device& device, const Words& words) {
  // Logged before it is run, so the log also holds commands that fail or are unknown.
  device.logShell(words);
  // splitShellLine drops empty commands, so there is always a first word.
  const std::string& program = words[0];
  // Compares the leading words only; handlers that need more words test the count besides, and a
  // command too short for them falls through to the errors at the end.
  const auto is = [&](std::initializer_list<std::string_view> prefix) {
    if (words.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), words.begin());
  };
  if (is({"pm", "list", "packages"})) return listPackages(device, words);
  if (is({"pm", "enable"})) return setEnabled(device, words, true);
  if (is({"pm", "disable-user"}) || is({"pm", "disable"})) return setEnabled(device, words, false);
  if (is({"pm", "uninstall"}) && words.size() > 2) return uninstallForUser(device, words.back());
  if ((is({"pm", "install-existing"}) || is({"cmd", "package", "install-existing"})) &&
      words.size() > 2) {
    return installExisting(device, words.back());
  }
  if (is({"cmd", "package", "query-activities"})) return launcherActivities(device);
  if (is({"am", "force-stop"}) && words.size() > 2) return forceStop(device, words[2]);
  if (is({"am", "broadcast"})) return broadcast(device, words);
  if (is({"am", "start"})) return startActivity(device, words);
  if (is({"settings", "get"}) && words.size() == 4) {
    // A setting that was never stored reads as the word "null", not as an empty line.
    return {device.setting(words[2], words[3]).value_or("null") + "\n"};
  }
  if (is({"settings", "put"}) && words.size() >= 5) {
    // The value is everything from the fifth word on, so an unquoted "a b" is stored with one
    // blank between its parts, however many there were.
    device.putSetting(words[2], words[3], joined(words, 4));
    return {""};
  }
  if (program == "getprop") {
    const auto props = device.props();
    if (words.size() == 1) {
      std::string out;
      for (const auto& [key, value] : props) out += "[" + key + "]: [" + value + "]\n";
      return {out};
    }
    // An unknown property gives an empty line, not an error.
    const auto found = props.find(words[1]);
    return {(found == props.end() ? "" : found->second) + "\n"};
  }
  if (program == "dumpsys") return dumpsys(device, words);
  if (is({"dpm", "set-device-owner"}) && words.size() > 2) {
    // The flag is kept in the Agent's state, where both STATUS and "dumpsys device_policy" read
    // it.
    auto state = device.agent();
    state["device_owner"] = "true";
    device.setAgent(state);
    return {"Success: Device owner set to package " + words[2] + "\n"};
  }
  if (program == "echo") return {joined(words, 1) + "\n"};
  // These two helpers return an empty optional for a command that is not theirs, which then goes
  // on to the next test.
  if (auto played = storageCommand(device, words)) return *played;
  if (auto played = remoteScreenCommand(device, words)) return *played;
  if (words == Words{"ip", "-o", "-4", "addr", "show"}) return ipv4Addresses(device);
  // A known program with a subcommand not handled above gives status 255; a program the shell does
  // not have gives 127.
  if (program == "pm" || program == "cmd" || program == "am" || program == "settings") {
    return failed("Error: unknown command '" + joined(words, 1) + "'\n", 255);
  }
  return failed("/system/bin/sh: " + program + ": inaccessible or not found\n", 127);
}

// Joining and splitting again drops the host's word borders: the arguments "echo" and "a;b" become
// the two commands "echo a" and "b". The commands all run, whatever the one before returned; their
// outputs are strung together and the last status is the result.
Outcome shell(const Device& device, const Words& command) {
  Outcome result;
  for (const Words& words : splitShellLine(joined(command, 1))) {
    Outcome one = deviceCommand(device, words);
    result.output += one.output;
    result.status = one.status;
  }
  return result;
}

// An APK stand-in: "package=", "version=", "version-code=", "signer=" and "app=" lines ("agent"
// or "client": which of the system's apps it is). An installed Agent runs the new version once
// it is started again.
Outcome install(const Device& device, const Words& command) {
  // The file is the last word, so install flags before it are passed over.
  const fs::path apk = command.back();
  std::ifstream in(apk);
  if (!in) return failed("adb: failed to stat " + apk.string() + ": No such file or directory\n");
  std::map<std::string, std::string> fields;
  for (std::string line; std::getline(in, line);) {
    // Split at the first "=", so a value may itself contain one. Lines without "=" are ignored.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  auto packages = device.packages();
  Package* package = findPackage(packages, fields["package"]);
  // Refused before anything is changed. A package removed only for the user still has its entry
  // and so its signer; after uninstall the entry is gone and any signer is accepted.
  if (package && package->signer != fields["signer"]) {
    return failed("Performing Streamed Install\nadb: failed to install " + apk.string() +
                  ": Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package " + package->name +
                  " signatures do not match previously installed version; ignoring!]\n");
  }
  // Growing the vector may move its elements, so `package` is set from the new element and no
  // older pointer is used afterwards.
  if (!package) package = &packages.emplace_back(Package{.name = fields["package"]});
  package->disabled = package->removed = false;
  package->thirdParty = true;
  package->version = fields["version"];
  package->versionCode = fields["version-code"];
  package->signer = fields["signer"];
  package->agent = package->agent || fields["app"] == "agent";
  package->client = package->client || fields["app"] == "client";
  device.setPackages(packages);
  // The rest of the Agent's state, its token and address included, outlives the update. The new
  // version is noted at once, but the link flags change only with the next start.
  if (package->agent) {
    auto state = device.agent();
    state["agent_version"] = package->version;
    state["_needs_start"] = "true";
    device.setAgent(state);
  }
  return {"Performing Streamed Install\nSuccess\n"};
}

// Drops the whole entry, so neither "pm list packages -u" nor install-existing finds the package
// any more. An unchanged size shows that there was no such package.
Outcome uninstall(const Device& device, const std::string& name) {
  auto packages = device.packages();
  const auto before = packages.size();
  std::erase_if(packages, [&](const Package& p) { return p.name == name; });
  if (packages.size() == before) return failed("Failure [DELETE_FAILED_INTERNAL_ERROR]\n");
  device.setPackages(packages);
  return {"Success\n"};
}

// The Agent's link is down until its service starts by itself after the boot.
Outcome reboot(const Device& device) {
  // A frozen Agent keeps its flags and its boot count over the reboot.
  auto state = device.agent();
  if (state["_frozen"] != "true") {
    state["transport_online"] = state["heartbeat_online"] = "false";
    state["_needs_start"] = "true";
    // A missing count reads as 0, so the first reboot stores 1, which the next heartbeats report
    // in their boot id.
    state["_boots"] = std::to_string(std::atoi(state["_boots"].c_str()) + 1);
    device.setAgent(state);
  }
  // The boot is over as soon as the command returns, so a caller that polls this property need not
  // wait.
  device.setProp("sys.boot_completed", "1");
  return {""};
}

Outcome push(const Device& device, const Words& command) {
  const fs::path local = command[1];
  // The leading slashes must go: joining a path with an absolute one discards the left side, and
  // "/sdcard/x" would then be written to the host's own root instead of the device's "files"
  // folder.
  std::string remote = command[2];
  while (remote.starts_with('/')) remote.erase(0, 1);
  std::error_code error;
  // An error here is not tested by itself; if the folder is missing, the copy fails and reports
  // its own.
  fs::create_directories((device.folder() / "files" / remote).parent_path(), error);
  fs::copy_file(local, device.folder() / "files" / remote, fs::copy_options::overwrite_existing,
                error);
  if (error)
    return failed("adb: error: cannot stat '" + local.string() + "': " + error.message() + "\n");
  // The size is that of the file; the speed and time are fixed text.
  return {local.string() + ": 1 file pushed, 0 skipped. 1.0 MB/s (" +
          std::to_string(fs::file_size(local)) + " bytes in 0.001s)\n"};
}

std::vector<std::string> deviceSerials(const fs::path& state) {
  std::vector<std::string> serials;
  std::error_code error;
  // With the error code, a missing "devices" folder gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(state / "devices", error)) {
    if (entry.is_directory()) serials.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the list and the transport numbers taken from it
  // the same between runs.
  std::sort(serials.begin(), serials.end());
  return serials;
}

Outcome devices(const fs::path& state, bool longForm) {
  std::string out = "List of devices attached\n";
  int transport = 0;
  for (const std::string& serial : deviceSerials(state)) {
    // The state is printed as stored and nothing is refused, so offline and unauthorized devices
    // are listed too, though target() turns commands for them down.
    const Device device(state / "devices" / serial);
    ++transport;
    if (!longForm) {
      out += serial + "\t" + device.state() + "\n";
      continue;
    }
    // A copy that can be changed, so that [] gives an empty text for a property that is not set.
    auto props = device.props();
    out += serial + std::string(std::max<std::size_t>(1, 23 - serial.size()), ' ') +
           device.state() + " usb:1-" + std::to_string(transport) +
           " product:" + props["ro.product.name"] + " model:" + props["ro.product.model"] +
           " device:" + props["ro.product.device"] + " transport_id:" + std::to_string(transport) +
           "\n";
  }
  return {out + "\n"};
}

// The device a command goes to, or adb's complaint.
std::variant<Device, Outcome> target(const fs::path& state, const std::string& serial) {
  // A serial is needed only when there is a choice. Devices that are offline or unauthorized count
  // in that choice, so one ready device beside an offline one is still ambiguous.
  std::string chosen = serial;
  if (chosen.empty()) {
    const auto serials = deviceSerials(state);
    if (serials.empty()) return failed("adb: no devices/emulators found\n");
    if (serials.size() > 1) return failed("adb: more than one device/emulator\n");
    chosen = serials.front();
  }
  const Device device(state / "devices" / chosen);
  // Tested before the state is read, because a device without a state file counts as "device" and
  // an unknown serial would pass for a ready one.
  if (!fs::is_directory(device.folder())) {
    return failed("adb: device '" + chosen + "' not found\n");
  }
  if (device.state() == "offline") return failed("adb: device offline\n");
  if (device.state() == "unauthorized") {
    return failed("adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n");
  }
  return device;
}

Outcome run(const fs::path& state, const std::string& serial, const Words& command) {
  if (command.empty()) return failed("adb: no command given\n");
  const std::string& verb = command[0];
  // These verbs come before the choice of a device, so they work with none or several attached.
  if (verb == "version") {
    return {"Android Debug Bridge version 1.0.41\nVersion 35.0.2-fake\n"};
  }
  if (verb == "start-server" || verb == "kill-server") return {""};
  if (verb == "devices") return devices(state, command.size() > 1 && command[1] == "-l");
  auto chosen = target(state, serial);
  if (auto* complaint = std::get_if<Outcome>(&chosen)) {
    // Each complaint of target() begins with "adb:", and these four characters are replaced: "adb:
    // device offline" becomes "error: device offline". A new complaint there has to begin the same
    // way.
    if (verb == "get-state") complaint->output.replace(0, 4, "error:");
    return *complaint;
  }
  const Device& device = std::get<Device>(chosen);
  if (verb == "get-state") return {device.state() + "\n"};
  if (verb == "shell") return shell(device, command);
  // The sizes are tested here because the handlers index into the command; one with too few words
  // ends as an unknown command.
  if (verb == "install" && command.size() > 1) return install(device, command);
  if (verb == "uninstall" && command.size() > 1) return uninstall(device, command.back());
  if (verb == "push" && command.size() == 3) return push(device, command);
  if (verb == "reboot") return reboot(device);
  if (verb == "forward") return forward(state, device, command);
  // Options are ignored: the whole stored log is written and the command ends, without waiting for
  // new lines.
  if (verb == "logcat") {
    std::ifstream in(device.folder() / "logcat");
    std::stringstream content;
    content << in.rdbuf();
    return {content.str()};
  }
  return failed("adb: unknown command " + verb + "\n");
}

}  // namespace
}  // namespace scanlume::fakeadb

// Each run is one adb command: log the arguments, take off the options before the verb, then play
// a fault or run the command. Nothing is kept in memory between runs; what a command changes is in
// the state folder.
int main(int argc, char** argv) {
  using namespace scanlume::fakeadb;
  const Words args(argv + 1, argv + argc);
  const fs::path state = stateFolderOf(argv[0]);
  // Logged whole, with "-s" and the serial, and before a fault is looked up, so that a command
  // that hangs is in the log as well.
  appendWords(state / "calls", args);

  std::string serial;
  std::size_t first = 0;
  // Only options before the verb are taken off; a "-s" or "-e" further on belongs to the command,
  // as in "pm list packages -e". A leading "-d" or "-e" is dropped without effect on the choice of
  // device.
  while (first < args.size()) {
    if (args[first] == "-s" && first + 1 < args.size()) {
      serial = args[first + 1];
      first += 2;
    } else if (args[first] == "-d" || args[first] == "-e") {
      ++first;
    } else {
      break;
    }
  }
  const Words command(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  // A fault takes the place of the command, which then changes nothing on the device. It is looked
  // up before the device is chosen, so it also applies when no device is there.
  const auto fault = scenarioFault(state, joined(command));
  const Outcome outcome = fault ? play(state, *fault) : run(state, serial, command);
  // Written by length, so the output goes out whole even if it contains a zero byte.
  std::fwrite(outcome.output.data(), 1, outcome.output.size(), stdout);
  return outcome.status;
}
