#pragma once
// Reader/writer semaphores: any number of readers or one writer. The
// whole state is one 64-bit count: its low 32 bits count the holders
// granted, and every writer and every queued waiter adds the waiting bias,
// so the count is negative whenever a writer holds it or anyone waits.
// The uncontended paths are one atomic instruction.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"

#define RWSEM_UNLOCKED_VALUE 0L
#define RWSEM_ACTIVE_BIAS 1L
#define RWSEM_ACTIVE_MASK 0xffffffffL
#define RWSEM_WAITING_BIAS (-0x100000000L)
#define RWSEM_ACTIVE_READ_BIAS RWSEM_ACTIVE_BIAS
#define RWSEM_ACTIVE_WRITE_BIAS (RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS)

#define RWSEM_WAITING_FOR_READ 0x00000001
#define RWSEM_WAITING_FOR_WRITE 0x00000002

struct task_struct;

struct __capability("rwsem") rw_semaphore {
	long count;
	spinlock_t wait_lock;
	list_head wait_list;	/* in arrival order */
};

// One sleeper, on its stack; a null task means granted.
struct rwsem_waiter {
	list_head list;
	task_struct *task;
	unsigned int flags;
};

#define __RWSEM_INITIALIZER(name) {RWSEM_UNLOCKED_VALUE, __RAW_SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT((name).wait_list)}
#define DECLARE_RWSEM(name) rw_semaphore name = __RWSEM_INITIALIZER(name)

__BEGIN_C
void __init_anon_rwsem(rw_semaphore *sem, const char *name, void *key);
void anon_down_read(rw_semaphore *sem) __acquires_shared(sem);
[[nodiscard]] int anon_down_read_trylock(rw_semaphore *sem) __try_acquires_shared(1, sem);
void anon_down_write(rw_semaphore *sem) __acquires(sem);
[[nodiscard]] int anon_down_write_trylock(rw_semaphore *sem) __try_acquires(1, sem);
void anon_up_read(rw_semaphore *sem) __releases_shared(sem);
void anon_up_write(rw_semaphore *sem) __releases(sem);
void anon_downgrade_write(rw_semaphore *sem);
rw_semaphore *rwsem_down_read_failed(rw_semaphore *sem);
rw_semaphore *rwsem_down_write_failed(rw_semaphore *sem);
// Grant waiters under the wait lock (any holder left).
rw_semaphore *rwsem_wake(rw_semaphore *sem);
rw_semaphore *rwsem_downgrade_wake(rw_semaphore *sem);
__END_C

#define init_rwsem(sem) __init_anon_rwsem((sem), #sem, nullptr)

static inline void down_read(rw_semaphore *sem) __acquires_shared(sem) { anon_down_read(sem); }
static inline int down_read_trylock(rw_semaphore *sem) __try_acquires_shared(1, sem) { return anon_down_read_trylock(sem); }
static inline void down_write(rw_semaphore *sem) __acquires(sem) { anon_down_write(sem); }
static inline int down_write_trylock(rw_semaphore *sem) __try_acquires(1, sem) { return anon_down_write_trylock(sem); }
static inline void up_read(rw_semaphore *sem) __releases_shared(sem) { anon_up_read(sem); }
static inline void up_write(rw_semaphore *sem) __releases(sem) { anon_up_write(sem); }
static inline void downgrade_write(rw_semaphore *sem) { anon_downgrade_write(sem); }
static inline int rwsem_is_locked(rw_semaphore *sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) != 0; }

#ifdef __cplusplus
#include "vorix/lock_guard.h"
// Hold a read/write semaphore for reading or for writing for the rest of a block.
using rwsem_read_guard = shared_lock_guard<rw_semaphore, down_read, up_read>;
using rwsem_write_guard = lock_guard<rw_semaphore, down_write, up_write>;
#endif
