// The deadline scheduler: requests sorted by sector per direction and
// dispatched in batches, each with an expiry that lets it jump the queue,
// reads preferred over writes up to a limit.
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/module.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kernel_stat.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/printk.h"

// Keeps each waiting request in two structures per direction: a tree sorted by start sector and a
// FIFO ordered by expiry. deadline_add_request enters a request in both, and
// deadline_dispatch_requests chooses the next one, by sector within a batch or from the FIFO's
// head when that has expired. deadline_move_request then takes it out of both and hands it to the
// elevator's dispatch list. The state is shared by all these calls and has no lock of its own; it
// relies on the queue lock.
static const int read_expire = HZ / 2;
static const int write_expire = 5 * HZ;
// Counted in read batches started while writes wait, not in requests or time.
static const int writes_starved = 2;
static const int fifo_batch = 16;

// State of one queue. Pairs are indexed by READ and WRITE, and a queued request is in the tree and
// the FIFO of its direction at once. fifo_expire is in jiffies; the tunables show it in
// milliseconds.
struct deadline_data {
	rb_root sort_list[2];
	list_head fifo_list[2];
	// Where a batch would go on. deadline_move_request clears both entries before setting one, so
	// at most one is non-null.
	request *next_rq[2];
	unsigned int batching;
	sector_t last_sector;
	unsigned int starved;
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

static rb_root *deadline_rb_root(deadline_data *dd, request *rq) { return &dd->sort_list[rq_data_dir(rq)]; }

static request *deadline_latter_request(request *rq)
{
	rb_tree_node *node = rb_next(&rq->rb_link);
	return node ? rb_entry_rq(node) : nullptr;
}

static void deadline_move_request(deadline_data *dd, request *rq);

// Gives way to the newcomer when start sectors clash: elv_rb_add returns the request already there
// without inserting, that one is dispatched, and the insertion is tried again.
static void deadline_add_rq_rb(deadline_data *dd, request *rq)
{
	rb_root *root = deadline_rb_root(dd, rq);
	request *alias;
	// Two requests may not share a start sector in one tree: the queued
	// one goes to the driver now.
	while (unlikely(alias = elv_rb_add(root, rq)))
		deadline_move_request(dd, alias);
}

static void deadline_del_rq_rb(deadline_data *dd, request *rq)
{
	const int data_dir = rq_data_dir(rq);
	// Must come before the removal, since the successor is found through the links that elv_rb_del
	// clears. Otherwise next_rq would point to a request no longer queued.
	if (dd->next_rq[data_dir] == rq)
		dd->next_rq[data_dir] = deadline_latter_request(rq);
	elv_rb_del(deadline_rb_root(dd, rq), rq);
}

static void deadline_add_request(blkdev_queue *q, request *rq)
{
	auto *dd = (deadline_data *)q->elevator->elevator_data;
	const int data_dir = rq_data_dir(rq);
	deadline_add_rq_rb(dd, rq);
	// The same span is added for every request of a direction, so appending at the tail keeps the
	// FIFO in expiry order as long as the tunable is unchanged.
	rq_set_fifo_time(rq, jiffies + dd->fifo_expire[data_dir]);
	list_add_tail(&rq->queue_link, &dd->fifo_list[data_dir]);
}

// Takes a request out of FIFO and tree without dispatching it; used for dispatch and for a request
// swallowed by a merge.
static void deadline_remove_request(blkdev_queue *q, request *rq)
{
	auto *dd = (deadline_data *)q->elevator->elevator_data;
	rq_fifo_clear(rq);
	rq->cpu_call.list.next = nullptr;
	deadline_del_rq_rb(dd, rq);
}

static int deadline_merge(blkdev_queue *q, request **req, bio *b)
{
	auto *dd = (deadline_data *)q->elevator->elevator_data;
	if (dd->front_merges) {
		// A bio goes in front of a request that starts where the bio ends: one of 8 sectors at 100
		// ends at 108, so the tree is searched for a request starting at 108. Back merges are
		// found earlier, by the hash in elv_merge.
		sector_t sector = bio_end_sector(b);
		request *__rq = elv_rb_find(&dd->sort_list[bio_data_dir(b)], sector);
		if (__rq) {
			BUG_ON(sector != blk_rq_pos(__rq));
			if (elv_rq_merge_ok(__rq, b)) {
				*req = __rq;
				return ELEVATOR_FRONT_MERGE;
			}
		}
	}
	return ELEVATOR_NO_MERGE;
}

static void deadline_merged_request(blkdev_queue *q, request *req, int type)
{
	auto *dd = (deadline_data *)q->elevator->elevator_data;
	// A front merge moved the request's start.
	if (type == ELEVATOR_FRONT_MERGE) {
		// Erasing follows the node's links, not its key, so it works although the start has
		// changed already. next_rq is left alone, as the request stays queued. Adding it again can
		// dispatch another request that holds the new start.
		elv_rb_del(deadline_rb_root(dd, req), req);
		deadline_add_rq_rb(dd, req);
	}
}

static void deadline_merged_requests(blkdev_queue *q, request *req, request *next)
{
	// The survivor inherits the earlier expiry and its FIFO place.
	if (!list_empty(&req->queue_link) && !list_empty(&next->queue_link)) {
		// Both the move and the copy of the time need next still in the FIFO, so they precede its
		// removal. list_move puts req right behind next, which leaves req in that place once next
		// is gone.
		if (time_before(rq_fifo_time(next), rq_fifo_time(req))) {
			list_move(&req->queue_link, &next->queue_link);
			rq_set_fifo_time(req, rq_fifo_time(next));
		}
	}
	deadline_remove_request(q, next);
}

// Sends rq to the driver and makes its successor the point where the batch goes on. Clearing both
// directions first ends a batch of the other one. The successor is looked up while rq is still in
// the tree.
static void deadline_move_request(deadline_data *dd, request *rq)
{
	const int data_dir = rq_data_dir(rq);
	dd->next_rq[READ] = nullptr;
	dd->next_rq[WRITE] = nullptr;
	dd->next_rq[data_dir] = deadline_latter_request(rq);
	dd->last_sector = rq_end_sector(rq);
	blkdev_queue *q = rq->q;
	deadline_remove_request(q, rq);
	blk_queue_lock_held(q);
	elv_dispatch_add_tail(q, rq);
}

// Looks at the oldest entry alone, and needs a FIFO that is not empty: on an empty one, next would
// be the list head itself and no request.
static bool deadline_check_fifo(deadline_data *dd, int ddir)
{
	request *rq = rq_entry_fifo(dd->fifo_list[ddir].next);
	return time_after(jiffies, rq_fifo_time(rq));
}

static int deadline_dispatch_requests(blkdev_queue *q, int)
{
	auto *dd = (deadline_data *)q->elevator->elevator_data;
	const bool reads = !list_empty(&dd->fifo_list[READ]);
	const bool writes = !list_empty(&dd->fifo_list[WRITE]);
	request *rq;
	int data_dir;

	// Testing writes first is no preference, since the two entries are never set together.
	if (dd->next_rq[WRITE])
		rq = dd->next_rq[WRITE];
	else
		rq = dd->next_rq[READ];
	// With fifo_batch at 16, the first request of a batch leaves batching at 1 and the sixteenth
	// leaves it at 16, which ends the batch. Expiry is not looked at inside a batch, so a larger
	// value makes late requests wait longer.
	if (rq && dd->batching < (unsigned int)dd->fifo_batch)
		goto dispatch_request;

	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
		// With writes_starved at 2 and both directions waiting, starved is 0 and then 1 for two
		// read batches; at 2 the writes get their turn and the count restarts. It does not grow
		// while no write waits.
		if (writes && (dd->starved++ >= (unsigned int)dd->writes_starved))
			goto dispatch_writes;
		data_dir = READ;
		goto dispatch_find_request;
	}
	if (writes) {
dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
		dd->starved = 0;
		data_dir = WRITE;
		goto dispatch_find_request;
	}
	return 0;

dispatch_find_request:
	// An expired head wins over the sector order. Without a successor, the scan has run past the
	// highest sector or switched direction, and it restarts at the oldest request.
	if (deadline_check_fifo(dd, data_dir) || !dd->next_rq[data_dir])
		rq = rq_entry_fifo(dd->fifo_list[data_dir].next);
	else
		rq = dd->next_rq[data_dir];
	dd->batching = 0;

dispatch_request:
	dd->batching++;
	deadline_move_request(dd, rq);
	return 1;
}

// Looking at the FIFOs is enough, because a request enters and leaves FIFO and tree together.
static int deadline_queue_empty(blkdev_queue *q)
{
	auto *dd = (deadline_data *)q->elevator->elevator_data;
	return list_empty(&dd->fifo_list[WRITE]) && list_empty(&dd->fifo_list[READ]);
}

static void deadline_exit_queue(elevator_queue *e)
{
	auto *dd = (deadline_data *)e->elevator_data;
	// The queue must have been drained before this: a request still listed would point into memory
	// about to be freed.
	BUG_ON(!list_empty(&dd->fifo_list[READ]));
	BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
	kfree(dd);
}

static void *deadline_init_queue(blkdev_queue *)
{
	// Zeroed memory supplies the starting state of the fields not set below: no next request, no
	// batch under way, no starved writes.
	auto *dd = (deadline_data *)kzalloc(sizeof(deadline_data), GFP_KERNEL);
	if (!dd)
		return nullptr;
	INIT_LIST_HEAD(&dd->fifo_list[READ]);
	INIT_LIST_HEAD(&dd->fifo_list[WRITE]);
	dd->sort_list[READ] = RB_ROOT;
	dd->sort_list[WRITE] = RB_ROOT;
	dd->fifo_expire[READ] = read_expire;
	dd->fifo_expire[WRITE] = write_expire;
	dd->writes_starved = writes_starved;
	dd->front_merges = 1;
	dd->fifo_batch = fifo_batch;
	return dd;
}

// Tunables: signed decimals; what follows the digits is ignored. The
// value is bounded before it is narrowed, so a number beyond an int does
// not wrap into a small one.
static long deadline_var_store(const char *page)
{
	char *p = (char *)page;
	return simple_strtol(p, &p, 10);
}

// Each use makes one sysfs reader. With __CONV set the jiffies are turned into milliseconds: at an
// HZ of 250, the read default of 125 jiffies is shown as 500.
#define SHOW_FUNCTION(__FUNC, __VAR, __CONV)                                   \
	static ssize_t __FUNC(elevator_queue *e, char *page)                   \
	{                                                                      \
		auto *dd = (deadline_data *)e->elevator_data;                  \
		int __data = __VAR;                                            \
		if (__CONV)                                                    \
			__data = jiffies_to_msecs(__data);                     \
		return sprintf(page, "%d\n", __data);                          \
	}
SHOW_FUNCTION(deadline_read_expire_show, dd->fifo_expire[READ], 1)
SHOW_FUNCTION(deadline_write_expire_show, dd->fifo_expire[WRITE], 1)
SHOW_FUNCTION(deadline_writes_starved_show, dd->writes_starved, 0)
SHOW_FUNCTION(deadline_front_merges_show, dd->front_merges, 0)
SHOW_FUNCTION(deadline_fifo_batch_show, dd->fifo_batch, 0)
#undef SHOW_FUNCTION

#define STORE_FUNCTION(__FUNC, __PTR, MIN, MAX, __CONV)                        \
	static ssize_t __FUNC(elevator_queue *e, const char *page, size_t count) \
	{                                                                      \
		auto *dd = (deadline_data *)e->elevator_data;                  \
		long __data = deadline_var_store(page);                        \
		if (__data < (MIN))                                            \
			__data = (MIN);                                        \
		else if (__data > (MAX))                                       \
			__data = (MAX);                                        \
		if (__CONV)                                                    \
			*(__PTR) = (int)msecs_to_jiffies((unsigned int)__data); \
		else                                                           \
			*(__PTR) = (int)__data;                                \
		return count;                                                  \
	}
STORE_FUNCTION(deadline_read_expire_store, &dd->fifo_expire[READ], 0, INT_MAX, 1)
STORE_FUNCTION(deadline_write_expire_store, &dd->fifo_expire[WRITE], 0, INT_MAX, 1)
STORE_FUNCTION(deadline_writes_starved_store, &dd->writes_starved, INT_MIN, INT_MAX, 0)
STORE_FUNCTION(deadline_front_merges_store, &dd->front_merges, 0, 1, 0)
STORE_FUNCTION(deadline_fifo_batch_store, &dd->fifo_batch, 0, INT_MAX, 0)
#undef STORE_FUNCTION

#define DD_ATTR(name) {{#name, nullptr, 0644}, deadline_##name##_show, deadline_##name##_store}

static elv_fs_entry deadline_attrs[] = {
	DD_ATTR(read_expire), DD_ATTR(write_expire), DD_ATTR(writes_starved),
	DD_ATTR(front_merges), DD_ATTR(fifo_batch), {{nullptr, nullptr, 0}, nullptr, nullptr},
};

// Hooks left out are null, and the elevator core tests for that before calling an optional one.
// The neighbour lookups come from the core because the trees here are built with its elv_rb_add.
static constinit elevator_type iosched_deadline = {
	.ops = {
		.merge = deadline_merge,
		.merged = deadline_merged_request,
		.merge_requests = deadline_merged_requests,
		.dispatch = deadline_dispatch_requests,
		.add_request = deadline_add_request,
		.queue_empty = deadline_queue_empty,
		.former_request = elv_rb_former_request,
		.latter_request = elv_rb_latter_request,
		.init_queue = deadline_init_queue,
		.exit_queue = deadline_exit_queue,
	},
	.elevator_attrs = deadline_attrs,
	.elevator_name = "deadline",
	.elevator_owner = THIS_MODULE,
};

int deadline_init(void)
{
	elv_register(&iosched_deadline);
	return 0;
}
module_init(deadline_init);

[[maybe_unused]] static void __exit deadline_exit(void) { elv_unregister(&iosched_deadline); }
module_exit(deadline_exit);
