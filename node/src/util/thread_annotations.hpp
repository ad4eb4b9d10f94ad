#pragma once
// Clang's thread-safety attributes: which lock guards a member, which lock a
// function needs held or not held, and what a lock type takes and gives back.
// The clang build checks them (-Wthread-safety); other compilers see nothing.
// Lock order: docs/locks.md.

#if defined(__clang__)
#define ZANVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZANVO_THREAD_ANNOTATION(x)
#endif

/// A type that is a lock ("mutex") or a role held like one.
#define CAPABILITY(x) ZANVO_THREAD_ANNOTATION(capability(x))
/// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY ZANVO_THREAD_ANNOTATION(scoped_lockable)

/// The member is read and written only with the lock held.
#define GUARDED_BY(x) ZANVO_THREAD_ANNOTATION(guarded_by(x))
/// What the member points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) ZANVO_THREAD_ANNOTATION(pt_guarded_by(x))

/// Lock order: this lock is taken only before / after the ones named.
#define ACQUIRED_BEFORE(...) ZANVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZANVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

/// The caller must hold the lock (exclusively, or at least shared).
#define REQUIRES(...) ZANVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZANVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

/// The function takes or gives back the lock.
#define ACQUIRE(...) ZANVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZANVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ZANVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZANVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZANVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) ZANVO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

/// The caller must not hold the lock: the function takes it itself.
#define EXCLUDES(...) ZANVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
/// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) ZANVO_THREAD_ANNOTATION(assert_capability(x))
/// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) ZANVO_THREAD_ANNOTATION(lock_returned(x))
/// The function is not checked (say why where it is used).
#define NO_THREAD_SAFETY_ANALYSIS ZANVO_THREAD_ANNOTATION(no_thread_safety_analysis)
