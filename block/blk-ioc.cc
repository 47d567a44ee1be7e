// I/O contexts: per-process state of the block layer and the schedulers,
// made on first need and outliving its tasks while referenced.
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/iocontext.h"
#include "vorix/ioprio.h"
#include "vorix/jiffies.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// Creates, shares and frees the io_context record a task points to. Two counts rule its life:
// refcount covers its holders and frees the record at zero, while nr_tasks covers its tasks and
// triggers the schedulers' exit hooks at zero. current_io_context installs a record without adding
// a reference, get_io_context adds one, and exit_io_context detaches the record before dropping
// both counts.
static kmem_cache *iocontext_cachep;

static void cfq_dtor(io_context *ioc)
{
	if (hlist_node *first = ioc_cfq_first_rcu(ioc)) {
		cfq_io_context *cic = hlist_entry(first, cfq_io_context, cic_list);
		cic->dtor(ioc);
	}
}

// Returns 1 for null or when the last reference went, 0 while others remain.
int put_io_context(io_context *ioc)
{
	if (ioc == nullptr)
		return 1;
	BUG_ON(atomic64_read(&ioc->refcount) == 0);
	if (atomic64_add_return(-1, &ioc->refcount) == 0) {
		rcu_read_lock();
		if (ioc->as_data && ioc->as_data->dtor)
			ioc->as_data->dtor(ioc->as_data);
		cfq_dtor(ioc);
		rcu_read_unlock();
		kmem_cache_free(iocontext_cachep, ioc);
		return 1;
	}
	return 0;
}

static void cfq_exit(io_context *ioc)
{
	rcu_read_lock();
	if (hlist_node *first = ioc_cfq_first_rcu(ioc)) {
		cfq_io_context *cic = hlist_entry(first, cfq_io_context, cic_list);
		cic->exit(ioc);
	}
	rcu_read_unlock();
}

void exit_io_context(task_struct *task)
{
	task_lock(task);
	io_context *ioc = task->io_context;
	task->io_context = nullptr;
	task_unlock(task);
	if (!ioc)
		return;
	// The schedulers' exit hooks run when the last task leaves.
	if (atomic_dec_and_test(&ioc->nr_tasks)) {
		if (ioc->as_data && ioc->as_data->exit)
			ioc->as_data->exit(ioc->as_data);
		cfq_exit(ioc);
	}
	// Comes last, because the exit hooks above still use ioc and this may free it.
	put_io_context(ioc);
}

// The new context is not yet shared.
io_context *alloc_io_context(gfp_t gfp_flags, int node) __no_lock_analysis
{
	io_context *ret = (io_context *)kmem_cache_alloc(iocontext_cachep, gfp_flags);
	if (ret) {
		atomic64_set(&ret->refcount, 1);
		atomic_set(&ret->nr_tasks, 1);
		spin_lock_init(&ret->lock);
		ret->ioprio_changed = 0;
		ret->ioprio = 0;
		ret->batch_start = jiffies;
		ret->batch_requests = 0;
		ret->as_data = nullptr;
		INIT_RADIX_TREE(&ret->cfq_tree, GFP_ATOMIC | __GFP_HIGH);
		ret->cfq_list.first = nullptr;
		ret->cfq_hint = nullptr;
	}
	return ret;
}

io_context *current_io_context(gfp_t gfp_flags, int node)
{
	io_context *ret = current_ioc();
	if (likely(ret))
		return ret;
	ret = alloc_io_context(gfp_flags, node);
	if (ret) {
		task_struct *tsk = current;
		// Priority setters elsewhere must see a complete record.
		smp_wmb();
		task_lock(tsk);
		// Tested under the lock, as a context may have been set during the allocation. The losing
		// record was never shared, so it goes straight back to the cache.
		if (!tsk->io_context) {
			tsk->io_context = ret;
			task_unlock(tsk);
		} else {
			io_context *other = tsk->io_context;
			task_unlock(tsk);
			kmem_cache_free(iocontext_cachep, ret);
			ret = other;
		}
	}
	return ret;
}

io_context *get_io_context(gfp_t gfp_flags, int node)
{
	io_context *ret;
	// A refcount already at zero means the record is being freed and must not be revived, so the
	// lookup is repeated.
	do {
		ret = current_io_context(gfp_flags, node);
		if (unlikely(!ret))
			break;
	} while (!atomic64_inc_not_zero(&ret->refcount));
	return ret;
}

void copy_io_context(io_context **pdst, io_context **psrc)
{
	io_context *src = *psrc;
	io_context *dst = *pdst;
	if (src) {
		BUG_ON(atomic64_read(&src->refcount) == 0);
		// Taken before dst is put: if both are the same record, its count goes from 1 to 2 and
		// back, never to zero.
		atomic64_inc(&src->refcount);
		put_io_context(dst);
		*pdst = src;
	}
}

// The lower class number wins, then the lower value. An unset class ranks as best effort, but the
// value is returned as passed in.
int ioprio_best(unsigned short aprio, unsigned short bprio)
{
	unsigned short aclass = IOPRIO_PRIO_CLASS(aprio);
	unsigned short bclass = IOPRIO_PRIO_CLASS(bprio);
	if (aclass == IOPRIO_CLASS_NONE)
		aclass = IOPRIO_CLASS_BE;
	if (bclass == IOPRIO_CLASS_NONE)
		bclass = IOPRIO_CLASS_BE;
	if (aclass == bclass)
		return aprio < bprio ? aprio : bprio;
	return aclass < bclass ? aprio : bprio;
}

// Nice -20 gives 0, 0 gives 4, and 19 gives 39 / 5 = 7.
int task_nice_ioprio(task_struct *task) { return (TASK_NICE(task) + 20) / 5; }

int blk_ioc_init(void)
{
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_ioc_init);
