#pragma once
// Per-process I/O state kept by the block layer and the schedulers.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/radix-tree.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock_types.h"

struct task_struct;
struct io_context;

// The anticipatory scheduler's per-process record hooks.
struct as_io_context {
	void (*dtor)(as_io_context *aic);
	void (*exit)(as_io_context *aic);
};

// cfq's record of one process context on one scheduler instance; the
// first record's hooks run for all of a context's records.
struct cfq_io_context {
	void *key;		/* the cfq instance; null once it or the process is gone */
	unsigned long dead_key;
	struct cfq_queue *cfqq[2];	/* asynchronous, synchronous */
	io_context *ioc;
	unsigned long last_end_request;
	unsigned long ttime_total;
	unsigned long ttime_samples;
	unsigned long ttime_mean;
	list_head queue_list;	/* on the instance's list, under its queue lock */
	hlist_node cic_list;	/* on the context's list, under its lock */
	void (*dtor)(io_context *ioc);
	void (*exit)(io_context *ioc);
	struct rcu_head rcu_head;
};

struct io_context {
	atomic_long_t refcount;
	atomic_t nr_tasks;
	spinlock_t lock;	/* guards the scheduler data below */
	// Set by set_task_ioprio under the target's task lock (each task sharing
	// the context has its own) and read by the scheduler without one: the
	// flag is stored after the priority, and a stale read costs one request
	// at the old priority.
	unsigned short ioprio;
	unsigned short ioprio_changed;
	// batch_start, batch_requests and cfq_tree are set at allocation and
	// not changed afterwards. as_data is installed once under the lock by
	// the anticipatory scheduler and dropped only when that scheduler is
	// unloaded with no queue left, so its readers need no lock.
	unsigned long batch_start;
	int batch_requests;
	as_io_context *as_data;
	radix_tree_root cfq_tree;
	hlist_head cfq_list __guarded_by(lock);
	void *cfq_hint __guarded_by(lock);
};

// The last scheduler context found: freed only after a grace period, and
// checked against the queue by the caller, so an RCU reader may use it.
static inline void *ioc_cfq_hint_rcu(const io_context *ioc) __no_lock_analysis { return READ_ONCE(ioc->cfq_hint); }
// The first scheduler context, for a walk under RCU (or by the last
// reference): entries are unlinked under the lock and freed after a grace
// period.
static inline hlist_node *ioc_cfq_first_rcu(const io_context *ioc) __no_lock_analysis
{
	return READ_ONCE(ioc->cfq_list.first);
}

__BEGIN_C
// Null when out of memory.
io_context *alloc_io_context(gfp_t gfp_flags, int node);
// The caller's context, made on first use; null when out of memory.
io_context *current_io_context(gfp_t gfp_flags, int node);
// The same with a reference for the caller.
io_context *get_io_context(gfp_t gfp_flags, int node);
// 1 when the context was freed (or ioc is null).
int put_io_context(io_context *ioc);
void exit_io_context(task_struct *task);
void copy_io_context(io_context **pdst, io_context **psrc);
int blk_ioc_init(void);
// One more task sharing the context; false when it is going (its count
// already fell to 0).
static inline bool ioc_task_link(io_context *ioc)
{
	if (!atomic64_inc_not_zero(&ioc->refcount))
		return false;
	atomic_inc(&ioc->nr_tasks);
	return true;
}
__END_C
