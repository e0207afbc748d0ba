#pragma once

// Lock annotations: checked by clang's -Wthread-safety, documentation elsewhere.
#if defined(__clang__)
#define PLANOMAT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLANOMAT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PLANOMAT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PLANOMAT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PLANOMAT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PLANOMAT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) PLANOMAT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The order in which two locks may be held: clang checks it with -Wthread-safety-beta.
#define ACQUIRED_BEFORE(...) PLANOMAT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PLANOMAT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define EXCLUDES(...) PLANOMAT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PLANOMAT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLANOMAT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PLANOMAT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PLANOMAT_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (the lock types themselves).
#define NO_THREAD_SAFETY_ANALYSIS PLANOMAT_THREAD_ANNOTATION(no_thread_safety_analysis)
