// Pages a read filled for user space must end up dirty, but marking a page
// dirty takes its lock, which completion context cannot wait for. Reads
// dirty their pages before submission; at completion a page still dirty is
// released at once and the rest go to a work item that dirties them.
#include "vorix/bio.h"
#include "vorix/page-flags.h"
#include "vorix/pagemap.h"
#include "vorix/spinlock.h"
#include "vorix/swap.h"
#include "vorix/workqueue.h"

static spinlock_t bio_dirty_lock = __SPIN_LOCK_UNLOCKED(bio_dirty_lock);
static bio *bio_dirty_list;	/* under bio_dirty_lock, linked through private_data */

extern "C" void bio_set_pages_dirty(bio *b)
{
	for (int i = 0; i < b->vec_count; i++) {
		page *pg = b->vecs[i].bv_page;
		if (pg && !PageCompound(pg))
			set_page_dirty_lock(pg);
	}
}

static void bio_release_pages(bio *b)
{
	for (int i = 0; i < b->vec_count; i++)
		if (page *pg = b->vecs[i].bv_page)
			put_page(pg);
}

static void bio_dirty_fn(work_item *)
{
	unsigned long flags;
	spin_lock_irqsave(&bio_dirty_lock, flags);
	bio *b = bio_dirty_list;
	bio_dirty_list = nullptr;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);
	while (b) {
		bio *next = (bio *)b->private_data;
		bio_set_pages_dirty(b);
		bio_release_pages(b);
		bio_put(b);
		b = next;
	}
}

static DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

extern "C" void bio_check_pages_dirty(bio *b)
{
	int nr_clean_pages = 0;
	for (int i = 0; i < b->vec_count; i++) {
		page *pg = b->vecs[i].bv_page;
		if (!pg)
			continue;
		if (PageDirty(pg) || PageCompound(pg)) {
			put_page(pg);
			b->vecs[i].bv_page = nullptr;
		} else {
			nr_clean_pages++;
		}
	}
	if (!nr_clean_pages) {
		bio_put(b);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&bio_dirty_lock, flags);
	b->private_data = bio_dirty_list;
	bio_dirty_list = b;
	spin_unlock_irqrestore(&bio_dirty_lock, flags);
	schedule_work(&bio_dirty_work);
}
