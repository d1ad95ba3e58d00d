#pragma once

// The state of the devices a fake adb serves, kept in files so that the program (run once per
// command) and the test that set it up both read and change it:
//
//   <program>.state/calls                      every invocation's arguments, one JSON array a line
//   <program>.state/scenario                   faults to play: count \t match \t action [\t text]
//   <program>.state/hanging                    there once a "hang" fault has written its text
//   <program>.state/devices/<serial>/state     "device" (when absent), "unauthorized", "offline"
//   <program>.state/devices/<serial>/props     getprop values, key=value lines
//   <program>.state/devices/<serial>/settings/<namespace>   key=value lines
//   <program>.state/devices/<serial>/packages  the package table, one package a line
//   <program>.state/now                        the test clock's time (Unix milliseconds) that
//                                              the devices' apps stamp their state with
//   <program>.state/devices/<serial>/clock     how far the device's clock runs ahead of the
//                                              test clock's time (milliseconds, negative:
//                                              behind); absent: the same time
//   <program>.state/devices/<serial>/agent     the Agent's own state (key=value), reported by
//                                              STATUS
//   <program>.state/devices/<serial>/client    the Client's own state (key=value)
//   <program>.state/devices/<serial>/ipv4      the IPv4 addresses: interface \t address/prefix
//   <program>.state/devices/<serial>/shell-log every command the device's shell ran
//   <program>.state/devices/<serial>/files/...    the device's storage: what was pushed or
//                                              written there
//   <program>.state/devices/<serial>/appops    app-op modes: package op=mode lines
//   <program>.state/devices/<serial>/vnc       the port DroidVNC-NG serves while it runs
//   <program>.state/devices/<serial>/logcat    the device log
//   <program>.state/forwards/<local port>      the process of an "adb forward"
//   <program>.state/network                    the store's network as the apps reach it:
//                                              "from\tto" lines, an address beginning with
//                                              `from` is reached at `to` instead
//
// A scenario line applies to an invocation whose arguments (without "-s" and the serial),
// joined by blanks, contain `match`; `count` is how many more times it applies ("*": always).
// Actions: "hang" (writes the text, then never ends), "hold" (writes the text, then waits until
// the test releases it and fails with nothing more), "offline" (the link is lost: "error: device
// offline"), "closed" ("error: closed"), "print" (the text and exit status 0) and "fail" (the text
// and exit status 1). "\n" in a text is a line feed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/fakeadb/device_shell.h"

namespace scanlume::fakeadb {

namespace fs = std::filesystem;

fs::path stateFolderOf(const fs::path& program);

// One line of words (tab-separated, with \\, \t and \n escaped), appended to a log file; and
// the lines read back.
void appendWords(const fs::path& log, const Words& words);
std::vector<Words> readWords(const fs::path& log);

struct Package {
  std::string name;
  bool disabled = false;
  bool removed = false;  // uninstalled for user 0, still on the device
  bool thirdParty = false;
  bool agent = false;                        // answers the Agent's broadcasts
  bool client = false;                       // the Client, reaching the connector when started
  std::vector<std::string> launcher{};       // launcher activities (".Main")
  std::vector<std::string> offComponents{};  // disabled components ("com.x/.Y")
  std::string version{};                     // versionName
  std::string versionCode{};
  std::string signer{};  // installs signed by another key are refused
};

class Device {
 public:
  explicit Device(fs::path folder) : folder_(std::move(folder)) {}

  const fs::path& folder() const { return folder_; }
  std::string serial() const { return folder_.filename().string(); }

  std::string state() const;
  void setState(const std::string& state) const;

  std::vector<Package> packages() const;
  void setPackages(const std::vector<Package>& packages) const;

  std::optional<std::string> setting(const std::string& space, const std::string& key) const;
  void putSetting(const std::string& space, const std::string& key, const std::string& value) const;

  std::map<std::string, std::string> props() const;
  void setProp(const std::string& key, const std::string& value) const;

  // The Agent's state: the keys of its STATUS reply, and its secrets and the fake's switches
  // under keys beginning with "_" ("_device_token"; "_token_delay_ms": how long after
  // CONFIGURE_AUTH the Agent stays unable to reach the connector; "_frozen": the state never
  // changes by itself, not even at a reboot).
  std::map<std::string, std::string> agent() const;
  void setAgent(const std::map<std::string, std::string>& agent) const;
  // The Client's state: "token", the token it took, and "code", the last bootstrap code it
  // exchanged.
  std::map<std::string, std::string> client() const;
  void setClient(const std::map<std::string, std::string>& client) const;

  // "ip -o -4 addr show" lists the loopback interface first, then these (interface, "a.b.c.d/n").
  std::vector<std::pair<std::string, std::string>> addresses() const;
  void setAddresses(const std::vector<std::pair<std::string, std::string>>& addresses) const;

  // A file on the device's storage by its path there ("/sdcard/..."); none when absent.
  std::optional<std::string> file(const std::string& devicePath) const;
  void putFile(const std::string& devicePath, const std::string& content) const;
  fs::path storagePath(const std::string& devicePath) const;

  // The mode of an app-op of a package ("allow", "ignore", ...); none while never set.
  std::optional<std::string> appop(const std::string& package, const std::string& op) const;
  void setAppop(const std::string& package, const std::string& op, const std::string& mode) const;

  // How far the device's clock runs ahead of the test clock (negative: behind).
  void setClockOffset(std::chrono::milliseconds offset) const;

  // The port DroidVNC-NG's server listens on while it runs; none while it is stopped.
  std::optional<int> vncServerPort() const;
  void setVncServerPort(std::optional<int> port) const;

  void logShell(const Words& words) const;
  std::vector<Words> shellLog() const;

 private:
  fs::path folder_;
};

// For tests: a fake adb under a folder of the test (a link to the built program) with its
// state beside it.
class FakeAdb {
 public:
  FakeAdb(const fs::path& folder, const fs::path& builtProgram);

  // The path to configure as adb_path.
  const fs::path& program() const { return program_; }
  const fs::path& state() const { return state_; }

  // A device in state "device" with a model, product and device name.
  Device addDevice(const std::string& serial, const std::string& model = "CC600") const;
  Device device(const std::string& serial) const;
  void addScenario(const std::string& line) const;
  // The time the devices' apps take as now; the machine's time until it is set.
  void setNow(std::int64_t unixMillis) const;
  // The arguments of every invocation so far.
  std::vector<Words> calls() const;
  // Whether an invocation playing a "hang" or "hold" fault has written its text and now hangs.
  bool hanging() const;
  // Ends the waits of the "hold" faults, those to come too.
  void release() const;

 private:
  fs::path program_;
  fs::path state_;
};

}  // namespace scanlume::fakeadb
