#pragma once

// A reader-writer lock under which a writer that waits goes before the readers that come after
// it. std::shared_mutex lets readers in as long as any come: under a steady stream of lookups a
// snapshot swap waited more than a minute for its turn.

#include <pthread.h>

#include "internal/sync/thread_annotations.h"

namespace scanlume::catalogdb {

class CAPABILITY("mutex") WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  // Not recursive: a thread holding the shared lock must not take it again.
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Holds the mutex exclusively for its scope.
class SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(WriterFirstMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex.lock(); }
  ~ExclusiveHold() RELEASE() { mutex_.unlock(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  WriterFirstMutex& mutex_;
};

// Holds the mutex shared for its scope, unless let go; it can be taken again within it.
class SCOPED_CAPABILITY SharedHold {
 public:
  explicit SharedHold(WriterFirstMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex.lock_shared();
  }
  ~SharedHold() RELEASE() {
    if (held_) mutex_.unlock_shared();
  }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

  void lock() ACQUIRE_SHARED() {
    mutex_.lock_shared();
    held_ = true;
  }
  void unlock() RELEASE() {
    mutex_.unlock_shared();
    held_ = false;
  }

 private:
  WriterFirstMutex& mutex_;
  bool held_ = true;
};

}  // namespace scanlume::catalogdb
