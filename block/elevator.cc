// The elevator framework: the scheduler registry, the per-queue instance
// with its back-merge hash, merge lookup, the insertion points, dispatch
// sorting, draining and switching schedulers at run time.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/delay.h"
#include "vorix/elevator.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/iocontext.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "block/blk.h"

// Connects a request queue to the scheduler that orders its requests. New requests come in through
// __elv_add_request and elv_insert, either into the scheduler or directly onto q->queue_head; the
// scheduler later moves its own there with elv_dispatch_sort or elv_dispatch_add_tail. Merging
// looks at q->last_merge, then the hash, then the scheduler. q->nr_sorted counts what the
// scheduler holds, and the per-queue state is changed under the queue lock. Each instance holds a
// reference on its scheduler's module, from elevator_get until elevator_release.
#define list_for_each_prev(pos, head) for (pos = (head)->prev; pos != (head); pos = pos->prev)

// Guards the list of registered schedulers. It is a spinlock, so nothing may sleep under it,
// module loading included.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);
// The scheduler named at boot; empty means that none was chosen.
char chosen_elevator[ELV_NAME_MAX];

// The back-merge hash, keyed by the sector just past a request's end.
static unsigned int elv_hash_fn(sector_t key) { return ((key >> 3) * 0x9e37fffffffc0001ULL) >> 58; }

// Reinitialises the link as well, so that hlist_unhashed recognises a removed request and a second
// removal through elv_rqhash_del does nothing.
static void __elv_rqhash_del(request *rq) { hlist_del_init(&rq->hash_link); }

static void elv_rqhash_del(blkdev_queue *, request *rq)
{
	if (!hlist_unhashed(&rq->hash_link))
		__elv_rqhash_del(rq);
}

// The bucket follows from the end sector at this moment. Whoever changes a hashed request's end
// must call elv_rqhash_reposition, or a search for the new end looks in the wrong bucket.
static void elv_rqhash_add(blkdev_queue *q, request *rq)
{
	elevator_queue *e = q->elevator;
	BUG_ON(!hlist_unhashed(&rq->hash_link));
	hlist_add_head(&rq->hash_link, &e->hash[elv_hash_fn(rq_end_sector(rq))]);
}

static void elv_rqhash_reposition(blkdev_queue *q, request *rq)
{
	__elv_rqhash_del(rq);
	elv_rqhash_add(q, rq);
}

// Finds the request that ends where a bio starts: for a bio at sector 108, one that covers 100 to
// 107. Different ends can share a bucket, so the end is compared as well.
static request *elv_rqhash_find(blkdev_queue *q, sector_t offset)
{
	elevator_queue *e = q->elevator;
	hlist_head *head = &e->hash[elv_hash_fn(offset)];
	hlist_node *pos = head->first, *next;

	for (; pos; pos = next) {
		// Saved before the node can be unhashed below, which clears its link.
		next = pos->next;
		request *rq = hlist_entry(pos, request, hash_link);
		// Became unmergeable (started) while still hashed.
		if (unlikely(!rq_mergeable(rq))) {
			__elv_rqhash_del(rq);
			continue;
		}
		if (rq_end_sector(rq) == offset)
			return rq;
	}
	return nullptr;
}

// The registry.
elevator_type *elevator_find(const char *name)
{
	// The caller must hold elv_list_lock. The result carries no module reference, so it may be
	// used after unlocking only if try_module_get succeeded first.
	elevator_type *e;
	list_for_each_entry(e, &elv_list, list) {
		if (!strcmp(e->elevator_name, name))
			return e;
	}
	return nullptr;
}

static void elevator_put(elevator_type *e) { module_put(e->elevator_owner); }

// Returns the scheduler with a reference on its module, which the caller must give back with
// elevator_put or pass on to elevator_alloc. An unknown name triggers one attempt to load the
// module.
elevator_type *elevator_get(const char *name)
{
	spin_lock(&elv_list_lock);
	elevator_type *e = elevator_find(name);
	if (!e) {
		char elv[ELV_NAME_MAX + 8];
		// Loading a module can sleep, so the lock is dropped for it. The list may have changed by
		// the time it is taken again, hence the second search.
		spin_unlock(&elv_list_lock);
		if (!strcmp(name, "anticipatory"))
			snprintf(elv, sizeof(elv), "as-iosched");
		else
			snprintf(elv, sizeof(elv), "%s-iosched", name);
		(void)request_module("%s", elv);
		spin_lock(&elv_list_lock);
		e = elevator_find(name);
	}
	// A scheduler whose module is on its way out is no longer there.
	if (e && !try_module_get(e->elevator_owner))
		e = nullptr;
	spin_unlock(&elv_list_lock);
	return e;
}

int elevator_setup(char *str)
{
	// "as" is the short name of the anticipatory scheduler.
	if (!strcmp(str, "as"))
		strncpy(chosen_elevator, "anticipatory", sizeof(chosen_elevator) - 1);
	else
		strncpy(chosen_elevator, str, sizeof(chosen_elevator) - 1);
	// strncpy does not terminate a name that fills the space it was given.
	chosen_elevator[sizeof(chosen_elevator) - 1] = '\0';
	return 1;
}
__setup("elevator=", elevator_setup);

void elv_register(elevator_type *e)
{
	const char *def = "";
	spin_lock(&elv_list_lock);
	// Names must be unique, as the search would find just the first of two. A duplicate stops the
	// kernel.
	BUG_ON(elevator_find(e->elevator_name));
	list_add_tail(&e->list, &elv_list);
	spin_unlock(&elv_list_lock);
	if (!strcmp(e->elevator_name, chosen_elevator) ||
	    (!*chosen_elevator && !strcmp(e->elevator_name, "cfq")))
		def = " (default)";
	printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
}

void elv_unregister(elevator_type *e)
{
	// Per-task data of the scheduler must go before its code does.
	if (e->ops.trim) {
		task_struct *g, *p;
		read_lock(&tasklist_lock);
		do_each_thread(g, p) {
			// The task lock keeps io_context from going away between the test and the call.
			task_lock(p);
			if (p->io_context)
				e->ops.trim(p->io_context);
			task_unlock(p);
		} while_each_thread(g, p);
		read_unlock(&tasklist_lock);
	}
	spin_lock(&elv_list_lock);
	list_del_init(&e->list);
	spin_unlock(&elv_list_lock);
}

// Instances.
static void elevator_release(kobject *kobj)
{
	// Runs when the last kobject reference goes. The scheduler's own data is not freed here;
	// exit_queue has done that in elevator_exit.
	elevator_queue *e = container_of(kobj, elevator_queue, kobj);
	elevator_put(e->elevator_type);
	kfree(e->hash);
	kfree(e);
}

static ssize_t elv_kobj_show(kobject *kobj, attribute *attr, char *page)
{
	return elv_attr_show(container_of(kobj, elevator_queue, kobj), container_of(attr, elv_fs_entry, attr), page);
}

static ssize_t elv_kobj_store(kobject *kobj, attribute *attr, const char *page, size_t length)
{
	return elv_attr_store(container_of(kobj, elevator_queue, kobj), container_of(attr, elv_fs_entry, attr), page,
			      length);
}

static constinit const sysfs_ops elv_sysfs_ops = {.show = elv_kobj_show, .store = elv_kobj_store};

static kobj_type elv_ktype = {
	.release = elevator_release,
	.sysfs_ops = &elv_sysfs_ops,
	.default_attrs = nullptr,
	.child_ns_type = nullptr,
	.namespace_ = nullptr,
};

// Takes over the caller's module reference: on failure it is dropped here, on success
// elevator_release drops it. A caller must not put it again in either case.
static elevator_queue *elevator_alloc(blkdev_queue *q, elevator_type *e)
{
	elevator_queue *eq = (elevator_queue *)kzalloc(sizeof(*eq), GFP_KERNEL);
	if (unlikely(!eq)) {
		elevator_put(e);
		return nullptr;
	}
	mutex_init(&eq->sysfs_lock);
	{
		// Not shared yet: uncontended, held for the field's contract.
		mutex_guard g(&eq->sysfs_lock);
		eq->ops = &e->ops;
	}
	eq->elevator_type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	eq->hash = (hlist_head *)kzalloc(sizeof(hlist_head) * ELV_HASH_ENTRIES, GFP_KERNEL);
	// Freed by hand and not through kobject_put, since the release function would drop the module
	// reference too and it would then be dropped twice.
	if (!eq->hash) {
		kfree(eq);
		elevator_put(e);
		return nullptr;
	}
	return eq;
}

// Ends an instance. A sysfs reader or writer may still hold the kobject, so ops is cleared under
// sysfs_lock: such a call either finishes before exit_queue or finds null and returns -ENOENT. The
// memory goes with the last reference.
void elevator_exit(elevator_queue *e)
{
	mutex_lock(&e->sysfs_lock);
	if (e->ops->exit_queue)
		e->ops->exit_queue(e);
	e->ops = nullptr;
	mutex_unlock(&e->sysfs_lock);
	kobject_put(&e->kobj);
}

// On a live queue this needs the queue lock, so that nobody sees the new instance without its
// data.
static void elevator_attach(blkdev_queue *q, elevator_queue *eq, void *data)
{
	q->elevator = eq;
	eq->elevator_data = data;
}

// A queue being set up is seen by no other processor yet: its dispatch
// state needs no lock, which the analysis cannot know.
static void elv_init_dispatch(blkdev_queue *q) __no_lock_analysis
{
	INIT_LIST_HEAD(&q->queue_head);
	q->last_merge = nullptr;
	// With the boundary at 0 no request lies below it, so elv_dispatch_sort starts out in plain
	// ascending order.
	q->end_sector = 0;
	q->boundary_rq = nullptr;
}

// Chooses in the order name, boot choice, cfq, noop. A name the caller gives has no fallback and
// fails with -EINVAL, whereas a missing boot choice is logged and passed over.
int elevator_init(blkdev_queue *q, const char *name)
{
	elevator_type *e = nullptr;
	elevator_queue *eq;
	void *data;

	elv_init_dispatch(q);

	if (name) {
		e = elevator_get(name);
		if (!e)
			return -EINVAL;
	}
	if (!e && *chosen_elevator) {
		e = elevator_get(chosen_elevator);
		if (!e)
			printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
	}
	if (!e) {
		e = elevator_get("cfq");
		if (!e) {
			printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
			e = elevator_get("noop");
		}
	}
	if (!e)
		return -EINVAL;
	eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	// The scheduler's data must exist before the instance is attached, as its hooks read
	// elevator_data without a test.
	data = elv_ops(eq)->init_queue(q);
	if (!data) {
		// Releasing the kobject frees the instance with its hash and drops the module reference.
		// exit_queue is not called, as there is no data to tear down.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	elevator_attach(q, eq, data);
	return 0;
}

// The "iosched" directory below the queue's: one file per tunable of the
// scheduler. A queue not shown in sysfs (no disk yet) gets none.
int elv_register_queue(blkdev_queue *q)
{
	elevator_queue *e = q->elevator;
	if (!q->kobj.state_in_sysfs)
		return 0;
	int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
	if (error)
		return error;
	// The table ends at an entry with a null name. A file that cannot be created ends the loop but
	// not the registration: the directory stays, with fewer files.
	if (elv_fs_entry *attr = e->elevator_type->elevator_attrs) {
		for (; attr->attr.name; attr++)
			if (sysfs_create_file(&e->kobj, &attr->attr))
				break;
	}
	(void)kobject_uevent(&e->kobj, KOBJ_ADD);
	return 0;
}

static void __elv_unregister_queue(elevator_queue *e)
{
	// Makes a second call harmless, which elevator_switch relies on when the directory has gone
	// already.
	if (!e->kobj.state_in_sysfs)
		return;
	(void)kobject_uevent(&e->kobj, KOBJ_REMOVE);
	kobject_del(&e->kobj);
}

void elv_unregister_queue(blkdev_queue *q)
{
	if (q)
		__elv_unregister_queue(q->elevator);
}

// Merging.
bool elv_rq_merge_ok(request *rq, bio *b)
{
	// Checks whether the two may be joined at all, not whether they touch; that is left to the
	// callers. Kind, direction and disk must agree, and the scheduler has the last word.
	if (!rq_mergeable(rq))
		return false;
	if (bio_discard(b) != bio_discard(rq->bio))
		return false;
	if (bio_data_dir(b) != (unsigned long)rq_data_dir(rq))
		return false;
	if (!b->bdev || rq->rq_disk != b->bdev->bd_disk || rq->special)
		return false;
	if (const elevator_ops *ops = elv_ops(rq->q->elevator); ops->allow_merge)
		return ops->allow_merge(rq->q, rq, b);
	return true;
}

// For a request at 100 that ends at 108, a bio at 108 is a back merge. A bio of 8 sectors at 92 is
// a front merge, since 100 - 8 is 92.
static int elv_try_merge(request *__rq, bio *b)
{
	if (!elv_rq_merge_ok(__rq, b))
		return ELEVATOR_NO_MERGE;
	if (rq_end_sector(__rq) == b->sector)
		return ELEVATOR_BACK_MERGE;
	if (blk_rq_pos(__rq) - bio_sectors(b) == b->sector)
		return ELEVATOR_FRONT_MERGE;
	return ELEVATOR_NO_MERGE;
}

// Goes from cheap to costly. The last merged request is tried even on a queue with merging turned
// off, as that takes no search. *req is set only when a merge is found.
int elv_merge(blkdev_queue *q, request **req, bio *b)
{
	elevator_queue *e = q->elevator;
	int ret;

	if (q->last_merge) {
		ret = elv_try_merge(q->last_merge, b);
		if (ret != ELEVATOR_NO_MERGE) {
			*req = q->last_merge;
			return ret;
		}
	}
	if (blk_queue_nomerges(q))
		return ELEVATOR_NO_MERGE;
	// The hash is keyed by end sectors, so it can find back merges alone; front merges are left to
	// the scheduler's merge hook.
	request *__rq = elv_rqhash_find(q, b->sector);
	if (__rq && elv_rq_merge_ok(__rq, b)) {
		*req = __rq;
		return ELEVATOR_BACK_MERGE;
	}
	if (const elevator_ops *ops = elv_ops(e); ops->merge)
		return ops->merge(q, req, b);
	return ELEVATOR_NO_MERGE;
}

void elv_merged_request(blkdev_queue *q, request *rq, int type)
{
	elevator_queue *e = q->elevator;
	if (const elevator_ops *ops = elv_ops(e); ops->merged)
		ops->merged(q, rq, type);
	// A front merge moves the start and leaves the end, so the hash entry is still right. The
	// scheduler's merged hook looks after its own sorting.
	if (type == ELEVATOR_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

// rq has absorbed next and ends where next did, so it is hashed anew. next leaves the hash and the
// count here, while the scheduler's hook must take it out of its own structures.
void elv_merge_requests(blkdev_queue *q, request *rq, request *next)
{
	elevator_queue *e = q->elevator;
	if (const elevator_ops *ops = elv_ops(e); ops->merge_requests)
		ops->merge_requests(q, rq, next);
	elv_rqhash_reposition(q, rq);
	elv_rqhash_del(q, next);
	q->nr_sorted--;
	q->last_merge = rq;
}

// Null means either that there is no earlier neighbour or that the scheduler cannot tell.
request *elv_former_request(blkdev_queue *q, request *rq)
{
	elevator_queue *e = q->elevator;
	const elevator_ops *ops = elv_ops(e);
	return ops->former_request ? ops->former_request(q, rq) : nullptr;
}

request *elv_latter_request(blkdev_queue *q, request *rq)
{
	elevator_queue *e = q->elevator;
	const elevator_ops *ops = elv_ops(e);
	return ops->latter_request ? ops->latter_request(q, rq) : nullptr;
}

// Dispatch.
void elv_dispatch_sort(blkdev_queue *q, request *rq)
{
	// The boundary is the end of the request last added by elv_dispatch_add_tail, or of a barrier.
	// Sectors from there upwards are served first, then the lower ones in a second ascending run.
	sector_t boundary = q->end_sector;
	unsigned int stop_flags = REQ_SOFTBARRIER | REQ_HARDBARRIER | REQ_STARTED;
	list_head *entry;

	if (q->last_merge == rq)
		q->last_merge = nullptr;
	// From here on the request no longer belongs to the scheduler, so it must not be found for
	// merging and is not counted.
	elv_rqhash_del(q, rq);
	q->nr_sorted--;

	// One-way elevator: requests at or past the boundary ascend ahead
	// of those that wrapped around below it.
	list_for_each_prev(entry, &q->queue_head) {
		request *pos = list_entry(entry, request, queue_link);
		// The walk goes from the tail towards the head and may not pass a request of another kind
		// or direction, a barrier, or one already started, since that would change an order that
		// has to hold.
		if (blk_discard_rq(rq) != blk_discard_rq(pos))
			break;
		if (rq_data_dir(rq) != rq_data_dir(pos))
			break;
		if (pos->cmd_flags & stop_flags)
			break;
		// With the boundary at 100 and 120, 150, 20 queued, 130 passes 20, which has wrapped
		// around, then passes 150 and stops at 120: the result is 120, 130, 150, 20. A request at
		// 30 stops at 20 at once and goes last.
		if (blk_rq_pos(rq) >= boundary) {
			if (blk_rq_pos(pos) < boundary)
				continue;
		} else {
			if (blk_rq_pos(pos) >= boundary)
				break;
		}
		if (blk_rq_pos(rq) >= blk_rq_pos(pos))
			break;
	}
	// entry is the request to follow, or the list head when the walk met no stop, which puts rq
	// first.
	list_add(&rq->queue_link, entry);
}

// For a scheduler that has settled the order itself. It also moves the boundary to the end of rq,
// so later sorted insertions count from there.
void elv_dispatch_add_tail(blkdev_queue *q, request *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;
	q->end_sector = rq_end_sector(rq);
	q->boundary_rq = rq;
	list_add_tail(&rq->queue_link, &q->queue_head);
}

// Empties the scheduler into the dispatch list; the 1 asks it to hold nothing back. Anything still
// counted afterwards is reported, at most ten times over all queues, since printed is static.
void elv_drain_elevator(blkdev_queue *q)
{
	static int printed;
	while (elv_ops(q->elevator)->dispatch(q, 1))
		;
	if (q->nr_sorted && printed++ < 10)
		printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
		       q->elevator->elevator_type->elevator_name, q->nr_sorted);
}

// Puts a request at the given point and may start the device. The queue lock must be held.
// Requests outside the scheduler get REQ_SOFTBARRIER, which keeps elv_dispatch_sort from moving
// others past them.
void elv_insert(blkdev_queue *q, request *rq, int where)
{
	list_head *pos;
	unsigned int ordseq;
	int unplug_it = 1;

	rq->q = q;
	switch (where) {
	case ELEVATOR_INSERT_FRONT:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queue_link, &q->queue_head);
		break;
	case ELEVATOR_INSERT_BACK:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		// What the scheduler holds arrived earlier and has to go first, so it is emptied before
		// the request is appended.
		elv_drain_elevator(q);
		list_add_tail(&rq->queue_link, &q->queue_head);
		// Covers a scheduler that held requests back earlier.
		__blk_run_queue(q);
		break;
	case ELEVATOR_INSERT_SORT:
		BUG_ON(!blk_fs_request(rq) && !blk_discard_rq(rq));
		rq->cmd_flags |= REQ_SORTED;
		// Counting and hashing come before add_request, because the scheduler may dispatch at
		// once, and dispatching takes the request out of both again.
		q->nr_sorted++;
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
		// The request may be dispatched and even completed when this
		// returns: nothing touches it afterwards.
		elv_ops(q->elevator)->add_request(q, rq);
		break;
	case ELEVATOR_INSERT_REQUEUE:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		unplug_it = 0;
		// Without an ordered sequence under way, a returned request simply goes back to the front.
		if (q->ordseq == 0) {
			list_add(&rq->queue_link, &q->queue_head);
			break;
		}
		ordseq = blk_ordered_req_seq(rq);
		list_for_each(pos, &q->queue_head) {
			request *pos_rq = list_entry(pos, request, queue_link);
			if (ordseq <= blk_ordered_req_seq(pos_rq))
				break;
		}
		// Inserts before pos, the first request of the same or a later stage. With stages 2, 4, 4
		// queued, a returned request of stage 4 lands right after the 2, ahead of its equals. If
		// there is no such request, pos is the list head and rq goes last.
		list_add_tail(&rq->queue_link, pos);
		break;
	default:
		printk(KERN_ERR "%s: bad insertion point %d\n", "elv_insert", where);
		BUG();
	}

	if (unplug_it && blk_queue_plugged(q)) {
		// Requests allocated but not in flight are still waiting: with 6 allocated and 2 in
		// flight, nrq is 4, which unplugs the device at a threshold of 4.
		int nrq = q->rq.allocated[0] + q->rq.allocated[1] - (int)(q->in_flight[0] + q->in_flight[1]);
		if (nrq >= q->unplug_thresh)
			__generic_unplug_device(q);
	}
}

// Settles flags and insertion point before elv_insert; the queue lock must be held. Barriers and
// requests without REQ_ELVPRIV may not enter the scheduler, so for them a sorted insertion becomes
// one at the back.
void __elv_add_request(blkdev_queue *q, request *rq, int where, int plug)
{
	if (q->ordered_color)
		rq->cmd_flags |= REQ_ORDERED_COLOR;
	if (rq->cmd_flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER)) {
		// The colour flips after the barrier has taken its own, so the barrier shares the colour
		// of the requests before it and later ones get the other.
		if (blk_barrier_rq(rq))
			q->ordered_color ^= 1;
		if (where == ELEVATOR_INSERT_SORT)
			where = ELEVATOR_INSERT_BACK;
		if (blk_fs_request(rq) || blk_discard_rq(rq)) {
			q->end_sector = rq_end_sector(rq);
			q->boundary_rq = rq;
		}
	} else if (!(rq->cmd_flags & REQ_ELVPRIV) && where == ELEVATOR_INSERT_SORT) {
		where = ELEVATOR_INSERT_BACK;
	}
	if (plug)
		blk_plug_device(q);
	elv_insert(q, rq, where);
}

void elv_add_request(blkdev_queue *q, request *rq, int where, int plug)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	__elv_add_request(q, rq, where, plug);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

// Counts as empty when neither the dispatch list nor the scheduler holds a request. On a dead
// queue the scheduler is no longer asked.
int elv_queue_empty(blkdev_queue *q)
{
	if (!list_empty(&q->queue_head))
		return 0;
	if (blk_queue_dead(q))
		return 1;
	elevator_queue *e = q->elevator;
	const elevator_ops *ops = e ? elv_ops(e) : nullptr;
	if (ops && ops->queue_empty)
		return ops->queue_empty(q);
	return 1;
}

void elv_activate_rq(blkdev_queue *q, request *rq)
{
	elevator_queue *e = q->elevator;
	if (const elevator_ops *ops = elv_ops(e); ops->activate_request)
		ops->activate_request(q, rq);
}

static void elv_deactivate_rq(blkdev_queue *q, request *rq)
{
	elevator_queue *e = q->elevator;
	if (const elevator_ops *ops = elv_ops(e); ops->deactivate_request)
		ops->deactivate_request(q, rq);
}

// Gives a started request back to the queue. Its in-flight count is undone first, so that starting
// it again does not count it twice.
void elv_requeue_request(blkdev_queue *q, request *rq)
{
	if (blk_account_rq(rq)) {
		q->in_flight[rq_is_sync(rq)]--;
		if (blk_sorted_rq(rq))
			elv_deactivate_rq(q, rq);
	}
	rq->cmd_flags &= ~REQ_STARTED;
	elv_insert(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_completed_request(blkdev_queue *q, request *rq)
{
	elevator_queue *e = q->elevator;
	if (blk_account_rq(rq)) {
		q->in_flight[rq_is_sync(rq)]--;
		const elevator_ops *ops = e ? elv_ops(e) : nullptr;
		if (blk_sorted_rq(rq) && ops && ops->completed_request)
			ops->completed_request(q, rq);
	}
	// An ordered sequence waiting for the queue to drain goes on once
	// nothing is in flight.
	if (unlikely(q->ordseq)) {
		request *next = nullptr;
		if (!list_empty(&q->queue_head))
			next = list_entry(q->queue_head.next, request, queue_link);
		// The drain stage is over when nothing is in flight in either class and the first queued
		// request belongs to a later stage, or none is queued.
		if (!q->in_flight[0] && !q->in_flight[1] && blk_ordered_cur_seq(q) == QUEUE_ORDSEQ_DRAIN &&
		    (!next || blk_ordered_req_seq(next) > QUEUE_ORDSEQ_DRAIN)) {
			blk_ordered_complete_seq(q, QUEUE_ORDSEQ_DRAIN, 0);
			__blk_run_queue(q);
		}
	}
}

// Fails everything on the dispatch list with -EIO. The loop reads the head each time, so it ends
// because starting a request takes it off the list. What the scheduler still holds is not touched.
void elv_abort_queue(blkdev_queue *q)
{
	while (!list_empty(&q->queue_head)) {
		request *rq = list_entry(q->queue_head.next, request, queue_link);
		rq->cmd_flags |= REQ_QUIET;
		blk_start_request(rq);
		__blk_end_request_all(rq, -EIO);
	}
}

// Attaches the scheduler's private data to a new request. Without such a hook the private pointer
// is cleared, so that no old value stays behind.
int elv_set_request(blkdev_queue *q, request *rq, gfp_t gfp_mask)
{
	elevator_queue *e = q->elevator;
	if (const elevator_ops *ops = elv_ops(e); ops->set_request)
		return ops->set_request(q, rq, gfp_mask);
	rq->elv_private1 = nullptr;
	return 0;
}

void elv_put_request(blkdev_queue *q, request *rq)
{
	elevator_queue *e = q->elevator;
	const elevator_ops *ops = e ? elv_ops(e) : nullptr;
	if (ops && ops->put_request)
		ops->put_request(rq);
}

int elv_may_queue(blkdev_queue *q, int rw)
{
	elevator_queue *e = q->elevator;
	const elevator_ops *ops = e ? elv_ops(e) : nullptr;
	if (ops && ops->may_queue)
		return ops->may_queue(q, rw);
	return ELV_MQUEUE_MAY;
}

// Called with the queue lock held and interrupts off, and returns that way, but opens the lock
// while it sleeps. The scheduler is emptied again after each wait, as requests may have come in
// meanwhile.
void elv_quiesce_start(blkdev_queue *q)
{
	if (!q->elevator)
		return;
	queue_flag_set(QUEUE_FLAG_ELVSWITCH, q);
	elv_drain_elevator(q);
	// Wait until no request carries the old scheduler's data.
	while (q->rq.elv_private) {
		__blk_run_queue(q);
		spin_unlock_irq(q->queue_lock);
		msleep(10);
		spin_lock_irq(q->queue_lock);
		elv_drain_elevator(q);
	}
}

void elv_quiesce_end(blkdev_queue *q) { queue_flag_clear(QUEUE_FLAG_ELVSWITCH, q); }

// The switch itself: true when the new scheduler runs the queue.
static bool elevator_switch(blkdev_queue *q, elevator_type *new_e)
{
	elevator_queue *old_elevator, *e;
	void *data;

	// The new instance is built completely before the old one is touched, so a lack of memory
	// leaves the queue as it was.
	e = elevator_alloc(q, new_e);
	if (!e)
		return false;
	data = new_e->ops.init_queue(q);
	if (!data) {
		kobject_put(&e->kobj);
		return false;
	}
	spin_lock_irq(q->queue_lock);
	elv_quiesce_start(q);
	old_elevator = q->elevator;
	// Both instances exist here, but no request carries data of the old one any more. The exchange
	// happens under the lock that elv_quiesce_start returned with.
	elevator_attach(q, e, data);
	spin_unlock_irq(q->queue_lock);

	// Only a directory that is shown is replaced: the queue's own
	// unregistration may have taken the old one away already, and its
	// registration may not have made it yet; either way the new one must
	// not appear under a queue that is going or be added twice.
	const bool shown = old_elevator->kobj.state_in_sysfs;
	__elv_unregister_queue(old_elevator);
	if (shown && elv_register_queue(q)) {
		// Back to the old scheduler before the new one goes, under the
		// lock that request allocation and insertion take; what the new
		// one sorted meanwhile moves to the dispatch list.
		spin_lock_irq(q->queue_lock);
		elv_drain_elevator(q);
		q->elevator = old_elevator;
		spin_unlock_irq(q->queue_lock);
		elevator_exit(e);
		(void)elv_register_queue(q);
		spin_lock_irq(q->queue_lock);
		queue_flag_clear(QUEUE_FLAG_ELVSWITCH, q);
		spin_unlock_irq(q->queue_lock);
		return false;
	}
	// Last use of the old instance: its directory is gone and the queue points to the new one, so
	// its data can be freed.
	elevator_exit(old_elevator);
	spin_lock_irq(q->queue_lock);
	elv_quiesce_end(q);
	spin_unlock_irq(q->queue_lock);
	return true;
}

ssize_t elv_iosched_store(blkdev_queue *q, const char *name, size_t count)
{
	char buf[ELV_NAME_MAX];
	if (!q->elevator)
		return count;
	// A longer text is cut to the name's size before the blanks go.
	size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
	memcpy(buf, name, n);
	buf[n] = '\0';
	// A name written by a shell usually ends in a newline, which would match no scheduler: "noop"
	// with a newline becomes plain "noop".
	const char *elevator_name = strstrip(buf);
	elevator_type *e = elevator_get(elevator_name);
	if (!e) {
		printk(KERN_ERR "elevator: type %s not found\n", elevator_name);
		return -EINVAL;
	}
	if (!strcmp(elevator_name, q->elevator->elevator_type->elevator_name)) {
		// Nothing to switch, so the module reference that elevator_get took is given back.
		// Otherwise elevator_switch takes it over.
		elevator_put(e);
		return count;
	}
	if (!elevator_switch(q, e))
		printk(KERN_ERR "elevator: switch to %s failed\n", elevator_name);
	return count;
}

// Lists the registered schedulers with the current one in brackets, such as "noop [deadline] cfq".
// The list lock keeps entries from being unlinked during the walk.
ssize_t elv_iosched_show(blkdev_queue *q, char *name)
{
	if (!q->elevator)
		return sprintf(name, "none\n");
	elevator_type *elv = q->elevator->elevator_type, *e;
	int len = 0;
	spin_lock(&elv_list_lock);
	list_for_each_entry(e, &elv_list, list) {
		if (!strcmp(elv->elevator_name, e->elevator_name))
			len += sprintf(name + len, "[%s] ", elv->elevator_name);
		else
			len += sprintf(name + len, "%s ", e->elevator_name);
	}
	spin_unlock(&elv_list_lock);
	len += sprintf(name + len, "\n");
	return len;
}

ssize_t elv_attr_show(elevator_queue *e, elv_fs_entry *entry, char *page)
{
	if (!entry->show)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	// ops is null once elevator_exit has run. Holding sysfs_lock across the call keeps the
	// scheduler's data in place while show reads it.
	ssize_t error = e->ops ? entry->show(e, page) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

ssize_t elv_attr_store(elevator_queue *e, elv_fs_entry *entry, const char *page, size_t length)
{
	if (!entry->store)
		return -EIO;
	mutex_lock(&e->sysfs_lock);
	ssize_t error = e->ops ? entry->store(e, page, length) : -ENOENT;
	mutex_unlock(&e->sysfs_lock);
	return error;
}

// Sort trees for the schedulers.
request *elv_rb_add(rb_root *root, request *rq)
{
	// p is the address of the link to fill and parent the node that owns it. When a request with
	// the same start exists, it is returned and rq is not inserted; the caller has to resolve the
	// clash.
	rb_tree_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		request *__rq = rb_entry(parent, request, rb_link);
		if (blk_rq_pos(rq) < blk_rq_pos(__rq))
			p = &(*p)->rb_left;
		else if (blk_rq_pos(rq) > blk_rq_pos(__rq))
			p = &(*p)->rb_right;
		else
			return __rq;
	}
	rb_link_node(&rq->rb_link, parent, p);
	rb_insert_color(&rq->rb_link, root);
	return nullptr;
}

void elv_rb_del(rb_root *root, request *rq)
{
	// A cleared node marks a request outside any tree, so removing one twice is caught here.
	BUG_ON(RB_EMPTY_NODE(&rq->rb_link));
	rb_erase(&rq->rb_link, root);
	RB_CLEAR_NODE(&rq->rb_link);
}

// Matches the start sector exactly; a sector in the middle of a request finds nothing.
request *elv_rb_find(rb_root *root, sector_t sector)
{
	rb_tree_node *n = root->rb_node;
	while (n) {
		request *rq = rb_entry(n, request, rb_link);
		if (sector < blk_rq_pos(rq))
			n = n->rb_left;
		else if (sector > blk_rq_pos(rq))
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}

// This and the next serve as ready-made hooks for schedulers that sort with elv_rb_add. The
// request must be in its tree; at either end the answer is null.
request *elv_rb_former_request(blkdev_queue *, request *rq)
{
	rb_tree_node *rbprev = rb_prev(&rq->rb_link);
	return rbprev ? rb_entry_rq(rbprev) : nullptr;
}

request *elv_rb_latter_request(blkdev_queue *, request *rq)
{
	rb_tree_node *rbnext = rb_next(&rq->rb_link);
	return rbnext ? rb_entry_rq(rbnext) : nullptr;
}
