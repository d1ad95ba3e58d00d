/*
 * Checks the settings text, the comparison and the accessibility list as plain functions, with no
 * device or server behind them. The expected settings are spelled out byte by byte, because the
 * marker hash changes with a single different byte. The comparison and list tests run through
 * tables whose failure message names the case.
 */
#include "manager/tooling/vnc/droidvnc_files.h"

#include <gtest/gtest.h>

#include "internal/crypto/crypto.h"

namespace scanlume::manager {
namespace {

TEST(DroidVncFiles, DefaultsAreByteExactWithTheirHash) {
  // The password holds the three characters escaped for HTML and a quote, so both kinds of
  // escaping show in the bytes.
  const DroidVncFiles files = droidVncFiles("p<&>\"x", 5901, "");
  const std::string object =
      "{\n"
      "  \"accessKey\": \"p\\u003c\\u0026\\u003e\\\"x\",\n"
      "  \"fileTransfer\": false,\n"
      "  \"password\": \"p\\u003c\\u0026\\u003e\\\"x\",\n"
      "  \"port\": 5901,\n"
      "  \"showPointers\": false,\n"
      "  \"startOnBoot\": false,\n"
      "  \"viewOnly\": false\n"
      "}";
  EXPECT_EQ(files.defaultsFile, object + "\n");
  // Taken with sha256sum over the object above, without its line break.
  EXPECT_EQ(files.configHash, "adf958f90a501dcd649a3eb500fbb0d78e4c28e918ad75ebc30490e652a2c519");
  EXPECT_EQ(files.markerValue, files.configHash);
}

TEST(DroidVncFiles, MarkersCarryTheSourceHashWhenItGaveOne) {
  EXPECT_EQ(droidVncFiles("5807", 5900, "  abc123 \n").markerValue, "abc123");
  // A blank hash counts as none. The expected value is computed anew from the file's text less its
  // last character, the line break.
  EXPECT_EQ(droidVncFiles("5807", 5900, " ").markerValue,
            crypto::sha256Hex(droidVncFiles("5807", 5900, "")
                                  .defaultsFile.substr(
                                      0, droidVncFiles("5807", 5900, "").defaultsFile.size() - 1)));
}

TEST(DroidVncDefaultsAgree, ComparesTheSevenSettingsInPrintedForm) {
  const std::string wanted = droidVncFiles("p<&>", 5900, "").defaultsFile;
  struct Case {
    std::string_view name, device;
    bool agrees;
  };
  // 5900.0 and "5900" both print as 5900 and agree. The missing viewOnly prints "<nil>" against
  // "false" and does not, while the extra "scaling" key is not looked at.
  for (const Case& c : std::initializer_list<Case>{
           {"as written by another writer, other order, extra key",
            R"({"port":5900.0,"viewOnly":false,"password":"p<&>","accessKey":"p<&>",)"
            R"("showPointers":false,"fileTransfer":false,"startOnBoot":false,"scaling":0.5})",
            true},
           {"other password",
            R"({"port":5900,"viewOnly":false,"password":"x","accessKey":"p<&>",)"
            R"("showPointers":false,"fileTransfer":false,"startOnBoot":false})",
            false},
           {"port as text",
            R"({"port":"5900","viewOnly":false,"password":"p<&>","accessKey":"p<&>",)"
            R"("showPointers":false,"fileTransfer":false,"startOnBoot":false})",
            true},
           {"a setting missing",
            R"({"port":5900,"password":"p<&>","accessKey":"p<&>",)"
            R"("showPointers":false,"fileTransfer":false,"startOnBoot":false})",
            false},
           {"no JSON", "cat: defaults.json: No such file or directory", false},
           {"an array", "[]", false},
       }) {
    EXPECT_EQ(droidVncDefaultsAgree(c.device, wanted), c.agrees) << c.name;
  }
}

TEST(AddAccessibilityService, AppendsTheServiceOnce) {
  const std::string service(kDroidVncInputService);
  struct Case {
    std::string_view list;
    std::string want;
  };
  // The last entry differs from the service in letter case and has a blank before it, yet counts
  // as present. The list then comes back with its outer blanks trimmed and the inner one kept.
  for (const Case& c : std::initializer_list<Case>{
           {"null\n", service},
           {"  ", service},
           {"com.a/.S\n", "com.a/.S:" + service},
           {"com.a/.S: NET.christianbeier.droidvnc_ng/net.christianbeier.droidvnc_ng.inputservice ",
            "com.a/.S: NET.christianbeier.droidvnc_ng/net.christianbeier.droidvnc_ng.inputservice"},
       }) {
    EXPECT_EQ(addAccessibilityService(c.list, service), c.want) << c.list;
  }
}

}  // namespace
}  // namespace scanlume::manager
