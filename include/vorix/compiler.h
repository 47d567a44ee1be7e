#pragma once
// Attributes and small helpers shared by all kernel code.
#include "vorix/types.h"

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#define __noreturn __attribute__((noreturn))
#define __aligned(x) __attribute__((aligned(x)))
#define __packed __attribute__((packed))
#define __weak __attribute__((weak))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __cold __attribute__((cold))

#define barrier() __asm__ __volatile__("" ::: "memory")

#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))

#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))

#ifdef __cplusplus
// Typed min/max: mixing types is a compile error, as it should be; use
// min_t/max_t to state the type.
template <typename T> constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max(T a, T b) { return a > b ? a : b; }
#endif

// Lock contracts: checked by the clang -Wthread-safety pass
// (tools/lock-contracts), empty under g++. A lock type is a capability;
// functions say what they take, drop or need; fields say which lock
// covers them.
#if defined(__clang__)
#define __capability(name) __attribute__((capability(name)))
#define __scoped_capability __attribute__((scoped_lockable))
#define __acquires(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define __acquires_shared(...) __attribute__((acquire_shared_capability(__VA_ARGS__)))
#define __releases(...) __attribute__((release_capability(__VA_ARGS__)))
#define __releases_shared(...) __attribute__((release_shared_capability(__VA_ARGS__)))
#define __releases_generic(...) __attribute__((release_generic_capability(__VA_ARGS__)))
#define __try_acquires(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define __try_acquires_shared(...) __attribute__((try_acquire_shared_capability(__VA_ARGS__)))
#define __requires(...) __attribute__((requires_capability(__VA_ARGS__)))
#define __requires_shared(...) __attribute__((requires_shared_capability(__VA_ARGS__)))
#define __excludes(...) __attribute__((locks_excluded(__VA_ARGS__)))
// Tells the analysis a lock is held where it cannot see it taken: the
// function generates no code.
#define __asserts_held(...) __attribute__((assert_capability(__VA_ARGS__)))
#define __asserts_shared_held(...) __attribute__((assert_shared_capability(__VA_ARGS__)))
#define __guarded_by(l) __attribute__((guarded_by(l)))
#define __pt_guarded_by(l) __attribute__((pt_guarded_by(l)))
// A function that names a lock for guards and contracts, declared where
// the path to the lock cannot be spelled yet and redeclared with this
// where it can; it is never called.
#define __lock_returned(l) __attribute__((lock_returned(l)))
#define __no_lock_analysis __attribute__((no_thread_safety_analysis))
#else
#define __capability(name)
#define __scoped_capability
#define __acquires(...)
#define __acquires_shared(...)
#define __releases(...)
#define __releases_shared(...)
#define __releases_generic(...)
#define __try_acquires(...)
#define __try_acquires_shared(...)
#define __requires(...)
#define __requires_shared(...)
#define __excludes(...)
#define __asserts_held(...)
#define __asserts_shared_held(...)
#define __guarded_by(l)
#define __pt_guarded_by(l)
#define __lock_returned(l)
#define __no_lock_analysis
#endif

// The kernel is built with C linkage for everything named by the design,
// so that assembly and loadable modules find plain names.
#ifdef __cplusplus
#define __BEGIN_C extern "C" {
#define __END_C }
#else
#define __BEGIN_C
#define __END_C
#endif
