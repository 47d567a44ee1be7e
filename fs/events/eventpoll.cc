// epoll instances: items registered on target files are put on a ready
// list by wake-up callbacks, so that a wait touches only what is ready.
// Instances may watch instances; loops and deep chains are refused, and
// wake-ups through nested instances are bounded per processor.
#include "vorix/eventpoll.h"
#include "vorix/bug.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/poll.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/uaccess.h"

namespace {

// One hook of an item on one of its target's wait queues.
struct eppoll_entry {
	// Link in the item's pwqlist; an item has one entry for each queue its target's poll method
	// reports.
	list_head llink;
	epitem *base;
	wait_queue_t wait;
	// The queue that wait hangs on, kept so that the hook can be taken off again.
	wait_queue_head_t *whead;
};

// Wraps the poll_table passed to a target's poll method, so that ep_ptable_queue_proc can get from
// the table back to the item. It lives on ep_insert's stack and serves that one call.
struct ep_pqueue {
	poll_table pt;
	epitem *epi;
};

// The active (context, cookie) pairs of one kind of recursive call.
struct nested_call_node {
	list_head llink;
	// What is being visited: an eventpoll, or a wait queue head for wake-ups.
	void *cookie;
	// Who is visiting: the current task, or the processor number for wake-ups.
	void *ctx;
};
struct nested_calls {
	list_head tasks_call_list __guarded_by(lock);
	spinlock_t lock;
};

struct ep_send_events_data {
	int maxevents;
	epoll_event *events;
};

// Outermost lock. The order is epmutex, then an instance's mtx, then its spinlock ep->lock, which
// is the only one of the three that the wake-up callback takes.
DEFINE_MUTEX(epmutex);	/* tear-down, file release and loop checks */
constinit nested_calls poll_loop_ncalls, poll_safewake_ncalls, poll_readywalk_ncalls;
kmem_cache *epi_cache, *pwq_cache;

inline bool ep_is_linked(const list_head *p) { return !list_empty(p); }
inline epitem *ep_item_from_wait(wait_queue_t *p) { return container_of(p, eppoll_entry, wait)->base; }
inline epitem *ep_item_from_epqueue(poll_table *p) { return container_of(p, ep_pqueue, pt)->epi; }

// Orders items by file address, then by descriptor. The same file registered under two descriptors
// therefore gives two separate items.
int ep_cmp_ffd(const epoll_filefd *p1, const epoll_filefd *p2)
{
	if (p1->filp != p2->filp)
		return (unsigned long)p1->filp > (unsigned long)p2->filp ? 1 : -1;
	return p1->fd - p2->fd;
}

void nested_calls_init(nested_calls *ncalls)
{
	INIT_LIST_HEAD(&ncalls->tasks_call_list);
	spin_lock_init(&ncalls->lock);
}

// Runs nproc unless (ctx, cookie) is already active (a loop) or ctx has
// more than max_nests calls active (too deep): -1 then.
int ep_call_nested(nested_calls *ncalls, int max_nests, int (*nproc)(void *, void *, int), void *priv,
		   void *cookie, void *ctx)
{
	int error, call_nests = 0;
	unsigned long flags;
	nested_call_node *tncur, tnode;

	spin_lock_irqsave(&ncalls->lock, flags);
	list_for_each_entry(tncur, &ncalls->tasks_call_list, llink) {
		// A matching cookie stops at once; other entries of this ctx are counted. With max_nests
		// 2, a call that finds two active entries still runs, with call_nests 2, and one that
		// finds three is refused.
		if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > max_nests)) {
			spin_unlock_irqrestore(&ncalls->lock, flags);
			return -1;
		}
	}
	tnode.ctx = ctx;
	tnode.cookie = cookie;
	list_add(&tnode.llink, &ncalls->tasks_call_list);
	// The lock is dropped for the call because nproc may come back here for the next level.
	// Meanwhile tnode stays on the shared list although it lies on this stack, so it must be
	// unlinked before returning.
	spin_unlock_irqrestore(&ncalls->lock, flags);

	error = nproc(priv, cookie, call_nests);

	spin_lock_irqsave(&ncalls->lock, flags);
	list_del(&tnode.llink);
	spin_unlock_irqrestore(&ncalls->lock, flags);
	return error;
}

int ep_poll_wakeup_proc(void *priv, void *cookie, int call_nests)
{
	__wake_up((wait_queue_head_t *)cookie, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
	return 0;
}

// Wakes the pollers of an instance; through nested instances the chain
// stops at a loop and at the nesting limit.
void ep_poll_safewake(wait_queue_head_t *wq)
{
	// The processor number identifies the chain of nested wake-ups, so the task must not move to
	// another processor until the call is over.
	preempt_disable();
	void *cpu = (void *)(long)smp_processor_id();
	ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq, cpu);
	preempt_enable();
}

// Call without ep->lock: a callback runs under the target queue's lock and then takes ep->lock,
// while remove_wait_queue takes the queue's lock. Once a hook is off, its callback can no longer
// reach the item.
void ep_unregister_pollwait(eventpoll *ep, epitem *epi)
{
	while (!list_empty(&epi->pwqlist)) {
		eppoll_entry *pwq = list_first_entry(&epi->pwqlist, eppoll_entry, llink);
		list_del(&pwq->llink);
		remove_wait_queue(pwq->whead, &pwq->wait);
		kmem_cache_free(pwq_cache, pwq);
	}
}

// Moves the ready list to a private one and runs sproc on it under mtx alone, so that sproc may
// sleep, copy to user space and call poll methods. Callbacks arriving meanwhile go to ovflist and
// are merged afterwards. Items that sproc leaves on its list become ready again.
int ep_scan_ready_list(eventpoll *ep, int (*sproc)(eventpoll *, list_head *, void *), void *priv)
{
	int error, pwake = 0;
	unsigned long flags;
	epitem *epi, *nepi;
	LIST_HEAD(txlist);

	mutex_lock(&ep->mtx);
	spin_lock_irqsave(&ep->lock, flags);
	list_splice_init(&ep->rdllist, &txlist);
	// Null means an empty overflow list with a transfer running; EP_UNACTIVE_PTR means no
	// transfer. The callback chooses its list by this difference.
	ep->ovflist = nullptr;
	spin_unlock_irqrestore(&ep->lock, flags);

	error = sproc(ep, &txlist, priv);

	spin_lock_irqsave(&ep->lock, flags);
	// What became ready meanwhile, in the order the callbacks saw it.
	for (nepi = ep->ovflist; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
		// An item may be linked already, either left on txlist or put back on rdllist by sproc;
		// adding it twice would corrupt the lists.
		if (!ep_is_linked(&epi->rdllink))
			list_add_tail(&epi->rdllink, &ep->rdllist);
	}
	ep->ovflist = EP_UNACTIVE_PTR;
	// Leftovers go in front of requeued items, so that all get a turn. With A and B ready and
	// maxevents 1, A is delivered and requeued, B is spliced ahead of it, and the next wait
	// returns B.
	list_splice(&txlist, &ep->rdllist);
	if (!list_empty(&ep->rdllist)) {
		if (waitqueue_active(&ep->wq))
			__wake_up_locked(&ep->wq, TASK_NORMAL);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);
	mutex_unlock(&ep->mtx);
	// Done with both locks dropped, as this runs the callbacks of outer instances, which take
	// locks of their own.
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return error;
}

// Undoes ep_insert and frees the item. Holding mtx means that no transfer is running, so the item
// cannot be on ovflist and only the ready list has to be checked.
int ep_remove(eventpoll *ep, epitem *epi) __requires(ep->mtx)
{
	unsigned long flags;
	file *f = epi->ffd.filp;

	// Goes first: a callback uses the item, so none may still be hooked when it is freed.
	ep_unregister_pollwait(ep, epi);
	spin_lock(&f->f_lock);
	if (ep_is_linked(&epi->fllink))
		list_del_init(&epi->fllink);
	spin_unlock(&f->f_lock);
	rb_erase(&epi->rbn, &ep->rbr);
	spin_lock_irqsave(&ep->lock, flags);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irqrestore(&ep->lock, flags);
	kmem_cache_free(epi_cache, epi);
	atomic_dec(&ep->user->epoll_watches);
	return 0;
}

int ep_read_events_proc(eventpoll *ep, list_head *head, void *priv)
{
	epitem *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, head, rdllink) {
		// A null table asks for the present state without adding hooks. One ready item is enough
		// to make the whole instance readable, so the walk stops there and the rest stay listed.
		if (epi->ffd.filp->f_op->poll(epi->ffd.filp, nullptr) & epi->event.events)
			return POLLIN | POLLRDNORM;
		// Not ready any more: it comes back with the next callback.
		list_del_init(&epi->rdllink);
	}
	return 0;
}

int ep_poll_readyevents_proc(void *priv, void *cookie, int call_nests)
{
	return ep_scan_ready_list((eventpoll *)priv, ep_read_events_proc, nullptr);
}

unsigned int ep_eventpoll_poll(file *f, poll_table *wait)
{
	eventpoll *ep = (eventpoll *)f->private_data;
	// Hook first, then look: an item that becomes ready during the walk still wakes the caller.
	poll_wait(f, &ep->poll_wait, wait);
	int pollflags = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc, ep, ep, current);
	// A loop or too deep a chain counts as nothing ready.
	return pollflags != -1 ? (unsigned int)pollflags : 0;
}

int ep_eventpoll_release(inode *ino, file *f)
{
	eventpoll *ep = (eventpoll *)f->private_data;
	if (ep)
		ep_free(ep);
	return 0;
}

epitem *ep_find(eventpoll *ep, file *f, int fd) __requires(ep->mtx)
{
	epoll_filefd ffd = {f, fd};
	for (rb_tree_node *rbp = ep->rbr.rb_node; rbp;) {
		epitem *epi = rb_entry(rbp, epitem, rbn);
		int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

// The wake-up callback hooked on the targets' queues; any context.
int ep_poll_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int pwake = 0;
	unsigned long flags;
	epitem *epi = ep_item_from_wait(wait);
	eventpoll *ep = epi->ep;

	spin_lock_irqsave(&ep->lock, flags);
	// Disabled by a one-shot delivery until the next MOD.
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	// A key names the events that occurred, so a POLLOUT wake-up ends here for an item that wants
	// only input. A zero key tells nothing, and the item is queued for a later poll to decide.
	if (key && !((unsigned long)key & epi->event.events))
		goto out_unlock;
	// A transfer is running: park the item on the overflow list.
	if (unlikely(ep->ovflist != EP_UNACTIVE_PTR)) {
		// Any other value of next means that the item is parked already, and relinking it would
		// break the chain.
		if (epi->next == EP_UNACTIVE_PTR) {
			epi->next = ep->ovflist;
			ep->ovflist = epi;
		}
		goto out_unlock;
	}
	if (!ep_is_linked(&epi->rdllink))
		list_add_tail(&epi->rdllink, &ep->rdllist);
	// Sleepers in ep_poll are on wq and can be woken under ep->lock; those polling the instance
	// itself are on poll_wait and are woken after the unlock.
	if (waitqueue_active(&ep->wq))
		__wake_up_locked(&ep->wq, TASK_NORMAL);
	if (waitqueue_active(&ep->poll_wait))
		pwake++;
out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 1;
}

void ep_ptable_queue_proc(file *f, wait_queue_head_t *whead, poll_table *pt)
{
	epitem *epi = ep_item_from_epqueue(pt);
	eppoll_entry *pwq;

	// The poll method gets no error back from here, so a failed allocation is recorded as nwait
	// -1. That value sticks, later queues are skipped, and ep_insert sees it after the poll.
	if (epi->nwait >= 0 && (pwq = (eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL))) {
		init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
		pwq->whead = whead;
		pwq->base = epi;
		add_wait_queue(whead, &pwq->wait);
		list_add_tail(&pwq->llink, &epi->pwqlist);
		epi->nwait++;
	} else {
		epi->nwait = -1;
	}
}

// Does not look for an equal key; ep_ctl_op has run ep_find under the same hold of mtx.
void ep_rbtree_insert(eventpoll *ep, epitem *epi) __requires(ep->mtx)
{
	rb_tree_node **p = &ep->rbr.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		epitem *epic = rb_entry(parent, epitem, rbn);
		p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->rb_right : &parent->rb_left;
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color(&epi->rbn, &ep->rbr);
}

int ep_insert(eventpoll *ep, const epoll_event *event, file *tfile, int fd) __requires(ep->mtx)
{
	unsigned long flags;
	int pwake = 0;
	ep_pqueue epq;

	// The limit counts items per user over all of the user's instances, not per instance.
	if (unlikely(atomic_read(&ep->user->epoll_watches) >= max_user_watches))
		return -ENOSPC;
	epitem *epi = (epitem *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
	if (!epi)
		return -ENOMEM;
	INIT_LIST_HEAD(&epi->rdllink);
	INIT_LIST_HEAD(&epi->fllink);
	INIT_LIST_HEAD(&epi->pwqlist);
	epi->ep = ep;
	epi->ffd.filp = tfile;
	epi->ffd.fd = fd;
	epi->event = *event;
	epi->nwait = 0;
	// Every field the callback reads must be set by now, since the poll below hooks the item and a
	// wake-up may follow at once.
	epi->next = EP_UNACTIVE_PTR;

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	// One call does two jobs: it hooks the item on the target's queues through
	// ep_ptable_queue_proc and returns what is ready already.
	unsigned int revents = tfile->f_op->poll(tfile, &epq.pt);
	if (epi->nwait < 0) {
		// A hook could not be allocated: undo the whole insertion.
		ep_unregister_pollwait(ep, epi);
		// A callback may have queued the item before it was unhooked. None can follow now, so
		// unlinking once is enough before the free.
		spin_lock_irqsave(&ep->lock, flags);
		if (ep_is_linked(&epi->rdllink))
			list_del_init(&epi->rdllink);
		spin_unlock_irqrestore(&ep->lock, flags);
		kmem_cache_free(epi_cache, epi);
		return -ENOMEM;
	}
	spin_lock(&tfile->f_lock);
	list_add_tail(&epi->fllink, &tfile->f_ep_links);
	spin_unlock(&tfile->f_lock);
	ep_rbtree_insert(ep, epi);

	spin_lock_irqsave(&ep->lock, flags);
	// Covers readiness that existed before the hooks and so will cause no callback. The item may
	// be linked by now if a callback ran since the poll.
	if ((revents & event->events) && !ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		if (waitqueue_active(&ep->wq))
			__wake_up_locked(&ep->wq, TASK_NORMAL);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);
	atomic_inc(&ep->user->epoll_watches);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;
}

int ep_modify(eventpoll *ep, epitem *epi, const epoll_event *event)
{
	int pwake = 0;
	epi->event.events = event->events;
	epi->event.data = event->data;
	// What the new mask asks for may be ready already, with no further wake-up to come, so the
	// target is polled at once.
	unsigned int revents = epi->ffd.filp->f_op->poll(epi->ffd.filp, nullptr);

	spin_lock_irq(&ep->lock);
	if ((revents & event->events) && !ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		if (waitqueue_active(&ep->wq))
			__wake_up_locked(&ep->wq, TASK_NORMAL);
		if (waitqueue_active(&ep->poll_wait))
			pwake++;
	}
	spin_unlock_irq(&ep->lock);
	if (pwake)
		ep_poll_safewake(&ep->poll_wait);
	return 0;
}

// Delivers up to maxevents records from head and returns their number. It runs inside
// ep_scan_ready_list: with mtx held and callbacks diverted to ovflist, it can add to rdllist
// without ep->lock.
int ep_send_events_proc(eventpoll *ep, list_head *head, void *priv)
{
	ep_send_events_data *esed = (ep_send_events_data *)priv;
	epoll_event *uevent = esed->events;
	int eventcnt = 0;
	// The system call has checked the whole array; then each record is
	// two stores with fix-ups instead of a copy call.
	bool in_range = access_ok(VERIFY_WRITE, uevent, (unsigned long)esed->maxevents * sizeof(epoll_event));

	while (!list_empty(head) && eventcnt < esed->maxevents) {
		epitem *epi = list_first_entry(head, epitem, rdllink);
		list_del_init(&epi->rdllink);
		// Being listed is only a hint; the state is asked again here. An item with nothing to
		// report drops off the list until its next callback.
		unsigned int revents = epi->ffd.filp->f_op->poll(epi->ffd.filp, nullptr) & epi->event.events;
		if (!revents)
			continue;
		epoll_event rec;
		rec.events = revents;
		rec.data = epi->event.data;
		bool fault;
		if (likely(in_range))
			fault = __put_user_checked_range(rec.events, &uevent->events) ||
				__put_user_checked_range(rec.data, &uevent->data);
		else
			fault = copy_to_user(uevent, &rec, sizeof(rec)) != 0;
		if (fault) {
			// Undelivered: it stays ready.
			list_add(&epi->rdllink, head);
			// Records copied before the fault still count: a fault on the third returns 2, and
			// only a fault on the first returns -EFAULT.
			return eventcnt ? eventcnt : -EFAULT;
		}
		eventcnt++;
		uevent++;
		// One-shot items lose their event bits, which makes the callback ignore them until a MOD.
		// Edge-triggered items stay off the list until a new wake-up.
		if (epi->event.events & EPOLLONESHOT)
			epi->event.events &= EP_PRIVATE_BITS;
		else if (!(epi->event.events & EPOLLET))
			list_add_tail(&epi->rdllink, &ep->rdllist);	/* level: re-polled next time */
	}
	return eventcnt;
}

// Walks the items of one instance and descends into those that are epoll files themselves. A
// non-zero result from below ends the walk at every level.
int ep_loop_check_proc(void *priv, void *cookie, int call_nests)
{
	file *f = (file *)priv;
	eventpoll *ep = (eventpoll *)f->private_data;
	int error = 0;

	mutex_lock(&ep->mtx);
	for (rb_tree_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		epitem *epi = rb_entry(rbp, epitem, rbn);
		if (unlikely(is_file_epoll(epi->ffd.filp))) {
			error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, epi->ffd.filp,
					       epi->ffd.filp->private_data, current);
			if (error)
				break;
		}
	}
	mutex_unlock(&ep->mtx);
	return error;
}

}  // namespace

extern "C" {

int max_user_watches;

constexpr file_operations eventpoll_fops = {
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
};

// Whether adding tfile (an epoll file) to ep would close a loop or pass
// the nesting limit: non-zero then.
static int ep_loop_check(eventpoll *ep, file *tfile)
{
	// Marks ep as active and then walks down from tfile. If ep is A and tfile is B, which already
	// watches A, the walk meets cookie A again and returns -1.
	return ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, tfile, ep, current);
}

// Before ep_alloc hands it out no one else reaches the instance.
static void ep_set_up(eventpoll *ep, user_struct *user) __no_lock_analysis
{
	spin_lock_init(&ep->lock);
	mutex_init(&ep->mtx);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr.rb_node = nullptr;
	// The zeroed memory from ep_alloc is not enough here, as null would tell callbacks that a
	// transfer is running.
	ep->ovflist = EP_UNACTIVE_PTR;
	ep->user = user;
}

int ep_alloc(eventpoll **pep)
{
	// The reference is kept in ep->user for the watch count; ep_free gives it back.
	user_struct *user = get_uid(current_user());
	eventpoll *ep = (eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
	if (unlikely(!ep)) {
		free_uid(user);
		return -ENOMEM;
	}
	ep_set_up(ep, user);
	*pep = ep;
	return 0;
}

void ep_free(eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(&ep->poll_wait);
	// First unhook everything, so that no callback runs any more.
	mutex_lock(&epmutex);
	// epmutex alone keeps a closing target away; the tree's own lock is
	// taken too, as the removal helpers expect it held.
	mutex_lock(&ep->mtx);
	// All hooks go before the first item is freed. The later call from ep_remove then finds an
	// empty pwqlist and does nothing.
	for (rb_tree_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp))
		ep_unregister_pollwait(ep, rb_entry(rbp, epitem, rbn));
	rb_tree_node *rbp;
	// Starts from the first node each time, because ep_remove erases and frees the node just
	// visited.
	while ((rbp = rb_first(&ep->rbr)) != nullptr)
		(void)ep_remove(ep, rb_entry(rbp, epitem, rbn));
	mutex_unlock(&ep->mtx);
	mutex_unlock(&epmutex);
	mutex_destroy(&ep->mtx);
	free_uid(ep->user);
	kfree(ep);
}

static int ep_ctl_op(eventpoll *ep, int op, file *tfile, int fd, epoll_event epds)
{
	int error;
	mutex_lock(&ep->mtx);
	epitem *epi = ep_find(ep, tfile, fd);
	switch (op) {
	case EPOLL_CTL_ADD:
		if (!epi) {
			// Errors and hang-ups are reported whether asked for or not. The event was passed by
			// value, so only this copy changes.
			epds.events |= POLLERR | POLLHUP;
			error = ep_insert(ep, &epds, tfile, fd);
		} else {
			error = -EEXIST;
		}
		break;
	case EPOLL_CTL_DEL:
		error = epi ? ep_remove(ep, epi) : -ENOENT;
		break;
	case EPOLL_CTL_MOD:
		if (epi && (epi->event.events & EPOLLEXCLUSIVE)) {
			error = -EINVAL;
		} else if (epi) {
			epds.events |= POLLERR | POLLHUP;
			error = ep_modify(ep, epi, &epds);
		} else {
			error = -ENOENT;
		}
		break;
	default:
		error = -EINVAL;
		break;
	}
	mutex_unlock(&ep->mtx);
	return error;
}

int ep_ctl(eventpoll *ep, file *epfile, int op, file *tfile, int fd, const epoll_event *ev)
{
	// A null ev leaves the event zeroed; EPOLL_CTL_DEL does not look at it.
	epoll_event epds = {};
	if (ev)
		epds = *ev;
	if (op == EPOLL_CTL_ADD && is_file_epoll(tfile)) {
		// No other add may close a loop between the check and the insert.
		mutex_guard g(&epmutex);
		if (ep_loop_check(ep, tfile) != 0)
			return -ELOOP;
		// Still under epmutex, so the checked graph cannot gain another epoll link before the
		// insert.
		return ep_ctl_op(ep, op, tfile, fd, epds);
	}
	return ep_ctl_op(ep, op, tfile, fd, epds);
}

int ep_poll(eventpoll *ep, epoll_event *events, int maxevents, long timeout)
{
	// A negative timeout waits without limit and zero does not sleep; other values go to
	// schedule_timeout unchanged.
	long jtimeout = timeout < 0 ? MAX_SCHEDULE_TIMEOUT : timeout;
	unsigned long flags;
	wait_queue_t wait;
	int res;

retry:
	spin_lock_irqsave(&ep->lock, flags);
	res = 0;
	if (list_empty(&ep->rdllist)) {
		init_waitqueue_entry(&wait, current);
		// Exclusive, so that one wake-up does not rouse every waiter. If items remain after a
		// transfer, ep_scan_ready_list wakes the next one.
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		__add_wait_queue(&ep->wq, &wait);
		for (;;) {
			set_current_state(TASK_INTERRUPTIBLE);
			// Tested after the state is set and under ep->lock, so a wake-up between the test and
			// the sleep is not lost. Ready items win over an expired timeout and over a pending
			// signal.
			if (!list_empty(&ep->rdllist) || !jtimeout)
				break;
			if (signal_pending(current)) {
				res = -EINTR;
				break;
			}
			spin_unlock_irqrestore(&ep->lock, flags);
			jtimeout = schedule_timeout(jtimeout);
			spin_lock_irqsave(&ep->lock, flags);
		}
		__remove_wait_queue(&ep->wq, &wait);
		set_current_state(TASK_RUNNING);
	}
	// An active ovflist means that another thread is in a transfer and may leave items behind;
	// ep_scan_ready_list then waits for its mtx.
	bool eavail = !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR;
	spin_unlock_irqrestore(&ep->lock, flags);

	if (!res && eavail) {
		ep_send_events_data esed = {maxevents, events};
		res = ep_scan_ready_list(ep, ep_send_events_proc, &esed);
		// Everything ready went away before we looked: wait again.
		if (!res && jtimeout)
			goto retry;
	}
	return res;
}

void eventpoll_release_file(file *f)
{
	list_head *lsthead = &f->f_ep_links;
	// Keeps ep_free out, so the instance read from an item below cannot be freed before its mtx is
	// taken.
	mutex_lock(&epmutex);
	while (!list_empty(lsthead)) {
		epitem *epi = list_first_entry(lsthead, epitem, fllink);
		eventpoll *ep = epi->ep;
		// Unlinking here guarantees that the loop moves on; ep_remove finds the link empty and
		// skips it.
		list_del_init(&epi->fllink);
		mutex_lock(&ep->mtx);
		(void)ep_remove(ep, epi);
		mutex_unlock(&ep->mtx);
	}
	mutex_unlock(&epmutex);
}

}  // extern "C"

// 4% of low memory, at 200 bytes per item and hook.
extern "C" int __init eventpoll_init(void)
{
	// With 4096-byte pages and 262144 of them (1 GiB): 262144 / 25 = 10485 pages, or 42946560
	// bytes, which gives 214732 items per user.
	max_user_watches = (int)(((totalram_pages / 25) << PAGE_SHIFT) / 200);
	nested_calls_init(&poll_loop_ncalls);
	nested_calls_init(&poll_safewake_ncalls);
	nested_calls_init(&poll_readywalk_ncalls);
	// SLAB_PANIC stops the boot on failure, so the caches need no null check.
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), 0, SLAB_PANIC, nullptr);
	return 0;
}
fs_initcall(eventpoll_init);
