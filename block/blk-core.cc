// The request queue core: queue lifetime, the request pool with its
// per-direction limit, congestion and batching, plugging and running.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/iocontext.h"
#include "asm/irqflags.h"
#include "vorix/jiffies.h"
#include "vorix/mempool.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/writeback.h"
#include "block/blk.h"

static workqueue *kblockd_workqueue;
kmem_cache *blk_requestq_cachep;
static kmem_cache *request_cachep;

#define BLK_WARN_ONCE(cond) WARN_ON_ONCE_AT(cond, "block/blk-core", __LINE__)

static void queue_lockdep_assert(blkdev_queue *q)
{
	BLK_WARN_ONCE(q->queue_lock && !spin_is_locked(q->queue_lock));
}

void queue_flag_set(unsigned int flag, blkdev_queue *q)
{
	queue_lockdep_assert(q);
	q->queue_flags |= 1UL << flag;
}

void queue_flag_clear(unsigned int flag, blkdev_queue *q)
{
	queue_lockdep_assert(q);
	q->queue_flags &= ~(1UL << flag);
}

static bool queue_flag_test_and_clear(unsigned int flag, blkdev_queue *q)
{
	queue_lockdep_assert(q);
	if (q->queue_flags & (1UL << flag)) {
		q->queue_flags &= ~(1UL << flag);
		return true;
	}
	return false;
}

static bool queue_flag_test_and_set(unsigned int flag, blkdev_queue *q)
{
	queue_lockdep_assert(q);
	if (q->queue_flags & (1UL << flag))
		return true;
	q->queue_flags |= 1UL << flag;
	return false;
}

void blk_queue_congestion_threshold(blkdev_queue *q)
{
	// Its sysfs file takes any number: worked out in the field's width and
	// kept within what the thresholds hold.
	unsigned long n = q->nr_requests;
	unsigned long on = n - n / 8 + 1;
	if (on > n)
		on = n;
	q->nr_congestion_on = on > UINT_MAX ? UINT_MAX : (unsigned)on;

	unsigned long cut = n / 8 + n / 16 + 1;
	unsigned long off = n > cut ? n - cut : 1;
	q->nr_congestion_off = off > UINT_MAX ? UINT_MAX : (unsigned)off;
}

backing_dev_info *blk_get_backing_dev_info(bdev *bd)
{
	blkdev_queue *q = bdev_get_queue(bd);
	return q ? &q->backing_dev_info : nullptr;
}

void blk_rq_init(blkdev_queue *q, request *rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->queue_link);
	INIT_LIST_HEAD(&rq->timeout_link);
	rq->completion_cpu = -1;
	rq->q = q;
	rq->sector = (sector_t)-1;
	INIT_HLIST_NODE(&rq->hash_link);
	RB_CLEAR_NODE(&rq->rb_link);
	rq->cmd = rq->cmd_inline;
	rq->cmd_len = 16;
	rq->tag = -1;
	rq->ref_count = 1;
	rq->start_time = jiffies;
}

// Plugging.
bool blk_queue_should_plug(blkdev_queue *q)
{
	return !(blk_queue_nonrot(q) && blk_queue_flag(q, QUEUE_FLAG_CQ));
}

void blk_plug_device(blkdev_queue *q)
{
	WARN_ON_AT(!irqs_disabled(), "block/blk-core", __LINE__);
	// A stopped queue is not plugged: it will be started and run later.
	if (blk_queue_stopped(q))
		return;
	if (!queue_flag_test_and_set(QUEUE_FLAG_PLUGGED, q))
		mod_timer(&q->unplug_timer, jiffies + q->unplug_delay);
}

void blk_plug_device_unlocked(blkdev_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	blk_plug_device(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

int blk_remove_plug(blkdev_queue *q)
{
	WARN_ON_AT(!irqs_disabled(), "block/blk-core", __LINE__);
	if (!queue_flag_test_and_clear(QUEUE_FLAG_PLUGGED, q))
		return 0;
	del_timer(&q->unplug_timer);
	return 1;
}

void __generic_unplug_device(blkdev_queue *q)
{
	if (unlikely(blk_queue_stopped(q)))
		return;
	if (!blk_remove_plug(q) && !blk_queue_nonrot(q))
		return;
	q->request_fn(q);
}

void generic_unplug_device(blkdev_queue *q)
{
	if (blk_queue_plugged(q)) {
		spin_lock_irq(q->queue_lock);
		__generic_unplug_device(q);
		spin_unlock_irq(q->queue_lock);
	}
}

void blk_unplug(blkdev_queue *q)
{
	if (unplug_fn_t *fn = blk_unplug_fn_hint(q))
		fn(q);
}

void blk_backing_dev_unplug(backing_dev_info *bdi, page *)
{
	blk_unplug((blkdev_queue *)bdi->unplug_io_data);
}

void blk_unplug_work(work_item *work)
{
	// The owner may have taken its hook away while this was queued.
	blk_unplug(container_of(work, blkdev_queue, unplug_work));
}

void blk_unplug_timeout(unsigned long data)
{
	blkdev_queue *q = (blkdev_queue *)data;
	kblockd_schedule_work(q, &q->unplug_work);
}

int kblockd_schedule_work(blkdev_queue *, work_item *work) { return queue_work(kblockd_workqueue, work); }

// Running.
void __blk_run_queue(blkdev_queue *q)
{
	blk_remove_plug(q);
	if (unlikely(blk_queue_stopped(q)))
		return;
	if (elv_queue_empty(q))
		return;
	// A request function that re-enters its queue is not recursed into:
	// the run is deferred to kblockd.
	if (!queue_flag_test_and_set(QUEUE_FLAG_REENTER, q)) {
		q->request_fn(q);
		queue_flag_clear(QUEUE_FLAG_REENTER, q);
	} else {
		queue_flag_set(QUEUE_FLAG_PLUGGED, q);
		kblockd_schedule_work(q, &q->unplug_work);
	}
}

void blk_run_queue(blkdev_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	__blk_run_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_stop_queue(blkdev_queue *q)
{
	blk_remove_plug(q);
	queue_flag_set(QUEUE_FLAG_STOPPED, q);
}

void blk_start_queue(blkdev_queue *q)
{
	WARN_ON_AT(!irqs_disabled(), "block/blk-core", __LINE__);
	queue_flag_clear(QUEUE_FLAG_STOPPED, q);
	__blk_run_queue(q);
}

// Queue lifetime.
void blk_sync_queue(blkdev_queue *q)
{
	del_timer_sync(&q->unplug_timer);
	del_timer_sync(&q->timeout_timer);
	cancel_work_sync(&q->unplug_work);
}

static void blk_release_queue(kref *ref)
{
	blkdev_queue *q = container_of(ref, blkdev_queue, refcnt);
	blk_sync_queue(q);
	if (blk_rq_pool(q))
		mempool_destroy(blk_rq_pool(q));
	__blk_queue_free_tags(q);
	// Its counters leave the global lists with it.
	bdi_destroy(&q->backing_dev_info);
	kmem_cache_free(blk_requestq_cachep, q);
}

void blk_put_queue(blkdev_queue *q) { kref_put(&q->refcnt, blk_release_queue); }

int blk_get_queue(blkdev_queue *q)
{
	if (likely(!blk_queue_dead(q))) {
		kref_get(&q->refcnt);
		return 0;
	}
	return 1;
}

void blk_cleanup_queue(blkdev_queue *q)
{
	blk_sync_queue(q);
	del_timer_sync(&q->backing_dev_info.laptop_mode_wb_timer);
	mutex_lock(&q->sysfs_lock);
	// Under the queue lock too: a request still ending may be changing
	// another flag, and its write would drop this one.
	spin_lock_irq(q->queue_lock);
	queue_flag_set(QUEUE_FLAG_DEAD, q);
	spin_unlock_irq(q->queue_lock);
	mutex_unlock(&q->sysfs_lock);
	if (q->elevator)
		elevator_exit(q->elevator);
	blk_put_queue(q);
}

static int blk_init_free_list(blkdev_queue *q)
{
	request_list *rl = &q->rq;
	rl->allocated[0] = rl->allocated[1] = 0;
	rl->starved[0] = rl->starved[1] = 0;
	rl->elv_private = 0;
	init_waitqueue_head(&rl->wait[0]);
	init_waitqueue_head(&rl->wait[1]);
	rl->rq_pool = mempool_create_node(BLKDEV_MIN_RQ, mempool_alloc_slab, mempool_free_slab,
					  request_cachep, q->node);
	return rl->rq_pool ? 0 : -ENOMEM;
}

blkdev_queue *blk_alloc_queue(gfp_t gfp_mask) { return blk_alloc_queue_node(gfp_mask, -1); }

blkdev_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
	blkdev_queue *q = (blkdev_queue *)kmem_cache_alloc(blk_requestq_cachep, gfp_mask | __GFP_ZERO);
	if (!q)
		return nullptr;
	q->backing_dev_info.unplug_io_fn = blk_backing_dev_unplug;
	q->backing_dev_info.unplug_io_data = q;
	q->backing_dev_info.ra_pages = 32;
	q->backing_dev_info.state = 0;
	q->backing_dev_info.capabilities = BDI_CAP_MAP_COPY;
	q->backing_dev_info.name = "block";
	if (bdi_init(&q->backing_dev_info)) {
		kmem_cache_free(blk_requestq_cachep, q);
		return nullptr;
	}
	setup_timer(&q->backing_dev_info.laptop_mode_wb_timer, laptop_mode_timer_fn, (unsigned long)q);
	init_timer(&q->unplug_timer);
	setup_timer(&q->timeout_timer, blk_rq_timed_out_timer, (unsigned long)q);
	INIT_LIST_HEAD(&q->timeout_list);
	INIT_LIST_HEAD(&q->queue_head);
	INIT_LIST_HEAD(&q->tag_busy_list);
	INIT_WORK(&q->unplug_work, blk_unplug_work);
	kref_init(&q->refcnt);
	mutex_init(&q->sysfs_lock);
	spin_lock_init(&q->__queue_lock);
	// Its sysfs files and its clean-up take the lock before a driver that
	// binds late (loop) gives the queue a request path.
	q->queue_lock = &q->__queue_lock;
	q->node = node_id;
	return q;
}

blkdev_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock) { return blk_init_queue_node(rfn, lock, -1); }

blkdev_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id)
{
	blkdev_queue *q = blk_alloc_queue_node(GFP_KERNEL, node_id);
	if (!q)
		return nullptr;
	q->node = node_id;
	if (blk_init_free_list(q)) {
		bdi_destroy(&q->backing_dev_info);
		kmem_cache_free(blk_requestq_cachep, q);
		return nullptr;
	}
	q->request_fn = rfn;
	q->prep_rq_fn = nullptr;
	q->unplug_fn = generic_unplug_device;
	q->queue_flags = QUEUE_FLAG_DEFAULT;
	q->queue_lock = lock ? lock : &q->__queue_lock;
	blk_queue_make_request(q, __make_request);
	q->sg_reserved_size = 2147483647;
	if (elevator_init(q, nullptr)) {
		blk_put_queue(q);
		return nullptr;
	}
	return q;
}

int blk_lld_busy(blkdev_queue *q) { return q->lld_busy_fn ? q->lld_busy_fn(q) : 0; }

// Requests and the request list.
static void blk_free_request(blkdev_queue *q, request *rq)
{
	if (rq->cmd_flags & REQ_ELVPRIV)
		elv_put_request(q, rq);
	mempool_free(rq, blk_rq_pool(q));
}

static request *blk_alloc_request(blkdev_queue *q, int flags, int priv, gfp_t gfp_mask)
{
	request *rq = (request *)mempool_alloc(blk_rq_pool(q), gfp_mask);
	if (!rq)
		return nullptr;
	blk_rq_init(q, rq);
	rq->cmd_flags = flags | REQ_ALLOCED;
	if (priv) {
		if (unlikely(elv_set_request(q, rq, gfp_mask))) {
			mempool_free(rq, blk_rq_pool(q));
			return nullptr;
		}
		rq->cmd_flags |= REQ_ELVPRIV;
	}
	return rq;
}

// The batching state of a task's I/O context on this queue.
static bool ioc_batching(blkdev_queue *q, io_context *ioc)
{
	if (!ioc)
		return false;
	// A fresh batch, or one still within its time.
	return ioc->batch_requests == (int)q->nr_batching ||
	       (ioc->batch_requests > 0 && time_before(jiffies, ioc->batch_start + BLK_BATCH_TIME));
}

static void ioc_set_batching(blkdev_queue *q, io_context *ioc)
{
	if (!ioc || ioc_batching(q, ioc))
		return;
	ioc->batch_requests = q->nr_batching;
	ioc->batch_start = jiffies;
}

// The request list's limit as its int count can meet it: nr_requests may
// be far beyond, and narrowed as it is it would turn small or negative.
static inline long rl_limit(unsigned long nr) { return nr > INT_MAX ? INT_MAX : (long)nr; }

static void __freed_request(blkdev_queue *q, int sync) __requires(q->queue_lock)
{
	request_list *rl = &q->rq;
	if (rl->allocated[sync] < (long)q->nr_congestion_off)
		blk_clear_queue_congested(q, sync);
	if (rl->allocated[sync] + 1 <= rl_limit(q->nr_requests)) {
		if (waitqueue_active(&rl->wait[sync]))
			wake_up(&rl->wait[sync]);
		blk_clear_queue_full(q, sync);
	}
}

static void freed_request(blkdev_queue *q, int sync, int priv) __requires(q->queue_lock)
{
	request_list *rl = &q->rq;
	rl->allocated[sync]--;
	if (priv)
		rl->elv_private--;
	__freed_request(q, sync);
	if (unlikely(rl->starved[sync ^ 1]))
		__freed_request(q, sync ^ 1);
}

// A request refused or not allocated finds none of its kind out: the list
// is marked starved, so that the next free wakes the waiters.
static void request_starved(blkdev_queue *q, bool is_sync) __requires(q->queue_lock)
{
	if (unlikely(q->rq.allocated[is_sync] == 0))
		q->rq.starved[is_sync] = 1;
}

// Counts a new request on the list, unless the scheduler or the limits
// refuse it; says in *iocp and *privp what its allocation needs.
static bool reserve_request(blkdev_queue *q, int *rw_flags, io_context **iocp, int *privp) __requires(q->queue_lock)
{
	request_list *rl = &q->rq;
	const bool is_sync = rw_is_sync(*rw_flags);
	const long limit = rl_limit(q->nr_requests);
	int may_queue = elv_may_queue(q, *rw_flags);
	if (may_queue == ELV_MQUEUE_NO) {
		request_starved(q, is_sync);
		return false;
	}

	if (rl->allocated[is_sync] + 1 >= (long)q->nr_congestion_on) {
		if (rl->allocated[is_sync] + 1 >= limit) {
			*iocp = current_io_context(GFP_ATOMIC, q->node);
			// The first to fill the list becomes the batcher; the
			// others wait unless the scheduler insists.
			if (!blk_queue_full(q, is_sync)) {
				ioc_set_batching(q, *iocp);
				blk_set_queue_full(q, is_sync);
			} else if (may_queue != ELV_MQUEUE_MUST && !ioc_batching(q, *iocp)) {
				return false;
			}
		}
		blk_set_queue_congested(q, is_sync);
	}

	// Batchers may go past the limit by half, never more.
	if (rl->allocated[is_sync] >= limit + limit / 2)
		return false;

	rl->allocated[is_sync]++;
	rl->starved[is_sync] = 0;

	*privp = !blk_queue_flag(q, QUEUE_FLAG_ELVSWITCH);
	if (*privp)
		rl->elv_private++;
	if (blk_queue_io_stat(q))
		*rw_flags |= REQ_IO_STAT;
	return true;
}

// The reserved request's memory, allocated with the queue lock let go.
static request *alloc_reserved_request(blkdev_queue *q, int rw_flags, int priv, io_context *ioc, gfp_t gfp_mask)
	__excludes(q->queue_lock)
{
	request *rq = blk_alloc_request(q, rw_flags, priv, gfp_mask);
	if (likely(rq) && ioc_batching(q, ioc))
		ioc->batch_requests--;
	return rq;
}

// With the queue lock held: a request with the lock released, or null
// with the lock still held.
static request *get_request(blkdev_queue *q, int rw_flags, bio *, gfp_t gfp_mask)
	__releases(q->queue_lock) __try_acquires(0, q->queue_lock)
{
	io_context *ioc = nullptr;
	int priv;
	if (!reserve_request(q, &rw_flags, &ioc, &priv))
		return nullptr;
	spin_unlock_irq(q->queue_lock);
	request *rq = alloc_reserved_request(q, rw_flags, priv, ioc, gfp_mask);
	if (unlikely(!rq)) {
		const bool is_sync = rw_is_sync(rw_flags);
		spin_lock_irq(q->queue_lock);
		freed_request(q, is_sync, priv);
		request_starved(q, is_sync);
	}
	return rq;
}

request *get_request_wait(blkdev_queue *q, int rw_flags, bio *b)
{
	const bool is_sync = rw_is_sync(rw_flags);
	for (;;) {
		request *rq = get_request(q, rw_flags, b, GFP_NOIO);
		if (rq)
			return rq;
		DEFINE_WAIT(wait);
		request_list *rl = &q->rq;

		prepare_to_wait_exclusive(&rl->wait[is_sync], &wait, TASK_UNINTERRUPTIBLE);
		__generic_unplug_device(q);
		spin_unlock_irq(q->queue_lock);
		io_schedule();

		// A task that had to wait may allocate a batch before the next
		// one has to.
		ioc_set_batching(q, current_io_context(GFP_NOIO, q->node));

		spin_lock_irq(q->queue_lock);
		finish_wait(&rl->wait[is_sync], &wait);
	}
}

request *blk_get_request(blkdev_queue *q, int rw, gfp_t gfp_mask)
{
	BUG_ON(rw != READ && rw != WRITE);
	request *rq;
	spin_lock_irq(q->queue_lock);
	if (gfp_mask & __GFP_WAIT) {
		rq = get_request_wait(q, rw, nullptr);
	} else {
		rq = get_request(q, rw, nullptr, gfp_mask);
		if (!rq)
			spin_unlock_irq(q->queue_lock);
	}
	// The lock was dropped by get_request().
	return rq;
}

void __blk_put_request(blkdev_queue *q, request *req)
{
	if (unlikely(!q))
		return;
	if (unlikely(--req->ref_count))
		return;
	elv_completed_request(q, req);
	WARN_ON_AT(req->bio != nullptr, "block/blk-core", __LINE__);
	// Requests embedded elsewhere are never returned to the pool.
	if (req->cmd_flags & REQ_ALLOCED) {
		int is_sync = rq_is_sync(req) != 0;
		int priv = req->cmd_flags & REQ_ELVPRIV;
		BUG_ON(!list_empty(&req->queue_link));
		BUG_ON(!hlist_unhashed(&req->hash_link));
		blk_free_request(q, req);
		freed_request(q, is_sync, priv);
	}
}

void blk_put_request(request *req)
{
	blkdev_queue *q = req->q;
	if (q) {
		unsigned long flags;
		spin_lock_irqsave(q->queue_lock, flags);
		__blk_put_request(q, req);
		spin_unlock_irqrestore(q->queue_lock, flags);
	}
}

// The statistics files and bio-based drivers round without the queue lock,
// on any processor: the one that moves the stamp owns the interval it
// closes, so that no tick of busy time is added twice.
static void part_round_stats_single(disk_part *p)
{
	unsigned long now = jiffies;
	unsigned long stamp = __atomic_load_n(&p->stamp, __ATOMIC_RELAXED);
	// A rounder that read the clock later may have moved the stamp past
	// this one's now.
	if (!time_after(now, stamp))
		return;
	if (!__atomic_compare_exchange_n(&p->stamp, &stamp, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		return;
	unsigned int inflight = READ_ONCE(p->in_flight[0]) + READ_ONCE(p->in_flight[1]);
	if (inflight) {
		__atomic_fetch_add(&p->dkstats.time_in_queue, inflight * (now - stamp), __ATOMIC_RELAXED);
		__atomic_fetch_add(&p->dkstats.io_ticks, now - stamp, __ATOMIC_RELAXED);
	}
}

void part_round_stats(int, disk_part *part)
{
	if (part->partno && part->disk)
		part_round_stats_single(&part->disk->part0);
	part_round_stats_single(part);
}

int blk_dev_init(void)
{
	kblockd_workqueue = create_workqueue("kblockd");
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	request_cachep = kmem_cache_create("blkdev_requests", sizeof(request), 0, SLAB_PANIC, nullptr);
	blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(blkdev_queue), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_dev_init);
