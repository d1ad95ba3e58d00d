#pragma once

// The helper program: one command word and "--key value" options per run, over one Remote
// API session.

#include <span>
#include <string>

#include "internal/clock/clock.h"
#include "wince-helper/console.h"

namespace scanlume::wince {

// Runs the command in `arguments` (those after the program name) with the Remote API library
// named `rapiLibrary`; returns the exit code: 0 on success, 1 after the failure's line on
// standard error.
int runHelper(std::span<const std::string> arguments, const std::string& rapiLibrary,
              clock::Clock& clock, Console& console);

}  // namespace scanlume::wince
