// The metadata block cache: entries (device, block, key) in two hash
// tables per cache, one global lock, one LRU list of idle entries for all
// caches, and one wait queue for entries that are held.
#include "vorix/mbcache.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/swap.h"
#include "vorix/wait.h"

// Hands out counted entries, held either by one writer or by readers, and keeps them findable by
// block and by key. A new entry starts out held exclusively; inserting it links it into both hash
// tables, and the final release moves it to the LRU list unless it has been unhashed or others
// await it. Lookups take an entry off that list and sleep while another hold conflicts. Reclaim
// picks entries from the LRU list, unhashes them under the global lock and consults the owner's
// free callback after dropping it.
static DECLARE_WAIT_QUEUE_HEAD(mb_cache_queue);
static LIST_HEAD(mb_cache_list);
static LIST_HEAD(mb_cache_lru_list);
static DEFINE_SPINLOCK(mb_cache_spinlock);

static shrinker mb_cache_shrinker = {
	.shrink = mb_cache_shrink_fn,
	.seeks = DEFAULT_SEEKS,
};

// Multiplicative hash that keeps the top bits of the product, giving 0 to 2^bits - 1. bits must
// not be 0, since a shift by 64 is undefined; mb_cache_create enforces 1 to 16.
static inline unsigned mb_hash(u64 v, int bits) { return (unsigned)((v * 0x9E37FFFFFFFC0001ULL) >> (64 - bits)); }

// The block link stands for both hash links, because insert and unhash change the two together
// under the lock.
static inline bool __mb_cache_entry_is_hashed(mb_cache_entry *ce) { return !list_empty(&ce->e_block_list); }

static void __mb_cache_entry_unhash(mb_cache_entry *ce)
{
	if (__mb_cache_entry_is_hashed(ce)) {
		list_del_init(&ce->e_block_list);
		list_del(&ce->e_indexes[0].o_list);
	}
}

// Expects ce unhashed and off the LRU list, and the spinlock not held, because the refusal path
// takes it. A nonzero callback result leaves the entry allocated and counted.
static void __mb_cache_entry_forget(mb_cache_entry *ce, gfp_t gfp_mask)
{
	mb_cache *cache = ce->e_cache;
	if (cache->c_op.free && cache->c_op.free(ce, gfp_mask)) {
		// The owner keeps it: back to the head of the LRU list.
		spin_lock(&mb_cache_spinlock);
		list_add(&ce->e_lru_list, &mb_cache_lru_list);
		spin_unlock(&mb_cache_spinlock);
		return;
	}
	kmem_cache_free(cache->c_entry_cache, ce);
	atomic_dec(&cache->c_entry_count);
}

// Ends one use of ce; called with the lock held, returns without it.
static void __mb_cache_entry_release_unlock(mb_cache_entry *ce) __releases(mb_cache_spinlock)
{
	if (ce->e_queued)
		wake_up_all(&mb_cache_queue);
	// A count this high includes an exclusive hold. Its holder added MB_CACHE_WRITER + 1, so both
	// parts come off here; a shared holder added just 1.
	if (ce->e_used >= MB_CACHE_WRITER)
		ce->e_used -= MB_CACHE_WRITER;
	ce->e_used--;
	// Sleepers counted in e_queued still point at the entry, so it is neither freed nor made
	// reclaimable before they are done.
	if (!(ce->e_used || ce->e_queued)) {
		if (!__mb_cache_entry_is_hashed(ce)) {
			spin_unlock(&mb_cache_spinlock);
			__mb_cache_entry_forget(ce, GFP_KERNEL);
			return;
		}
		list_add_tail(&ce->e_lru_list, &mb_cache_lru_list);
	}
	spin_unlock(&mb_cache_spinlock);
}

// Sleeps until ce's use count drops below limit; lock held on entry and exit.
static void mb_cache_wait(mb_cache_entry *ce, unsigned limit, bool strictly_idle) __requires(mb_cache_spinlock)
{
	for (;;) {
		bool busy = strictly_idle ? ce->e_used > 0 : ce->e_used >= limit;
		if (!busy)
			return;
		DEFINE_WAIT(wait);
		// Keeps the entry alive and off the LRU list while the lock is dropped.
		ce->e_queued++;
		// Queued before the unlock, so a release that comes before schedule() still wakes this
		// task. The queue is shared by all entries, hence the retest after each wakeup.
		prepare_to_wait(&mb_cache_queue, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&mb_cache_spinlock);
		schedule();
		spin_lock(&mb_cache_spinlock);
		finish_wait(&mb_cache_queue, &wait);
		ce->e_queued--;
	}
}

extern "C" {

int mb_cache_shrink_fn(int nr_to_scan, gfp_t gfp_mask)
{
	LIST_HEAD(free_list);
	int count = 0;

	spin_lock(&mb_cache_spinlock);
	mb_cache *cache;
	list_for_each_entry(cache, &mb_cache_list, c_cache_list) count += atomic_read(&cache->c_entry_count);
	while (nr_to_scan-- > 0 && !list_empty(&mb_cache_lru_list)) {
		mb_cache_entry *ce = list_entry(mb_cache_lru_list.next, mb_cache_entry, e_lru_list);
		// Collected on a private list, since __mb_cache_entry_forget takes the lock itself.
		list_move_tail(&ce->e_lru_list, &free_list);
		__mb_cache_entry_unhash(ce);
	}
	spin_unlock(&mb_cache_spinlock);
	mb_cache_entry *ce, *next;
	list_for_each_entry_safe(ce, next, &free_list, e_lru_list) {
		list_del_init(&ce->e_lru_list);
		__mb_cache_entry_forget(ce, gfp_mask);
	}
	// The division comes first: 250 entries at a pressure of 100 give 200, and fewer than 100
	// entries give 0.
	return (count / 100) * sysctl_vfs_cache_pressure;
}

mb_cache *mb_cache_create(const char *name, const mb_cache_op *op, size_t entry_size, int indexes_count,
			  int bucket_bits)
{
	if (indexes_count != 1 || entry_size < sizeof(mb_cache_entry) || bucket_bits < 1 || bucket_bits > 16)
		return nullptr;
	int buckets = 1 << bucket_bits;
	mb_cache *cache = (mb_cache *)kzalloc(sizeof(*cache), GFP_KERNEL);
	if (!cache)
		return nullptr;
	cache->c_name = name;
	// Without op the zeroed c_op.free stays null, and __mb_cache_entry_forget then frees without
	// asking.
	if (op)
		cache->c_op = *op;
	atomic_set(&cache->c_entry_count, 0);
	cache->c_bucket_bits = bucket_bits;
	cache->c_block_hash = (list_head *)kmalloc(buckets * sizeof(list_head), GFP_KERNEL);
	cache->c_indexes_hash[0] = (list_head *)kmalloc(buckets * sizeof(list_head), GFP_KERNEL);
	if (!cache->c_block_hash || !cache->c_indexes_hash[0])
		goto fail;
	for (int n = 0; n < buckets; n++) {
		INIT_LIST_HEAD(&cache->c_block_hash[n]);
		INIT_LIST_HEAD(&cache->c_indexes_hash[0][n]);
	}
	cache->c_entry_cache = kmem_cache_create(name, entry_size, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	if (!cache->c_entry_cache)
		goto fail;
	spin_lock(&mb_cache_spinlock);
	list_add(&cache->c_cache_list, &mb_cache_list);
	spin_unlock(&mb_cache_spinlock);
	return cache;
fail:
	kfree(cache->c_indexes_hash[0]);
	kfree(cache->c_block_hash);
	kfree(cache);
	return nullptr;
}

void mb_cache_shrink(bdev *bd)
{
	LIST_HEAD(free_list);
	spin_lock(&mb_cache_spinlock);
	mb_cache_entry *ce, *next;
	list_for_each_entry_safe(ce, next, &mb_cache_lru_list, e_lru_list) {
		if (ce->e_bdev == bd) {
			list_move_tail(&ce->e_lru_list, &free_list);
			__mb_cache_entry_unhash(ce);
		}
	}
	spin_unlock(&mb_cache_spinlock);
	list_for_each_entry_safe(ce, next, &free_list, e_lru_list) {
		list_del_init(&ce->e_lru_list);
		__mb_cache_entry_forget(ce, GFP_KERNEL);
	}
}

// Entries still held are not on the LRU list, so they are not freed here, only counted and
// reported.
void mb_cache_destroy(mb_cache *cache)
{
	LIST_HEAD(free_list);
	spin_lock(&mb_cache_spinlock);
	mb_cache_entry *ce, *next;
	list_for_each_entry_safe(ce, next, &mb_cache_lru_list, e_lru_list) {
		if (ce->e_cache == cache) {
			list_move_tail(&ce->e_lru_list, &free_list);
			__mb_cache_entry_unhash(ce);
		}
	}
	list_del(&cache->c_cache_list);
	spin_unlock(&mb_cache_spinlock);
	list_for_each_entry_safe(ce, next, &free_list, e_lru_list) {
		list_del_init(&ce->e_lru_list);
		__mb_cache_entry_forget(ce, GFP_KERNEL);
	}
	if (atomic_read(&cache->c_entry_count) > 0) {
		printk("<3>cache %s: %d orphaned entries", cache->c_name, atomic_read(&cache->c_entry_count));
		printk("\n");
	}
	kmem_cache_destroy(cache->c_entry_cache);
	kfree(cache->c_indexes_hash[0]);
	kfree(cache->c_block_hash);
	kfree(cache);
}

// The new entry is held exclusively and is unhashed, so lookups cannot find it before insertion.
// Released uninserted, it goes to __mb_cache_entry_forget instead of the LRU list.
mb_cache_entry *mb_cache_entry_alloc(mb_cache *cache, gfp_t gfp_flags)
{
	mb_cache_entry *ce = (mb_cache_entry *)kmem_cache_alloc(cache->c_entry_cache, gfp_flags);
	if (!ce)
		return nullptr;
	atomic_inc(&cache->c_entry_count);
	INIT_LIST_HEAD(&ce->e_lru_list);
	INIT_LIST_HEAD(&ce->e_block_list);
	ce->e_cache = cache;
	ce->e_queued = 0;
	ce->e_used = 1 + MB_CACHE_WRITER;
	ce->e_bdev = nullptr;
	ce->e_block = 0;
	return ce;
}

// Returns -EBUSY, with ce unchanged, if the device and block are already present. Keys may repeat
// between entries.
int mb_cache_entry_insert(mb_cache_entry *ce, bdev *bd, u64 block, unsigned int keys[])
{
	mb_cache *cache = ce->e_cache;
	// Just the low 32 bits of block enter the hash, while the comparison uses the full value.
	// mb_cache_entry_get must compute the same bucket.
	unsigned bucket = mb_hash((u64)(unsigned long)bd + (u32)block, cache->c_bucket_bits);
	list_head *head = &cache->c_block_hash[bucket];

	spin_guard g(&mb_cache_spinlock);
	for (list_head *l = head->prev; l != head; l = l->prev) {
		mb_cache_entry *other = list_entry(l, mb_cache_entry, e_block_list);
		if (other->e_bdev == bd && other->e_block == block)
			return -EBUSY;
	}
	__mb_cache_entry_unhash(ce);
	ce->e_bdev = bd;
	ce->e_block = block;
	list_add(&ce->e_block_list, head);
	ce->e_indexes[0].o_key = keys[0];
	list_add(&ce->e_indexes[0].o_list, &cache->c_indexes_hash[0][mb_hash(keys[0], cache->c_bucket_bits)]);
	return 0;
}

void mb_cache_entry_release(mb_cache_entry *ce)
{
	spin_lock(&mb_cache_spinlock);
	__mb_cache_entry_release_unlock(ce);
}

// Unhashing first makes the final release dispose of the entry; if others are waiting for it, the
// last of them does that.
void mb_cache_entry_free(mb_cache_entry *ce)
{
	spin_lock(&mb_cache_spinlock);
	__mb_cache_entry_unhash(ce);
	__mb_cache_entry_release_unlock(ce);
}

mb_cache_entry *mb_cache_entry_get(mb_cache *cache, bdev *bd, u64 block)
{
	list_head *head = &cache->c_block_hash[mb_hash((u64)(unsigned long)bd + (u32)block, cache->c_bucket_bits)];
	spin_lock(&mb_cache_spinlock);
	for (list_head *l = head->next; l != head; l = l->next) {
		mb_cache_entry *ce = list_entry(l, mb_cache_entry, e_block_list);
		if (ce->e_bdev != bd || ce->e_block != block)
			continue;
		if (!list_empty(&ce->e_lru_list))
			list_del_init(&ce->e_lru_list);
		mb_cache_wait(ce, 0, true);
		ce->e_used += 1 + MB_CACHE_WRITER;
		// A previous holder may have unhashed the entry while we slept; our hold then ends like
		// any other.
		if (!__mb_cache_entry_is_hashed(ce)) {
			__mb_cache_entry_release_unlock(ce);
			return nullptr;
		}
		spin_unlock(&mb_cache_spinlock);
		return ce;
	}
	spin_unlock(&mb_cache_spinlock);
	return nullptr;
}

}	// extern "C"

// Lock held; walks the key bucket from l.
static mb_cache_entry *__mb_cache_entry_find(list_head *l, list_head *head, bdev *bd, unsigned key)
	__requires(mb_cache_spinlock)
{
	for (; l != head; l = l->next) {
		mb_cache_entry *ce = list_entry(l, mb_cache_entry, e_indexes[0].o_list);
		if (ce->e_bdev != bd || ce->e_indexes[0].o_key != key)
			continue;
		if (!list_empty(&ce->e_lru_list))
			list_del_init(&ce->e_lru_list);
		// Counted before waiting, so later exclusive lookups wait for us.
		ce->e_used++;
		// Our own count is included. With a writer present the total is MB_CACHE_WRITER + 2 and we
		// sleep; after its release 1 remains and the wait ends.
		mb_cache_wait(ce, MB_CACHE_WRITER + 1, false);
		if (!__mb_cache_entry_is_hashed(ce)) {
			__mb_cache_entry_release_unlock(ce);
			// Callers expect the lock held, and the release dropped it. The entry's links no
			// longer lead through the bucket, so the search must start again from the first entry.
			spin_lock(&mb_cache_spinlock);
			return ERR_PTR(-EAGAIN);
		}
		return ce;
	}
	return nullptr;
}

extern "C" {

mb_cache_entry *mb_cache_entry_find_first(mb_cache *cache, int, bdev *bd, unsigned int key)
{
	list_head *head = &cache->c_indexes_hash[0][mb_hash(key, cache->c_bucket_bits)];
	spin_guard g(&mb_cache_spinlock);
	return __mb_cache_entry_find(head->next, head, bd, key);
}

// Ends the caller's hold on prev whatever the result. prev stays held until the search is over, so
// its link into the bucket is still valid when the walk starts from it.
mb_cache_entry *mb_cache_entry_find_next(mb_cache_entry *prev, int, bdev *bd, unsigned int key)
{
	mb_cache *cache = prev->e_cache;
	list_head *head = &cache->c_indexes_hash[0][mb_hash(key, cache->c_bucket_bits)];
	spin_lock(&mb_cache_spinlock);
	mb_cache_entry *ce = __mb_cache_entry_find(prev->e_indexes[0].o_list.next, head, bd, key);
	__mb_cache_entry_release_unlock(prev);
	return ce;
}

}	// extern "C"

static int init_mbcache(void)
{
	register_shrinker(&mb_cache_shrinker);
	return 0;
}
fs_initcall(init_mbcache);
