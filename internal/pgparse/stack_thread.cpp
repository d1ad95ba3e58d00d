/*
 * Runs a callable on a fresh pthread with the requested stack size and joins it before returning,
 * so references to the caller's locals stay valid meanwhile. A thread that cannot be set up gives
 * an error of the kind unavailable.
 */
#include "internal/pgparse/stack_thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

namespace scanlume::pgparse {
namespace {

struct Work {
  const std::function<void()>& run;
  std::exception_ptr thrown;
};

void* runWork(void* argument) {
  Work& work = *static_cast<Work*>(argument);
  try {
    work.run();
  } catch (...) {
    // An exception leaving a thread's start function would end the process, so it waits here until
    // after the join.
    work.thrown = std::current_exception();
  }
  return nullptr;
}

std::unexpected<Error> threadFailure(std::string_view step, int code) {
  return fail(std::string(step) + ": " + std::strerror(code), ErrorKind::unavailable);
}

}  // namespace

Result<void> runOnStack(std::size_t stackBytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (const int code = pthread_attr_init(&attributes)) {
    return threadFailure("thread attributes", code);
  }
  // On failure creation is skipped, yet the attributes are still destroyed.
  int code = pthread_attr_setstacksize(&attributes, stackBytes);
  Work running{work, nullptr};
  pthread_t thread;
  if (code == 0) code = pthread_create(&thread, &attributes, runWork, &running);
  pthread_attr_destroy(&attributes);
  if (code != 0) {
    return threadFailure("thread with a stack of " + std::to_string(stackBytes) + " bytes", code);
  }
  pthread_join(thread, nullptr);
  if (running.thrown) std::rethrow_exception(running.thrown);
  return {};
}

}  // namespace scanlume::pgparse
