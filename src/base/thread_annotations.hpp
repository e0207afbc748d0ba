#pragma once

// Lock annotations: checked by clang's -Wthread-safety, documentation elsewhere.
#if defined(__clang__)
#define PLANOMAT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLANOMAT_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) PLANOMAT_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PLANOMAT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PLANOMAT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
