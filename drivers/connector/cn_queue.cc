// The connector's callback queue: registered callbacks, each with a slot
// for one received message, run from a private single-threaded
// workqueue once it exists and from the shared one until then.
#include "vorix/bug.h"
#include "vorix/connector.h"
#include "vorix/errno.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

// Keeps the list of registered callbacks and runs them from work items. queue_cn_work picks the
// workqueue and on first use schedules cn_queue_create, which stores the private one in workq and
// wakes cn_queue_free_dev if that is waiting for it. cn_queue_wrapper calls the callback and
// releases the message. queue_lock guards the list, and refcnt counts registered callbacks and
// must reach zero before the queue is freed.
static void cn_queue_create(work_item *work)
{
	cn_callback_queue *dev = container_of(work, cn_callback_queue, create_work);
	workqueue *wq = create_singlethread_workqueue(dev->name);
	WARN_ON_AT(!wq, "drivers/connector/cn_queue", 0);
	dev->workq = wq;
	wake_up(&dev->wait);
}

extern "C" {
int cn_cb_equal(const cn_id *a, const cn_id *b) { return a->idx == b->idx && a->val == b->val; }

// Returns nonzero when the work was newly queued and 0 when it was already pending.
// create_requested stays at 1 after the first caller: a second one raises it to 2, sees that and
// puts it back, so creation is scheduled once.
int queue_cn_work(cn_callback_slot *cbq, work_item *work)
{
	cn_callback_queue *dev = cbq->owner_queue;
	if (dev->workq)
		return queue_work(dev->workq, work);
	// The first message asks for the private queue; until it exists the
	// shared one runs callbacks.
	if (atomic_inc_return(&dev->create_requested) == 1)
		schedule_work(&dev->create_work);
	else
		atomic_dec(&dev->create_requested);
	return schedule_work(work);
}

void cn_queue_wrapper(work_item *work)
{
	cn_callback_slot *cbq = container_of(work, cn_callback_slot, work);
	sk_buff *skb = cbq->held_msg;
	cn_message *msg = (cn_message *)nlmsg_data((nlmsghdr *)skb->data);

	cbq->callback(msg, &NETLINK_CB(skb));
	kfree_skb(skb);
	cbq->held_msg = nullptr;
	// free is null in a registered slot, and kfree ignores null. A one-shot copy points it at
	// itself and so is released here, after its last use.
	kfree(cbq->free);
}

void cn_queue_free_callback(cn_callback_slot *cbq)
{
	// Queued work points into the slot and may sit on either workqueue, so both are drained before
	// the memory goes. This can sleep; don't call it with queue_lock held.
	flush_scheduled_work();
	if (cbq->owner_queue->workq)
		flush_workqueue(cbq->owner_queue->workq);
	kfree(cbq);
}

int cn_queue_add_callback(cn_callback_queue *dev, const char *name, cn_id *id, cn_callback_fn callback)
{
	cn_callback_slot *cbq = (cn_callback_slot *)kzalloc(sizeof(*cbq), GFP_KERNEL);
	if (!cbq) {
		printk(KERN_ERR "Failed to create new callback queue.\n");
		return -ENOMEM;
	}
	strlcpy(cbq->name, name, sizeof(cbq->name));
	cbq->id = *id;
	cbq->callback = callback;
	INIT_WORK(&cbq->work, cn_queue_wrapper);
	atomic_inc(&dev->refcnt);
	cbq->owner_queue = dev;

	spin_lock_bh(&dev->queue_lock);
	cn_callback_slot *e;
	list_for_each_entry(e, &dev->entries, link)
		if (cn_cb_equal(&e->id, id)) {
			// The lock is dropped first because freeing flushes workqueues. refcnt was raised
			// before the search, so it is lowered again here.
			spin_unlock_bh(&dev->queue_lock);
			cn_queue_free_callback(cbq);
			atomic_dec(&dev->refcnt);
			return -EINVAL;
		}
	list_add_tail(&cbq->link, &dev->entries);
	spin_unlock_bh(&dev->queue_lock);
	cbq->seq = 0;
	cbq->group = id->idx;
	return 0;
}

void cn_queue_del_callback(cn_callback_queue *dev, cn_id *id)
{
	cn_callback_slot *found = nullptr;

	cn_callback_slot *e;
	spin_lock_bh(&dev->queue_lock);
	list_for_each_entry(e, &dev->entries, link)
		if (cn_cb_equal(&e->id, id)) {
			list_del(&e->link);
			found = e;
			break;
		}
	spin_unlock_bh(&dev->queue_lock);
	// Once off the list the slot can't be found by new messages, and work already queued is
	// flushed by the free.
	if (found) {
		cn_queue_free_callback(found);
		atomic_dec(&dev->refcnt);
	}
}

// A new queue's callback list, set up before any path can reach the queue
// (so without its lock).
static void cn_queue_init_entries_unseen(cn_callback_queue *dev) __no_lock_analysis { INIT_LIST_HEAD(&dev->entries); }

cn_callback_queue *cn_queue_alloc_dev(const char *name, struct sock *sock)
{
	cn_callback_queue *dev = (cn_callback_queue *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return nullptr;
	strlcpy(dev->name, name, sizeof(dev->name));
	atomic_set(&dev->refcnt, 0);
	spin_lock_init(&dev->queue_lock);
	cn_queue_init_entries_unseen(dev);
	init_waitqueue_head(&dev->wait);
	dev->sock = sock;
	INIT_WORK(&dev->create_work, cn_queue_create);
	return dev;
}

void cn_queue_free_dev(cn_callback_queue *dev)
{
	flush_scheduled_work();
	// Creation was asked for but hasn't finished, so wait up to 2000 ticks for workq. It is tested
	// again after prepare_to_wait so that a wake-up in between isn't missed.
	if (atomic_read(&dev->create_requested) && !dev->workq) {
		long left = 2000;
		DEFINE_WAIT(w);
		while (!dev->workq && left > 0) {
			prepare_to_wait(&dev->wait, &w, TASK_UNINTERRUPTIBLE);
			if (!dev->workq)
				left = schedule_timeout(left);
		}
		finish_wait(&dev->wait, &w);
		WARN_ON_AT(!dev->workq, "drivers/connector/cn_queue", 0);
	}
	if (dev->workq) {
		flush_workqueue(dev->workq);
		destroy_workqueue(dev->workq);
	}
	spin_lock_bh(&dev->queue_lock);
	while (!list_empty(&dev->entries))
		list_del(dev->entries.next);
	spin_unlock_bh(&dev->queue_lock);
	while (atomic_read(&dev->refcnt)) {
		printk(KERN_INFO "Waiting for %s to become free: refcnt=%d.\n", dev->name, atomic_read(&dev->refcnt));
		msleep(1000);
	}
	kfree(dev);
}
}
