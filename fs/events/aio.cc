// Native asynchronous I/O: contexts with a completion ring mapped into
// the process, requests run through the file's asynchronous operations,
// completions written to the ring (and an eventfd), collected by
// io_getevents or read straight from the ring by the process.
#include "fs/vfs/read_write.h"
#include "vorix/aio.h"
#include "vorix/aio_abi.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/eventfd.h"
#include "vorix/export.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/swap.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

// Runs a request from submission to a completion event in a ring shared with the process.
// io_submit_one builds a kiocb with two references, aio_run_iocb calls its retry method, and
// aio_complete writes the event and drops the I/O's reference; kicked requests go round again
// through run_list, from a worker or a task already in the context. ctx_lock guards the requests
// and the ring's tail, ring_lock the readers' head. Teardown marks the context dead, cancels what
// is active, waits for reqs_active to reach zero and only then frees the ring.
#define AIO_RING_PAGES 8
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(io_event))
#define AIO_MAX_EVENTS 0x111111U

// The event ring a context shares with its user. The mapping, the pages
// and nr are set by aio_setup_ring before the context is published and
// undone after its last user. ring_lock orders the readers' moves of the
// user-writable head in the ring's header, not a field of this record;
// the completions' tail is the context's (kioctx.ring_tail).
struct aio_ring_info {
	unsigned long mmap_base;
	unsigned long mmap_size;
	page **ring_pages;
	spinlock_t ring_lock;
	long nr_pages;
	// Slots that fit in the mapped pages, usually more than were asked for. Index arithmetic uses
	// this value and not the copy in the ring's header, which the process can overwrite.
	unsigned nr;
	page *internal_pages[AIO_RING_PAGES];
};

struct kioctx {
	// The mm's list holds one reference, each lookup_ioctx takes one, and so does each request
	// waiting in the deferred file release.
	atomic_t users;
	int dead;	/* 0 to 1 once: under ioctx_lock on destroy, ctx_lock on cancel */
	mm_struct *mm;	/* with user_id and max_reqs: set when the context is made */
	unsigned long user_id;
	hlist_node list __guarded_by(mm->ioctx_lock);	/* in mm->ioctx_list */
	wait_queue_head_t wait;
	spinlock_t ctx_lock;	/* taken with interrupts off */
	int reqs_active __guarded_by(ctx_lock);
	list_head active_reqs __guarded_by(ctx_lock);
	list_head run_list __guarded_by(ctx_lock);
	unsigned max_reqs;
	aio_ring_info ring_info;
	unsigned ring_tail __guarded_by(ctx_lock);	/* the next event's slot in ring_info */
	delayed_work wq;
	struct rcu_head rcu_head;
};

extern "C" {
// The sum of max_reqs over the contexts charged so far, kept within aio_max_nr under aio_nr_lock.
unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
}
static DEFINE_SPINLOCK(aio_nr_lock);
static kmem_cache *kiocb_cachep;
static kmem_cache *kioctx_cachep;
static workqueue *aio_wq;

// Requests whose file release may sleep: finished by a worker.
static DEFINE_SPINLOCK(fput_lock);
static LIST_HEAD(fput_head);
static void aio_fput_routine(work_struct *);
static DECLARE_WORK(fput_work, aio_fput_routine);

static void aio_kick_handler(work_struct *work);

// Requests in flight without ctx_lock: for a wait's condition, the choice
// of how to sleep, and reports; it moves under the lock.
static int reqs_active_hint(const kioctx *ctx) __no_lock_analysis { return READ_ONCE(ctx->reqs_active); }

static io_event *ring_event(aio_ring_info *info, unsigned slot)
{
	// The header is as large as one event, so events are counted from it. With 4096-byte pages and
	// 32-byte events a page holds 128: slot 0 is entry 1 of page 0, and slot 127 is entry 0 of
	// page 1.
	unsigned pos = slot + 1;	/* the header takes slot -1 */
	return (io_event *)page_address(info->ring_pages[pos / AIO_EVENTS_PER_PAGE]) + pos % AIO_EVENTS_PER_PAGE;
}

static aio_ring *ring_header(aio_ring_info *info) { return (aio_ring *)page_address(info->ring_pages[0]); }

// Also undoes a setup that stopped halfway: nr_pages counts only the pages really held, and a zero
// mmap_size means that there is no mapping to remove.
static void aio_free_ring(kioctx *ctx)
{
	aio_ring_info *info = &ctx->ring_info;
	for (long i = 0; i < info->nr_pages; i++)
		put_page(info->ring_pages[i]);
	if (info->mmap_size) {
		down_write(&ctx->mm->mmap_sem);
		(void)do_munmap(ctx->mm, info->mmap_base, info->mmap_size);
		up_write(&ctx->mm->mmap_sem);
	}
	if (info->ring_pages && info->ring_pages != info->internal_pages)
		kfree(info->ring_pages);
	info->ring_pages = nullptr;
	info->nr = 0;
}

static int aio_setup_ring(kioctx *ctx)
{
	aio_ring_info *info = &ctx->ring_info;
	mm_struct *mm = ctx->mm;
	// Two events more than requested, one of them for the slot that stays empty. For 128 requests
	// that is 32 + 32 * 130 = 4192 bytes, so two pages of 4096, and nr becomes (8192 - 32) / 32 =
	// 255.
	unsigned long size = sizeof(aio_ring) + sizeof(io_event) * ((unsigned long)ctx->max_reqs + 2);
	long nr_pages = (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);

	info->nr = 0;
	info->ring_pages = info->internal_pages;
	if (nr_pages > AIO_RING_PAGES) {
		info->ring_pages = (page **)kzalloc(sizeof(page *) * (unsigned long)nr_pages, GFP_KERNEL);
		if (!info->ring_pages)
			return -ENOMEM;
	}
	info->mmap_size = (unsigned long)nr_pages * PAGE_SIZE;
	down_write(&mm->mmap_sem);
	mm_sem_held_as(mm, current_mm());	/* the ring is made by the task making the context */
	info->mmap_base = do_mmap_pgoff(nullptr, 0, info->mmap_size, PROT_READ | PROT_WRITE,
					MAP_ANONYMOUS | MAP_PRIVATE, 0);
	if (IS_ERR((void *)info->mmap_base)) {
		up_write(&mm->mmap_sem);
		// Tells aio_free_ring that nothing was mapped.
		info->mmap_size = 0;
		aio_free_ring(ctx);
		return -EAGAIN;
	}
	// Holds the pages themselves, so completions can write through page_address from any context,
	// without the process's address space.
	info->nr_pages = get_user_pages(current, mm, info->mmap_base, (int)nr_pages, 1, 0, info->ring_pages,
					nullptr);
	up_write(&mm->mmap_sem);
	if (info->nr_pages != nr_pages) {
		// A negative result is an error code and not a count; a short positive one stays, so that
		// aio_free_ring puts just those pages.
		if (info->nr_pages < 0)
			info->nr_pages = 0;
		aio_free_ring(ctx);
		return -EAGAIN;
	}

	// The handle given to the process is the address of the ring, which is how it can read events
	// without a system call.
	ctx->user_id = info->mmap_base;
	info->nr = (unsigned)((nr_pages * PAGE_SIZE - sizeof(aio_ring)) / sizeof(io_event));
	aio_ring *ring = ring_header(info);
	ring->nr = info->nr;
	ring->id = (uint32_t)ctx->user_id;
	ring->head = ring->tail = 0;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(aio_ring);
	return 0;
}

static void ctx_rcu_free(rcu_head *head)
{
	kioctx *ctx = container_of(head, kioctx, rcu_head);
	kmem_cache_free(kioctx_cachep, ctx);
}

// The last reference: no request may be left.
static void __put_ioctx(kioctx *ctx)
{
	BUG_ON(reqs_active_hint(ctx));
	// The retry work uses the context and its mm, so it has to be finished before either goes.
	cancel_delayed_work_sync(&ctx->wq);
	aio_free_ring(ctx);
	mmdrop(ctx->mm);
	ctx->mm = nullptr;
	spin_lock_bh(&aio_nr_lock);
	aio_nr -= ctx->max_reqs;
	spin_unlock_bh(&aio_nr_lock);
	// The memory itself is released only after an RCU grace period.
	call_rcu(&ctx->rcu_head, ctx_rcu_free);
}

static void get_ioctx(kioctx *ctx) { atomic_inc(&ctx->users); }
static void put_ioctx(kioctx *ctx)
{
	if (atomic_dec_and_test(&ctx->users))
		__put_ioctx(ctx);
}

static kioctx *ioctx_alloc(unsigned nr_events)
{
	mm_struct *mm;
	int err;

	if (nr_events > AIO_MAX_EVENTS)
		return ERR_PTR(-EINVAL);
	if (nr_events > aio_max_nr)
		return ERR_PTR(-EAGAIN);

	kioctx *ctx = (kioctx *)kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	ctx->max_reqs = nr_events;
	mm = ctx->mm = current_mm();
	// Keeps the mm_struct itself in existence, which the ring's unmapping and the retry worker
	// need; __put_ioctx drops it.
	mmgrab(mm);
	atomic_set(&ctx->users, 1);
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->ring_info.ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);
	INIT_LIST_HEAD(&ctx->run_list);
	INIT_DELAYED_WORK(&ctx->wq, aio_kick_handler);

	err = aio_setup_ring(ctx);
	if (err < 0)
		goto out_freectx;

	// Charge the system-wide limit; a context still being freed may be
	// holding slots, so wait for those once.
	for (int tries = 0;; tries++) {
		spin_lock_bh(&aio_nr_lock);
		// The second comparison catches a sum that wraps round and would look small.
		bool fits = aio_nr + ctx->max_reqs <= aio_max_nr && aio_nr + ctx->max_reqs >= aio_nr;
		if (fits)
			aio_nr += ctx->max_reqs;
		spin_unlock_bh(&aio_nr_lock);
		if (fits)
			break;
		if (tries) {
			aio_free_ring(ctx);
			err = -EAGAIN;
			goto out_freectx;
		}
		synchronize_rcu();
	}

	// Published last: from here lookup_ioctx can find the context, so the ring and the charge must
	// be complete.
	spin_lock(&mm->ioctx_lock);
	hlist_add_head(&ctx->list, &mm->ioctx_list);
	spin_unlock(&mm->ioctx_lock);
	return ctx;

out_freectx:
	mmdrop(mm);
	kmem_cache_free(kioctx_cachep, ctx);
	return ERR_PTR(err);
}

static kioctx *lookup_ioctx(unsigned long ctx_id)
{
	mm_struct *mm = current_mm();
	hlist_node *n;

	// The reference is taken under the lock that io_destroy needs to unlink the context, so a
	// context found here cannot lose its last reference first.
	spin_guard g(&mm->ioctx_lock);
	for (n = mm->ioctx_list.first; n; n = n->next) {
		kioctx *ctx = container_of(n, kioctx, list);
		if (ctx->user_id == ctx_id && !ctx->dead) {
			get_ioctx(ctx);
			return ctx;
		}
	}
	return nullptr;
}

// ---------------------------------------------------------------------
// Requests.

// Slots free for completions. The head is the readers' and the user's:
// a stale one only undercounts what is free.
static unsigned aio_ring_avail(kioctx *ctx) __requires(ctx->ctx_lock)
{
	aio_ring_info *info = &ctx->ring_info;
	// One slot stays empty so that a full ring differs from an empty one. With nr 255 and head and
	// tail at 0, 254 are free; with the tail at 10 and the head still at 0, 244.
	return (READ_ONCE(ring_header(info)->head) + info->nr - 1 - ctx->ring_tail) % info->nr;
}

static kiocb *aio_get_req(kioctx *ctx)
{
	kiocb *req = (kiocb *)kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL);
	if (!req)
		return nullptr;
	req->ki_users = 2;	/* the submitter's and the I/O's */
	req->ki_key = 0;
	req->ki_ctx = ctx;
	INIT_LIST_HEAD(&req->ki_run_list);
	INIT_LIST_HEAD(&req->ki_list);

	bool ok = false;
	spin_lock_irq(&ctx->ctx_lock);
	// Each active request has a slot set aside from the start, because aio_complete has no way to
	// wait for room.
	if ((unsigned)ctx->reqs_active < aio_ring_avail(ctx)) {
		list_add(&req->ki_list, &ctx->active_reqs);
		ctx->reqs_active++;
		ok = true;
	}
	spin_unlock_irq(&ctx->ctx_lock);
	if (!ok) {
		kmem_cache_free(kiocb_cachep, req);
		return nullptr;
	}
	return req;
}

static void really_put_req(kioctx *ctx, kiocb *req) __requires(ctx->ctx_lock)
{
	if (req->ki_eventfd)
		eventfd_ctx_put(req->ki_eventfd);
	if (req->ki_dtor)
		req->ki_dtor(req);
	// More than one segment may live in an allocated array. A request that failed early still has
	// a null ki_iovec, which kfree accepts.
	if (req->ki_iovec != &req->ki_inline_vec)
		kfree(req->ki_iovec);
	kmem_cache_free(kiocb_cachep, req);
	ctx->reqs_active--;
	// Only a context being torn down has someone waiting for the count to reach zero.
	if (!ctx->reqs_active && ctx->dead)
		wake_up_all(&ctx->wait);
}

static void aio_fput_routine(work_struct *)
{
	spin_lock_irq(&fput_lock);
	while (!list_empty(&fput_head)) {
		kiocb *req = list_entry(fput_head.next, kiocb, ki_list);
		kioctx *ctx = req->ki_ctx;
		list_del(&req->ki_list);
		// fput may sleep, so both locks are free while it runs. The context stays because
		// __aio_put_req took a reference for this entry, dropped below once the request is gone.
		spin_unlock_irq(&fput_lock);

		fput(req->ki_filp);
		spin_lock_irq(&ctx->ctx_lock);
		really_put_req(ctx, req);
		spin_unlock_irq(&ctx->ctx_lock);
		put_ioctx(ctx);
		spin_lock_irq(&fput_lock);
	}
	spin_unlock_irq(&fput_lock);
}

// True when the request was freed (or handed to the deferred release).
static int __aio_put_req(kioctx *ctx, kiocb *req) __requires(ctx->ctx_lock)
{
	req->ki_users--;
	BUG_ON(req->ki_users < 0);
	if (req->ki_users)
		return 0;
	list_del(&req->ki_list);
	req->ki_cancel = nullptr;
	req->ki_retry = nullptr;

	// The file's last reference may sleep in its release: not here.
	if (atomic64_add_return(-1, &req->ki_filp->f_count) == 0) {
		// The count has just reached zero; it goes back to one so that the worker's fput is the
		// call that brings it down and releases the file.
		atomic64_set(&req->ki_filp->f_count, 1);
		get_ioctx(ctx);
		// The plain form is enough, as interrupts are already off under ctx_lock.
		spin_lock(&fput_lock);
		list_add(&req->ki_list, &fput_head);
		spin_unlock(&fput_lock);
		queue_work(aio_wq, &fput_work);
	} else {
		really_put_req(ctx, req);
	}
	return 1;
}

extern "C" int aio_put_req(kiocb *req)
{
	kioctx *ctx = req->ki_ctx;
	spin_guard_irq g(&ctx->ctx_lock);
	return __aio_put_req(ctx, req);
}

static void aio_queue_work(kioctx *ctx)
{
	// Orders the caller's insertion into run_list before the look at the wait queue. A sleeping
	// reader gets the work after one jiffy; otherwise it waits a tenth of a second, and further
	// kicks can join the same pass.
	smp_mb();
	unsigned long timeout = waitqueue_active(&ctx->wait) ? 1 : HZ / 10;
	queue_delayed_work(aio_wq, &ctx->wq, timeout);
}

// ctx is iocb->ki_ctx.
static void __queue_kicked_iocb(kioctx *ctx, kiocb *iocb) __requires(ctx->ctx_lock)
{
	if (list_empty(&iocb->ki_run_list)) {
		list_add_tail(&iocb->ki_run_list, &ctx->run_list);
		aio_queue_work(ctx);
	}
}

extern "C" int aio_complete(kiocb *iocb, long res, long res2);

// Entered and left with ctx_lock held; ctx is iocb->ki_ctx.
static void aio_run_iocb(kioctx *ctx, kiocb *iocb) __requires(ctx->ctx_lock)
{
	// The caller has its own reference on the request: aio_complete below may drop the I/O's.
	ssize_t (*retry)(kiocb *) = iocb->ki_retry;
	ssize_t ret;

	if (!retry) {
		printk("aio_run_iocb: iocb->ki_retry = NULL\n");
		return;
	}
	// Cleared before the retry method is called: kick_iocb queues only when it finds the bit
	// clear, so a kick that arrives during the call would otherwise be lost.
	clear_bit(KIF_KICKED, &iocb->ki_flags);
	list_del_init(&iocb->ki_run_list);
	spin_unlock_irq(&ctx->ctx_lock);

	if (test_bit(KIF_CANCELLED, &iocb->ki_flags)) {
		ret = -EINTR;
		aio_complete(iocb, (long)ret, 0);
		goto out;
	}
	ret = retry(iocb);
	// -EIOCBQUEUED means that aio_complete will be called later, -EIOCBRETRY that kick_iocb will
	// bring the request back. Other values are final results.
	if (ret != -EIOCBRETRY && ret != -EIOCBQUEUED)
		aio_complete(iocb, (long)ret, 0);
out:
	spin_lock_irq(&ctx->ctx_lock);
	if (ret == -EIOCBRETRY && test_bit(KIF_KICKED, &iocb->ki_flags))
		__queue_kicked_iocb(ctx, iocb);
}

// Runs every request waiting for a retry.
static int __aio_run_iocbs(kioctx *ctx) __requires(ctx->ctx_lock)
{
	LIST_HEAD(run_list);
	// Works on a private list, so a request kicked again during the pass lands on ctx->run_list
	// and waits for the next one. Entries on the private list still belong to ctx_lock, since
	// aio_complete can unlink them while it is dropped.
	list_splice_init(&ctx->run_list, &run_list);
	while (!list_empty(&run_list)) {
		kiocb *iocb = list_entry(run_list.next, kiocb, ki_run_list);
		list_del_init(&iocb->ki_run_list);
		iocb->ki_users++;	/* held while it runs */
		aio_run_iocb(ctx, iocb);
		__aio_put_req(ctx, iocb);
	}
	return !list_empty(&ctx->run_list);
}

static void aio_kick_handler(work_struct *work)
{
	kioctx *ctx = container_of(work, kioctx, wq.work);
	mm_struct *mm = ctx->mm;
	// The retry methods read and write user buffers, so the worker borrows the address space of
	// the process.
	use_mm(mm);
	spin_lock_irq(&ctx->ctx_lock);
	int requeue = __aio_run_iocbs(ctx);
	spin_unlock_irq(&ctx->ctx_lock);
	unuse_mm(mm);
	if (requeue)
		queue_delayed_work(aio_wq, &ctx->wq, 0);
}

extern "C" void kick_iocb(kiocb *iocb)
{
	if (is_sync_kiocb(iocb)) {
		set_bit(KIF_KICKED, &iocb->ki_flags);
		wake_up_process(iocb->ki_obj.tsk);
		return;
	}
	kioctx *ctx = iocb->ki_ctx;
	unsigned long flags;
	spin_lock_irqsave(&ctx->ctx_lock, flags);
	// The bit makes repeated kicks before the next run count as one.
	if (!test_and_set_bit(KIF_KICKED, &iocb->ki_flags))
		__queue_kicked_iocb(ctx, iocb);
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}
EXPORT_SYMBOL(kick_iocb);

extern "C" int aio_complete(kiocb *iocb, long res, long res2)
{
	if (is_sync_kiocb(iocb)) {
		BUG_ON(iocb->ki_users != 1);
		// The result is stored before ki_users drops to zero, which is what wait_on_sync_kiocb
		// tests before it reads the result.
		iocb->ki_user_data = (u64)res;
		iocb->ki_users = 0;
		wake_up_process(iocb->ki_obj.tsk);
		return 1;
	}

	kioctx *ctx = iocb->ki_ctx;
	aio_ring_info *info = &ctx->ring_info;
	unsigned long flags;
	spin_lock_irqsave(&ctx->ctx_lock, flags);
	// A request that completes while queued for a retry must not be run again.
	list_del_init(&iocb->ki_run_list);
	// A cancelled request was reported by its canceller.
	if (!test_bit(KIF_CANCELLED, &iocb->ki_flags)) {
		aio_ring *ring = ring_header(info);
		// Taken from the context and not from the header: the process can write the header, and
		// this index decides where the kernel writes.
		unsigned tail = ctx->ring_tail;
		io_event *event = ring_event(info, tail);
		event->obj = (u64)(unsigned long)iocb->ki_obj.user;
		event->data = iocb->ki_user_data;
		event->res = res;
		event->res2 = res2;
		smp_wmb();	/* the event before the tail that publishes it */
		// With nr 255, slot 254 is followed by slot 0.
		if (++tail >= info->nr)
			tail = 0;
		ctx->ring_tail = tail;
		ring->tail = tail;
		// Signalled after the tail has moved, so whoever wakes on the eventfd finds the event in
		// the ring.
		if (iocb->ki_eventfd)
			(void)eventfd_signal(iocb->ki_eventfd, 1);
	}
	// May free the request; only the context is used from here on.
	int ret = __aio_put_req(ctx, iocb);
	// Woken under the lock: a destroyer that saw the last request go
	// takes the lock before it frees the context.
	smp_mb();
	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
	return ret;
}

extern "C" ssize_t wait_on_sync_kiocb(kiocb *iocb)
{
	for (;;) {
		// Set before the test: a completion that falls between the test and io_schedule then makes
		// the task runnable again and is not missed.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!READ_ONCE(iocb->ki_users))
			break;
		io_schedule();
	}
	__set_current_state(TASK_RUNNING);
	return (ssize_t)iocb->ki_user_data;
}

// ---------------------------------------------------------------------
// Retry methods.

static void aio_advance_iovec(kiocb *iocb, ssize_t ret)
{
	// Moves the request's own segment array past the bytes done. With segments of 100 and 50 and
	// ret 120, the first is used up, the second starts 20 further on with 30 left, and ki_left is
	// 30.
	iovec *iov = &iocb->ki_iovec[iocb->ki_cur_seg];
	while (iocb->ki_cur_seg < iocb->ki_nr_segs && ret > 0) {
		ssize_t len = (ssize_t)iov->iov_len < ret ? (ssize_t)iov->iov_len : ret;
		iov->iov_base = (char *)iov->iov_base + len;
		iov->iov_len -= (size_t)len;
		iocb->ki_left -= (size_t)len;
		ret -= len;
		if (iov->iov_len == 0) {
			iocb->ki_cur_seg++;
			iov++;
		}
	}
}

// Progress lives in ki_cur_seg, ki_left and ki_pos, so a call after -EIOCBRETRY goes on where the
// last one stopped.
static ssize_t aio_rw_vect_retry(kiocb *iocb)
{
	file *f = iocb->ki_filp;
	inode *ino = f->f_mapping->host;
	ssize_t (*rw_op)(kiocb *, const iovec *, unsigned long, loff_t);
	ssize_t ret = 0;
	bool is_read = iocb->ki_opcode == IOCB_CMD_PREADV || iocb->ki_opcode == IOCB_CMD_PREAD;

	rw_op = is_read ? f->f_op->aio_read : f->f_op->aio_write;
	if (iocb->ki_pos < 0)
		return -EINVAL;
	// Repeats after a short transfer until all is done, an error or the end of the file. A read
	// from a FIFO or socket stops after the first data, since asking for more could wait for data
	// that does not come.
	do {
		ret = rw_op(iocb, &iocb->ki_iovec[iocb->ki_cur_seg], iocb->ki_nr_segs - iocb->ki_cur_seg,
			    iocb->ki_pos);
		// The method has moved ki_pos itself.
		if (ret > 0)
			aio_advance_iovec(iocb, ret);
	} while (ret > 0 && iocb->ki_left > 0 &&
		 (!is_read || (!S_ISFIFO(ino->i_mode) && !S_ISSOCK(ino->i_mode))));

	// Reports the total and not just the last step. A write of 8192 bytes that moved 4096 and then
	// met -ENOSPC returns 4096 through the test below.
	if (ret == 0 || iocb->ki_left == 0)
		ret = (ssize_t)(iocb->ki_nbytes - iocb->ki_left);
	// A write that moved some bytes reports them, not the later error.
	if (!is_read && ret < 0 && ret != -EIOCBQUEUED && ret != -EIOCBRETRY &&
	    iocb->ki_nbytes - iocb->ki_left)
		ret = (ssize_t)(iocb->ki_nbytes - iocb->ki_left);
	return ret;
}

// The second argument is the datasync flag: 1 here, 0 in aio_fsync.
static ssize_t aio_fdsync(kiocb *iocb)
{
	file *f = iocb->ki_filp;
	return f->f_op->aio_fsync ? f->f_op->aio_fsync(iocb, 1) : -EINVAL;
}

static ssize_t aio_fsync(kiocb *iocb)
{
	file *f = iocb->ki_filp;
	return f->f_op->aio_fsync ? f->f_op->aio_fsync(iocb, 0) : -EINVAL;
}

static ssize_t aio_setup_vectored_rw(int type, kiocb *kiocb)
{
	// On entry ki_buf points to the user's iovec array and ki_nbytes holds its length in segments.
	// One segment fits ki_inline_vec; more get an array that really_put_req frees.
	ssize_t ret = rw_copy_check_uvector(type, (iovec *)kiocb->ki_buf, kiocb->ki_nbytes, 1,
					    &kiocb->ki_inline_vec, &kiocb->ki_iovec);
	if (ret < 0)
		return ret;
	// Has to be saved before ki_nbytes changes its meaning from segments to bytes. Three segments
	// of 512 bytes give ki_nr_segs 3 and ki_nbytes 1536.
	kiocb->ki_nr_segs = kiocb->ki_nbytes;
	kiocb->ki_cur_seg = 0;
	kiocb->ki_nbytes = kiocb->ki_left = (size_t)ret;
	return 0;
}

static ssize_t aio_setup_single_vector(kiocb *kiocb)
{
	kiocb->ki_iovec = &kiocb->ki_inline_vec;
	kiocb->ki_iovec->iov_base = kiocb->ki_buf;
	kiocb->ki_iovec->iov_len = kiocb->ki_left;
	kiocb->ki_nr_segs = 1;
	kiocb->ki_cur_seg = 0;
	return 0;
}

// Checks access and prepares the segments, then sets ki_retry as the last step; nothing has been
// started when an error is returned.
static ssize_t aio_setup_iocb(kiocb *kiocb)
{
	file *f = kiocb->ki_filp;

	switch (kiocb->ki_opcode) {
	case IOCB_CMD_PREAD:
	case IOCB_CMD_PWRITE: {
		bool rd = kiocb->ki_opcode == IOCB_CMD_PREAD;
		if (!(file_mode_hint(f) & (rd ? FMODE_READ : FMODE_WRITE)))
			return -EBADF;
		// The direction is that of memory: a read from the file writes to the user's buffer.
		if (!access_ok(rd ? VERIFY_WRITE : VERIFY_READ, kiocb->ki_buf, kiocb->ki_left))
			return -EFAULT;
		TRY(security_file_permission(f, rd ? MAY_READ : MAY_WRITE));
		aio_setup_single_vector(kiocb);
		if (!(rd ? f->f_op->aio_read : f->f_op->aio_write))
			return -EINVAL;
		kiocb->ki_retry = aio_rw_vect_retry;
		return 0;
	}
	case IOCB_CMD_PREADV:
	case IOCB_CMD_PWRITEV: {
		bool rd = kiocb->ki_opcode == IOCB_CMD_PREADV;
		if (!(file_mode_hint(f) & (rd ? FMODE_READ : FMODE_WRITE)))
			return -EBADF;
		TRY(security_file_permission(f, rd ? MAY_READ : MAY_WRITE));
		TRY(aio_setup_vectored_rw(rd ? READ : WRITE, kiocb));
		if (!(rd ? f->f_op->aio_read : f->f_op->aio_write))
			return -EINVAL;
		kiocb->ki_retry = aio_rw_vect_retry;
		return 0;
	}
	case IOCB_CMD_FDSYNC:
	case IOCB_CMD_FSYNC:
		if (!f->f_op->aio_fsync)
			return -EINVAL;
		kiocb->ki_retry = kiocb->ki_opcode == IOCB_CMD_FDSYNC ? aio_fdsync : aio_fsync;
		return 0;
	default:
		return -EINVAL;
	}
}

static int io_submit_one(kioctx *ctx, iocb *user_iocb, iocb *iocb)
{
	if (iocb->aio_reserved1 || iocb->aio_reserved2)
		return -EINVAL;
	if ((int64_t)iocb->aio_nbytes < 0)
		return -EINVAL;

	file *f = fget(iocb->aio_fildes);
	if (!f)
		return -EBADF;
	kiocb *req = aio_get_req(ctx);
	if (!req) {
		// Finished requests may still sit on the deferred release.
		flush_workqueue(aio_wq);
		req = aio_get_req(ctx);
	}
	if (!req) {
		fput(f);
		return -EAGAIN;
	}
	// From here the request owns the file reference, so the error path puts only the request.
	req->ki_filp = f;
	ssize_t ret;
	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		eventfd_ctx *e = eventfd_ctx_fdget((int)iocb->aio_resfd);
		if (IS_ERR(e)) {
			ret = PTR_ERR(e);
			goto out_put_req;
		}
		req->ki_eventfd = e;
	}
	{
		// Tells the process the same key as ki_key; sys_io_cancel reads it back and compares the
		// two.
		uint32_t key = 0;
		if (copy_to_user(&user_iocb->aio_key, &key, sizeof(key))) {
			ret = -EFAULT;
			goto out_put_req;
		}
	}
	req->ki_obj.user = user_iocb;
	req->ki_user_data = iocb->aio_data;
	req->ki_pos = iocb->aio_offset;
	req->ki_buf = (char *)(unsigned long)iocb->aio_buf;
	req->ki_left = req->ki_nbytes = iocb->aio_nbytes;
	req->ki_opcode = iocb->aio_lio_opcode;
	req->ki_iovec = &req->ki_inline_vec;

	ret = aio_setup_iocb(req);
	if (ret)
		goto out_put_req;

	// Results of the I/O itself, failures included, go to the ring. The return value speaks only
	// of the submission and is 0 from here on.
	spin_lock_irq(&ctx->ctx_lock);
	aio_run_iocb(ctx, req);
	while (!list_empty(&ctx->run_list))
		__aio_run_iocbs(ctx);
	spin_unlock_irq(&ctx->ctx_lock);
	aio_put_req(req);
	return 0;

out_put_req:
	// The I/O was not started, so nobody else will drop its reference: both go here, and the
	// second put frees the request.
	aio_put_req(req);
	aio_put_req(req);
	return (int)ret;
}

// ---------------------------------------------------------------------
// Reading events.

static int aio_read_evt(kioctx *ctx, io_event *ent)
{
	aio_ring_info *info = &ctx->ring_info;
	aio_ring *ring = ring_header(info);
	int ret = 0;

	// A cheap look without the lock; the comparison is repeated under it, as another reader may
	// take the event meanwhile.
	if (READ_ONCE(ring->head) == READ_ONCE(ring->tail))
		return 0;
	spin_lock(&info->ring_lock);
	// The process can store any value here, so it is brought into range before it is used as an
	// index: with nr 255, a head of 300 becomes 45.
	unsigned head = ring->head % info->nr;
	if (head != ring->tail) {
		*ent = *ring_event(info, head);
		smp_mb();	/* the copy before the head that frees the slot */
		ring->head = (head + 1) % info->nr;
		ret = 1;
	}
	spin_unlock(&info->ring_lock);
	return ret;
}

static long read_events(kioctx *ctx, long min_nr, long nr, io_event *event, timespec *timeout)
{
	unsigned long start = jiffies;
	long i = 0;
	int ret = 0;
	io_event ent;
	bool retried = false;

again:
	while (i < nr) {
		ret = aio_read_evt(ctx, &ent);
		if (ret <= 0)
			break;
		ret = -EFAULT;
		if (copy_to_user(event + i, &ent, sizeof(ent)))
			break;	/* the event is consumed and lost */
		ret = 0;
		i++;
	}
	// Covers min_nr 0 as well, which therefore collects what is there without sleeping.
	if (i >= min_nr)
		return i;
	if (ret)
		return ret;
	// Once per call, kicked requests are run right here instead of waiting for the worker; they
	// may complete and fill the ring.
	if (!retried) {
		retried = true;
		spin_lock_irq(&ctx->ctx_lock);
		bool had = !list_empty(&ctx->run_list);
		if (had)
			__aio_run_iocbs(ctx);
		spin_unlock_irq(&ctx->ctx_lock);
		if (had)
			goto again;
	}

	long remaining = MAX_SCHEDULE_TIMEOUT;
	unsigned long deadline = 0;
	bool timed_out = false;
	if (timeout) {
		timespec ts;
		if (copy_from_user(&ts, timeout, sizeof(ts)))
			return -EFAULT;
		// Counted from entry, so the time spent above is part of the timeout. A timeout of zero
		// gives a deadline that has passed already, and the loop below looks at the ring once more
		// before it gives up.
		deadline = start + timespec_to_jiffies(&ts);
		if (!time_after(deadline, jiffies))
			timed_out = true;
	}

	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	ret = 0;
	while (i < nr) {
		// Queued before the ring is read, so that a completion arriving after the read still wakes
		// this task.
		prepare_to_wait_exclusive(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
		if (aio_read_evt(ctx, &ent)) {
			// The copy may fault and sleep, which needs the running state.
			__set_current_state(TASK_RUNNING);
			if (copy_to_user(event + i, &ent, sizeof(ent))) {
				ret = -EFAULT;
				break;
			}
			i++;
			continue;
		}
		// Past min_nr the loop still drains what is ready, up to nr, but no longer sleeps.
		if (i >= min_nr)
			break;
		if (ctx->dead) {
			ret = -EINVAL;
			break;
		}
		if (timed_out)
			break;
		if (timeout) {
			remaining = (long)(deadline - jiffies);
			if (remaining <= 0) {
				timed_out = true;
				continue;
			}
		}
		// With requests in flight the sleep is accounted as waiting for I/O.
		if (reqs_active_hint(ctx))
			io_schedule_timeout(remaining);
		else
			schedule_timeout(remaining);
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
	}
	finish_wait(&ctx->wait, &wait);
	// Events already handed over take precedence over an error or a signal.
	return i ? i : ret;
}

// ---------------------------------------------------------------------
// Destruction.

static void wait_for_all_aios(kioctx *ctx)
{
	wait_event(ctx->wait, !reqs_active_hint(ctx));
	// The last completer may still be waking us under the lock.
	spin_lock_irq(&ctx->ctx_lock);
	spin_unlock_irq(&ctx->ctx_lock);
}

// A cancel method is handed a reference of its own, which it drops (as
// io_cancel hands it one); each request leaves the active list first so
// that nothing finds it twice.
static void aio_cancel_all(kioctx *ctx)
{
	io_event res;
	spin_lock_irq(&ctx->ctx_lock);
	ctx->dead = 1;
	while (!list_empty(&ctx->active_reqs)) {
		kiocb *iocb = list_entry(ctx->active_reqs.next, kiocb, ki_list);
		list_del_init(&iocb->ki_list);
		int (*cancel)(kiocb *, io_event *) = iocb->ki_cancel;
		set_bit(KIF_CANCELLED, &iocb->ki_flags);
		if (cancel) {
			// The reference keeps the request in place while the lock is dropped for the call. The
			// loop then starts again from the head of the list, as others may have changed it
			// meanwhile.
			iocb->ki_users++;
			spin_unlock_irq(&ctx->ctx_lock);
			cancel(iocb, &res);
			spin_lock_irq(&ctx->ctx_lock);
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);
}

// Uses up the reference that the caller got from its lookup.
static void io_destroy(kioctx *ioctx)
{
	mm_struct *mm = current_mm();
	spin_lock(&mm->ioctx_lock);
	// Decided under ioctx_lock, so of two concurrent destroyers only one unlinks the context and
	// drops the list's reference.
	int was_dead = ioctx->dead;
	ioctx->dead = 1;
	if (!was_dead)
		hlist_del(&ioctx->list);
	spin_unlock(&mm->ioctx_lock);
	if (!was_dead)
		put_ioctx(ioctx);	/* the list's */

	aio_cancel_all(ioctx);
	wait_for_all_aios(ioctx);
	// Readers asleep in read_events wake, see dead and return -EINVAL, or the events they already
	// have.
	wake_up_all(&ioctx->wait);
	put_ioctx(ioctx);	/* the lookup's */
}

extern "C" void exit_aio(mm_struct *mm)
{
	// Takes one context at a time, because cancelling and waiting can sleep and the spinlock
	// cannot be held across that.
	for (;;) {
		spin_lock(&mm->ioctx_lock);
		hlist_node *n = mm->ioctx_list.first;
		if (n)
			hlist_del(n);
		spin_unlock(&mm->ioctx_lock);
		if (!n)
			break;
		kioctx *ctx = container_of(n, kioctx, list);
		aio_cancel_all(ctx);
		wait_for_all_aios(ctx);
		cancel_delayed_work_sync(&ctx->wq);
		if (atomic_read(&ctx->users) != 1)
			printk(KERN_DEBUG "exit_aio:ioctx still alive: %d %d %d\n", atomic_read(&ctx->users),
			       ctx->dead, reqs_active_hint(ctx));
		put_ioctx(ctx);
	}
}

// ---------------------------------------------------------------------
// System calls.

extern "C" long sys_io_setup(unsigned nr_events, unsigned long *ctxp)
{
	unsigned long ctx;
	if (copy_from_user(&ctx, ctxp, sizeof(ctx)))
		return -EFAULT;
	// The process has to clear the variable first; a value left in it is refused as a handle in
	// use.
	if (ctx || nr_events == 0)
		return -EINVAL;
	kioctx *ioctx = ioctx_alloc(nr_events);
	if (IS_ERR(ioctx))
		return PTR_ERR(ioctx);
	if (copy_to_user(ctxp, &ioctx->user_id, sizeof(ioctx->user_id))) {
		// io_destroy drops a lookup's reference besides the list's, and there was no lookup here.
		get_ioctx(ioctx);
		io_destroy(ioctx);
		return -EFAULT;
	}
	return 0;
}

extern "C" long sys_io_destroy(unsigned long ctx)
{
	kioctx *ioctx = lookup_ioctx(ctx);
	if (!ioctx)
		return -EINVAL;
	io_destroy(ioctx);
	return 0;
}

// 32-bit callers hand in an array of 32-bit pointers; each is widened as
// it is read, so the records are fetched with the caller's own limit.
static long do_io_submit(unsigned long ctx_id, long nr, void *iocbpp, bool compat)
{
	const size_t ptr_size = compat ? sizeof(u32) : sizeof(iocb *);
	if (nr < 0)
		return -EINVAL;
	// Keeps nr * ptr_size below from overflowing.
	if ((unsigned long)nr > 0x0fffffffffffffffUL / ptr_size)
		nr = (long)(0x0fffffffffffffffUL / ptr_size);
	if (!access_ok(VERIFY_READ, iocbpp, (unsigned long)nr * ptr_size))
		return -EFAULT;
	kioctx *ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;

	long i;
	int ret = 0;
	for (i = 0; i < nr; i++) {
		iocb *user_iocb = nullptr;
		iocb tmp;
		int fault;
		if (compat) {
			u32 p32;
			fault = copy_from_user(&p32, (u32 *)iocbpp + i, sizeof(p32)) != 0;
			user_iocb = (iocb *)(unsigned long)p32;
		} else {
			fault = copy_from_user(&user_iocb, (iocb **)iocbpp + i, sizeof(user_iocb)) != 0;
		}
		// The record is copied once and only the copy is examined, so later changes by the process
		// have no effect. Its user address is kept to identify the request.
		if (fault || copy_from_user(&tmp, user_iocb, sizeof(tmp))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_iocb, &tmp);
		if (ret)
			break;
		cond_resched();
	}
	put_ioctx(ctx);
	// An error shows only if the first request failed: when the third of five is refused, the
	// result is 2.
	return i ? i : ret;
}

extern "C" long sys_io_submit(unsigned long ctx_id, long nr, iocb **iocbpp)
{
	return do_io_submit(ctx_id, nr, iocbpp, false);
}

extern "C" long compat_sys_io_submit(u32 ctx_id, s32 nr, u32 iocbpp)
{
	constexpr long MAX_COMPAT_SUBMITS = 512;
	if (nr < 0)
		return -EINVAL;
	return do_io_submit(ctx_id, nr > MAX_COMPAT_SUBMITS ? MAX_COMPAT_SUBMITS : nr, (void *)(unsigned long)iocbpp, true);
}

extern "C" long sys_io_cancel(unsigned long ctx_id, iocb *user_iocb, io_event *result)
{
	uint32_t key;
	if (copy_from_user(&key, &user_iocb->aio_key, sizeof(key)))
		return -EFAULT;
	kioctx *ctx = lookup_ioctx(ctx_id);
	if (!ctx)
		return -EINVAL;

	int (*cancel)(kiocb *, io_event *) = nullptr;
	kiocb *kiocb = nullptr;
	spin_lock_irq(&ctx->ctx_lock);
	list_head *pos;
	list_for_each(pos, &ctx->active_reqs) {
		struct kiocb *k = list_entry(pos, struct kiocb, ki_list);
		// A request is known by the user address of its iocb together with the key written at
		// submission.
		if (k->ki_obj.user == user_iocb && k->ki_key == key) {
			kiocb = k;
			cancel = k->ki_cancel;
			if (cancel) {
				// Only a request with a cancel method gets a reference, so only such a one may be
				// touched after the lock is dropped.
				k->ki_users++;
				set_bit(KIF_CANCELLED, &k->ki_flags);
			}
			break;
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);

	long ret = -EINVAL;
	if (kiocb && cancel) {
		io_event tmp = {};
		// Filled in before the call, as the method drops the reference that keeps the request
		// alive.
		tmp.obj = (u64)(unsigned long)kiocb->ki_obj.user;
		tmp.data = kiocb->ki_user_data;
		ret = cancel(kiocb, &tmp);
		// The event of a cancelled request goes to this buffer and not to the ring, where
		// KIF_CANCELLED suppresses it.
		if (!ret && copy_to_user(result, &tmp, sizeof(tmp)))
			ret = -EFAULT;
	}
	put_ioctx(ctx);
	return ret;
}

extern "C" long sys_io_getevents(unsigned long ctx_id, long min_nr, long nr, io_event *events,
				 timespec *timeout)
{
	kioctx *ioctx = lookup_ioctx(ctx_id);
	long ret = -EINVAL;
	if (ioctx) {
		if (min_nr <= nr && min_nr >= 0)
			ret = read_events(ioctx, min_nr, nr, events, timeout);
		put_ioctx(ioctx);
	}
	return ret;
}

static int __init aio_setup(void)
{
	// SLAB_PANIC stops the boot if a cache cannot be made, so the pointers need no test.
	kiocb_cachep = kmem_cache_create("kiocb", sizeof(kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	kioctx_cachep = kmem_cache_create("kioctx", sizeof(kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	aio_wq = create_workqueue("aio");
	return 0;
}
__initcall(aio_setup);
