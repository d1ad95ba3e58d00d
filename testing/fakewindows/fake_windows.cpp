/*
 * Keeps windows in a map by handle and answers queries as of the test clock's current time. The
 * public methods take the mutex, and the queries then go through live(), which hides a window
 * outside its time span without removing it. Advancing the clock is therefore enough to make a
 * window appear or vanish.
 */
#include "internal/sync/mutex.h"
#include "testing/fakewindows/fake_windows.h"

namespace scanlume::testing {

platform::WindowHandle FakeWindowSystem::open(FakeWindow window) {
  sync::Lock lock(mutex_);
  const platform::WindowHandle handle = next_++;
  windows_.emplace(handle, std::move(window));
  return handle;
}

void FakeWindowSystem::close(platform::WindowHandle window) {
  sync::Lock lock(mutex_);
  windows_.erase(window);
}

std::vector<Activation> FakeWindowSystem::activations() const {
  sync::Lock lock(mutex_);
  return activations_;
}

// The span includes opensAt and excludes closesAt: with 2s and 5s, the window exists at 2s and is
// gone at 5s. The pointer refers into the map, so use it only while the lock is held.
const FakeWindow* FakeWindowSystem::live(platform::WindowHandle window) const {
  const auto found = windows_.find(window);
  if (found == windows_.end()) return nullptr;
  const clock::SteadyTime now = clock_.steadyNow();
  const FakeWindow& fake = found->second;
  if ((fake.opensAt && now < *fake.opensAt) || (fake.closesAt && now >= *fake.closesAt)) {
    return nullptr;
  }
  return &fake;
}

// Handles count upwards and the map is sorted by them, so windows come back in the order they were
// opened.
std::vector<platform::WindowHandle> FakeWindowSystem::topLevelWindows() {
  sync::Lock lock(mutex_);
  std::vector<platform::WindowHandle> handles;
  for (const auto& [handle, window] : windows_) {
    if (live(handle)) handles.push_back(handle);
  }
  return handles;
}

bool FakeWindowSystem::exists(platform::WindowHandle window) {
  sync::Lock lock(mutex_);
  return live(window) != nullptr;
}

bool FakeWindowSystem::visible(platform::WindowHandle window) {
  sync::Lock lock(mutex_);
  const FakeWindow* fake = live(window);
  return fake && fake->visible;
}

std::string FakeWindowSystem::title(platform::WindowHandle window) {
  sync::Lock lock(mutex_);
  const FakeWindow* fake = live(window);
  return fake ? fake->title : std::string();
}

std::string FakeWindowSystem::className(platform::WindowHandle window) {
  sync::Lock lock(mutex_);
  const FakeWindow* fake = live(window);
  return fake ? fake->className : std::string();
}

std::optional<pid_t> FakeWindowSystem::owningProcess(platform::WindowHandle window) {
  sync::Lock lock(mutex_);
  const FakeWindow* fake = live(window);
  // Process 0 stands for a window without a known owner.
  if (!fake || fake->process == 0) return std::nullopt;
  return fake->process;
}

// Recorded even when the handle is unknown or the window is not live, so a test also sees such
// attempts.
void FakeWindowSystem::activate(platform::WindowHandle window, platform::WindowShow show) {
  sync::Lock lock(mutex_);
  activations_.push_back({window, show});
  // Raising shows a hidden window, as restoring does on every window system.
  if (auto found = windows_.find(window); found != windows_.end()) found->second.visible = true;
}

}  // namespace scanlume::testing
