/*
 * Runs the two setup checks against a scripted terminal whose files and command replies sit in
 * plain fields. Each configuration case starts from a device that passes, changes one thing and
 * compares the verdict. The marker test moves one device from no file to a blank one to one with
 * content.
 */
#include "manager/tooling/vnc/droidvnc_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "internal/text/text.h"
#include "manager/tooling/deviceshell/scripted_shell.h"
#include "manager/tooling/vnc/droidvnc_files.h"

namespace scanlume::manager {
namespace {

using Arguments = std::vector<std::string>;

const std::string kFolder(kDroidVncFolder);
const std::string kInput(kDroidVncInputService);

// A terminal holding files and answering the app-op and settings reads from a table.
struct VncDevice {
  std::map<std::string, std::string> files;
  std::string cmdAppops = "PROJECT_MEDIA: allow; time=+1m";
  std::string plainAppops = "PROJECT_MEDIA: allow";
  // The wanted service comes second, so the check has to find it inside a longer list.
  std::string services = "com.other/.A:" + kInput;
  devicetest::ScriptedShell shell;

  VncDevice() {
    // The script reads the fields when a command runs, so changes made after construction take
    // effect. It holds this object's address, so a device must stay where it was built.
    shell.answer = [this](const Arguments& a) -> ShellOutput {
      if (a.size() == 3 && a[1] == "cat") {
        const auto found = files.find(a[2]);
        if (found == files.end()) {
          // The failed read still carries text, so a check that looked at the output without the
          // error would take a missing marker for a present one.
          return {"cat: " + a[2] + ": No such file or directory", Error("exit status 1")};
        }
        return {found->second, std::nullopt};
      }
      if (a.size() > 2 && a[1] == "cmd") return {cmdAppops, std::nullopt};
      if (a.size() > 2 && a[1] == "appops") return {plainAppops, std::nullopt};
      if (a.size() > 2 && a[1] == "settings") return {services + "\n", std::nullopt};
      return {"", Error("unexpected command")};
    };
  }
};

TEST(DroidVncConfigured, NeedsAgreeingDefaultsCaptureAndInputService) {
  const std::string wanted = droidVncFiles("5807", 5900, "").defaultsFile;
  // The capture cases differ in which query answers: with the "cmd" form broken, the plain form
  // still says allow and the device passes; with both saying ignore it fails.
  struct Case {
    std::string_view name;
    std::function<void(VncDevice&)> change;
    bool configured;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"all in place", [](VncDevice&) {}, true},
           {"no defaults.json", [](VncDevice& d) { d.files.clear(); }, false},
           {"another port",
            [](VncDevice& d) {
              d.files[kFolder + "/defaults.json"] = droidVncFiles("5807", 5901, "").defaultsFile;
            },
            false},
           {"capture allowed only through plain appops",
            [](VncDevice& d) { d.cmdAppops = "Error: unknown command 'appops'"; }, true},
           {"capture denied",
            [](VncDevice& d) {
              d.cmdAppops = "PROJECT_MEDIA: ignore";
              d.plainAppops = "PROJECT_MEDIA: ignore";
            },
            false},
           {"input service in other letter case",
            [](VncDevice& d) { d.services = text::toLower(kInput); }, true},
           {"input service missing", [](VncDevice& d) { d.services = "null"; }, false},
       }) {
    VncDevice device;
    device.files[kFolder + "/defaults.json"] = wanted;
    // Runs after the agreeing defaults are in place, so a case can erase or overwrite them.
    c.change(device);
    EXPECT_EQ(droidVncConfigured(device.shell, kFolder, wanted), c.configured) << c.name;
  }
}

TEST(DroidVncTestedMarkerPresent, NeedsTheFileWithContent) {
  VncDevice device;
  EXPECT_FALSE(droidVncTestedMarkerPresent(device.shell, kFolder));
  // Trims to nothing, so the file exists but does not count.
  device.files[kFolder + "/scanlume-vnc-tested.sha256"] = " \n";
  EXPECT_FALSE(droidVncTestedMarkerPresent(device.shell, kFolder));
  device.files[kFolder + "/scanlume-vnc-tested.sha256"] = "abc\n";
  EXPECT_TRUE(droidVncTestedMarkerPresent(device.shell, kFolder));
}

}  // namespace
}  // namespace scanlume::manager
