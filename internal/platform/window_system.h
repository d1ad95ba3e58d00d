#pragma once

// The desktop's top-level windows, as the desktop manager needs them to find, raise and watch
// the browser window that shows its page: the windows in the system's order, what each says of
// itself, and bringing one to the front. On Windows this is user32; here it is the X11 display
// of the session, or another stand-in of the same shape (a test's, a browser without display).
//
//   auto windows = platform::connectDisplay();          // none without DISPLAY
//   for (WindowHandle w : (*windows)->topLevelWindows()) if ((*windows)->title(w) == ...) ...

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace scanlume::platform {

// A window of the window system; 0 is none.
using WindowHandle = std::uint64_t;

// What the browser's windows carry in their class name, lower-cased: "chrome_widgetwin" for
// Edge on Windows; Debian's chromium names its X11 windows' class "Chromium".
inline constexpr std::string_view kBrowserWindowClassWord = "chromium";

// How a raised window is shown: as it was before it was minimised, or filling the screen.
enum class WindowShow { restored, maximized };

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The top-level windows in the system's order.
  virtual std::vector<WindowHandle> topLevelWindows() = 0;
  // Whether the window still exists.
  virtual bool exists(WindowHandle window) = 0;
  // Whether it is shown; a minimised window still counts, a hidden or destroyed one does not.
  virtual bool visible(WindowHandle window) = 0;
  // Its title; empty when it has none or is gone.
  virtual std::string title(WindowHandle window) = 0;
  // Its class name; empty when it has none or is gone.
  virtual std::string className(WindowHandle window) = 0;
  // The process that owns it, when the window says.
  virtual std::optional<pid_t> owningProcess(WindowHandle window) = 0;
  // Restores it (maximised when asked), puts it above the others and gives it the input.
  virtual void activate(WindowHandle window, WindowShow show) = 0;
};

// The X11 display that DISPLAY names; the error when none is set or it cannot be reached.
Result<std::unique_ptr<WindowSystem>> connectDisplay();

}  // namespace scanlume::platform
