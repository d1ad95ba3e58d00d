#pragma once

// The pictures built into the desktop manager: its icon (one ICO file with 32-bit images of 16
// to 256 pixels square), served as the favicon and the window's icon, and the 256 x 256 PNG of
// the page's header.

#include <string_view>

namespace scanlume::manager {

std::string_view managerIcon();
std::string_view managerImage();

}  // namespace scanlume::manager
