#pragma once
// Spinlock records. Every lock carries its debugging state: a magic value
// and the owner, checked by lib/spinlock_debug.cc.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define SPINLOCK_MAGIC 0xdead4eadU
#define RWLOCK_MAGIC 0xdeaf1eedU
#define SPINLOCK_OWNER_INIT ((void *)-1L)
#define RW_LOCK_BIAS 0x01000000

struct __capability("spinlock") raw_spinlock_t {
	u32 slock;	/* bits 0-7 ticket served, bits 8-15 next ticket */
	u32 magic;
	int owner_cpu;
	void *owner;
};

struct __capability("rwlock") raw_rwlock_t {
	int lock;	/* RW_LOCK_BIAS when free */
	u32 magic;
	int owner_cpu;
	void *owner;
};

typedef raw_spinlock_t spinlock_t;
typedef raw_rwlock_t rwlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED {0, SPINLOCK_MAGIC, -1, SPINLOCK_OWNER_INIT}
#define __RAW_RW_LOCK_UNLOCKED {RW_LOCK_BIAS, RWLOCK_MAGIC, -1, SPINLOCK_OWNER_INIT}
#define __SPIN_LOCK_UNLOCKED(name) __RAW_SPIN_LOCK_UNLOCKED
#define __RW_LOCK_UNLOCKED(name) __RAW_RW_LOCK_UNLOCKED
#define DEFINE_SPINLOCK(x) spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED
#define DEFINE_RWLOCK(x) rwlock_t x = __RAW_RW_LOCK_UNLOCKED
