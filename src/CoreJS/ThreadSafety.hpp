#pragma once

// Clang's thread-safety attributes: which lock guards a member, which a
// function expects held or takes itself. The analysis runs only under clang
// (-Wthread-safety); other compilers see nothing.

#if defined(__clang__)
#define ORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVANE_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define ORVANE_CAPABILITY(name) ORVANE_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define ORVANE_SCOPED_CAPABILITY ORVANE_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the lock held.
#define ORVANE_GUARDED_BY(lock) ORVANE_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer member points to is read and written only with the lock held.
#define ORVANE_PT_GUARDED_BY(lock) ORVANE_THREAD_ANNOTATION(pt_guarded_by(lock))

// The caller holds the lock.
#define ORVANE_REQUIRES(...) ORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the lock: the function takes it itself.
#define ORVANE_EXCLUDES(...) ORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#define ORVANE_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ORVANE_RELEASE(...) ORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ORVANE_TRY_ACQUIRE(...) ORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ORVANE_RETURN_CAPABILITY(lock) ORVANE_THREAD_ANNOTATION(lock_returned(lock))
// From the call on, the analysis takes the lock as held: for a callback that
// runs under a lock its caller took, where the analysis cannot follow.
#define ORVANE_ASSERT_CAPABILITY(lock) ORVANE_THREAD_ANNOTATION(assert_capability(lock))
