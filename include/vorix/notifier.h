#pragma once
// Notifier chains: callbacks called in priority order (higher first,
// equal priorities in registration order) with an event value. The four
// kinds differ only in their protection: atomic chains (a spinlock for
// changes, callable anywhere), blocking chains (a reader/writer semaphore;
// callbacks may sleep), raw chains (the caller's business) and
// sleepable-RCU chains (a mutex for changes, calls inside an SRCU reader).
#include "vorix/compiler.h"
#include "vorix/mutex.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock_types.h"
#include "vorix/srcu.h"

struct notifier_block {
	int (*notifier_call)(notifier_block *nb, unsigned long action, void *data);
	notifier_block *next;
	int priority;
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

static inline int notifier_from_errno(int err) { return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK; }
static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Processor hot-plug actions; the data is the processor number.
#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_DYING 0x0008
#define CPU_POST_DEAD 0x0009
#define CPU_STARTING 0x000A
#define CPU_TASKS_FROZEN 0x0010
#define CPU_ONLINE_FROZEN (CPU_ONLINE | CPU_TASKS_FROZEN)
#define CPU_UP_PREPARE_FROZEN (CPU_UP_PREPARE | CPU_TASKS_FROZEN)
#define CPU_UP_CANCELED_FROZEN (CPU_UP_CANCELED | CPU_TASKS_FROZEN)
#define CPU_DOWN_PREPARE_FROZEN (CPU_DOWN_PREPARE | CPU_TASKS_FROZEN)
#define CPU_DOWN_FAILED_FROZEN (CPU_DOWN_FAILED | CPU_TASKS_FROZEN)
#define CPU_DEAD_FROZEN (CPU_DEAD | CPU_TASKS_FROZEN)
#define CPU_DYING_FROZEN (CPU_DYING | CPU_TASKS_FROZEN)

// Reboot events.
#define SYS_DOWN 0x0001
#define SYS_RESTART SYS_DOWN
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

struct atomic_notifier_head {
	spinlock_t lock;
	notifier_block *head __guarded_by(lock);
};

struct blocking_notifier_head {
	rw_semaphore rwsem;
	notifier_block *head __guarded_by(rwsem);
};

struct raw_notifier_head {
	notifier_block *head;
};

struct srcu_notifier_head {
	struct mutex mutex;
	srcu_struct srcu;
	notifier_block *head __guarded_by(mutex);
};

#define ATOMIC_NOTIFIER_INIT(name) {__RAW_SPIN_LOCK_UNLOCKED, nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}
#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) raw_notifier_head name = RAW_NOTIFIER_INIT(name)

// Empties a head before it is shared.
static inline void notifier_head_set_empty(atomic_notifier_head *nh) __no_lock_analysis { nh->head = nullptr; }
static inline void notifier_head_set_empty(blocking_notifier_head *nh) __no_lock_analysis { nh->head = nullptr; }
#define ATOMIC_INIT_NOTIFIER_HEAD(name)                  \
	do {                                             \
		spin_lock_init(&(name)->lock);           \
		notifier_head_set_empty(name);           \
	} while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(name)                \
	do {                                             \
		init_rwsem(&(name)->rwsem);              \
		notifier_head_set_empty(name);           \
	} while (0)
#define RAW_INIT_NOTIFIER_HEAD(name) ((name)->head = nullptr)

__BEGIN_C
// Register returns 0; unregister 0 or -ENOENT when the block is not on
// the chain. A call returns the last callback's result (NOTIFY_DONE when
// none ran); the double-underscore forms call at most nr_to_call (-1: all)
// and count the calls made in *nr_calls.
int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *nb);
[[nodiscard]] int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *nb);
int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v);
int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls);

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *nb);
// Registers nb unless it is already on the chain.
int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *nb);
[[nodiscard]] int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls);

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *nb);
[[nodiscard]] int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *nb);
int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
			      int *nr_calls);

void srcu_init_notifier_head(srcu_notifier_head *nh);
int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *nb);
[[nodiscard]] int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *nb);
int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls);

extern blocking_notifier_head reboot_notifier_list;
int register_reboot_notifier(notifier_block *nb);
[[nodiscard]] int unregister_reboot_notifier(notifier_block *nb);
int register_idle_notifier(notifier_block *nb);
[[nodiscard]] int unregister_idle_notifier(notifier_block *nb);
void notify_idle(unsigned long val);

int register_cpu_notifier(notifier_block *nb);
__END_C
