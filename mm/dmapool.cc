// DMA pools. A pool page is laid out at allocation as a chain of free
// blocks, each holding the offset of the next, with no block crossing a
// boundary; allocation pops the first free block of the first page that
// has one, freeing pushes the block back. Pages stay until the pool goes.
#include "asm/page.h"
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/dmapool.h"
#include "vorix/list.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/wait.h"

// Serves fixed-size blocks of coherent DMA memory out of larger allocations. Each pool's lock
// covers its page list, the use counts, the free chains stored inside the unused blocks, and the
// queue of tasks waiting for one. The separate pools_lock covers the list of pools on a device and
// the sysfs file that reports them, so pool creation and destruction must be able to sleep. The
// dmam_ functions tie a pool to a device resource record, so it is destroyed when the device's
// resources are released.
#define POOL_TIMEOUT_JIFFIES ((100 /* ms */ * HZ) / 1000)

// Serialises the device pool lists and the "pools" files.
static DEFINE_MUTEX(pools_lock);

// scnprintf returns the bytes actually stored, not the bytes wanted, so size cannot wrap below
// zero when the buffer fills, and PAGE_SIZE - size at the end is the exact length.
static ssize_t show_pools(device *dev, device_attribute *attr, char *buf)
{
	unsigned size = PAGE_SIZE;
	char *next = buf;
	int temp = scnprintf(next, size, "poolinfo - 0.1\n");
	size -= temp;
	next += temp;

	mutex_lock(&pools_lock);
	dma_pool *pool;
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		unsigned pages = 0, blocks = 0;
		dma_page *page;

		// The plain _irq form is enough because the mutex above may sleep, so interrupts are known
		// to be on here.
		spin_lock_irq(&pool->lock);
		list_for_each_entry(page, &pool->page_list, page_list) {
			pages++;
			blocks += page->in_use;
		}
		spin_unlock_irq(&pool->lock);

		temp = scnprintf(next, size, "%-16s %4u %4Zu %4Zu %2u\n", pool->name, blocks,
				 pages * (pool->allocation / pool->size), pool->size, pages);
		size -= temp;
		next += temp;
	}
	mutex_unlock(&pools_lock);
	return PAGE_SIZE - size;
}

static DEVICE_ATTR(pools, 0444, show_pools, nullptr);

extern "C" dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align,
				     size_t boundary)
{
	// Zero means no alignment demand. Otherwise only powers of two pass: 8 & 7 is 0, but 12 & 11
	// is 8 and is refused.
	if (align == 0)
		align = 1;
	else if (align & (align - 1))
		return nullptr;

	if (size == 0)
		return nullptr;
	// A free block stores the int offset of its successor, so it needs at least four bytes.
	// Rounding up to align then keeps successive blocks aligned: size 10 with align 8 becomes 16.
	if (size < 4)
		size = 4;
	size = ALIGN(size, align);

	size_t allocation = max_t(size_t, size, PAGE_SIZE);
	// Zero means the whole allocation acts as one segment. A given boundary must be a power of two
	// and large enough for one rounded block.
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return nullptr;

	dma_pool *retval = (dma_pool *)kmalloc(sizeof(*retval), GFP_KERNEL);
	if (!retval)
		return nullptr;

	strlcpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = size;
	retval->boundary = boundary;
	retval->allocation = allocation;
	init_waitqueue_head(&retval->waitq);

	if (dev) {
		mutex_lock(&pools_lock);
		int ret = 0;
		// The first pool of a device creates its "pools" file. Test, creation and list_add share
		// one hold of pools_lock, so two creators cannot both find the list empty.
		if (list_empty(&dev->dma_pools))
			ret = device_create_file(dev, &dev_attr_pools);
		// Names need not be unique.
		if (!ret)
			list_add(&retval->pools, &dev->dma_pools);
		mutex_unlock(&pools_lock);
		if (ret) {
			kfree(retval);
			return nullptr;
		}
	} else {
		// A self-linked node lets dma_pool_destroy call list_del without asking whether there is a
		// device.
		INIT_LIST_HEAD(&retval->pools);
	}
	return retval;
}

// A block that would reach a boundary, or the end of the page, is left
// out. A boundary above the page size is met at the end of the page
// first, so the page end is the step then.
static void pool_initialise_page(const dma_pool *pool, dma_page *page)
{
	unsigned int step = (unsigned int)min(pool->boundary, pool->allocation);
	unsigned int next_boundary = step;
	unsigned int offset = 0;

	// With size 96, boundary 256 and a 4096-byte page, blocks start at 0 and 96; the next would
	// span 192 to 288, so the chain jumps to 256, then 352, and so on. The last block links to
	// 4096, the allocation size, which marks the end.
	do {
		unsigned int next = offset + pool->size;
		if (unlikely(next + pool->size >= next_boundary)) {
			next = next_boundary;
			next_boundary += step;
		}
		*(int *)((char *)page->vaddr + offset) = (int)next;
		offset = next;
	} while (offset < pool->allocation);
}

// Called with pool->lock held, which is why dma_pool_alloc passes GFP_ATOMIC and why the list
// needs no further locking here.
static dma_page *pool_alloc_page(dma_pool *pool, gfp_t mem_flags)
{
	dma_page *page = (dma_page *)kmalloc(sizeof(*page), mem_flags);
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	pool_initialise_page(pool, page);
	list_add(&page->page_list, &pool->page_list);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

static void pool_free_page(dma_pool *pool, dma_page *page)
{
	dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
	list_del(&page->page_list);
	kfree(page);
}

// Pages with live blocks are leaked rather than freed under the device.
extern "C" void dma_pool_destroy(dma_pool *pool)
{
	mutex_lock(&pools_lock);
	list_del(&pool->pools);
	if (pool->dev && list_empty(&pool->dev->dma_pools))
		device_remove_file(pool->dev, &dev_attr_pools);
	mutex_unlock(&pools_lock);

	while (!list_empty(&pool->page_list)) {
		dma_page *page = list_first_entry(&pool->page_list, dma_page, page_list);
		if (page->in_use) {
			if (pool->dev)
				printk(KERN_ERR "%s %s: dma_pool_destroy %s, %p busy\n",
				       dev_driver_string(pool->dev), dev_name(pool->dev), pool->name,
				       page->vaddr);
			else
				printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
			list_del(&page->page_list);
			kfree(page);
		} else {
			pool_free_page(pool, page);
		}
	}
	kfree(pool);
}

extern "C" void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	unsigned long flags;
	dma_page *page;
	void *retval;

	spin_lock_irqsave(&pool->lock, flags);
restart:
	// An offset equal to the allocation size is the end of the chain, so such a page has no free
	// block.
	list_for_each_entry(page, &pool->page_list, page_list) {
		if (page->offset < pool->allocation)
			goto ready;
	}

	page = pool_alloc_page(pool, GFP_ATOMIC);
	if (!page) {
		if (mem_flags & __GFP_WAIT) {
			DECLARE_WAITQUEUE(wait, current);

			// The task queues itself before dropping pool->lock. dma_pool_free looks for waiters
			// under that same lock, so a block freed in between still wakes it. The timeout makes
			// it retry the page allocation too, which no wake-up announces.
			__set_current_state(TASK_INTERRUPTIBLE);
			__add_wait_queue(&pool->waitq, &wait);
			spin_unlock_irqrestore(&pool->lock, flags);

			schedule_timeout(POOL_TIMEOUT_JIFFIES);

			spin_lock_irqsave(&pool->lock, flags);
			__remove_wait_queue(&pool->waitq, &wait);
			goto restart;
		}
		retval = nullptr;
		goto done;
	}

ready:
	{
		page->in_use++;
		unsigned int offset = page->offset;
		// The link must be read before the block is handed out, as the caller will overwrite it.
		page->offset = *(int *)((char *)page->vaddr + offset);
		retval = (char *)page->vaddr + offset;
		*handle = page->dma + offset;
	}
done:
	spin_unlock_irqrestore(&pool->lock, flags);
	return retval;
}

static dma_page *pool_find_page(dma_pool *pool, dma_addr_t dma)
{
	dma_page *page;
	list_for_each_entry(page, &pool->page_list, page_list) {
		if (dma < page->dma)
			continue;
		if (dma < page->dma + pool->allocation)
			return page;
	}
	return nullptr;
}

// Both addresses must come from the same dma_pool_alloc call: dma selects the page, while vaddr
// gives the offset inside it.
extern "C" void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	unsigned long flags;

	spin_lock_irqsave(&pool->lock, flags);
	dma_page *page = pool_find_page(pool, dma);
	if (!page) {
		spin_unlock_irqrestore(&pool->lock, flags);
		if (pool->dev)
			printk(KERN_ERR "%s %s: dma_pool_free %s, %p/%lx (bad dma)\n",
			       dev_driver_string(pool->dev), dev_name(pool->dev), pool->name, vaddr,
			       (unsigned long)dma);
		else
			printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
			       (unsigned long)dma);
		return;
	}

	unsigned int offset = (unsigned int)((char *)vaddr - (char *)page->vaddr);
	page->in_use--;
	*(int *)vaddr = (int)page->offset;
	// The block becomes the head of the chain, so the one freed last is reused first.
	page->offset = offset;
	// The _locked wake-up skips the queue's own lock; pool->lock protects this queue instead.
	if (waitqueue_active(&pool->waitq))
		__wake_up_locked(&pool->waitq, TASK_NORMAL);
	spin_unlock_irqrestore(&pool->lock, flags);
}

static void dmam_pool_release(device *dev, void *res) { dma_pool_destroy(*(dma_pool **)res); }

static int dmam_pool_match(device *dev, void *res, void *match_data)
{
	return *(dma_pool **)res == match_data;
}

// The last argument is passed on as dma_pool_create's boundary. The resource record is allocated
// first, so running out of memory there leaves no pool to undo.
extern "C" dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align,
				      size_t allocation)
{
	dma_pool **ptr = (dma_pool **)devres_alloc(dmam_pool_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return nullptr;

	dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

extern "C" void dmam_pool_destroy(dma_pool *pool)
{
	// Taken first because dma_pool_destroy frees the pool. The match afterwards compares only the
	// pointer value, and devres_destroy drops the record without running the release function, so
	// the pool is not destroyed twice.
	device *dev = pool->dev;

	dma_pool_destroy(pool);
	WARN_ON_AT(devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool), "mm/dmapool",
		   __LINE__);
}
