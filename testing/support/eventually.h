#pragma once

// Waiting in a test for what another thread or process does: the condition is polled until it
// holds, never a fixed sleep.
//
//   ASSERT_TRUE(testsupport::eventually([&] { return relay.sessionCount() == 1; }));

#include <chrono>
#include <functional>

namespace scanlume::testsupport {

// How long a wait may last before it counts as a failure: far beyond what any step of a test
// takes on a machine loaded with builds and running sanitized code, so that only a real fault
// reaches it (and fails the test instead of hanging it).
inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(1);

// Polls `condition`, `every` apart in real time, until it holds; false when it still does not
// once `limit` has passed. The last look comes after the limit, so a poller that the machine
// held back is not failed by its own delay. A condition that does work of its own (a request, a
// step of a test clock) may ask for a longer `every`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds every = std::chrono::milliseconds(5));

}  // namespace scanlume::testsupport
