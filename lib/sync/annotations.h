// Clang's thread-safety attributes as short macros, so that the lock a field
// needs and the lock a function expects or takes are stated where the
// compiler checks them (-Wthread-safety, tools/check_threads.sh). They expand
// to nothing on other compilers.
#pragma once

#if defined(__clang__)
#define TESSARYN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSARYN_THREAD_ANNOTATION(x)
#endif

// Abseil, which gRPC's headers include, defines a few of the same names with
// the same meaning; whichever comes first stands.
#ifndef GUARDED_BY
// The field is read or written only with the capability held.
#define GUARDED_BY(x) TESSARYN_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
// What the pointer points to is read or written only with the capability held.
#define PT_GUARDED_BY(x) TESSARYN_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) TESSARYN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) TESSARYN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS TESSARYN_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

// A type whose objects are capabilities (locks).
#define CAPABILITY(x) TESSARYN_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a capability for their lifetime.
#define SCOPED_CAPABILITY TESSARYN_THREAD_ANNOTATION(scoped_lockable)
// The caller holds the capability, and still holds it on return.
#define REQUIRES(...) TESSARYN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TESSARYN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the capability: the function takes it.
#define EXCLUDES(...) TESSARYN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes, gives back, or tries to take the capability.
#define ACQUIRE(...) TESSARYN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TESSARYN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TESSARYN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function returns a reference to the capability named.
#define RETURN_CAPABILITY(x) TESSARYN_THREAD_ANNOTATION(lock_returned(x))
