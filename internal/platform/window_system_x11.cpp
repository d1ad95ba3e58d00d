#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/platform/window_system.h"

namespace scanlume::platform {

namespace {

// A reply of xcb, freed with free() as xcb asks.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

constexpr std::uint32_t kIconicState = 3;  // ICCCM's WM_STATE of a minimised window
constexpr std::uint32_t kAddState = 1;     // _NET_WM_STATE_ADD
constexpr std::uint32_t kFromPager = 2;    // a source that window managers obey

// The session's X11 display through xcb: every request's error comes back with its reply, so a
// window that vanishes between two questions is simply gone, and one connection serves threads.
class X11Windows final : public WindowSystem {
 public:
  X11Windows(xcb_connection_t* connection, const xcb_screen_t& screen)
      : connection_(connection),
        root_(screen.root),
        width_(screen.width_in_pixels),
        height_(screen.height_in_pixels),
        clientList_(atom("_NET_CLIENT_LIST")),
        activeWindow_(atom("_NET_ACTIVE_WINDOW")),
        wmState_(atom("WM_STATE")),
        netWmState_(atom("_NET_WM_STATE")),
        maximizedVert_(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
        maximizedHorz_(atom("_NET_WM_STATE_MAXIMIZED_HORZ")),
        netWmName_(atom("_NET_WM_NAME")),
        utf8String_(atom("UTF8_STRING")),
        netWmPid_(atom("_NET_WM_PID")) {}
  ~X11Windows() override { xcb_disconnect(connection_); }

  std::vector<WindowHandle> topLevelWindows() override {
    // A window manager lists its managed windows; without one, the root's children are the
    // top-level windows.
    if (auto managed = windowList(); !managed.empty()) return managed;
    auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
  }

  bool exists(WindowHandle window) override { return attributes(window) != nullptr; }

  bool visible(WindowHandle window) override {
    auto attributes = this->attributes(window);
    if (!attributes) return false;
    if (attributes->map_state == XCB_MAP_STATE_VIEWABLE) return true;
    const std::string state = property(window, wmState_, wmState_, 2);
    std::uint32_t value = 0;
    if (state.size() >= sizeof value) std::memcpy(&value, state.data(), sizeof value);
    return value == kIconicState;
  }

  std::string title(WindowHandle window) override {
    std::string name = property(window, netWmName_, utf8String_, kLongText);
    if (name.empty()) name = property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kLongText);
    return name;
  }

  std::string className(WindowHandle window) override {
    // WM_CLASS holds the instance name and the class name, each ended by a NUL.
    const std::string both = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kLongText);
    const std::size_t end = both.find('\0');
    if (end == std::string::npos) return {};
    std::string name = both.substr(end + 1);
    if (const std::size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    return name;
  }

  std::optional<pid_t> owningProcess(WindowHandle window) override {
    const std::string pid = property(window, netWmPid_, XCB_ATOM_CARDINAL, 1);
    if (pid.size() < sizeof(std::uint32_t)) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, pid.data(), sizeof value);
    return static_cast<pid_t>(value);
  }

  void activate(WindowHandle window, WindowShow show) override {
    const auto id = static_cast<xcb_window_t>(window);
    // Mapping a minimised or hidden window shows it again (ICCCM); a shown one is unchanged.
    xcb_map_window(connection_, id);
    if (!windowList().empty()) {
      // A window manager owns placement and focus: ask it as a pager would.
      if (show == WindowShow::maximized) {
        message(id, netWmState_, {kAddState, maximizedVert_, maximizedHorz_, kFromPager});
      }
      message(id, activeWindow_, {kFromPager, XCB_CURRENT_TIME, 0, 0});
    } else {
      if (show == WindowShow::maximized) {
        const std::uint32_t geometry[] = {0, 0, width_, height_};
        xcb_configure_window(connection_, id,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             geometry);
      }
      const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
      xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, above);
      xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
    }
    xcb_flush(connection_);
    // Nothing here reads events; the errors of the requests above (a window that went meanwhile)
    // are dropped so that they do not pile up.
    while (auto event = own(xcb_poll_for_event(connection_))) {
    }
  }

 private:
  static constexpr std::uint32_t kLongText = 1024;  // in 32-bit units

  xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  Reply<xcb_get_window_attributes_reply_t> attributes(WindowHandle window) {
    return own(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, static_cast<xcb_window_t>(window)),
        nullptr));
  }

  // The property's bytes, at most `length` 32-bit units of it; empty when missing or of
  // another type.
  std::string property(WindowHandle window, xcb_atom_t name, xcb_atom_t type,
                       std::uint32_t length) {
    auto reply = own(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, static_cast<xcb_window_t>(window), name, type, 0, length),
        nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE) return {};
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  std::vector<WindowHandle> windowList() {
    const std::string list = property(root_, clientList_, XCB_ATOM_WINDOW, 4096);
    std::vector<WindowHandle> windows(list.size() / sizeof(xcb_window_t));
    for (std::size_t i = 0; i < windows.size(); ++i) {
      xcb_window_t id = 0;
      std::memcpy(&id, list.data() + i * sizeof id, sizeof id);
      windows[i] = id;
    }
    return windows;
  }

  // A client message to the root window about `window`, as EWMH asks of pagers.
  void message(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 4> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    std::copy(data.begin(), data.end(), event.data.data32);
    xcb_send_event(connection_, 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
  }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::uint32_t width_;
  std::uint32_t height_;
  xcb_atom_t clientList_, activeWindow_, wmState_, netWmState_, maximizedVert_, maximizedHorz_,
      netWmName_, utf8String_, netWmPid_;
};

}  // namespace

Result<std::unique_ptr<WindowSystem>> connectDisplay() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return fail("no display: DISPLAY is not set", ErrorKind::unavailable);
  }
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(display, &screenNumber);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return fail(std::string("cannot open display ") + display, ErrorKind::unavailable);
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    return fail(std::string("display ") + display + " has no such screen", ErrorKind::unavailable);
  }
  return std::make_unique<X11Windows>(connection, *screens.data);
}

}  // namespace scanlume::platform
