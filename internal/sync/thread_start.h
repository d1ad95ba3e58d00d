#pragma once

// Starting a thread fails when the process's thread or memory budget is spent, and the
// library then throws. A component that starts threads while it serves takes that as an error
// and refuses the one piece of work that needed the thread, so no thread start ends the program.
//
//   auto thread = sync::startThread([](std::stop_token stop) { ... });
//   if (!thread) return refuse(thread.error());

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/errors/error.h"

namespace scanlume::sync {

using ThreadBody = std::move_only_function<void(std::stop_token)>;
// How a component starts its threads; tests give one that fails.
using ThreadStarter = std::function<Result<std::jthread>(ThreadBody)>;

// The thread, or "cannot start a thread: <cause>".
inline Result<std::jthread> startThread(ThreadBody body) {
  try {
    return std::jthread(std::move(body));
  } catch (const std::exception& error) {
    // std::system_error for the thread itself, std::bad_alloc for its state.
    return fail(std::string("cannot start a thread: ") + error.what());
  }
}

}  // namespace scanlume::sync
