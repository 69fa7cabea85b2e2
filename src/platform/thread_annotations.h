// Lock annotations that clang's -Wthread-safety checks at compile time (see
// platform/mutex.h for the annotated mutex). Under other compilers they expand to
// nothing.
//
//   GUARDED_BY(mu)    the member is read and written only with mu held
//   PT_GUARDED_BY(mu) the pointed-to object is (the pointer itself is not)
//   REQUIRES(mu)      the caller holds mu (exclusively)
//   REQUIRES_SHARED   the caller holds mu at least shared
//   EXCLUDES(mu)      the caller must not hold mu (the function takes it)
//   ACQUIRE/RELEASE   the function takes / gives up the capability
//
// A lambda run under a lock its enclosing function took is not seen as
// holding it: call mu.AssertHeld() at its top.
#pragma once

#if defined(__clang__)
#define ORVEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVEX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVEX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVEX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVEX_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVEX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVEX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVEX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVEX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVEX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORVEX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVEX_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ORVEX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVEX_THREAD_ANNOTATION(no_thread_safety_analysis)
