// The noop scheduler: one FIFO, merging only.
#include "vorix/elevator.h"
#include "vorix/module.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/slab.h"

// Keeps a queue's requests in one list in arrival order and gives them to the elevator core one at
// a time. noop_init_queue allocates the list head that the other hooks reach through
// elevator_data, noop_add_request appends at the tail and noop_dispatch takes from the head. The
// hooks do no locking of their own.
struct noop_data {
	list_head queue;
};

// The second request has been absorbed by the first, so it must leave the FIFO or it would be
// dispatched as well.
static void noop_merged_requests(blkdev_queue *, request *, request *next) { list_del_init(&next->queue_link); }

// Returns the number of requests moved, 1 or 0. The ignored int changes nothing, as no request is
// ever held back.
static int noop_dispatch(blkdev_queue *q, int) __requires(q->queue_lock)
{
	auto *nd = (noop_data *)q->elevator->elevator_data;
	if (list_empty(&nd->queue))
		return 0;
	request *rq = list_entry(nd->queue.next, request, queue_link);
	list_del_init(&rq->queue_link);
	elv_dispatch_sort(q, rq);
	return 1;
}

static void noop_add_request(blkdev_queue *q, request *rq)
{
	auto *nd = (noop_data *)q->elevator->elevator_data;
	list_add_tail(&rq->queue_link, &nd->queue);
}

static int noop_queue_empty(blkdev_queue *q)
{
	auto *nd = (noop_data *)q->elevator->elevator_data;
	return list_empty(&nd->queue);
}

static request *noop_former_request(blkdev_queue *q, request *rq)
{
	auto *nd = (noop_data *)q->elevator->elevator_data;
	// A link to the list head means there is no neighbour; the head is not embedded in a request,
	// so list_entry on it would give a bogus pointer.
	if (rq->queue_link.prev == &nd->queue)
		return nullptr;
	return list_entry(rq->queue_link.prev, request, queue_link);
}

static request *noop_latter_request(blkdev_queue *q, request *rq)
{
	auto *nd = (noop_data *)q->elevator->elevator_data;
	if (rq->queue_link.next == &nd->queue)
		return nullptr;
	return list_entry(rq->queue_link.next, request, queue_link);
}

static void *noop_init_queue(blkdev_queue *)
{
	auto *nd = (noop_data *)kmalloc(sizeof(noop_data), GFP_KERNEL);
	if (!nd)
		return nullptr;
	INIT_LIST_HEAD(&nd->queue);
	return nd;
}

static void noop_exit_queue(elevator_queue *e)
{
	auto *nd = (noop_data *)e->elevator_data;
	// Requests still queued here would be lost with the list head, so the queue must be drained
	// first.
	BUG_ON(!list_empty(&nd->queue));
	kfree(nd);
}

static constinit elevator_type elevator_noop = {
	.ops = {
		.merge_requests = noop_merged_requests,
		.dispatch = noop_dispatch,
		.add_request = noop_add_request,
		.queue_empty = noop_queue_empty,
		.former_request = noop_former_request,
		.latter_request = noop_latter_request,
		.init_queue = noop_init_queue,
		.exit_queue = noop_exit_queue,
	},
	.elevator_name = "noop",
	.elevator_owner = THIS_MODULE,
};

int noop_init(void)
{
	elv_register(&elevator_noop);
	return 0;
}
module_init(noop_init);

[[maybe_unused]] static void __exit noop_exit(void) { elv_unregister(&elevator_noop); }
module_exit(noop_exit);
