#pragma once

// Internal to the POSIX stand-ins: what every program start through posix_spawn shares.

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace scanlume::platform {

// posix_spawn's file actions and attributes, released on every way out. The program starts as
// a freshly started one would, whatever this process ignores or blocks for itself: every signal
// at its default and none blocked; `flags` adds to that (POSIX_SPAWN_SETSID, say).
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  explicit SpawnSetup(short flags = 0) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(
        &attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The texts as the null-ended pointer list posix_spawn takes; the texts must outlive it.
inline std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace scanlume::platform
