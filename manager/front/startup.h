#pragma once

namespace scanlume::manager {

// The desktop manager from its start to the end of its process: exit status 0 after a normal
// end, 1 after a fatal error. Background jobs still running then end with the process: it ends
// while the manager they use still exists, so they neither hold it up nor outlive it.
[[noreturn]] void runManager();

}  // namespace scanlume::manager
