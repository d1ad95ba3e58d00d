#pragma once

// An in-memory window system for tests of what finds, raises and watches windows: the test
// opens windows with a title, class, visibility and owner, optionally appearing or closing at
// given times of the test's clock, and reads back which windows were raised and how.
//
//   clock::SteppingClock clock;
//   testing::FakeWindowSystem windows(clock);
//   auto w = windows.open({.title = "Corvel Manager", .closesAt = clock.steadyNow() + 2s});

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/platform/window_system.h"
#include "internal/sync/mutex.h"

namespace scanlume::testing {

struct FakeWindow {
  std::string title;
  std::string className = "Chromium";
  bool visible = true;
  pid_t process = 0;
  // The window exists from opensAt (at once when none) until closesAt (for ever when none).
  std::optional<clock::SteadyTime> opensAt{};
  std::optional<clock::SteadyTime> closesAt{};
};

struct Activation {
  platform::WindowHandle window;
  platform::WindowShow show;
  bool operator==(const Activation&) const = default;
};

class FakeWindowSystem final : public platform::WindowSystem {
 public:
  explicit FakeWindowSystem(clock::Clock& clock) : clock_(clock) {}

  // Adds a window after those already there; its handle.
  platform::WindowHandle open(FakeWindow window);
  // Destroys the window now.
  void close(platform::WindowHandle window);
  // Every activation so far, in order.
  std::vector<Activation> activations() const;

  std::vector<platform::WindowHandle> topLevelWindows() override;
  bool exists(platform::WindowHandle window) override;
  bool visible(platform::WindowHandle window) override;
  std::string title(platform::WindowHandle window) override;
  std::string className(platform::WindowHandle window) override;
  std::optional<pid_t> owningProcess(platform::WindowHandle window) override;
  void activate(platform::WindowHandle window, platform::WindowShow show) override;

 private:
  // The window when it exists at the clock's time.
  const FakeWindow* live(platform::WindowHandle window) const REQUIRES(mutex_);

  clock::Clock& clock_;
  mutable sync::Mutex mutex_;
  std::map<platform::WindowHandle, FakeWindow> windows_ GUARDED_BY(mutex_);
  platform::WindowHandle next_ GUARDED_BY(mutex_) = 0x100;
  std::vector<Activation> activations_ GUARDED_BY(mutex_);
};

}  // namespace scanlume::testing
