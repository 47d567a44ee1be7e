#pragma once
// Spinlock and reader/writer lock entry points (kernel/locking/spinlock.cc). Each
// entry point disables what its form names (interrupts, bottom halves),
// then runs the checked operation of lib/spinlock_debug.cc; release does
// the reverse. The kernel is not preemptible, so no entry point touches a
// preemption count.
#include "vorix/spinlock_types.h"
#include "vorix/compiler.h"
#include "asm/irqflags.h"

__BEGIN_C
extern int debug_locks;
extern int debug_locks_silent;
void __raw_spin_lock_init(raw_spinlock_t *lock, const char *name, void *key);
void __rwlock_init(raw_rwlock_t *lock, const char *name, void *key);
void do_raw_spin_lock(raw_spinlock_t *lock) __acquires(lock);
int do_raw_spin_trylock(raw_spinlock_t *lock) __try_acquires(1, lock);
void do_raw_spin_unlock(raw_spinlock_t *lock) __releases(lock);
void do_raw_read_lock(raw_rwlock_t *lock) __acquires_shared(lock);
int do_raw_read_trylock(raw_rwlock_t *lock) __try_acquires_shared(1, lock);
void do_raw_read_unlock(raw_rwlock_t *lock) __releases_shared(lock);
void do_raw_write_lock(raw_rwlock_t *lock) __acquires(lock);
int do_raw_write_trylock(raw_rwlock_t *lock) __try_acquires(1, lock);
void do_raw_write_unlock(raw_rwlock_t *lock) __releases(lock);
int debug_locks_off(void);
void bust_spinlocks(int yes);

void _raw_spin_lock(raw_spinlock_t *lock) __acquires(lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock) __acquires(lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) __acquires(lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock);
int _raw_spin_trylock(raw_spinlock_t *lock) __try_acquires(1, lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock) __try_acquires(1, lock);
void _raw_spin_unlock(raw_spinlock_t *lock) __releases(lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock) __releases(lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) __releases(lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock);

void _raw_read_lock(raw_rwlock_t *lock) __acquires_shared(lock);
void _raw_read_lock_irq(raw_rwlock_t *lock) __acquires_shared(lock);
unsigned long _raw_read_lock_irqsave(raw_rwlock_t *lock) __acquires_shared(lock);
void _raw_read_lock_bh(raw_rwlock_t *lock) __acquires_shared(lock);
int _raw_read_trylock(raw_rwlock_t *lock) __try_acquires_shared(1, lock);
void _raw_read_unlock(raw_rwlock_t *lock) __releases_shared(lock);
void _raw_read_unlock_irq(raw_rwlock_t *lock) __releases_shared(lock);
void _raw_read_unlock_irqrestore(raw_rwlock_t *lock, unsigned long flags) __releases_shared(lock);
void _raw_read_unlock_bh(raw_rwlock_t *lock) __releases_shared(lock);

void _raw_write_lock(raw_rwlock_t *lock) __acquires(lock);
void _raw_write_lock_irq(raw_rwlock_t *lock) __acquires(lock);
unsigned long _raw_write_lock_irqsave(raw_rwlock_t *lock) __acquires(lock);
void _raw_write_lock_bh(raw_rwlock_t *lock) __acquires(lock);
int _raw_write_trylock(raw_rwlock_t *lock) __try_acquires(1, lock);
void _raw_write_unlock(raw_rwlock_t *lock) __releases(lock);
void _raw_write_unlock_irq(raw_rwlock_t *lock) __releases(lock);
void _raw_write_unlock_irqrestore(raw_rwlock_t *lock, unsigned long flags) __releases(lock);
void _raw_write_unlock_bh(raw_rwlock_t *lock) __releases(lock);

// True when addr lies inside one of the entry points above (a profiler
// charges lock time to the caller instead).
int in_lock_functions(unsigned long addr);
__END_C

// The class name is the text of the lock expression, as the checks print it.
#define spin_lock_init(l) __raw_spin_lock_init((l), "&(" #l ")->rlock", nullptr)
#define rwlock_init(l) __rwlock_init((l), #l, nullptr)

static inline bool spin_is_locked(const spinlock_t *l)
{
	u32 t = READ_ONCE(l->slock);
	return (t & 0xff) != ((t >> 8) & 0xff);
}

// Another processor waits for the lock: more than one ticket is out.
static inline bool spin_is_contended(const spinlock_t *l)
{
	u32 t = READ_ONCE(l->slock);
	return (u8)((t >> 8) - t) > 1;
}

static inline void spin_lock(spinlock_t *l) __acquires(l) { _raw_spin_lock(l); }
static inline void spin_lock_irq(spinlock_t *l) __acquires(l) { _raw_spin_lock_irq(l); }
static inline void spin_lock_bh(spinlock_t *l) __acquires(l) { _raw_spin_lock_bh(l); }
static inline int spin_trylock(spinlock_t *l) __try_acquires(1, l) { return _raw_spin_trylock(l); }
static inline int spin_trylock_bh(spinlock_t *l) __try_acquires(1, l) { return _raw_spin_trylock_bh(l); }
static inline void spin_unlock(spinlock_t *l) __releases(l) { _raw_spin_unlock(l); }
static inline void spin_unlock_irq(spinlock_t *l) __releases(l) { _raw_spin_unlock_irq(l); }
static inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long flags) __releases(l)
{
	_raw_spin_unlock_irqrestore(l, flags);
}
static inline void spin_unlock_bh(spinlock_t *l) __releases(l) { _raw_spin_unlock_bh(l); }
#define spin_lock_irqsave(l, flags)                      \
	do {                                             \
		(flags) = _raw_spin_lock_irqsave(l);     \
	} while (0)
// Interrupts stay as they were when the lock is not had.
#define spin_trylock_irqsave(l, flags)                                  \
	({                                                              \
		local_irq_save(flags);                                  \
		_raw_spin_trylock(l) ? 1 : ({ local_irq_restore(flags); 0; }); \
	})

static inline void read_lock(rwlock_t *l) __acquires_shared(l) { _raw_read_lock(l); }
static inline void read_lock_irq(rwlock_t *l) __acquires_shared(l) { _raw_read_lock_irq(l); }
static inline void read_lock_bh(rwlock_t *l) __acquires_shared(l) { _raw_read_lock_bh(l); }
static inline int read_trylock(rwlock_t *l) __try_acquires_shared(1, l) { return _raw_read_trylock(l); }
static inline void read_unlock(rwlock_t *l) __releases_shared(l) { _raw_read_unlock(l); }
static inline void read_unlock_irq(rwlock_t *l) __releases_shared(l) { _raw_read_unlock_irq(l); }
static inline void read_unlock_irqrestore(rwlock_t *l, unsigned long flags) __releases_shared(l)
{
	_raw_read_unlock_irqrestore(l, flags);
}
static inline void read_unlock_bh(rwlock_t *l) __releases_shared(l) { _raw_read_unlock_bh(l); }
#define read_lock_irqsave(l, flags)                      \
	do {                                             \
		(flags) = _raw_read_lock_irqsave(l);     \
	} while (0)

static inline void write_lock(rwlock_t *l) __acquires(l) { _raw_write_lock(l); }
static inline void write_lock_irq(rwlock_t *l) __acquires(l) { _raw_write_lock_irq(l); }
static inline void write_lock_bh(rwlock_t *l) __acquires(l) { _raw_write_lock_bh(l); }
static inline int write_trylock(rwlock_t *l) __try_acquires(1, l) { return _raw_write_trylock(l); }
static inline void write_unlock(rwlock_t *l) __releases(l) { _raw_write_unlock(l); }
static inline void write_unlock_irq(rwlock_t *l) __releases(l) { _raw_write_unlock_irq(l); }
static inline void write_unlock_irqrestore(rwlock_t *l, unsigned long flags) __releases(l)
{
	_raw_write_unlock_irqrestore(l, flags);
}
static inline void write_unlock_bh(rwlock_t *l) __releases(l) { _raw_write_unlock_bh(l); }
#define write_lock_irqsave(l, flags)                     \
	do {                                             \
		(flags) = _raw_write_lock_irqsave(l);    \
	} while (0)

#ifdef __cplusplus
#include "vorix/lock_guard.h"
// Hold a lock for the rest of a block: plain, with interrupts off, with
// bottom halves off, with interrupts saved; reader/writer locks likewise.
using spin_guard = lock_guard<spinlock_t, spin_lock, spin_unlock>;
using spin_guard_irq = lock_guard<spinlock_t, spin_lock_irq, spin_unlock_irq>;
using spin_guard_bh = lock_guard<spinlock_t, spin_lock_bh, spin_unlock_bh>;
using spin_guard_irqsave = lock_guard_irqsave<spinlock_t, _raw_spin_lock_irqsave, _raw_spin_unlock_irqrestore>;
using read_guard = shared_lock_guard<rwlock_t, read_lock, read_unlock>;
using read_guard_bh = shared_lock_guard<rwlock_t, read_lock_bh, read_unlock_bh>;
using write_guard = lock_guard<rwlock_t, write_lock, write_unlock>;
using write_guard_irqsave = lock_guard_irqsave<rwlock_t, _raw_write_lock_irqsave, write_unlock_irqrestore>;

// Takes over a spinlock the caller already holds (a look-up that hands
// back its entry locked) and drops it at the end of the block.
class [[nodiscard]] __scoped_capability spin_guard_adopt {
public:
	explicit spin_guard_adopt(spinlock_t *l) __requires(l) : lock_(l) {}
	~spin_guard_adopt() __releases() { spin_unlock(lock_); }
	spin_guard_adopt(const spin_guard_adopt &) = delete;
	spin_guard_adopt &operator=(const spin_guard_adopt &) = delete;

private:
	spinlock_t *lock_;
};
#endif

// Drops a reference; returns 1 holding the lock when that was the last.
#include "vorix/atomic.h"
__BEGIN_C
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __try_acquires(1, lock);
__END_C
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))
