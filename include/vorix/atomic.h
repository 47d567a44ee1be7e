/*
 * Wraps an int or a long in a struct and changes it only through atomic steps. With VORIX_HOST
 * defined all updates use compiler builtins; otherwise those that return nothing are inline
 * assembly. Plain reads and sets are relaxed and order nothing around them, while updates that
 * report a result are sequentially consistent when they store. Conditional updates guess the
 * current value with a read, then retry a compare-and-exchange until it succeeds or the excluded
 * value turns up.
 */
#pragma once
// Atomic counters on the compiler's builtins (locked instructions on x86).
#include "asm/alternative.h"
#include "vorix/compiler.h"

// A struct rather than a bare int, so that a plain v++ or v = 1 does not compile and bypass the
// atomic helpers.
typedef struct {
	int counter;
} atomic_t;
typedef struct {
	long counter;
} atomic64_t;
typedef atomic64_t atomic_long_t;

#define ATOMIC_INIT(i) {(i)}

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
#ifdef VORIX_HOST
static inline void atomic_add(int i, atomic_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_sub(int i, atomic_t *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
#else
// In the kernel the plain updates carry recorded LOCK prefixes
// (asm/alternative.h): with one processor online they run without the
// bus lock.
static inline void atomic_add(int i, atomic_t *v)
{
	// "+m" makes the counter both input and output, and the "memory" clobber keeps the compiler
	// from moving other memory accesses across the update.
	__asm__ __volatile__(LOCK_PREFIX "addl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static inline void atomic_sub(int i, atomic_t *v)
{
	__asm__ __volatile__(LOCK_PREFIX "subl %1,%0" : "+m"(v->counter) : "ir"(i) : "memory");
}
static inline void atomic_inc(atomic_t *v) { __asm__ __volatile__(LOCK_PREFIX "incl %0" : "+m"(v->counter) : : "memory"); }
static inline void atomic_dec(atomic_t *v) { __asm__ __volatile__(LOCK_PREFIX "decl %0" : "+m"(v->counter) : : "memory"); }
#endif
// The result comes from the same atomic step as the update; a separate atomic_read afterwards
// could already see another processor's change.
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
// Exactly one caller sees the drop to zero: from 2, two concurrent calls get 1 and 0, and the one
// with 0 returns true.
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	// On failure the builtin stores the value it found in old; on success old already equals it.
	// With counter 5, old 3 and n 9, the counter stays 5 and 5 is returned.
	__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}

// Adds a to v unless v is u; true if it added.
static inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = atomic_read(v);
	while (c != u) {
		int old = atomic_cmpxchg(v, c, c + a);
		if (old == c)
			return true;
		// Retries with the value just found, which the loop tests against u again: if a 1 falls to
		// 0 before the exchange and u is 0, nothing is added.
		c = old;
	}
	return false;
}
#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)

static inline long atomic64_read(const atomic64_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic64_set(atomic64_t *v, long i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
#ifdef VORIX_HOST
static inline void atomic64_add(long i, atomic64_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_sub(long i, atomic64_t *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
#else
static inline void atomic64_add(long i, atomic64_t *v)
{
	// "e" admits only constants that fit a sign-extended 32-bit immediate, the widest addq can
	// encode; others go through a register.
	__asm__ __volatile__(LOCK_PREFIX "addq %1,%0" : "+m"(v->counter) : "er"(i) : "memory");
}
static inline void atomic64_sub(long i, atomic64_t *v)
{
	__asm__ __volatile__(LOCK_PREFIX "subq %1,%0" : "+m"(v->counter) : "er"(i) : "memory");
}
static inline void atomic64_inc(atomic64_t *v) { __asm__ __volatile__(LOCK_PREFIX "incq %0" : "+m"(v->counter) : : "memory"); }
static inline void atomic64_dec(atomic64_t *v) { __asm__ __volatile__(LOCK_PREFIX "decq %0" : "+m"(v->counter) : : "memory"); }
#endif
static inline long atomic64_add_return(long i, atomic64_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
// Adds 1 unless v is 0 (an object whose last reference is gone); true if
// it added.
static inline bool atomic64_inc_not_zero(atomic64_t *v)
{
	long c = atomic64_read(v);
	while (c) {
		// A failed exchange reloads c, so the loop condition sees a fresh value and stops at 0.
		if (__atomic_compare_exchange_n(&v->counter, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return true;
	}
	return false;
}

#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
// Gives the value found in *ptr; the exchange took place exactly when that equals o.
#define cmpxchg(ptr, o, n)                                                             \
	({                                                                             \
		__typeof__(*(ptr)) __o = (o);                                          \
		__atomic_compare_exchange_n((ptr), &__o, (n), false, __ATOMIC_SEQ_CST, \
					    __ATOMIC_SEQ_CST);                         \
		__o;                                                                   \
	})
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// Pairs with smp_wmb: the writer fills data, issues smp_wmb and sets a flag; the reader sees the
// flag, issues smp_rmb and reads the data.
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
