// kcopyd: copies one region to up to eight others through a client's own
// preallocated pages, in pieces of at most 128 sectors, on the client's
// "kcopyd" thread, which also runs the completion callback.
#include "vorix/export.h"
#include "vorix/dm-io.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

#define SUB_JOB_SIZE 128
#define PAGES_PER_SUB_JOB (SUB_JOB_SIZE / (PAGE_SIZE >> 9))

struct dm_kcopyd_client {
	spinlock_t lock;
	page_list *pages;
	unsigned nr_pages;
	unsigned nr_free_pages;
	dm_io_client *io_client;
	wait_queue_head_t destroyq;
	atomic_t nr_jobs;
	mempool_t *job_pool;
	workqueue *kcopyd_wq;
	work_item kcopyd_work;
	spinlock_t job_lock;
	list_head jobs;		/* guarded by job_lock */
};

namespace {

struct kcopyd_job {
	dm_kcopyd_client *kc;
	list_head list;
	unsigned long flags;
	int read_err;
	unsigned long write_err;
	dm_io_region source;
	unsigned num_dests;
	dm_io_region dests[DM_KCOPYD_MAX_REGIONS];
	dm_kcopyd_notify_fn fn;
	void *context;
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

void run_job(kcopyd_job *job)
{
	dm_kcopyd_client *kc = job->kc;
	page_list *pl = kcopyd_get_pages(kc, PAGES_PER_SUB_JOB);
	BUG_ON(!pl);
	for (sector_t done = 0; done < job->source.count;) {
		sector_t n = job->source.count - done;
		if (n > SUB_JOB_SIZE)
			n = SUB_JOB_SIZE;
		dm_io_request req = {.bi_rw = READ, .mem = {.type = DM_IO_PAGE_LIST, .offset = 0, .ptr = {.pl = pl}},
				     .notify = {nullptr, nullptr}, .client = kc->io_client};
		dm_io_region from = {job->source.bdev, job->source.sector + done, n};
		unsigned long bits = 0;
		if (dm_io(&req, 1, &from, &bits)) {
			job->read_err = 1;
			if (!(job->flags & DM_KCOPYD_IGNORE_ERROR))
				break;
		}
		dm_io_region to[DM_KCOPYD_MAX_REGIONS];
		for (unsigned i = 0; i < job->num_dests; i++)
			to[i] = {job->dests[i].bdev, job->dests[i].sector + done, n};
		req.bi_rw = WRITE;
		bits = 0;
		if (dm_io(&req, job->num_dests, to, &bits)) {
			job->write_err |= bits;
			if (!(job->flags & DM_KCOPYD_IGNORE_ERROR))
				break;
		}
		done += n;
	}
	kcopyd_put_pages(kc, pl);
	dm_kcopyd_notify_fn fn = job->fn;
	void *context = job->context;
	int read_err = job->read_err;
	unsigned long write_err = job->write_err;
	mempool_free(job, kc->job_pool);
	fn(read_err, write_err, context);
	if (atomic_dec_and_test(&kc->nr_jobs))
		wake_up(&kc->destroyq);
}

void do_work(work_item *work)
{
	dm_kcopyd_client *kc = container_of(work, dm_kcopyd_client, kcopyd_work);
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&kc->job_lock, flags);
		kcopyd_job *job = list_empty(&kc->jobs) ? nullptr : list_first_entry(&kc->jobs, kcopyd_job, list);
		if (job)
			list_del(&job->list);
		spin_unlock_irqrestore(&kc->job_lock, flags);
		if (!job)
			return;
		run_job(job);
	}
}

} // namespace

extern "C" {

int dm_kcopyd_copy(dm_kcopyd_client *kc, dm_io_region *from, unsigned num_dests, dm_io_region *dests,
		   unsigned flags, dm_kcopyd_notify_fn fn, void *context)
{
	BUG_ON(num_dests > DM_KCOPYD_MAX_REGIONS || !num_dests);
	auto *job = (kcopyd_job *)mempool_alloc(kc->job_pool, GFP_NOIO);
	memset(job, 0, sizeof(*job));
	job->kc = kc;
	job->flags = flags;
	job->source = *from;
	job->num_dests = num_dests;
	memcpy(job->dests, dests, sizeof(*dests) * num_dests);
	job->fn = fn;
	job->context = context;
	atomic_inc(&kc->nr_jobs);
	unsigned long f;
	spin_lock_irqsave(&kc->job_lock, f);
	list_add_tail(&job->list, &kc->jobs);
	spin_unlock_irqrestore(&kc->job_lock, f);
	queue_work(kc->kcopyd_wq, &kc->kcopyd_work);
	return 0;
}

int dm_kcopyd_client_create(unsigned nr_pages, dm_kcopyd_client **result)
{
	if (nr_pages < PAGES_PER_SUB_JOB)
		nr_pages = PAGES_PER_SUB_JOB;
	auto *kc = (dm_kcopyd_client *)kzalloc(sizeof(dm_kcopyd_client), GFP_KERNEL);
	if (!kc)
		return -ENOMEM;
	spin_lock_init(&kc->lock);
	spin_lock_init(&kc->job_lock);
	INIT_LIST_HEAD(&kc->jobs);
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
	wait_event(kc->destroyq, !atomic_read(&kc->nr_jobs));
	BUG_ON(!list_empty(&kc->jobs));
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
