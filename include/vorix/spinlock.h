#pragma once
// Spinlock entry points. The lock and unlock paths go through the checked
// operations of lib/spinlock_debug.cc.
#include "vorix/spinlock_types.h"
#include "vorix/compiler.h"
#include "asm/irqflags.h"

__BEGIN_C
extern int debug_locks;
extern int debug_locks_silent;
void __raw_spin_lock_init(raw_spinlock_t *lock, const char *name, void *key);
void __rwlock_init(raw_rwlock_t *lock, const char *name, void *key);
void do_raw_spin_lock(raw_spinlock_t *lock);
int do_raw_spin_trylock(raw_spinlock_t *lock);
void do_raw_spin_unlock(raw_spinlock_t *lock);
void do_raw_read_lock(raw_rwlock_t *lock);
int do_raw_read_trylock(raw_rwlock_t *lock);
void do_raw_read_unlock(raw_rwlock_t *lock);
void do_raw_write_lock(raw_rwlock_t *lock);
int do_raw_write_trylock(raw_rwlock_t *lock);
void do_raw_write_unlock(raw_rwlock_t *lock);
int debug_locks_off(void);
void bust_spinlocks(int yes);
__END_C

static inline void spin_lock_init(spinlock_t *l) { __raw_spin_lock_init(l, "", nullptr); }
static inline void rwlock_init(rwlock_t *l) { __rwlock_init(l, "", nullptr); }
static inline bool spin_is_locked(const spinlock_t *l)
{
	u32 t = READ_ONCE(l->slock);
	return (t & 0xff) != ((t >> 8) & 0xff);
}

static inline void spin_lock(spinlock_t *l) { do_raw_spin_lock(l); }
static inline void spin_unlock(spinlock_t *l) { do_raw_spin_unlock(l); }
static inline int spin_trylock(spinlock_t *l) { return do_raw_spin_trylock(l); }
static inline void spin_lock_irq(spinlock_t *l)
{
	local_irq_disable();
	do_raw_spin_lock(l);
}
static inline void spin_unlock_irq(spinlock_t *l)
{
	do_raw_spin_unlock(l);
	local_irq_enable();
}
#define spin_lock_irqsave(l, flags)          \
	do {                                 \
		local_irq_save(flags);       \
		do_raw_spin_lock(l);         \
	} while (0)
#define spin_unlock_irqrestore(l, flags)     \
	do {                                 \
		do_raw_spin_unlock(l);       \
		local_irq_restore(flags);    \
	} while (0)

static inline void read_lock(rwlock_t *l) { do_raw_read_lock(l); }
static inline void read_unlock(rwlock_t *l) { do_raw_read_unlock(l); }
static inline void write_lock(rwlock_t *l) { do_raw_write_lock(l); }
static inline void write_unlock(rwlock_t *l) { do_raw_write_unlock(l); }
#define read_lock_irqsave(l, flags) do { local_irq_save(flags); do_raw_read_lock(l); } while (0)
#define read_unlock_irqrestore(l, flags) do { do_raw_read_unlock(l); local_irq_restore(flags); } while (0)
#define write_lock_irqsave(l, flags) do { local_irq_save(flags); do_raw_write_lock(l); } while (0)
#define write_unlock_irqrestore(l, flags) do { do_raw_write_unlock(l); local_irq_restore(flags); } while (0)

#ifdef __cplusplus
// Holds a spinlock with interrupts saved for the rest of a block.
class [[nodiscard]] spin_guard_irqsave {
public:
	explicit spin_guard_irqsave(spinlock_t *l) : lock_(l) { spin_lock_irqsave(lock_, flags_); }
	~spin_guard_irqsave() { spin_unlock_irqrestore(lock_, flags_); }
	spin_guard_irqsave(const spin_guard_irqsave &) = delete;
	spin_guard_irqsave &operator=(const spin_guard_irqsave &) = delete;

private:
	spinlock_t *lock_;
	unsigned long flags_;
};
#endif
