// kcopyd: copies one region to up to eight others through a client's own
// preallocated pages, in pieces of at most 128 sectors with eight in flight;
// the client's "kcopyd" thread moves the jobs on and runs the callbacks.
#include "vorix/export.h"
#include "vorix/dm-io.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/bio.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

// Sizes are in 512-byte sectors, so a full piece is 64 KiB. With 4 KiB pages a page holds 8
// sectors and PAGES_PER_SUB_JOB comes to 128 / 8 = 16.
#define SUB_JOB_SIZE 128
#define PAGES_PER_SUB_JOB (SUB_JOB_SIZE / (PAGE_SIZE >> 9))
#define SPLIT_COUNT 8

struct dm_kcopyd_client {
	spinlock_t lock;
	page_list *pages;		/* guarded by lock */
	unsigned nr_pages;
	// Matches the length of the pages list. It equals nr_pages again once no job holds pages,
	// which dm_kcopyd_client_destroy checks.
	unsigned nr_free_pages;		/* guarded by lock */
	dm_io_client *io_client;
	wait_queue_head_t destroyq;
	// Counts pieces, small copies and split parents from their start until their callback has
	// returned. The drop to zero wakes destroyq.
	atomic_t nr_jobs;
	mempool_t *job_pool;
	workqueue *kcopyd_wq;
	work_item kcopyd_work;
	spinlock_t job_lock;
	// A job moves pages → io (read, then write) → complete.
	list_head complete_jobs __guarded_by(job_lock);
	list_head io_jobs __guarded_by(job_lock);
	list_head pages_jobs __guarded_by(job_lock);
};

namespace {

// A job's stages (read, write, completion) run one at a time, each handed
// the job through the client's lists under its job_lock (list): the fields
// below are the stage's own. A parent's errors are the exception: its
// pieces' completions merge theirs under the parent's lock.
struct kcopyd_job {
	dm_kcopyd_client *kc;
	list_head list;
	unsigned long flags;
	int read_err;
	unsigned long write_err;
	int rw;
	dm_io_region source;
	unsigned num_dests;
	dm_io_region dests[DM_KCOPYD_MAX_REGIONS];
	sector_t offset;
	// Null until run_pages_job succeeds. Empty copies and split parents keep it null, and
	// run_complete_job then has nothing to give back.
	page_list *pages;
	dm_kcopyd_notify_fn fn;
	void *context;
	// A copy of SUB_JOB_SIZE or more is a parent handing out pieces.
	mutex lock;
	// Chains of pieces still running for a parent, not pieces left to copy.
	atomic_t sub_jobs;
	// Sectors already handed out to pieces, whether or not they have been copied yet.
	sector_t progress __guarded_by(lock);
};

constinit kmem_cache *_job_cache = nullptr;

void drop_pages(page_list *pl)
{
	while (pl) {
		page_list *next = pl->next;
		__free_page(pl->page);
		kfree(pl);
		pl = next;
	}
}

// Takes n pages off the free list; none when fewer are free.
page_list *kcopyd_get_pages(dm_kcopyd_client *kc, unsigned n)
{
	// n must be at least 1, because the head page is taken before the loop counts the rest. A
	// short list is left untouched, so a waiting job holds no partial set that could block others.
	unsigned long flags;
	spin_lock_irqsave(&kc->lock, flags);
	if (kc->nr_free_pages < n) {
		spin_unlock_irqrestore(&kc->lock, flags);
		return nullptr;
	}
	page_list *head = kc->pages, *pl = head;
	for (unsigned i = 1; i < n; i++)
		pl = pl->next;
	kc->pages = pl->next;
	pl->next = nullptr;
	kc->nr_free_pages -= n;
	spin_unlock_irqrestore(&kc->lock, flags);
	return head;
}

void kcopyd_put_pages(dm_kcopyd_client *kc, page_list *pl)
{
	unsigned long flags;
	spin_lock_irqsave(&kc->lock, flags);
	while (pl) {
		page_list *next = pl->next;
		pl->next = kc->pages;
		kc->pages = pl;
		kc->nr_free_pages++;
		pl = next;
	}
	spin_unlock_irqrestore(&kc->lock, flags);
}

void wake(dm_kcopyd_client *kc) { queue_work(kc->kcopyd_wq, &kc->kcopyd_work); }

// I/O completion adds jobs from interrupt context.
void push(list_head *jobs, kcopyd_job *job)
{
	unsigned long flags;
	spin_lock_irqsave(&job->kc->job_lock, flags);
	list_add_tail(&job->list, jobs);
	spin_unlock_irqrestore(&job->kc->job_lock, flags);
}

void push_head(list_head *jobs, kcopyd_job *job)
{
	unsigned long flags;
	spin_lock_irqsave(&job->kc->job_lock, flags);
	list_add(&job->list, jobs);
	spin_unlock_irqrestore(&job->kc->job_lock, flags);
}

kcopyd_job *pop(list_head *jobs, dm_kcopyd_client *kc)
{
	unsigned long flags;
	spin_lock_irqsave(&kc->job_lock, flags);
	kcopyd_job *job = list_empty(jobs) ? nullptr : list_first_entry(jobs, kcopyd_job, list);
	if (job)
		list_del(&job->list);
	spin_unlock_irqrestore(&kc->job_lock, flags);
	return job;
}

int run_complete_job(kcopyd_job *job)
{
	dm_kcopyd_client *kc = job->kc;
	dm_kcopyd_notify_fn fn = job->fn;
	void *context = job->context;
	int read_err = job->read_err;
	unsigned long write_err = job->write_err;
	if (job->pages)
		kcopyd_put_pages(kc, job->pages);
	// The job is freed before the callback runs, hence the copies taken above. For a piece the
	// callback is segment_complete, which allocates the next piece from this same pool and can use
	// the element just returned.
	mempool_free(job, kc->job_pool);
	fn(read_err, write_err, context);
	// Dropped after the callback, so dm_kcopyd_client_destroy cannot go on while a callback is
	// still running.
	if (atomic_dec_and_test(&kc->nr_jobs))
		wake_up(&kc->destroyq);
	return 0;
}

// Runs at the end of a read or a write and only moves the job between lists, leaving callbacks and
// further I/O to the worker. A finished read turns into a write of the same pages; a finished
// write is complete.
void complete_io(unsigned long error, void *context)
{
	auto *job = (kcopyd_job *)context;
	dm_kcopyd_client *kc = job->kc;
	if (error) {
		if (job->rw == WRITE)
			job->write_err |= error;
		else
			job->read_err = 1;
		// Without the ignore flag a failed read skips the write stage. With it the error stays
		// recorded and the job goes on as if the I/O had succeeded.
		if (!(job->flags & DM_KCOPYD_IGNORE_ERROR)) {
			push(&kc->complete_jobs, job);
			wake(kc);
			return;
		}
	}
	if (job->rw == WRITE) {
		push(&kc->complete_jobs, job);
	} else {
		job->rw = WRITE;
		push(&kc->io_jobs, job);
	}
	wake(kc);
}

int run_io_job(kcopyd_job *job)
{
	// The same page list serves both directions: the read fills it from the source, the write
	// sends it to num_dests regions at once. The null last argument and the notify entry make
	// dm_io report through complete_io, not to this caller.
	dm_io_request req = {.bi_rw = job->rw | (1 << BIO_RW_SYNCIO) | (1 << BIO_RW_UNPLUG),
			     .mem = {.type = DM_IO_PAGE_LIST,
				     .offset = (unsigned)(job->offset << 9),
				     .ptr = {.pl = job->pages}},
			     .notify = {complete_io, job},
			     .client = job->kc->io_client};
	if (job->rw == READ)
		return dm_io(&req, 1, &job->source, nullptr);
	return dm_io(&req, job->num_dests, job->dests, nullptr);
}

// 1 while the free list is short: the job waits for pages coming back.
int run_pages_job(kcopyd_job *job)
{
	// Rounds up to whole pages. With 4 KiB pages, a count of 20 at offset 0 gives (20 + 7) / 8 = 3
	// pages.
	unsigned n = (unsigned)((job->dests[0].count + job->offset + (PAGE_SIZE >> 9) - 1) / (PAGE_SIZE >> 9));
	job->pages = kcopyd_get_pages(job->kc, n);
	if (!job->pages)
		return 1;
	push(&job->kc->io_jobs, job);
	return 0;
}

// Runs fn on jobs from the front until the list is empty or one cannot proceed. After a result of
// 0 the job must not be touched here: it may have been freed or be in another stage already.
void process_jobs(list_head *jobs, dm_kcopyd_client *kc, int (*fn)(kcopyd_job *))
{
	kcopyd_job *job;
	while ((job = pop(jobs, kc))) {
		int r = fn(job);
		// The I/O could not be started, so complete_io will not see this job. The error is
		// recorded for the current direction and the job goes to completion from here.
		if (r < 0) {
			if (job->rw == WRITE)
				job->write_err = ~0UL;
			else
				job->read_err = 1;
			push(&kc->complete_jobs, job);
			wake(kc);
			break;
		}
		if (r > 0) {
			// Back to the front, so a job short of pages keeps its turn. No wake is needed: the
			// pages it waits for belong to jobs whose own completion wakes the worker.
			push_head(jobs, job);
			break;
		}
	}
}

void do_work(work_item *work)
{
	dm_kcopyd_client *kc = container_of(work, dm_kcopyd_client, kcopyd_work);
	// Completions go first because they return pages, which the page stage can then hand to
	// waiting jobs, which the I/O stage starts in the same pass.
	process_jobs(&kc->complete_jobs, kc, run_complete_job);
	process_jobs(&kc->pages_jobs, kc, run_pages_job);
	process_jobs(&kc->io_jobs, kc, run_io_job);
}

void dispatch_job(kcopyd_job *job)
{
	dm_kcopyd_client *kc = job->kc;
	atomic_inc(&kc->nr_jobs);
	// An empty copy needs neither pages nor I/O and goes straight to its callback, still on the
	// worker.
	push(job->source.count ? &kc->pages_jobs : &kc->complete_jobs, job);
	wake(kc);
}

// Every piece's completion hands out the next piece of the parent; the last
// one to find nothing left completes the parent on the worker.
void segment_complete(int read_err, unsigned long write_err, void *context)
{
	auto *job = (kcopyd_job *)context;
	dm_kcopyd_client *kc = job->kc;
	sector_t count = 0, progress = 0;
	mutex_lock(&job->lock);
	if (read_err)
		job->read_err = 1;
	job->write_err |= write_err;
	// After an error no further piece is handed out, unless errors are ignored; the pieces in
	// flight just run out.
	if ((!job->read_err && !job->write_err) || (job->flags & DM_KCOPYD_IGNORE_ERROR)) {
		// For a parent of 1100 sectors the first eight pieces take 1024, and the first of them to
		// finish hands out the last 76. Later completions get count 0 and end their chain.
		count = job->source.count - job->progress;
		if (count > SUB_JOB_SIZE)
			count = SUB_JOB_SIZE;
		progress = job->progress;
		job->progress += count;
	}
	mutex_unlock(&job->lock);
	if (count) {
		auto *sub = (kcopyd_job *)mempool_alloc(kc->job_pool, GFP_NOIO);
		// The piece inherits client, flags, direction and destinations from the parent. Its errors
		// are cleared because the parent may already carry some under the ignore flag.
		memcpy((void *)sub, (const void *)job, sizeof(*sub));
		sub->read_err = 0;
		sub->write_err = 0;
		sub->source.sector += progress;
		sub->source.count = count;
		for (unsigned i = 0; i < sub->num_dests; i++) {
			sub->dests[i].sector += progress;
			sub->dests[i].count = count;
		}
		sub->fn = segment_complete;
		sub->context = job;
		dispatch_job(sub);
	} else if (atomic_dec_and_test(&job->sub_jobs)) {
		push(&kc->complete_jobs, job);
		wake(kc);
	}
}

void split_job(kcopyd_job *job)
{
	atomic_inc(&job->kc->nr_jobs);
	// Set to the full number before the first chain starts, so chains that end early cannot
	// complete the parent while others are still being launched.
	atomic_set(&job->sub_jobs, SPLIT_COUNT);
	for (int i = 0; i < SPLIT_COUNT; i++)
		segment_complete(0, 0UL, job);
}

} // namespace

extern "C" {

int dm_kcopyd_copy(dm_kcopyd_client *kc, dm_io_region *from, unsigned num_dests, dm_io_region *dests,
		   unsigned flags, dm_kcopyd_notify_fn fn, void *context)
{
	BUG_ON(num_dests > DM_KCOPYD_MAX_REGIONS || !num_dests);
	auto *job = (kcopyd_job *)mempool_alloc(kc->job_pool, GFP_NOIO);
	memset((void *)job, 0, sizeof(*job));
	job->kc = kc;
	job->flags = flags;
	job->rw = READ;
	job->source = *from;
	job->num_dests = num_dests;
	memcpy(job->dests, dests, sizeof(*dests) * num_dests);
	job->fn = fn;
	job->context = context;
	// Exactly 128 sectors already count as a split: the first chain takes the lot and the other
	// seven end at once.
	if (job->source.count < SUB_JOB_SIZE) {
		dispatch_job(job);
	} else {
		mutex_init(&job->lock);
		split_job(job);
	}
	return 0;
}

int dm_kcopyd_client_create(unsigned nr_pages, dm_kcopyd_client **result)
{
	// The pool must cover one full piece, or run_pages_job would wait for pages that can never
	// come.
	if (nr_pages < PAGES_PER_SUB_JOB)
		nr_pages = PAGES_PER_SUB_JOB;
	auto *kc = (dm_kcopyd_client *)kzalloc(sizeof(dm_kcopyd_client), GFP_KERNEL);
	if (!kc)
		return -ENOMEM;
	spin_lock_init(&kc->lock);
	spin_lock_init(&kc->job_lock);
	INIT_LIST_HEAD(&kc->complete_jobs);
	INIT_LIST_HEAD(&kc->io_jobs);
	INIT_LIST_HEAD(&kc->pages_jobs);
	init_waitqueue_head(&kc->destroyq);
	atomic_set(&kc->nr_jobs, 0);
	INIT_WORK(&kc->kcopyd_work, do_work);
	kc->job_pool = mempool_create(512, mempool_alloc_slab, mempool_free_slab, _job_cache);
	if (!kc->job_pool)
		goto bad_pool;
	kc->kcopyd_wq = create_singlethread_workqueue("kcopyd");
	if (!kc->kcopyd_wq)
		goto bad_wq;
	for (unsigned i = 0; i < nr_pages; i++) {
		auto *pl = (page_list *)kmalloc(sizeof(page_list), GFP_KERNEL);
		page *p = pl ? alloc_page(GFP_KERNEL) : nullptr;
		if (!p) {
			kfree(pl);
			goto bad_pages;
		}
		pl->page = p;
		pl->next = kc->pages;
		kc->pages = pl;
	}
	kc->nr_pages = kc->nr_free_pages = nr_pages;
	kc->io_client = dm_io_client_create(nr_pages);
	if (IS_ERR(kc->io_client))
		goto bad_pages;
	*result = kc;
	return 0;
// The labels undo the steps in reverse order. The page list may be partly built or empty here, and
// drop_pages takes both.
bad_pages:
	drop_pages(kc->pages);
	destroy_workqueue(kc->kcopyd_wq);
bad_wq:
	mempool_destroy(kc->job_pool);
bad_pool:
	kfree(kc);
	return -ENOMEM;
}

void dm_kcopyd_client_destroy(dm_kcopyd_client *kc)
{
	// With no job left the lists must be empty and the pages home. The work queue goes before the
	// pool and pages its worker uses.
	wait_event(kc->destroyq, !atomic_read(&kc->nr_jobs));
	BUG_ON(!list_empty(&kc->complete_jobs));
	BUG_ON(!list_empty(&kc->io_jobs));
	BUG_ON(!list_empty(&kc->pages_jobs));
	BUG_ON(kc->nr_free_pages != kc->nr_pages);
	destroy_workqueue(kc->kcopyd_wq);
	dm_io_client_destroy(kc->io_client);
	drop_pages(kc->pages);
	mempool_destroy(kc->job_pool);
	kfree(kc);
}

int dm_kcopyd_init(void)
{
	_job_cache = kmem_cache_create("kcopyd_job", sizeof(kcopyd_job), 0, 0, nullptr);
	return _job_cache ? 0 : -ENOMEM;
}

void dm_kcopyd_exit(void)
{
	kmem_cache_destroy(_job_cache);
	_job_cache = nullptr;
}

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_kcopyd_client_create);
EXPORT_SYMBOL_GPL(dm_kcopyd_client_destroy);
EXPORT_SYMBOL_GPL(dm_kcopyd_copy);
