// The cfq scheduler: a queue of synchronous requests per process and a
// shared asynchronous queue per priority, each granted the disk for a
// slice whose length follows its priority, served in sector order, with
// idling after a synchronous queue runs dry and preemption by real-time,
// metadata and synchronous requests.
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/iocontext.h"
#include "vorix/ioprio.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "block/blk.h"

// Decides which request the driver gets next, through the hooks gathered in iosched_cfq.
// cfq_set_request binds a new request to a context and a queue, cfq_insert_request files it both
// by sector and by deadline, and an unforced cfq_dispatch_requests hands over one request per
// call. cfq_completed_request starts the slice clock and may arm the idle timer, which together
// with the work item restarts dispatch when no hook would. The trees, the active queue and the
// in-flight counts live in one cfq_data per device and change under its queue lock. An io_context
// has its own lock, which nests inside the queue lock and must not be held when the queue lock is
// taken.
#define CFQ_WARN(cond) WARN_ON_AT(cond, "block/cfq-iosched", __LINE__)

// Requests a queue may have dispatched and not completed. A queue that is alone may go to four
// times this, so 16 by default.
static const int cfq_quantum = 4;
static const int cfq_fifo_expire[2] = {HZ / 4, HZ / 8};	/* async, sync */
// In KiB; cfq_choose_req doubles it, so the default reaches 32768 sectors behind the head.
static const int cfq_back_max = 16 * 1024;
// Factor on a backward distance: 50 sectors back cost as much as 100 forward.
static const int cfq_back_penalty = 2;
static const int cfq_slice_sync = HZ / 10;
// This and cfq_slice_idle are not const because cfq_init raises a zero to one jiffy. With HZ at
// 100, HZ / 125 is 0.
static int cfq_slice_async = HZ / 25;
static const int cfq_slice_async_rq = 2;
static int cfq_slice_idle = HZ / 125;
#define CFQ_IDLE_DELAY (HZ / 5)
// In milliseconds, unlike the HZ values around it; its users convert it with msecs_to_jiffies.
#define CFQ_MIN_TT (2)
#define CFQ_SLICE_SCALE 5
#define CFQ_HW_QUEUE_MIN 5
// In sectors. A queue whose mean seek is above this counts as seeky, and cfq_rq_close uses it as
// the distance limit until a queue has enough samples of its own.
#define CFQ_SEEK_THR (8 * 1024)
#define CFQQ_COOP_TOUT (HZ)

static kmem_cache *cfq_pool;
static kmem_cache *cfq_ioc_pool;

// left caches the first node so that picking the next queue needs no walk. Null means unknown
// rather than empty: cfq_rb_first looks the node up again.
struct cfq_rb_root {
	rb_root rb;
	rb_tree_node *left;
};

// Bit numbers, not masks; the accessors made by CFQ_FLAG do the shifting.
enum cfqq_state_flags {
	CFQ_CFQQ_FLAG_on_rr = 0,
	CFQ_CFQQ_FLAG_wait_request,
	CFQ_CFQQ_FLAG_must_dispatch,
	CFQ_CFQQ_FLAG_must_alloc_slice,
	CFQ_CFQQ_FLAG_fifo_expire,
	CFQ_CFQQ_FLAG_idle_window,
	CFQ_CFQQ_FLAG_prio_changed,
	CFQ_CFQQ_FLAG_slice_new,
	CFQ_CFQQ_FLAG_sync,
	CFQ_CFQQ_FLAG_coop,
};

struct cfq_data;

// References come from each context that points here, each allocated request, the cfq_data slot of
// a shared asynchronous queue, and a planned merge into this queue. The queue stays allocated
// while requests are in flight even when it is on no tree.
struct cfq_queue {
	atomic_t ref;
	unsigned int flags;
	cfq_data *cfqd;
	rb_tree_node rb_node;
	// A time in jiffies, compared with time_before so that the order survives a wrap of the
	// counter.
	unsigned long rb_key;
	// The waiting requests by start sector; the same requests hang on fifo in order of arrival.
	rb_root sort_list;
	request *next_rq;
	// Indexed by synchronous or not, while allocated is indexed by data direction. A read counts
	// in queued[1] but in allocated[READ], so the two indexes must not be swapped.
	int queued[2];
	int allocated[2];
	list_head fifo;
	unsigned long slice_end;
	// Jiffies left over from the last slice, negative when it was overrun; the next sort into the
	// service tree uses it up.
	long slice_resid;
	unsigned int slice_dispatch;
	int meta_pending;
	// Requests handed over by cfq_dispatch_insert and not yet completed.
	int dispatched;
	// ioprio may be raised for a while by cfq_prio_boost; the org_ values are what it restores,
	// and org_ioprio also picks the priority tree.
	unsigned short ioprio, org_ioprio;
	unsigned short ioprio_class, org_ioprio_class;
	unsigned int seek_samples;
	u64 seek_total;
	sector_t seek_mean;
	sector_t last_request_pos;
	// Zero while the queue is not known to be seeky; only kept for queues that carry the coop
	// flag.
	unsigned long seeky_start;
	pid_t pid;
	// The priority tree of its original level, keyed by its next request.
	rb_tree_node p_node;
	// Null when the queue is in no priority tree, which makes it the membership test.
	rb_root *p_root;
	cfq_queue *new_cfqq;	/* the queue to merge into at the next allocation */
};

struct cfq_data {
	blkdev_queue *queue;
	cfq_rb_root service_tree;
	rb_root prio_trees[IOPRIO_BE_NR];
	// Queues with the on_rr flag, which are those with requests waiting; a queue with requests
	// only in flight is not counted.
	unsigned int busy_queues;
	int rq_in_driver[2];
	// Counts from dispatch and by the kind of the queue, while rq_in_driver counts from activation
	// and by the kind of the request.
	int sync_flight;
	int rq_queued;
	int hw_tag;
	int hw_tag_samples;
	int rq_in_driver_peak;
	timer_list idle_slice_timer;
	work_item unplug_work;
	cfq_queue *active_queue;
	// Set by the first dispatch of a slice and holding a reference on its io_context until the
	// slice expires.
	cfq_io_context *active_cic;
	// The first index is 0 for real-time and 1 for best effort, the second is the level.
	cfq_queue *async_cfqq[2][IOPRIO_BE_NR];
	cfq_queue *async_idle_cfqq;
	sector_t last_position;
	unsigned int cfq_quantum;
	unsigned int cfq_fifo_expire[2];
	unsigned int cfq_back_penalty;
	unsigned int cfq_back_max;
	// Index 0 is the asynchronous base slice and 1 the synchronous one, the same order as
	// cfq_fifo_expire.
	unsigned int cfq_slice[2];
	unsigned int cfq_slice_async_rq;
	unsigned int cfq_slice_idle;
	unsigned int cfq_latency;
	list_head cic_list;
	// Stands in when no queue can be allocated, so that a request can still be set up. It is
	// embedded here, so its count must not reach zero: cfq_put_queue would hand it to the slab
	// cache.
	cfq_queue oom_cfqq;
	unsigned long last_end_sync_rq;
};

// Makes mark, clear and test helpers per flag. They are plain read-modify-write on flags, so two
// of them must not run at once on one queue.
#define CFQ_FLAG(name)                                                                         \
	static inline void cfq_mark_cfqq_##name(cfq_queue *q) { q->flags |= 1u << CFQ_CFQQ_FLAG_##name; } \
	static inline void cfq_clear_cfqq_##name(cfq_queue *q) { q->flags &= ~(1u << CFQ_CFQQ_FLAG_##name); } \
	static inline bool cfq_cfqq_##name(const cfq_queue *q) { return q->flags & (1u << CFQ_CFQQ_FLAG_##name); }
CFQ_FLAG(on_rr)
CFQ_FLAG(wait_request)
CFQ_FLAG(must_dispatch)
CFQ_FLAG(must_alloc_slice)
CFQ_FLAG(fifo_expire)
CFQ_FLAG(idle_window)
CFQ_FLAG(prio_changed)
CFQ_FLAG(slice_new)
CFQ_FLAG(sync)
CFQ_FLAG(coop)
#undef CFQ_FLAG

#define RQ_CIC(rq) ((cfq_io_context *)(rq)->elv_private1)
#define RQ_CFQQ(rq) ((cfq_queue *)(rq)->elv_private2)

static void cfq_dispatch_insert(blkdev_queue *q, request *rq);
static cfq_queue *cfq_get_queue(cfq_data *cfqd, bool is_sync, io_context *ioc, gfp_t gfp_mask)
	__requires(cfqd->queue->queue_lock);
static cfq_io_context *cfq_cic_lookup(cfq_data *cfqd, io_context *ioc);
static void cfq_put_queue(cfq_queue *cfqq);

static bool cfq_class_idle(const cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_IDLE; }
static bool cfq_class_rt(const cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_RT; }
// A read is always synchronous, a write only when it carries the flag.
static bool cfq_bio_sync(bio *b) { return !bio_data_dir(b) || bio_rw_flagged(b, BIO_RW_SYNCIO); }

static void cfq_schedule_dispatch(cfq_data *cfqd)
{
	// The work item takes the queue lock itself in cfq_kick_queue, so callers may hold that lock
	// here. With no queue busy there is nothing to start.
	if (cfqd->busy_queues)
		kblockd_schedule_work(cfqd->queue, &cfqd->unplug_work);
}

static int cfq_queue_empty(blkdev_queue *q)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	return !cfqd->busy_queues;
}

// The slice length of a kind at a level.
static int cfq_prio_slice(cfq_data *cfqd, bool sync, unsigned short prio)
{
	// Each level away from 4 changes the slice by a fifth of the base. With a base of 100 jiffies,
	// level 0 gets 100 + 20 * 4 = 180, level 4 gets 100 and level 7 gets 100 - 60 = 40.
	const int base_slice = cfqd->cfq_slice[sync];
	CFQ_WARN(prio >= IOPRIO_BE_NR);
	return base_slice + (base_slice / CFQ_SLICE_SCALE * (4 - prio));
}

static int cfq_prio_to_slice(cfq_data *cfqd, cfq_queue *cfqq)
{
	return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

// Called at the first completion of a slice, so the time the device took for the first request is
// not charged to the queue.
static void cfq_set_prio_slice(cfq_data *cfqd, cfq_queue *cfqq)
{
	cfqq->slice_end = cfq_prio_to_slice(cfqd, cfqq) + jiffies;
}

static bool cfq_slice_used(cfq_queue *cfqq)
{
	// slice_end is still 0 before the clock starts and would read as a time long past, so the flag
	// is tested first.
	if (cfq_cfqq_slice_new(cfqq))
		return false;
	return time_before_eq(cfqq->slice_end, jiffies);
}

// Which of two requests to serve next, seen from the head position.
static request *cfq_choose_req(cfq_data *cfqd, request *rq1, request *rq2)
{
	sector_t s1, s2, d1 = 0, d2 = 0;
	unsigned long back_max;
	enum { R1_WRAP = 1, R2_WRAP = 2 };
	unsigned wrap = 0;

	// Either argument may be null, and the result is null only when both are.
	if (rq1 == nullptr || rq1 == rq2)
		return rq2;
	if (rq2 == nullptr)
		return rq1;
	// Kind comes before distance: synchronous beats asynchronous, then metadata beats the rest,
	// however far the head must move.
	if (rq_is_sync(rq1) && !rq_is_sync(rq2))
		return rq1;
	if (rq_is_sync(rq2) && !rq_is_sync(rq1))
		return rq2;
	if (rq_is_meta(rq1) && !rq_is_meta(rq2))
		return rq1;
	if (rq_is_meta(rq2) && !rq_is_meta(rq1))
		return rq2;

	s1 = blk_rq_pos(rq1);
	s2 = blk_rq_pos(rq2);
	sector_t last = cfqd->last_position;
	// KiB to sectors, in a width that back_seek_max's whole range fits.
	back_max = (unsigned long)cfqd->cfq_back_max * 2;
	// Forward distance counts as it is, backward distance within back_max is multiplied by the
	// penalty, and anything further back is marked as wrapped and gets no distance.
	if (s1 >= last)
		d1 = s1 - last;
	else if (s1 + back_max >= last)
		d1 = (last - s1) * cfqd->cfq_back_penalty;
	else
		wrap |= R1_WRAP;
	if (s2 >= last)
		d2 = s2 - last;
	else if (s2 + back_max >= last)
		d2 = (last - s2) * cfqd->cfq_back_penalty;
	else
		wrap |= R2_WRAP;

	// With the head at 1000 and a penalty of 2, a request at 1100 costs 100 and one at 960 costs
	// 80, so the one behind wins. At 940 it would cost 120 and lose.
	switch (wrap) {
	case 0:
		if (d1 < d2)
			return rq1;
		if (d2 < d1)
			return rq2;
		// At equal cost the higher sector wins: with the head at 1000, 1020 and 990 both cost 20
		// and the one ahead is taken.
		return s1 >= s2 ? rq1 : rq2;
	case R2_WRAP:
		return rq1;
	case R1_WRAP:
		return rq2;
	default:
		// Both lie far behind, so the head must go back anyway; starting from the lower sector
		// lets it serve both in one forward sweep.
		return s1 <= s2 ? rq1 : rq2;
	}
}

static cfq_queue *cfq_rb_first(cfq_rb_root *root)
{
	if (!root->left)
		root->left = rb_first(&root->rb);
	return root->left ? rb_entry(root->left, cfq_queue, rb_node) : nullptr;
}

static void cfq_rb_erase(rb_tree_node *n, cfq_rb_root *root)
{
	// The cache must be dropped before the node goes, or cfq_rb_first would return a queue that is
	// no longer in the tree.
	if (root->left == n)
		root->left = nullptr;
	rb_erase(n, &root->rb);
	// An empty node is how the other functions see that a queue is not on the service tree.
	RB_CLEAR_NODE(n);
}

// Chooses between the two neighbours of last, so last must still be linked in the sort tree when
// this runs.
static request *cfq_find_next_rq(cfq_data *cfqd, cfq_queue *cfqq, request *last)
{
	rb_tree_node *rbnext = rb_next(&last->rb_link);
	rb_tree_node *rbprev = rb_prev(&last->rb_link);
	request *next = nullptr, *prev = nullptr;

	BUG_ON(RB_EMPTY_NODE(&last->rb_link));
	if (rbprev)
		prev = rb_entry_rq(rbprev);
	if (rbnext) {
		next = rb_entry_rq(rbnext);
	} else {
		// Past the highest sector the search wraps to the lowest, unless last is the only request.
		rbnext = rb_first(&cfqq->sort_list);
		if (rbnext && rbnext != &last->rb_link)
			next = rb_entry_rq(rbnext);
	}
	return cfq_choose_req(cfqd, next, prev);
}

// Queues of better priority go ahead of those already waiting; one whose
// slice is longer than the best synchronous slice goes further ahead (a
// negative offset).
static long cfq_slice_offset(cfq_data *cfqd, cfq_queue *cfqq)
{
	// Example with base 100 and three busy queues: a synchronous queue at level 4 is put (3 - 1) *
	// (180 - 100) = 160 jiffies into the future, one at level 0 at zero. busy_queues must already
	// count this queue, or the subtraction would wrap.
	return (long)(cfqd->busy_queues - 1) *
	       (cfq_prio_slice(cfqd, true, 0) - cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio));
}

static bool service_tree_before(cfq_queue *a, cfq_queue *b)
{
	// Real-time queues first, idle-class last, then by key.
	if (cfq_class_rt(a) != cfq_class_rt(b))
		return cfq_class_rt(a);
	if (cfq_class_idle(a) != cfq_class_idle(b))
		return !cfq_class_idle(a);
	return time_before(a->rb_key, b->rb_key);
}

static void cfq_service_tree_add(cfq_data *cfqd, cfq_queue *cfqq, bool add_front)
{
	cfq_rb_root *st = &cfqd->service_tree;
	unsigned long rb_key;

	if (cfq_class_idle(cfqq)) {
		// An idle-class queue goes a fixed delay behind the last queue in the tree, or behind now
		// when there is no other.
		rb_key = CFQ_IDLE_DELAY;
		rb_tree_node *last = rb_last(&st->rb);
		if (last && last != &cfqq->rb_node)
			rb_key += rb_entry(last, cfq_queue, rb_node)->rb_key;
		else
			rb_key += jiffies;
	} else if (!add_front) {
		rb_key = jiffies + (unsigned long)cfq_slice_offset(cfqd, cfqq);
		// Time left over moves the queue forward and an overrun moves it back: a residue of 30
		// makes the key 30 jiffies earlier, one of -20 makes it 20 later. It is cleared so that it
		// counts once.
		rb_key -= cfqq->slice_resid;
		cfqq->slice_resid = 0;
	} else {
		// Unsigned arithmetic makes this a subtraction: the key ends 1000 jiffies before that of
		// the first queue. The class still sorts first, so a best-effort queue added this way
		// stays behind real-time ones.
		rb_key = (unsigned long)-1000;
		cfq_queue *first = cfq_rb_first(st);
		rb_key += first ? first->rb_key : jiffies;
	}

	if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
		if (rb_key == cfqq->rb_key)
			return;
		cfq_rb_erase(&cfqq->rb_node, st);
	}
	// Written only once the node is out of the tree, since changing the key of a linked node would
	// break the order.
	cfqq->rb_key = rb_key;

	rb_tree_node **p = &st->rb.rb_node, *parent = nullptr;
	// Stays true only if the walk never turns right, in which case the new node is the leftmost
	// and can go into the cache.
	bool left = true;
	while (*p) {
		parent = *p;
		cfq_queue *__cfqq = rb_entry(parent, cfq_queue, rb_node);
		if (service_tree_before(cfqq, __cfqq)) {
			p = &(*p)->rb_left;
		} else {
			// Equal keys go to the right, so queues with the same key are served in the order they
			// were added.
			p = &(*p)->rb_right;
			left = false;
		}
	}
	if (left)
		st->left = &cfqq->rb_node;
	rb_link_node(&cfqq->rb_node, parent, p);
	rb_insert_color(&cfqq->rb_node, &st->rb);
}

// The queue in a priority tree whose next request starts at sector, or
// where the search for it ended.
static cfq_queue *cfq_prio_tree_lookup(rb_root *root, sector_t sector, rb_tree_node **ret_parent,
				       rb_tree_node ***rb_link)
{
	rb_tree_node **p = &root->rb_node, *parent = nullptr;
	cfq_queue *cfqq = nullptr;
	while (*p) {
		parent = *p;
		cfqq = rb_entry(parent, cfq_queue, p_node);
		// next_rq is not null for a queue in the tree: cfq_prio_tree_add leaves out queues without
		// one.
		sector_t s = blk_rq_pos(cfqq->next_rq);
		if (sector > s)
			p = &(*p)->rb_right;
		else if (sector < s)
			p = &(*p)->rb_left;
		else
			break;
		// Cleared on each step down, so that leaving the loop at the bottom returns null and only
		// the break returns a match.
		cfqq = nullptr;
	}
	*ret_parent = parent;
	if (rb_link)
		*rb_link = p;
	return cfqq;
}

static void cfq_prio_tree_del(cfq_queue *cfqq)
{
	if (cfqq->p_root) {
		rb_erase(&cfqq->p_node, cfqq->p_root);
		RB_CLEAR_NODE(&cfqq->p_node);
		cfqq->p_root = nullptr;
	}
}

static void cfq_prio_tree_add(cfq_data *cfqd, cfq_queue *cfqq)
{
	// Out first, even when it goes back in: next_rq may have changed since it was linked, and a
	// lookup reading the new sector at the old place could go wrong.
	cfq_prio_tree_del(cfqq);
	// An idle-class queue must not be found as a cooperator: a merge
	// would serve another process's requests at the idle class.
	if (cfq_class_idle(cfqq) || !cfqq->next_rq)
		return;
	// The original level is used so that a temporary boost does not move the queue to another
	// tree.
	rb_root *root = &cfqd->prio_trees[cfqq->org_ioprio < IOPRIO_BE_NR ? cfqq->org_ioprio : IOPRIO_BE_NR - 1];
	rb_tree_node *parent, **p;
	// A queue whose next request shares its start with another's stays out.
	if (cfq_prio_tree_lookup(root, blk_rq_pos(cfqq->next_rq), &parent, &p))
		return;
	rb_link_node(&cfqq->p_node, parent, p);
	rb_insert_color(&cfqq->p_node, root);
	cfqq->p_root = root;
}

static void cfq_resort_rr_list(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (cfq_cfqq_on_rr(cfqq)) {
		cfq_service_tree_add(cfqd, cfqq, false);
		cfq_prio_tree_add(cfqd, cfqq);
	}
}

static void cfq_add_cfqq_rr(cfq_data *cfqd, cfq_queue *cfqq)
{
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	cfq_mark_cfqq_on_rr(cfqq);
	// Must come before the resort, which works out the key from busy_queues - 1.
	cfqd->busy_queues++;
	cfq_resort_rr_list(cfqd, cfqq);
}

static void cfq_del_cfqq_rr(cfq_data *cfqd, cfq_queue *cfqq)
{
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_clear_cfqq_on_rr(cfqq);
	// The node may already be empty here, so it is tested before the erase.
	if (!RB_EMPTY_NODE(&cfqq->rb_node))
		cfq_rb_erase(&cfqq->rb_node, &cfqd->service_tree);
	cfq_prio_tree_del(cfqq);
	BUG_ON(!cfqd->busy_queues);
	cfqd->busy_queues--;
}

static void cfq_del_rq_rb(request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_data *cfqd = cfqq->cfqd;
	const bool sync = rq_is_sync(rq);
	BUG_ON(!cfqq->queued[sync]);
	cfqq->queued[sync]--;
	elv_rb_del(&cfqq->sort_list, rq);
	// With its last waiting request gone the queue leaves the service tree, even while requests it
	// dispatched are still in flight.
	if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
		cfq_del_cfqq_rr(cfqd, cfqq);
}

static void cfq_add_rq_rb(request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_data *cfqd = cfqq->cfqd;
	request *__alias;

	cfqq->queued[rq_is_sync(rq)]++;
	// Two requests may not share a start sector in one tree.
	while ((__alias = elv_rb_add(&cfqq->sort_list, rq)) != nullptr)
		cfq_dispatch_insert(cfqd->queue, __alias);
	// Checked after the loop on purpose: sending off the alias may have emptied the queue and
	// taken it off the service tree.
	if (!cfq_cfqq_on_rr(cfqq))
		cfq_add_cfqq_rr(cfqd, cfqq);
	request *prev = cfqq->next_rq;
	cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq);
	BUG_ON(!cfqq->next_rq);
	// A queue in no priority tree is offered again even when next_rq stayed the same, since it may
	// have been left out for a start sector that has since become free.
	if (prev != cfqq->next_rq || !cfqq->p_root)
		cfq_prio_tree_add(cfqd, cfqq);
}

// The tree is keyed by start sector, so a request whose start has moved must be taken out and
// added again. The count is lowered here because cfq_add_rq_rb raises it.
static void cfq_reposition_rq_rb(cfq_queue *cfqq, request *rq)
{
	elv_rb_del(&cfqq->sort_list, rq);
	cfqq->queued[rq_is_sync(rq)]--;
	cfq_add_rq_rb(rq);
	// A front merge moved the start the priority tree is keyed by.
	if (cfqq->next_rq == rq)
		cfq_prio_tree_add(cfqq->cfqd, cfqq);
}

static request *cfq_find_rq_fmerge(cfq_data *cfqd, bio *b)
{
	cfq_io_context *cic = cfq_cic_lookup(cfqd, current_ioc());
	if (!cic)
		return nullptr;
	cfq_queue *cfqq = cic->cfqq[cfq_bio_sync(b)];
	// A front merge needs a request that starts where the bio ends: a bio of 8 sectors at 100
	// looks for a request at 108.
	if (cfqq)
		return elv_rb_find(&cfqq->sort_list, bio_end_sector(b));
	return nullptr;
}

static void cfq_activate_request(blkdev_queue *q, request *rq)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	cfqd->rq_in_driver[rq_is_sync(rq)]++;
	// The head is assumed to rest at the end of the request last started; cfq_choose_req and the
	// closeness tests measure from here.
	cfqd->last_position = rq_end_sector(rq);
}

static void cfq_deactivate_request(blkdev_queue *q, request *rq)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	const bool sync = rq_is_sync(rq);
	CFQ_WARN(!cfqd->rq_in_driver[sync]);
	if (cfqd->rq_in_driver[sync])
		cfqd->rq_in_driver[sync]--;
}

static void cfq_remove_request(request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	bool moved = cfqq->next_rq == rq;
	// Must happen before cfq_del_rq_rb unlinks rq, because the next request is found through its
	// neighbours.
	if (moved)
		cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
	list_del_init(&rq->queue_link);
	rq->cpu_call.list.next = nullptr;
	cfq_del_rq_rb(rq);
	// If that was the last request, cfq_del_cfqq_rr has already taken the queue out of the
	// priority tree and it must not go back.
	if (moved && cfq_cfqq_on_rr(cfqq))
		cfq_prio_tree_add(cfqq->cfqd, cfqq);
	cfqq->cfqd->rq_queued--;
	if (rq_is_meta(rq)) {
		CFQ_WARN(!cfqq->meta_pending);
		cfqq->meta_pending--;
	}
}

static int cfq_merge(blkdev_queue *q, request **req, bio *b)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	request *__rq = cfq_find_rq_fmerge(cfqd, b);
	// The request comes from the caller's own queue, so neighbouring requests of other processes
	// are not found here.
	if (__rq && elv_rq_merge_ok(__rq, b)) {
		*req = __rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void cfq_merged_request(blkdev_queue *, request *req, int type)
{
	// A back merge only moves the end, so the trees keyed by the start stay right.
	if (type == ELEVATOR_FRONT_MERGE)
		cfq_reposition_rq_rb(RQ_CFQQ(req), req);
}

static void cfq_merged_requests(blkdev_queue *, request *rq, request *next)
{
	// The survivor takes the earlier FIFO time and place.
	if (!list_empty(&rq->queue_link) && !list_empty(&next->queue_link) &&
	    time_before(rq_fifo_time(next), rq_fifo_time(rq))) {
		list_move(&rq->queue_link, &next->queue_link);
		rq_set_fifo_time(rq, rq_fifo_time(next));
	}
	// Its sectors now belong to rq, so next leaves the tree, the FIFO and the counts without being
	// dispatched.
	cfq_remove_request(next);
}

static int cfq_allow_merge(blkdev_queue *q, request *rq, bio *b)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	// A synchronous bio never joins an asynchronous request.
	if (cfq_bio_sync(b) && !rq_is_sync(rq))
		return false;
	cfq_io_context *cic = cfq_cic_lookup(cfqd, current_ioc());
	if (!cic)
		return false;
	// Only requests of the caller's own queue of that kind are accepted, so that I/O is charged to
	// the process that caused it.
	return cic->cfqq[cfq_bio_sync(b)] == RQ_CFQQ(rq);
}

static void __cfq_set_active_queue(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (cfqq) {
		// The slice has no end yet: slice_new is set below, and cfq_completed_request fills this
		// in when the first request completes.
		cfqq->slice_end = 0;
		cfqq->slice_dispatch = 0;
		cfq_clear_cfqq_wait_request(cfqq);
		cfq_clear_cfqq_must_dispatch(cfqq);
		cfq_clear_cfqq_must_alloc_slice(cfqq);
		cfq_clear_cfqq_fifo_expire(cfqq);
		cfq_mark_cfqq_slice_new(cfqq);
		// A timer still pending from the queue before must not fire into this slice.
		del_timer(&cfqd->idle_slice_timer);
	}
	cfqd->active_queue = cfqq;
}

// The caller sets timed_out when the remaining time is to be carried over; otherwise the rest of
// the slice is lost.
static void __cfq_slice_expired(cfq_data *cfqd, cfq_queue *cfqq, bool timed_out)
{
	if (cfq_cfqq_wait_request(cfqq))
		del_timer(&cfqd->idle_slice_timer);
	cfq_clear_cfqq_wait_request(cfqq);
	// Keep what was left of (or overdrawn from) the slice.
	if (timed_out && !cfq_cfqq_slice_new(cfqq))
		cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
	// After slice_resid is set, because sorting the queue uses it. A queue with nothing waiting is
	// not sorted, so it keeps its residue until it is busy again.
	cfq_resort_rr_list(cfqd, cfqq);
	if (cfqq == cfqd->active_queue)
		cfqd->active_queue = nullptr;
	if (cfqd->active_cic) {
		// Gives back the reference cfq_dispatch_request took with the first request of the slice.
		put_io_context(cfqd->active_cic->ioc);
		cfqd->active_cic = nullptr;
	}
}

static void cfq_slice_expired(cfq_data *cfqd, bool timed_out)
{
	if (cfqd->active_queue)
		__cfq_slice_expired(cfqd, cfqd->active_queue, timed_out);
}

// Without a queue given, the first on the service tree is taken. Null comes back when the tree is
// empty, and then no queue is active.
static cfq_queue *cfq_set_active_queue(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (!cfqq)
		cfqq = cfq_rb_first(&cfqd->service_tree);
	__cfq_set_active_queue(cfqd, cfqq);
	return cfqq;
}

static sector_t cfq_dist_from_last(cfq_data *cfqd, request *rq)
{
	sector_t pos = blk_rq_pos(rq);
	return pos >= cfqd->last_position ? pos - cfqd->last_position : cfqd->last_position - pos;
}

#define CFQQ_SEEKY(cfqq) ((cfqq)->seek_mean > CFQ_SEEK_THR)

static bool cfq_rq_close(cfq_data *cfqd, request *rq, cfq_queue *cfqq)
{
	sector_t sdist = cfqq->seek_mean;
	// The mean is trusted only above 80 samples. The weighted count goes 32, 60, 84, so that takes
	// three requests.
	if (!(cfqq->seek_samples > 80))
		sdist = CFQ_SEEK_THR;
	return cfq_dist_from_last(cfqd, rq) <= sdist;
}

// A busy queue of cur's level whose next request lies close to the head.
static cfq_queue *cfqq_close(cfq_data *cfqd, cfq_queue *cur_cfqq)
{
	rb_root *root = &cfqd->prio_trees[cur_cfqq->org_ioprio < IOPRIO_BE_NR ? cur_cfqq->org_ioprio : IOPRIO_BE_NR - 1];
	sector_t sector = cfqd->last_position;
	rb_tree_node *parent, *node;
	if (RB_EMPTY_ROOT(root))
		return nullptr;
	// An exact hit starts right at the head, so no distance test is needed.
	cfq_queue *__cfqq = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
	if (__cfqq)
		return __cfqq;
	// parent is not null, since the tree was found not to be empty. The search ended next to the
	// wanted sector, so the closest queue is either this one or its neighbour on the other side.
	__cfqq = rb_entry(parent, cfq_queue, p_node);
	if (cfq_rq_close(cfqd, __cfqq->next_rq, cur_cfqq))
		return __cfqq;
	// With the head at 1000 and this queue at 900, only the next higher one can be on the other
	// side; from 1100 it is the next lower one.
	if (blk_rq_pos(__cfqq->next_rq) < sector)
		node = rb_next(&__cfqq->p_node);
	else
		node = rb_prev(&__cfqq->p_node);
	if (!node)
		return nullptr;
	__cfqq = rb_entry(node, cfq_queue, p_node);
	return cfq_rq_close(cfqd, __cfqq->next_rq, cur_cfqq) ? __cfqq : nullptr;
}

// Two processes working on neighbouring sectors are served as one.
static cfq_queue *cfq_close_cooperator(cfq_data *cfqd, cfq_queue *cur_cfqq)
{
	// Seeky queues are left out on both sides, as being close once says little about their next
	// request. Asynchronous ones are already shared between processes.
	if (!cfq_cfqq_sync(cur_cfqq) || CFQQ_SEEKY(cur_cfqq))
		return nullptr;
	cfq_queue *cfqq = cfqq_close(cfqd, cur_cfqq);
	if (!cfqq || cfqq == cur_cfqq || !cfq_cfqq_sync(cfqq) || CFQQ_SEEKY(cfqq))
		return nullptr;
	return cfqq;
}

// References held by processes, as opposed to allocated requests.
static int cfqq_process_refs(cfq_queue *cfqq)
{
	// Each allocated request holds one reference, so what is left belongs to contexts, to the
	// shared slot or to planned merges.
	int io_refs = cfqq->allocated[READ] + cfqq->allocated[WRITE];
	int process_refs = atomic_read(&cfqq->ref) - io_refs;
	BUG_ON(process_refs < 0);
	return process_refs;
}

// The queue with fewer process references goes into the other; the merge
// happens as their processes next allocate a request.
static void cfq_setup_merge(cfq_queue *cfqq, cfq_queue *new_cfqq)
{
	cfq_queue *__cfqq;
	if (!cfqq_process_refs(new_cfqq))
		return;
	// new_cfqq may itself be due to merge into another queue, so the end of the chain is used. A
	// chain leading back to cfqq means the merge is already planned the other way, and a second
	// link would close a loop.
	while ((__cfqq = new_cfqq->new_cfqq) != nullptr) {
		if (__cfqq == cfqq)
			return;
		new_cfqq = __cfqq;
	}
	int process_refs = cfqq_process_refs(cfqq);
	int new_process_refs = cfqq_process_refs(new_cfqq);
	if (process_refs == 0 || new_process_refs == 0)
		return;
	// Moving the smaller group is less work. The references are taken now, one for each process
	// that will move, so cfq_merge_cfqqs need not take any. With 1 reference here and 3 there, the
	// other queue gets 1 more.
	if (new_process_refs >= process_refs) {
		cfqq->new_cfqq = new_cfqq;
		atomic_add(process_refs, &new_cfqq->ref);
	} else {
		new_cfqq->new_cfqq = cfqq;
		atomic_add(new_process_refs, &cfqq->ref);
	}
}

static void cfq_arm_slice_timer(cfq_data *cfqd)
{
	cfq_queue *cfqq = cfqd->active_queue;
	cfq_io_context *cic;
	unsigned long sl;

	// A device that queues in hardware and does not seek gains nothing.
	if (blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag)
		return;
	if (!cfqd->cfq_slice_idle || !cfq_cfqq_idle_window(cfqq))
		return;
	// While requests are in the driver a later completion will come here again, so there is no
	// need to wait yet.
	if (cfqd->rq_in_driver[0] + cfqd->rq_in_driver[1])
		return;
	cic = cfqd->active_cic;
	// With no task left on the io_context, nobody can send the request this would wait for.
	if (!cic || !atomic_read(&cic->ioc->nr_tasks))
		return;
	// Idling is pointless when the process usually thinks for longer than the slice still lasts.
	if (cic->ttime_samples > 80 && cfqq->slice_end - jiffies < cic->ttime_mean)
		return;
	// Lets the arrival of the next request and the preemption test see that the device is being
	// held idle for this queue.
	cfq_mark_cfqq_wait_request(cfqq);
	sl = cfqd->cfq_slice_idle;
	// A seeky queue gains little from the wait, so it gets at most CFQ_MIN_TT.
	if (cfqq->seek_samples > 80 && CFQQ_SEEKY(cfqq))
		sl = min_t(unsigned long, sl, msecs_to_jiffies(CFQ_MIN_TT));
	mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
}

static void cfq_dispatch_insert(blkdev_queue *q, request *rq)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	cfq_queue *cfqq = RQ_CFQQ(rq);
	// Every caller runs in a scheduler hook, under the lock of the queue
	// it reached through its own data.
	blk_queue_lock_held(q);
	// Takes the request out of the tree and the FIFO and moves next_rq on, so callers need not do
	// so and may loop on next_rq.
	cfq_remove_request(rq);
	cfqq->dispatched++;
	elv_dispatch_sort(q, rq);
	if (cfq_cfqq_sync(cfqq))
		cfqd->sync_flight++;
}

static request *cfq_check_fifo(cfq_queue *cfqq)
{
	// The deadline is looked at once per slice: the flag is set here and cleared when a queue
	// becomes active. Otherwise a queue of expired requests would be served in order of arrival
	// and not by sector.
	if (cfq_cfqq_fifo_expire(cfqq))
		return nullptr;
	cfq_mark_cfqq_fifo_expire(cfqq);
	if (list_empty(&cfqq->fifo))
		return nullptr;
	// The head of the list is the oldest request, so if it has not expired the rest need not be
	// looked at.
	request *rq = rq_entry_fifo(cfqq->fifo.next);
	if (time_before(jiffies, rq_fifo_time(rq)))
		return nullptr;
	return rq;
}

static int cfq_prio_to_maxrq(cfq_data *cfqd, cfq_queue *cfqq)
{
	const int base_rq = cfqd->cfq_slice_async_rq;
	// With the default base of 2, level 0 may send 2 * (2 + 14) = 32 requests in a slice, level 4
	// may send 16 and level 7 may send 4.
	return 2 * (base_rq + base_rq * ((IOPRIO_BE_NR - 1) - cfqq->ioprio));
}
static_assert(IOPRIO_BE_NR == 8);

// Returns the queue to serve now. Null means either that nothing is waiting or that the device is
// to stay idle for the active queue.
static cfq_queue *cfq_select_queue(cfq_data *cfqd)
{
	cfq_queue *cfqq = cfqd->active_queue, *new_cfqq = nullptr;
	if (!cfqq)
		goto new_queue;
	// A queue that was waited for and got its request is kept past the end of its slice, or the
	// idle time would have been spent for nothing.
	if (cfq_slice_used(cfqq) && !cfq_cfqq_must_dispatch(cfqq))
		goto expire;
	if (!RB_EMPTY_ROOT(&cfqq->sort_list))
		goto keep_queue;
	// Rather than idle, serve a process working right beside this one.
	new_cfqq = cfq_close_cooperator(cfqd, cfqq);
	if (new_cfqq) {
		// A merge that is already planned is left alone, since its references have been taken.
		if (!cfqq->new_cfqq)
			cfq_setup_merge(cfqq, new_cfqq);
		goto expire;
	}
	// Empty: wait for its process while idling is worth it.
	if (timer_pending(&cfqd->idle_slice_timer) || (cfqq->dispatched && cfq_cfqq_idle_window(cfqq))) {
		// active_queue itself stays set; only the answer is null, so the caller dispatches nothing
		// while the slice goes on.
		cfqq = nullptr;
		goto keep_queue;
	}
expire:
	cfq_slice_expired(cfqd, false);
new_queue:
	// new_cfqq is the cooperator if one was found, which then runs ahead of its turn; otherwise
	// null lets the service tree decide.
	cfqq = cfq_set_active_queue(cfqd, new_cfqq);
keep_queue:
	return cfqq;
}

static int __cfq_forced_dispatch_cfqq(cfq_queue *cfqq)
{
	int dispatched = 0;
	// Each round ends with next_rq moved on by cfq_remove_request, and it becomes null with the
	// last request.
	while (cfqq->next_rq) {
		cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
		dispatched++;
	}
	BUG_ON(!list_empty(&cfqq->fifo));
	return dispatched;
}

static int cfq_forced_dispatch(cfq_data *cfqd)
{
	cfq_queue *cfqq;
	int dispatched = 0;
	// Ends because a queue that has been emptied leaves the service tree, so the first one differs
	// on each round.
	while ((cfqq = cfq_rb_first(&cfqd->service_tree)) != nullptr)
		dispatched += __cfq_forced_dispatch_cfqq(cfqq);
	cfq_slice_expired(cfqd, false);
	BUG_ON(cfqd->busy_queues);
	return dispatched;
}

static bool cfq_dispatch_request(cfq_data *cfqd, cfq_queue *cfqq)
{
	BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
	// An expired request goes first; after that the slice goes on from next_rq in sector order.
	request *rq = cfq_check_fifo(cfqq);
	if (!rq)
		rq = cfqq->next_rq;
	cfq_dispatch_insert(cfqd->queue, rq);
	if (!cfqd->active_cic) {
		cfq_io_context *cic = RQ_CIC(rq);
		// The request holds its own reference and may be freed before the slice ends, so
		// active_cic needs one too.
		atomic64_inc(&cic->ioc->refcount);
		cfqd->active_cic = cic;
	}
	return true;
}

// Returns the number of requests handed over: 0 or 1 normally, and the whole backlog when forced.
// A 0 with requests still waiting leaves the restart to a completion, the idle timer or the work
// item.
static int cfq_dispatch_requests(blkdev_queue *q, int force)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	cfq_queue *cfqq;
	unsigned int max_dispatch;

	if (!cfqd->busy_queues)
		return 0;
	// A forced call wants the scheduler emptied, so slices, idling and depth limits are all passed
	// over.
	if (unlikely(force))
		return cfq_forced_dispatch(cfqd);
	cfqq = cfq_select_queue(cfqd);
	if (!cfqq)
		return 0;
	// Drain asynchronous requests before idling for a sync queue, and do
	// not mix asynchronous requests into synchronous ones in flight.
	if (cfq_cfqq_idle_window(cfqq) && cfqd->rq_in_driver[BLK_RW_ASYNC])
		return 0;
	if (cfqd->sync_flight && !cfq_cfqq_sync(cfqq))
		return 0;

	// Example with the default of 4: a queue with 4 requests in flight is refused when others are
	// busy, but alone it may go on to 16.
	max_dispatch = cfqd->cfq_quantum;
	if (cfq_class_idle(cfqq))
		max_dispatch = 1;
	// The tunable has no upper limit: compare as the unsigned depth it is.
	if ((unsigned int)cfqq->dispatched >= max_dispatch) {
		if (cfq_class_idle(cfqq) || cfqd->busy_queues > 1)
			return 0;
		// A sole queue may go deeper.
		max_dispatch *= 4;
	}
	if (cfqd->cfq_latency && !cfq_cfqq_sync(cfqq)) {
		unsigned long last_sync = jiffies - cfqd->last_end_sync_rq;
		// Asynchronous depth grows with the time since the last synchronous completion: with a
		// synchronous slice of 100 jiffies, 250 jiffies of quiet allow 2 requests. At depth 0 a
		// queue with none in flight still gets one, so that writes go on under a steady
		// synchronous load.
		unsigned int depth = last_sync / cfqd->cfq_slice[1];
		if (!depth && !cfqq->dispatched)
			depth = 1;
		if (depth < max_dispatch)
			max_dispatch = depth;
	}
	if ((unsigned int)cfqq->dispatched >= max_dispatch)
		return 0;
	if (!cfq_dispatch_request(cfqd, cfqq))
		return 0;
	cfqq->slice_dispatch++;
	// The request that was waited for has now gone, so from here the end of the slice counts
	// again.
	cfq_clear_cfqq_must_dispatch(cfqq);
	// An asynchronous queue is limited by the number of requests as well as by time, and an
	// idle-class queue gives way after one. A queue that is alone keeps its slice, as there is
	// nobody to give way to.
	if (cfqd->busy_queues > 1 &&
	    ((!cfq_cfqq_sync(cfqq) && cfqq->slice_dispatch >= (unsigned)cfq_prio_to_maxrq(cfqd, cfqq)) ||
	     cfq_class_idle(cfqq))) {
		cfqq->slice_end = jiffies + 1;
		cfq_slice_expired(cfqd, false);
	}
	return 1;
}

// Drops one reference. With the last one the queue must have no requests waiting or allocated and
// be off the service tree, which the checks below enforce before the memory goes.
static void cfq_put_queue(cfq_queue *cfqq)
{
	cfq_data *cfqd = cfqq->cfqd;
	BUG_ON(atomic_read(&cfqq->ref) <= 0);
	if (!atomic_dec_and_test(&cfqq->ref))
		return;
	BUG_ON(rb_first(&cfqq->sort_list));
	BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
	BUG_ON(cfq_cfqq_on_rr(cfqq));
	// active_queue holds no reference of its own, so it has to be cleared here, and dispatch
	// started again for the queues that wait.
	if (unlikely(cfqd->active_queue == cfqq)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	kmem_cache_free(cfq_pool, cfqq);
}

// Process contexts.
static void cfq_cic_free_rcu(rcu_head *head)
{
	cfq_io_context *cic = container_of(head, cfq_io_context, rcu_head);
	kmem_cache_free(cfq_ioc_pool, cic);
}

static void cic_free_func(io_context *ioc, cfq_io_context *cic)
{
	unsigned long flags;
	// cfq_exit_io_context or the teardown of the instance must have detached the context first,
	// which leaves dead_key set.
	BUG_ON(!cic->dead_key);
	spin_lock_irqsave(&ioc->lock, flags);
	hlist_del_init(&cic->cic_list);
	if (ioc->cfq_hint == cic)
		ioc->cfq_hint = nullptr;
	spin_unlock_irqrestore(&ioc->lock, flags);
	// Walkers under RCU may still be on this entry, so the memory is freed only after a grace
	// period.
	call_rcu(&cic->rcu_head, cfq_cic_free_rcu);
}

static void cfq_free_io_context(io_context *ioc)
{
	// Takes the first entry each time, since cic_free_func unlinks it; the walk never steps from
	// an entry that has gone.
	while (hlist_node *first = ioc_cfq_first_rcu(ioc)) {
		cfq_io_context *cic = hlist_entry(first, cfq_io_context, cic_list);
		cic_free_func(ioc, cic);
	}
}

// Drops the references a planned merge took on the queues ahead.
static void cfq_put_cooperator(cfq_queue *cfqq)
{
	cfq_queue *__cfqq = cfqq->new_cfqq;
	while (__cfqq) {
		if (__cfqq == cfqq) {
			WARN_ON_AT(true, "block/cfq-iosched", __LINE__);
			printk(KERN_WARNING "cfqq->new_cfqq loop detected\n");
			break;
		}
		// Read before the put, which may free the queue.
		cfq_queue *next = __cfqq->new_cfqq;
		cfq_put_queue(__cfqq);
		__cfqq = next;
	}
}

static void cfq_exit_cfqq(cfq_data *cfqd, cfq_queue *cfqq)
{
	if (unlikely(cfqq == cfqd->active_queue)) {
		__cfq_slice_expired(cfqd, cfqq, false);
		cfq_schedule_dispatch(cfqd);
	}
	// Must come before the last line: the chain starts in cfqq, which that put may free.
	cfq_put_cooperator(cfqq);
	cfq_put_queue(cfqq);
}

static void __cfq_exit_single_io_context(cfq_data *cfqd, cfq_io_context *cic)
{
	io_context *ioc = cic->ioc;
	list_del_init(&cic->queue_list);
	// A process exit that sees the key cleared goes on without this
	// queue lock and may free ioc at once: the key goes last, under the
	// lock the hint is set under, and ioc is not touched after it.
	{
		unsigned long flags;
		spin_lock_irqsave(&ioc->lock, flags);
		if (ioc->cfq_hint == cic)
			ioc->cfq_hint = nullptr;
		// Keeps the old key so that cfq_cic_lookup can tell a context whose instance has gone from
		// one that has not been linked yet.
		cic->dead_key = (unsigned long)cic->key;
		smp_wmb();
		__atomic_store_n(&cic->key, nullptr, __ATOMIC_RELEASE);
		spin_unlock_irqrestore(&ioc->lock, flags);
	}
	// Both queues are given up under the queue lock, and the slots are cleared so that they hold
	// no stale pointers.
	if (cic->cfqq[BLK_RW_ASYNC]) {
		cfq_exit_cfqq(cfqd, cic->cfqq[BLK_RW_ASYNC]);
		cic->cfqq[BLK_RW_ASYNC] = nullptr;
	}
	if (cic->cfqq[BLK_RW_SYNC]) {
		cfq_exit_cfqq(cfqd, cic->cfqq[BLK_RW_SYNC]);
		cic->cfqq[BLK_RW_SYNC] = nullptr;
	}
}

// The key is read under RCU: an instance being torn down clears the keys
// under its queue lock and is freed only after a grace period, so the
// queue lock taken here is still there and the key check under it decides.
static void cfq_exit_io_context(io_context *ioc)
{
	hlist_node *n;
	rcu_read_lock();
	for (n = ioc_cfq_first_rcu(ioc); n; n = READ_ONCE(n->next)) {
		cfq_io_context *cic = hlist_entry(n, cfq_io_context, cic_list);
		auto *cfqd = (cfq_data *)__atomic_load_n(&cic->key, __ATOMIC_ACQUIRE);
		if (!cfqd)
			continue;
		unsigned long flags;
		blkdev_queue *q = cfqd->queue;
		spin_lock_irqsave(q->queue_lock, flags);
		// The key was first read without the lock, so the teardown of the instance may have done
		// this work in the meantime.
		if (cic->key)
			__cfq_exit_single_io_context(cfqd, cic);
		spin_unlock_irqrestore(q->queue_lock, flags);
	}
	rcu_read_unlock();
}

static cfq_io_context *cfq_alloc_io_context(cfq_data *, gfp_t gfp_mask)
{
	auto *cic = (cfq_io_context *)kmem_cache_alloc(cfq_ioc_pool, gfp_mask | __GFP_ZERO);
	if (cic) {
		// The first think time is measured from here; a zero would make it look as long as the
		// uptime.
		cic->last_end_request = jiffies;
		INIT_LIST_HEAD(&cic->queue_list);
		INIT_HLIST_NODE(&cic->cic_list);
		cic->dtor = cfq_free_io_context;
		cic->exit = cfq_exit_io_context;
	}
	return cic;
}

static void cfq_init_prio_data(cfq_queue *cfqq, io_context *ioc)
{
	task_struct *tsk = current;
	int ioprio_class;

	// The work is done only after the flag was set by cfq_init_cfqq or changed_ioprio, so calling
	// this for each request costs little.
	if (!cfq_cfqq_prio_changed(cfqq))
		return;
	ioprio_class = IOPRIO_PRIO_CLASS(ioc->ioprio);
	switch (ioprio_class) {
	default:
		printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
		[[fallthrough]];
	case IOPRIO_CLASS_NONE:
		// Without an I/O priority the level comes from the nice value of the task and the class
		// from its scheduling policy.
		cfqq->ioprio = task_nice_ioprio(tsk);
		if (tsk->policy == SCHED_IDLE)
			cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
		else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR)
			cfqq->ioprio_class = IOPRIO_CLASS_RT;
		else
			cfqq->ioprio_class = IOPRIO_CLASS_BE;
		break;
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		cfqq->ioprio = IOPRIO_PRIO_DATA(ioc->ioprio);
		cfqq->ioprio_class = ioprio_class;
		break;
	case IOPRIO_CLASS_IDLE:
		cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
		cfqq->ioprio = 7;
		// The device is not held idle for an idle-class queue.
		cfq_clear_cfqq_idle_window(cfqq);
		break;
	}
	// The level is used as an array index and in the slice arithmetic, so it is kept within 0 to
	// 7.
	if (cfqq->ioprio >= IOPRIO_BE_NR)
		cfqq->ioprio = IOPRIO_BE_NR - 1;
	cfqq->org_ioprio = cfqq->ioprio;
	cfqq->org_ioprio_class = cfqq->ioprio_class;
	cfq_clear_cfqq_prio_changed(cfqq);
}

static void changed_ioprio(io_context *ioc, cfq_io_context *cic)
{
	auto *cfqd = (cfq_data *)cic->key;
	if (unlikely(!cfqd))
		return;
	unsigned long flags;
	spin_lock_irqsave(cfqd->queue->queue_lock, flags);
	cfq_queue *cfqq = cic->cfqq[BLK_RW_ASYNC];
	if (cfqq) {
		// Asynchronous queues are shared per priority, so a new priority means another queue. The
		// synchronous queue is the context's own, so it is kept and only marked to read its
		// priority again.
		cfq_queue *new_cfqq = cfq_get_queue(cfqd, false, ioc, GFP_ATOMIC);
		if (new_cfqq) {
			cic->cfqq[BLK_RW_ASYNC] = new_cfqq;
			// The old queue is let go only after the slot points to the new one, which came with
			// its own reference.
			cfq_put_queue(cfqq);
		}
	}
	cfqq = cic->cfqq[BLK_RW_SYNC];
	if (cfqq)
		cfq_mark_cfqq_prio_changed(cfqq);
	spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
}

// The flag is cleared before the walk, so a priority set meanwhile is
// walked again on the next request; RCU keeps the contexts that another
// task sharing ioc unlinks.
static void cfq_ioc_set_ioprio(io_context *ioc)
{
	// Clearing after the walk could wipe out a change made during it.
	ioc->ioprio_changed = 0;
	smp_mb();
	rcu_read_lock();
	for (hlist_node *n = ioc_cfq_first_rcu(ioc); n; n = READ_ONCE(n->next))
		changed_ioprio(ioc, hlist_entry(n, cfq_io_context, cic_list));
	rcu_read_unlock();
}

static cfq_queue **cfq_async_queue_prio(cfq_data *cfqd, int ioprio_class, int ioprio)
{
	switch (ioprio_class) {
	case IOPRIO_CLASS_RT:
		return &cfqd->async_cfqq[0][ioprio];
	case IOPRIO_CLASS_BE:
		return &cfqd->async_cfqq[1][ioprio];
	case IOPRIO_CLASS_IDLE:
		return &cfqd->async_idle_cfqq;
	default:
		BUG();
	}
}

static void cfq_init_cfqq(cfq_data *cfqd, cfq_queue *cfqq, pid_t pid, bool is_sync)
{
	RB_CLEAR_NODE(&cfqq->rb_node);
	RB_CLEAR_NODE(&cfqq->p_node);
	INIT_LIST_HEAD(&cfqq->fifo);
	cfqq->sort_list = RB_ROOT;
	// Starts at zero: cfq_get_queue or cfq_init_queue takes the first reference.
	atomic_set(&cfqq->ref, 0);
	cfqq->cfqd = cfqd;
	// Makes the first cfq_init_prio_data fill in class and level. The flags are only or-ed in, so
	// the memory must come zeroed.
	cfq_mark_cfqq_prio_changed(cfqq);
	if (is_sync) {
		cfq_mark_cfqq_idle_window(cfqq);
		cfq_mark_cfqq_sync(cfqq);
	}
	cfqq->pid = pid;
}

// The queue for a request when the shared slot (async_slot, for an
// asynchronous one) or the context has none. An allocation that may sleep
// drops the queue lock for it; a queue that turned up meanwhile wins.
static cfq_queue *cfq_find_alloc_queue(cfq_data *cfqd, io_context *ioc, cfq_queue **async_slot, gfp_t gfp_mask)
	__requires(cfqd->queue->queue_lock)
{
	const bool is_sync = !async_slot;
	cfq_queue *cfqq, *new_cfqq = nullptr;
retry:
	// A context's asynchronous queue is the shared one of the priority it
	// had: asked for here only when the current priority's slot is empty,
	// it is one of another priority and must not be taken.
	if (async_slot) {
		cfqq = *async_slot;
	} else {
		cfq_io_context *cic = cfq_cic_lookup(cfqd, ioc);
		cfqq = cic ? cic->cfqq[BLK_RW_SYNC] : nullptr;
	}
	// The fallback queue counts as none, so a context that had to use it gets a queue of its own
	// as soon as memory allows.
	if (!cfqq || cfqq == &cfqd->oom_cfqq) {
		cfqq = nullptr;
		if (new_cfqq) {
			cfqq = new_cfqq;
			new_cfqq = nullptr;
		} else if (gfp_mask & __GFP_WAIT) {
			// The allocation may sleep, which is not allowed under a spinlock. Another task may
			// fill the slot meanwhile, hence the jump back to look again.
			spin_unlock_irq(cfqd->queue->queue_lock);
			new_cfqq = (cfq_queue *)kmem_cache_alloc(cfq_pool, gfp_mask | __GFP_ZERO);
			spin_lock_irq(cfqd->queue->queue_lock);
			if (new_cfqq)
				goto retry;
		} else {
			cfqq = (cfq_queue *)kmem_cache_alloc(cfq_pool, gfp_mask | __GFP_ZERO | __GFP_NOWARN);
		}
		if (cfqq) {
			cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
			cfq_init_prio_data(cfqq, ioc);
			// Idle class by the task's policy too: nothing to idle for.
			if (cfq_class_idle(cfqq))
				cfq_clear_cfqq_idle_window(cfqq);
		} else {
			// So this function never returns null.
			cfqq = &cfqd->oom_cfqq;
		}
	}
	// Another task was faster, and the queue allocated here is not needed.
	if (new_cfqq)
		kmem_cache_free(cfq_pool, new_cfqq);
	return cfqq;
}

static cfq_queue *cfq_get_queue(cfq_data *cfqd, bool is_sync, io_context *ioc, gfp_t gfp_mask)
	__requires(cfqd->queue->queue_lock)
{
	// A priority that was never set counts as best effort at IOPRIO_NORM.
	const int ioprio = IOPRIO_PRIO_VALUE(0, 0) == ioc->ioprio ? IOPRIO_NORM : IOPRIO_PRIO_DATA(ioc->ioprio);
	const int ioprio_class = IOPRIO_PRIO_CLASS(ioc->ioprio) ? IOPRIO_PRIO_CLASS(ioc->ioprio) : IOPRIO_CLASS_BE;
	cfq_queue **async_cfqq = nullptr;
	cfq_queue *cfqq = nullptr;
	// There is one shared idle-class queue, so its level does not matter.
	int level = ioprio_class == IOPRIO_CLASS_IDLE ? 0 : (ioprio < IOPRIO_BE_NR ? ioprio : IOPRIO_BE_NR - 1);

	if (!is_sync) {
		async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, level);
		cfqq = *async_cfqq;
	}
	if (!cfqq)
		cfqq = cfq_find_alloc_queue(cfqd, ioc, async_cfqq, gfp_mask);
	// The instance keeps a reference on the shared queue.
	if (!is_sync && !(*async_cfqq) && cfqq != &cfqd->oom_cfqq) {
		// Keeps the shared queue alive when no process uses it; cfq_put_async_queues drops this at
		// the end. The fallback is not stored, or this level would stay on it for good.
		atomic_inc(&cfqq->ref);
		*async_cfqq = cfqq;
	}
	// The caller's own reference, to be dropped with cfq_put_queue.
	atomic_inc(&cfqq->ref);
	return cfqq;
}

static cfq_io_context *cfq_cic_lookup(cfq_data *cfqd, io_context *ioc)
{
	if (unlikely(!ioc))
		return nullptr;
	rcu_read_lock();
	auto *cic = (cfq_io_context *)ioc_cfq_hint_rcu(ioc);
	// The hint is the context found last, so a task that stays on one device avoids the lock and
	// the walk.
	if (cic && cic->key == cfqd) {
		rcu_read_unlock();
		return cic;
	}
	rcu_read_unlock();
	cfq_io_context *found = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&ioc->lock, flags);
	for (hlist_node *n = ioc->cfq_list.first, *next; n; n = next) {
		// Read ahead, because the entry may be unlinked below.
		next = n->next;
		cic = hlist_entry(n, cfq_io_context, cic_list);
		if (cic->key == cfqd) {
			found = cic;
			ioc->cfq_hint = cic;
		} else if (!cic->key && cic->dead_key) {
			// Its instance has gone: nothing looks for it any more.
			hlist_del_rcu(&cic->cic_list);
			if (ioc->cfq_hint == cic)
				ioc->cfq_hint = nullptr;
			call_rcu(&cic->rcu_head, cfq_cic_free_rcu);
		}
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	return found;
}

// -EEXIST when another task of the context linked one first.
static int cfq_cic_link(cfq_data *cfqd, io_context *ioc, cfq_io_context *cic)
{
	unsigned long flags;
	cic->ioc = ioc;
	// Set before the context is linked, as a walker may look at the key as soon as it is on the
	// list.
	cic->key = cfqd;
	spin_lock_irqsave(&ioc->lock, flags);
	for (hlist_node *n = ioc->cfq_list.first; n; n = n->next) {
		if (hlist_entry(n, cfq_io_context, cic_list)->key == cfqd) {
			spin_unlock_irqrestore(&ioc->lock, flags);
			return -EEXIST;
		}
	}
	hlist_add_head_rcu(&cic->cic_list, &ioc->cfq_list);
	spin_unlock_irqrestore(&ioc->lock, flags);
	// Taken only after ioc->lock is released: __cfq_exit_single_io_context takes the two the other
	// way round, and nesting them here could deadlock.
	spin_lock_irqsave(cfqd->queue->queue_lock, flags);
	list_add(&cic->queue_list, &cfqd->cic_list);
	spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
	return 0;
}

// The caller's context for this instance, with a reference on its
// io_context for the request.
static cfq_io_context *cfq_get_io_context(cfq_data *cfqd, gfp_t gfp_mask)
{
	io_context *ioc = get_io_context(gfp_mask, cfqd->queue->node);
	if (!ioc)
		return nullptr;
	cfq_io_context *cic;
	// After -EEXIST the loop looks again and finds the context the other task linked.
	while (!(cic = cfq_cic_lookup(cfqd, ioc))) {
		cic = cfq_alloc_io_context(cfqd, gfp_mask);
		if (!cic) {
			put_io_context(ioc);
			return nullptr;
		}
		int err = cfq_cic_link(cfqd, ioc, cic);
		// The reference from get_io_context is kept on success; cfq_put_request drops it when the
		// request is done with.
		if (!err)
			break;
		kmem_cache_free(cfq_ioc_pool, cic);
		if (err != -EEXIST) {
			printk(KERN_ERR "cfq: cic link failed!\n");
			put_io_context(ioc);
			return nullptr;
		}
	}
	smp_rmb();
	if (unlikely(ioc->ioprio_changed))
		cfq_ioc_set_ioprio(ioc);
	return cic;
}

static void cfq_update_io_thinktime(cfq_data *cfqd, cfq_io_context *cic)
{
	unsigned long elapsed = jiffies - cic->last_end_request;
	// Capped at twice the idle time, so one long pause does not spoil the mean for many requests
	// to come.
	unsigned long ttime = min_t(unsigned long, elapsed, 2 * cfqd->cfq_slice_idle);
	// Running averages in which each new value weighs one eighth. The count goes 32, 60, 84 and
	// can never reach more than 256; it also cannot be 0 in the division below.
	cic->ttime_samples = (7 * cic->ttime_samples + 256) / 8;
	cic->ttime_total = (7 * cic->ttime_total + 256 * ttime) / 8;
	cic->ttime_mean = (cic->ttime_total + 128) / cic->ttime_samples;
}

static void cfq_update_io_seektime(cfq_data *, cfq_queue *cfqq, request *rq)
{
	sector_t sdist;
	u64 total;
	// Zero means there is no earlier request to measure from.
	if (!cfqq->last_request_pos)
		sdist = 0;
	else if (cfqq->last_request_pos < blk_rq_pos(rq))
		sdist = blk_rq_pos(rq) - cfqq->last_request_pos;
	else
		sdist = cfqq->last_request_pos - blk_rq_pos(rq);
	// Do not let one far seek undo the average at once.
	if (cfqq->seek_samples <= 60)
		sdist = min_t(sector_t, sdist, (cfqq->seek_mean * 4) + 2 * 1024 * 1024);
	else
		sdist = min_t(sector_t, sdist, (cfqq->seek_mean * 4) + 2 * 1024 * 64);
	// Same weighting as the think time. The cap above gives way to a real change: a mean of 1000
	// sectors lets the next sample be up to 4000 + 131072.
	cfqq->seek_samples = (7 * cfqq->seek_samples + 256) / 8;
	cfqq->seek_total = (7 * cfqq->seek_total + (u64)256 * sdist) / 8;
	total = cfqq->seek_total + (cfqq->seek_samples / 2);
	cfqq->seek_mean = total / cfqq->seek_samples;
	// Notes when a shared queue turned seeky, so that cfq_should_split can tell a lasting change
	// from a short one.
	if (cfq_cfqq_coop(cfqq)) {
		if (CFQQ_SEEKY(cfqq) && !cfqq->seeky_start)
			cfqq->seeky_start = jiffies;
		else if (!CFQQ_SEEKY(cfqq))
			cfqq->seeky_start = 0;
	}
}

static void cfq_update_idle_window(cfq_data *cfqd, cfq_queue *cfqq, cfq_io_context *cic)
{
	if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
		return;
	bool old_idle = cfq_cfqq_idle_window(cfqq), enable_idle = old_idle;
	if (!atomic_read(&cic->ioc->nr_tasks) || !cfqd->cfq_slice_idle ||
	    (!cfqd->cfq_latency && cfqd->hw_tag && CFQQ_SEEKY(cfqq))) {
		enable_idle = false;
	} else if (cic->ttime_samples > 80) {
		unsigned long limit = cfqd->cfq_slice_idle;
		if (cfqq->seek_samples > 80 && CFQQ_SEEKY(cfqq))
			limit = msecs_to_jiffies(CFQ_MIN_TT);
		// Idling pays only if the next request usually comes before the timer runs out. With 80
		// samples or fewer the setting stays as it was.
		enable_idle = cic->ttime_mean <= limit;
	}
	if (enable_idle)
		cfq_mark_cfqq_idle_window(cfqq);
	else
		cfq_clear_cfqq_idle_window(cfqq);
}

// The tests run in order and the first that applies decides, so an idle-class newcomer is turned
// away before its request is looked at, unless the slice has run out.
static bool cfq_should_preempt(cfq_data *cfqd, cfq_queue *new_cfqq, request *rq)
{
	cfq_queue *cfqq = cfqd->active_queue;
	if (!cfqq)
		return false;
	if (cfq_slice_used(cfqq))
		return true;
	if (cfq_class_idle(new_cfqq))
		return false;
	if (cfq_class_idle(cfqq))
		return true;
	if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq))
		return true;
	// Metadata goes first only if the active queue has no metadata of its own waiting.
	if (rq_is_meta(rq) && !cfqq->meta_pending)
		return true;
	if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
		return true;
	if (!cfqd->active_cic || !cfq_cfqq_wait_request(cfqq))
		return false;
	// The device is being held idle, so a request close to the head can be served at almost no
	// cost to the active queue.
	return cfq_rq_close(cfqd, rq, cfqq);
}

static void cfq_preempt_queue(cfq_data *cfqd, cfq_queue *cfqq)
{
	// The queue pushed aside keeps the rest of its slice as residue. This comes first because the
	// new queue is placed in front of whatever leads the tree afterwards.
	cfq_slice_expired(cfqd, true);
	BUG_ON(!cfq_cfqq_on_rr(cfqq));
	cfq_service_tree_add(cfqd, cfqq, true);
	cfqq->slice_end = 0;
	cfq_mark_cfqq_slice_new(cfqq);
}

static void cfq_rq_enqueued(cfq_data *cfqd, cfq_queue *cfqq, request *rq)
{
	// Its caller holds the lock as q, which is cfqd->queue.
	blk_queue_lock_held(cfqd->queue);
	cfq_io_context *cic = RQ_CIC(rq);
	cfqd->rq_queued++;
	if (rq_is_meta(rq))
		cfqq->meta_pending++;
	cfq_update_io_thinktime(cfqd, cic);
	cfq_update_io_seektime(cfqd, cfqq, rq);
	cfq_update_idle_window(cfqd, cfqq, cic);
	// After the seek statistics, which measure from the old value.
	cfqq->last_request_pos = rq_end_sector(rq);

	if (cfqq == cfqd->active_queue) {
		if (cfq_cfqq_wait_request(cfqq)) {
			// A big request or other queues waiting: no more idling.
			if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
				del_timer(&cfqd->idle_slice_timer);
				__blk_run_queue(cfqd->queue);
			}
			// Keeps cfq_select_queue from expiring the queue. A small request with no other queue
			// busy is not sent at once; the idle timer sees this flag and starts dispatch.
			cfq_mark_cfqq_must_dispatch(cfqq);
		}
	} else if (cfq_should_preempt(cfqd, cfqq, rq)) {
		cfq_preempt_queue(cfqd, cfqq);
		__blk_run_queue(cfqd->queue);
	}
}

static void cfq_insert_request(blkdev_queue *q, request *rq) __requires(q->queue_lock)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	cfq_queue *cfqq = RQ_CFQQ(rq);
	// Must come before the request is added, because class and level decide where the queue is
	// sorted.
	cfq_init_prio_data(cfqq, RQ_CIC(rq)->ioc);
	cfq_add_rq_rb(rq);
	rq_set_fifo_time(rq, jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)]);
	list_add_tail(&rq->queue_link, &cfqq->fifo);
	cfq_rq_enqueued(cfqd, cfqq, rq);
}

// Whether the device keeps more than a few requests at once.
static void cfq_update_hw_tag(cfq_data *cfqd)
{
	int in_driver = cfqd->rq_in_driver[0] + cfqd->rq_in_driver[1];
	if (in_driver > cfqd->rq_in_driver_peak)
		cfqd->rq_in_driver_peak = in_driver;
	if (cfqd->rq_queued <= CFQ_HW_QUEUE_MIN && in_driver <= CFQ_HW_QUEUE_MIN)
		return;
	// Only samples taken under load reach this point; the 51st of them decides, and then a new
	// round begins.
	if (cfqd->hw_tag_samples++ < 50)
		return;
	cfqd->hw_tag = cfqd->rq_in_driver_peak >= CFQ_HW_QUEUE_MIN;
	cfqd->hw_tag_samples = 0;
	cfqd->rq_in_driver_peak = 0;
}

static void cfq_completed_request(blkdev_queue *q, request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	cfq_data *cfqd = cfqq->cfqd;
	const bool sync = rq_is_sync(rq);
	unsigned long now = jiffies;

	cfq_update_hw_tag(cfqd);
	CFQ_WARN(!cfqd->rq_in_driver[sync]);
	CFQ_WARN(!cfqq->dispatched);
	if (cfqd->rq_in_driver[sync])
		cfqd->rq_in_driver[sync]--;
	if (cfqq->dispatched)
		cfqq->dispatched--;
	if (cfq_cfqq_sync(cfqq) && cfqd->sync_flight)
		cfqd->sync_flight--;
	if (sync) {
		RQ_CIC(rq)->last_end_request = now;
		cfqd->last_end_sync_rq = now;
	}
	// Only the active queue has a slice to start or end; late completions of earlier queues just
	// lower the counts.
	if (cfqd->active_queue == cfqq) {
		if (cfq_cfqq_slice_new(cfqq)) {
			cfq_set_prio_slice(cfqd, cfqq);
			cfq_clear_cfqq_slice_new(cfqq);
		}
		// An idle-class queue gives up the device after each completion.
		if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
			cfq_slice_expired(cfqd, true);
		else if (sync && !rq_noidle(rq) && RB_EMPTY_ROOT(&cfqq->sort_list) &&
			 !cfq_close_cooperator(cfqd, cfqq))
			cfq_arm_slice_timer(cfqd);
	}
	// With nothing left in the driver no further completion will restart dispatch, so it is
	// scheduled here.
	if (!(cfqd->rq_in_driver[0] + cfqd->rq_in_driver[1]))
		cfq_schedule_dispatch(cfqd);
}

// While the task holds an exclusive file-system section its I/O is not
// left idle-class or below level 4.
// Exclusive file-system work must not wait behind idle or low levels:
// others may be blocked on the super block it holds.
static void cfq_prio_boost(cfq_queue *cfqq)
{
	if (has_fs_excl()) {
		if (cfq_class_idle(cfqq))
			cfqq->ioprio_class = IOPRIO_CLASS_BE;
		if (cfqq->ioprio > IOPRIO_NORM)
			cfqq->ioprio = IOPRIO_NORM;
	} else {
		// Undoes the boost on the first call after the section has ended.
		cfqq->ioprio_class = cfqq->org_ioprio_class;
		cfqq->ioprio = cfqq->org_ioprio;
	}
}

static int __cfq_may_queue(cfq_queue *cfqq)
{
	// The device is being held idle for this queue, so its request must be let through even when
	// the limit is reached. The flag grants this once per slice.
	if (cfq_cfqq_wait_request(cfqq) && !cfq_cfqq_must_alloc_slice(cfqq)) {
		cfq_mark_cfqq_must_alloc_slice(cfqq);
		return ELV_MQUEUE_MUST;
	}
	return ELV_MQUEUE_MAY;
}

static int cfq_may_queue(blkdev_queue *q, int rw)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	cfq_io_context *cic = cfq_cic_lookup(cfqd, current_ioc());
	if (!cic)
		return ELV_MQUEUE_MAY;
	cfq_queue *cfqq = cic->cfqq[rw_is_sync(rw)];
	if (cfqq) {
		cfq_init_prio_data(cfqq, cic->ioc);
		cfq_prio_boost(cfqq);
		return __cfq_may_queue(cfqq);
	}
	return ELV_MQUEUE_MAY;
}

static void cfq_put_request(request *rq)
{
	cfq_queue *cfqq = RQ_CFQQ(rq);
	// A request that was never bound to a queue has nothing to give back.
	if (cfqq) {
		const int rw = rq_data_dir(rq);
		BUG_ON(!cfqq->allocated[rw]);
		cfqq->allocated[rw]--;
		put_io_context(RQ_CIC(rq)->ioc);
		rq->elv_private1 = nullptr;
		rq->elv_private2 = nullptr;
		// Comes last, since this may free the queue.
		cfq_put_queue(cfqq);
	}
}

static bool cfq_should_split(cfq_queue *cfqq)
{
	// The queue must have been seeky for longer than CFQQ_COOP_TOUT without a break.
	return cfqq->seeky_start && time_after(jiffies, cfqq->seeky_start + CFQQ_COOP_TOUT);
}

// Gives the context its own queue again: in place when it is the only
// user, else the caller starts over with a fresh queue.
static cfq_queue *split_cfqq(cfq_io_context *cic, cfq_queue *cfqq)
{
	// One process reference means the others have left already, so the queue only needs its
	// sharing marks taken off.
	if (cfqq_process_refs(cfqq) == 1) {
		cfqq->seeky_start = 0;
		cfqq->pid = current->pid;
		cfq_clear_cfqq_coop(cfqq);
		return cfqq;
	}
	cic->cfqq[BLK_RW_SYNC] = nullptr;
	cfq_put_queue(cfqq);
	return nullptr;
}

static cfq_queue *cfq_merge_cfqqs(cfq_io_context *cic, cfq_queue *cfqq)
{
	// No reference is taken on the new queue: cfq_setup_merge took one in advance for each process
	// that moves.
	cic->cfqq[BLK_RW_SYNC] = cfqq->new_cfqq;
	cfq_mark_cfqq_coop(cfqq->new_cfqq);
	cfq_put_queue(cfqq);
	return cic->cfqq[BLK_RW_SYNC];
}

static int cfq_set_request(blkdev_queue *q, request *rq, gfp_t gfp_mask)
{
	auto *cfqd = (cfq_data *)q->elevator->elevator_data;
	const bool is_sync = rq_is_sync(rq);
	const int rw = rq_data_dir(rq);
	unsigned long flags;

	cfq_io_context *cic = cfq_get_io_context(cfqd, gfp_mask);
	spin_lock_irqsave(q->queue_lock, flags);
	blk_queue_lock_held(cfqd->queue);
	// Without a context the request cannot be set up. Dispatch is scheduled so that requests
	// complete and free memory, and 1 tells the caller that it failed.
	if (!cic) {
		cfq_schedule_dispatch(cfqd);
		spin_unlock_irqrestore(q->queue_lock, flags);
		return 1;
	}
	cfq_queue *cfqq;
new_queue:
	cfqq = cic->cfqq[is_sync];
	if (!cfqq || cfqq == &cfqd->oom_cfqq) {
		cfqq = cfq_get_queue(cfqd, is_sync, cic->ioc, gfp_mask);
		// The slot may hold the fallback queue, or one set by another task while cfq_get_queue had
		// dropped the lock; that reference must go before the slot is overwritten.
		if (cic->cfqq[is_sync])
			cfq_put_queue(cic->cfqq[is_sync]);
		cic->cfqq[is_sync] = cfqq;
		// One reference for the context, one for the request.
		atomic_inc(&cfqq->ref);
	} else {
		// A shared queue that stays seeky no longer gains from sharing.
		if (cfq_cfqq_coop(cfqq) && cfq_should_split(cfqq)) {
			cfqq = split_cfqq(cic, cfqq);
			if (!cfqq)
				goto new_queue;
		}
		// This is where a merge planned by cfq_select_queue takes effect for this process.
		if (cfqq->new_cfqq)
			cfqq = cfq_merge_cfqqs(cic, cfqq);
		atomic_inc(&cfqq->ref);
	}
	cfqq->allocated[rw]++;
	spin_unlock_irqrestore(q->queue_lock, flags);
	rq->elv_private1 = cic;
	rq->elv_private2 = cfqq;
	return 0;
}

static void cfq_kick_queue(work_item *work)
{
	cfq_data *cfqd = container_of(work, cfq_data, unplug_work);
	blkdev_queue *q = cfqd->queue;
	spin_lock_irq(q->queue_lock);
	__blk_run_queue(q);
	spin_unlock_irq(q->queue_lock);
}

static void cfq_idle_slice_timer(unsigned long data)
{
	auto *cfqd = (cfq_data *)data;
	unsigned long flags;
	bool timed_out = true;

	spin_lock_irqsave(cfqd->queue->queue_lock, flags);
	cfq_queue *cfqq = cfqd->active_queue;
	if (cfqq) {
		// The queue did not use the wait, so its remaining time is not carried over.
		timed_out = false;
		// A request came in during the wait, so the slice goes on and only dispatch has to be
		// started.
		if (cfq_cfqq_must_dispatch(cfqq))
			goto out_kick;
		if (cfq_slice_used(cfqq))
			goto expire;
		// No other queue wants the device, so the active one may keep it.
		if (!cfqd->busy_queues)
			goto out_cont;
		if (!RB_EMPTY_ROOT(&cfqq->sort_list))
			goto out_kick;
	}
expire:
	cfq_slice_expired(cfqd, timed_out);
out_kick:
	cfq_schedule_dispatch(cfqd);
out_cont:
	spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
}

static void cfq_shutdown_timer_wq(cfq_data *cfqd)
{
	// Waits for a running handler, which takes the queue lock, so this must not be called with
	// that lock held.
	del_timer_sync(&cfqd->idle_slice_timer);
	cancel_work_sync(&cfqd->unplug_work);
}

static void cfq_put_async_queues(cfq_data *cfqd)
{
	for (int i = 0; i < IOPRIO_BE_NR; i++) {
		if (cfqd->async_cfqq[0][i])
			cfq_put_queue(cfqd->async_cfqq[0][i]);
		if (cfqd->async_cfqq[1][i])
			cfq_put_queue(cfqd->async_cfqq[1][i]);
	}
	if (cfqd->async_idle_cfqq)
		cfq_put_queue(cfqd->async_idle_cfqq);
}

static void cfq_exit_queue(elevator_queue *e)
{
	auto *cfqd = (cfq_data *)e->elevator_data;
	blkdev_queue *q = cfqd->queue;
	cfq_shutdown_timer_wq(cfqd);
	spin_lock_irq(q->queue_lock);
	if (cfqd->active_queue)
		__cfq_slice_expired(cfqd, cfqd->active_queue, false);
	while (!list_empty(&cfqd->cic_list)) {
		cfq_io_context *cic = list_entry(cfqd->cic_list.next, cfq_io_context, queue_list);
		__cfq_exit_single_io_context(cfqd, cic);
	}
	cfq_put_async_queues(cfqd);
	spin_unlock_irq(q->queue_lock);
	// Letting the queues go may have scheduled the work item again, and it must not run on freed
	// memory.
	cfq_shutdown_timer_wq(cfqd);
	// A process exit may have read a key before it was cleared.
	synchronize_rcu();
	kfree(cfqd);
}

static void *cfq_init_queue(blkdev_queue *q)
{
	auto *cfqd = (cfq_data *)kzalloc(sizeof(cfq_data), GFP_KERNEL);
	if (!cfqd)
		return nullptr;
	cfqd->service_tree.rb = RB_ROOT;
	cfqd->service_tree.left = nullptr;
	for (auto &root : cfqd->prio_trees)
		root = RB_ROOT;
	cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
	// This reference is never dropped, which keeps the embedded queue away from kmem_cache_free.
	atomic_inc(&cfqd->oom_cfqq.ref);
	// As the original priority too: the boost check restores from it.
	cfqd->oom_cfqq.ioprio = cfqd->oom_cfqq.org_ioprio = IOPRIO_NORM;
	cfqd->oom_cfqq.ioprio_class = cfqd->oom_cfqq.org_ioprio_class = IOPRIO_CLASS_BE;
	// Keeps cfq_init_prio_data from giving the shared fallback the priority of whichever process
	// uses it first.
	cfq_clear_cfqq_prio_changed(&cfqd->oom_cfqq);
	INIT_LIST_HEAD(&cfqd->cic_list);
	cfqd->queue = q;
	setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, (unsigned long)cfqd);
	INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);
	cfqd->cfq_quantum = cfq_quantum;
	cfqd->cfq_fifo_expire[0] = cfq_fifo_expire[0];
	cfqd->cfq_fifo_expire[1] = cfq_fifo_expire[1];
	cfqd->cfq_back_max = cfq_back_max;
	cfqd->cfq_back_penalty = cfq_back_penalty;
	cfqd->cfq_slice[0] = cfq_slice_async;
	cfqd->cfq_slice[1] = cfq_slice_sync;
	cfqd->cfq_slice_async_rq = cfq_slice_async_rq;
	cfqd->cfq_slice_idle = cfq_slice_idle;
	cfqd->cfq_latency = 1;
	// Assumes a queueing device until cfq_update_hw_tag has seen enough load to judge.
	cfqd->hw_tag = 1;
	cfqd->last_end_sync_rq = jiffies;
	return cfqd;
}

// Tunables: decimal text, times in milliseconds.
static ssize_t cfq_var_show(unsigned int var, char *page) { return sprintf(page, "%d\n", var); }

static unsigned int cfq_var_store(const char *page)
{
	char *p = (char *)page;
	// Text without a leading number gives 0, which the caller then raises to the lowest value it
	// allows.
	return (unsigned int)simple_strtoul(p, &p, 10);
}

// __CONV selects the conversion from jiffies to milliseconds for the tunables that are times.
#define SHOW_FUNCTION(__FUNC, __VAR, __CONV)                                   \
	static ssize_t __FUNC(elevator_queue *e, char *page)                   \
	{                                                                      \
		auto *cfqd = (cfq_data *)e->elevator_data;                     \
		unsigned int __data = __VAR;                                   \
		if (__CONV)                                                    \
			__data = jiffies_to_msecs(__data);                     \
		return cfq_var_show(__data, page);                             \
	}
SHOW_FUNCTION(cfq_quantum_show, cfqd->cfq_quantum, 0)
SHOW_FUNCTION(cfq_fifo_expire_sync_show, cfqd->cfq_fifo_expire[1], 1)
SHOW_FUNCTION(cfq_fifo_expire_async_show, cfqd->cfq_fifo_expire[0], 1)
SHOW_FUNCTION(cfq_back_seek_max_show, cfqd->cfq_back_max, 0)
SHOW_FUNCTION(cfq_back_seek_penalty_show, cfqd->cfq_back_penalty, 0)
SHOW_FUNCTION(cfq_slice_idle_show, cfqd->cfq_slice_idle, 1)
SHOW_FUNCTION(cfq_slice_sync_show, cfqd->cfq_slice[1], 1)
SHOW_FUNCTION(cfq_slice_async_show, cfqd->cfq_slice[0], 1)
SHOW_FUNCTION(cfq_slice_async_rq_show, cfqd->cfq_slice_async_rq, 0)
SHOW_FUNCTION(cfq_low_latency_show, cfqd->cfq_latency, 0)
#undef SHOW_FUNCTION

static unsigned int cfq_clamp(unsigned int v, unsigned int lo, unsigned int hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

// Out-of-range values are clamped and not refused, so writing 5 to low_latency stores 1. The
// limits apply before the conversion, that is to milliseconds for times. A minimum of 1 guards
// values such as slice_sync, by which cfq_dispatch_requests divides.
#define STORE_FUNCTION(__FUNC, __PTR, MIN, MAX, __CONV)                        \
	static ssize_t __FUNC(elevator_queue *e, const char *page, size_t count) \
	{                                                                      \
		auto *cfqd = (cfq_data *)e->elevator_data;                     \
		unsigned int __data = cfq_clamp(cfq_var_store(page), MIN, MAX); \
		if (__CONV)                                                    \
			*(__PTR) = msecs_to_jiffies(__data);                   \
		else                                                           \
			*(__PTR) = __data;                                     \
		return count;                                                  \
	}
STORE_FUNCTION(cfq_quantum_store, &cfqd->cfq_quantum, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_fifo_expire_sync_store, &cfqd->cfq_fifo_expire[1], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_fifo_expire_async_store, &cfqd->cfq_fifo_expire[0], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_back_seek_max_store, &cfqd->cfq_back_max, 0, UINT_MAX, 0)
STORE_FUNCTION(cfq_back_seek_penalty_store, &cfqd->cfq_back_penalty, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_slice_idle_store, &cfqd->cfq_slice_idle, 0, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_sync_store, &cfqd->cfq_slice[1], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_async_store, &cfqd->cfq_slice[0], 1, UINT_MAX, 1)
STORE_FUNCTION(cfq_slice_async_rq_store, &cfqd->cfq_slice_async_rq, 1, UINT_MAX, 0)
STORE_FUNCTION(cfq_low_latency_store, &cfqd->cfq_latency, 0, 1, 0)
#undef STORE_FUNCTION

#define CFQ_ATTR(name, file) {{file, nullptr, 0644}, cfq_##name##_show, cfq_##name##_store}

static elv_fs_entry cfq_attrs[] = {
	CFQ_ATTR(quantum, "quantum"),
	CFQ_ATTR(fifo_expire_sync, "fifo_expire_sync"),
	CFQ_ATTR(fifo_expire_async, "fifo_expire_async"),
	CFQ_ATTR(back_seek_max, "back_seek_max"),
	CFQ_ATTR(back_seek_penalty, "back_seek_penalty"),
	CFQ_ATTR(slice_sync, "slice_sync"),
	CFQ_ATTR(slice_async, "slice_async"),
	CFQ_ATTR(slice_async_rq, "slice_async_rq"),
	CFQ_ATTR(slice_idle, "slice_idle"),
	CFQ_ATTR(low_latency, "low_latency"),
	{{nullptr, nullptr, 0}, nullptr, nullptr},
};

// The table through which the block layer reaches this scheduler. Neighbouring requests come
// straight from the generic sector-tree helpers, as sort_list is such a tree.
static constinit elevator_type iosched_cfq = {
	.ops = {
		.merge = cfq_merge,
		.merged = cfq_merged_request,
		.merge_requests = cfq_merged_requests,
		.allow_merge = cfq_allow_merge,
		.dispatch = cfq_dispatch_requests,
		.add_request = cfq_insert_request,
		.activate_request = cfq_activate_request,
		.deactivate_request = cfq_deactivate_request,
		.queue_empty = cfq_queue_empty,
		.completed_request = cfq_completed_request,
		.former_request = elv_rb_former_request,
		.latter_request = elv_rb_latter_request,
		.set_request = cfq_set_request,
		.put_request = cfq_put_request,
		.may_queue = cfq_may_queue,
		.init_queue = cfq_init_queue,
		.exit_queue = cfq_exit_queue,
		.trim = cfq_free_io_context,
	},
	.elevator_attrs = cfq_attrs,
	.elevator_name = "cfq",
	.elevator_owner = THIS_MODULE,
};

int cfq_init(void)
{
	if (!cfq_slice_async)
		cfq_slice_async = 1;
	if (!cfq_slice_idle)
		cfq_slice_idle = 1;
	cfq_pool = kmem_cache_create("cfq_queue", sizeof(cfq_queue), 8, 0, nullptr);
	cfq_ioc_pool = kmem_cache_create("cfq_io_context", sizeof(cfq_io_context), 8, 0, nullptr);
	// Either cache alone is of no use, so the one that was created is destroyed again.
	if (!cfq_pool || !cfq_ioc_pool) {
		if (cfq_pool)
			kmem_cache_destroy(cfq_pool);
		if (cfq_ioc_pool)
			kmem_cache_destroy(cfq_ioc_pool);
		return -ENOMEM;
	}
	// Last, because a queue may be set up with this scheduler from here on and will need both
	// caches.
	elv_register(&iosched_cfq);
	return 0;
}
module_init(cfq_init);
