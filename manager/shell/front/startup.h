#pragma once

namespace scanlume::manager {

// The desktop manager's start-up; the exit status: 0 after a normal end, 1 after a fatal
// error.
int runManager();

}  // namespace scanlume::manager
