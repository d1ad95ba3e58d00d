#pragma once

namespace scanlume::manager {

// The desktop manager from its start to its end: exit status 0 after a normal end (the window
// closed, or another manager of this version already serves the page), 1 after a fatal error.
// It returns only once every background task has stopped and been joined.
int runManager();

}  // namespace scanlume::manager
