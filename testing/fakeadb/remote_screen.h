#pragma once

// What a terminal's remote-screen set-up meets on the fake device: files on its storage, app-op
// modes, the DroidVNC-NG server started and stopped through its service, the device log, and
// adb's port forwards. A forward is a process of its own that accepts on the local port as the
// adb server does: while the device's VNC server runs on the forwarded port it greets with
// "RFB 003.008\n", otherwise it closes the connection at once (as real adb does when nothing
// listens on the device).

#include <optional>

#include "testing/fakeadb/device_folder.h"
#include "testing/fakeadb/outcome.h"

namespace scanlume::fakeadb {

// "cat", "mkdir -p" and "rm -f" on the device's storage; none for other commands.
std::optional<Outcome> storageCommand(const Device& device, const Words& words);

// "cmd appops" / "appops" set and get, "am start-foreground-service" of DroidVNC-NG's service
// (ACTION_START with EXTRA_PORT, ACTION_STOP), and "logcat"; none for other commands. Extras are
// never echoed.
std::optional<Outcome> remoteScreenCommand(const Device& device, const Words& words);

// "forward tcp:<local> tcp:<device>" and "forward --remove tcp:<local>".
Outcome forward(const fs::path& state, const Device& device, const Words& command);

}  // namespace scanlume::fakeadb
