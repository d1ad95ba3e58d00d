#pragma once

// Clang's thread-safety attributes: a member says which mutex guards it, a function which
// mutexes it needs or takes, and clang's -Wthread-safety checks every access against them.
// Other compilers see nothing.

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks.
#define CAPABILITY(x) THREAD_ANNOTATION(capability(x))
// On a class: an object holds a lock for its scope.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)

// On a member: read and written only with the mutex held (shared suffices to read).
#define GUARDED_BY(x) THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is guarded so.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds the mutexes (exclusively, or at least shared).
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold them (the function takes them itself).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or lets go of the mutexes (of the object itself when none is named).
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: it takes them when it returns the given value.
// On a function: the caller is known to hold them (a proof of holding was checked).
#define ASSERT_CAPABILITY(x) THREAD_ANNOTATION(assert_capability(x))
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the analysis skips it (for code whose locking it cannot follow; say why).
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)
