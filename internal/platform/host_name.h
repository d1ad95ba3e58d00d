#pragma once

// The computer's own name.

#include <string>

namespace scanlume::platform {

// The computer's name as the operating system reports it; empty when it cannot be read.
std::string computerName();

}  // namespace scanlume::platform
