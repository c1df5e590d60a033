// Attributes for clang's thread-safety analysis (-Wthread-safety): they say
// which mutex guards a member, which locks a function needs or takes, and let
// the compiler check every access at build time. Compilers without the
// analysis (GCC) see nothing: each macro expands to nothing there.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;       // read or written only with mu_ held
//   void BumpLocked() REQUIRES(mu_);       // the caller holds mu_
//   void Bump() EXCLUDES(mu_);             // the caller must not hold mu_
//
// NO_THREAD_SAFETY_ANALYSIS turns the check off for one function; each use
// says why the analysis cannot follow that function.
#pragma once

#if defined(__clang__)
#define RUVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RUVO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex", "role", ...).
#define CAPABILITY(x) RUVO_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability for its lifetime.
#define SCOPED_CAPABILITY RUVO_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only while the lock is held.
#define GUARDED_BY(x) RUVO_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only while the lock is held.
#define PT_GUARDED_BY(x) RUVO_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must hold the lock(s) (exclusively / at least shared).
#define REQUIRES(...) RUVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) RUVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock(s) and returns holding them.
#define ACQUIRE(...) RUVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) RUVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases the lock(s) the caller held.
#define RELEASE(...) RUVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) RUVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function tries to take the lock; it holds it when it returned `x`.
#define TRY_ACQUIRE(...) RUVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) RUVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Checks at run time that the lock is held; the analysis then assumes it.
#define ASSERT_CAPABILITY(x) RUVO_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) RUVO_THREAD_ANNOTATION(lock_returned(x))
// The function's body is not checked.
#define NO_THREAD_SAFETY_ANALYSIS RUVO_THREAD_ANNOTATION(no_thread_safety_analysis)
