// The region hash: the in-memory life of each region that is being
// written or recovered, on top of a dirty log that remembers the rest.
#include "vorix/export.h"
#include "vorix/bug.h"
#include "vorix/dm-region-hash.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/list.h"
#include "vorix/mempool.h"
#include "vorix/printk.h"
#include "vorix/semaphore.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/vmalloc.h"

// Tracks regions in a hash table from first use until their writes or recovery end, and keeps the
// dirty log in step. Writes are counted in by dm_rh_inc_pending and out by dm_rh_dec; a region
// whose count falls to zero is put on a list if it became clean or is awaiting recovery. Recovery
// runs from dm_rh_recovery_prepare through dm_rh_recovery_start to dm_rh_recovery_end, and
// dm_rh_update_states then reaps finished and clean regions and tells the log. The hash lock
// covers the buckets and the region lock the states and lists; where both are held, the hash lock
// is taken first.
#define DM_RPFX "device-mapper: region hash: "
#define MIN_REGIONS 64
#define RH_HASH_MULT 2654435387U
#define RH_HASH_SHIFT 12

// The sizes, the log, the pool, the hash's shape and the owner's callbacks
// are set by dm_region_hash_create before the hash is handed out, and stay.
struct dm_region_hash {
	// In sectors. It must be a nonzero power of two, since region_shift is its count of trailing
	// zero bits: 1024 gives 10.
	u32 region_size;
	unsigned region_shift;
	dm_dirty_log *log;
	rwlock_t hash_lock;
	mempool_t *region_pool;
	unsigned mask;
	unsigned nr_buckets;
	unsigned prime;
	unsigned shift;
	list_head *buckets __pt_guarded_by(hash_lock);
	unsigned max_recovery;
	spinlock_t region_lock;		/* also the regions' states */
	// One for each region being recovered, plus a temporary one held by dm_rh_recovery_prepare
	// while it loops.
	atomic_t recovery_in_flight;
	// Free recovery slots. It starts at zero, so no recovery begins until dm_rh_start_recovery
	// adds max_recovery slots.
	semaphore recovery_count;
	list_head clean_regions __guarded_by(region_lock);
	list_head quiesced_regions __guarded_by(region_lock);
	list_head recovered_regions __guarded_by(region_lock);
	list_head failed_recovered_regions __guarded_by(region_lock);
	// Nothing resets this, so once set it holds for the life of the hash.
	int barrier_failure __guarded_by(region_lock);
	void *context;
	sector_t target_begin;
	void (*dispatch_bios)(void *context, bio_list *bios);
	void (*wakeup_workers)(void *context);
	void (*wakeup_all_recovery_waiters)(void *context);
};

struct dm_region {
	dm_region_hash *rh;
	region_t key;
	int state;
	list_head hash_list;
	// Links the region into at most one of the four state lists. Off a list it points to itself,
	// which the list_empty checks rely on.
	list_head list;
	// Writes counted in and not yet out. Bios parked in delayed_bios are not included.
	atomic_t pending;
	bio_list delayed_bios;
};

namespace {

unsigned rh_hash(const dm_region_hash *rh, region_t region)
{
	// The product is taken in 64 bits so that the shift can use its upper bits. With 64 buckets,
	// regions 1, 2 and 3 land in buckets 55, 47 and 38. The mask works only because the bucket
	// count is a power of two.
	return (unsigned)(((u64)region * rh->prime) >> rh->shift) & rh->mask;
}

dm_region *__rh_lookup(dm_region_hash *rh, region_t region)
{
	dm_region *reg;
	list_head *bucket = rh->buckets + rh_hash(rh, region);
	list_for_each_entry(reg, bucket, hash_list)
		if (reg->key == region)
			return reg;
	return nullptr;
}

void __rh_insert(dm_region_hash *rh, dm_region *reg)
{
	list_add(&reg->hash_list, rh->buckets + rh_hash(rh, reg->key));
}

// Called with the hash lock held for writing, or with none once the
// regions are out of the hash.
dm_region *__rh_alloc(dm_region_hash *rh, region_t region)
{
	// The caller must hold the hash lock in neither mode, because it is taken for writing below.
	// Allocation and the log query, which is allowed to block, both come before that.
	auto *nreg = (dm_region *)mempool_alloc(rh->region_pool, GFP_ATOMIC);
	if (unlikely(!nreg))
		nreg = (dm_region *)kmalloc(sizeof(*nreg), GFP_NOIO | __GFP_NOFAIL);
	// A new region takes its starting state from the log, so the log must be up to date before a
	// lookup that may create one.
	nreg->state = rh->log->type->in_sync(rh->log, region, 1) ? DM_RH_CLEAN : DM_RH_NOSYNC;
	nreg->rh = rh;
	nreg->key = region;
	INIT_LIST_HEAD(&nreg->list);
	INIT_LIST_HEAD(&nreg->hash_list);
	atomic_set(&nreg->pending, 0);
	bio_list_init(&nreg->delayed_bios);

	write_lock_irq(&rh->hash_lock);
	// Another thread may have added the same region while no lock was held. The lookup is repeated
	// under the write lock, and the loser frees its copy and uses the one already there.
	dm_region *reg = __rh_lookup(rh, region);
	if (reg)
		mempool_free(nreg, rh->region_pool);
	else {
		__rh_insert(rh, nreg);
		// A clean region goes straight on the clean list, so that dm_rh_update_states can reap it
		// if no write arrives. Interrupts are already off here, so the plain spin_lock is enough.
		if (nreg->state == DM_RH_CLEAN) {
			spin_lock(&rh->region_lock);
			list_add(&nreg->list, &rh->clean_regions);
			spin_unlock(&rh->region_lock);
		}
		reg = nreg;
	}
	write_unlock_irq(&rh->hash_lock);
	return reg;
}

// Hash lock held for reading; dropped and retaken around a creation.
dm_region *__rh_find(dm_region_hash *rh, region_t region) __requires_shared(&rh->hash_lock)
{
	dm_region *reg = __rh_lookup(rh, region);
	if (!reg) {
		// The write lock cannot be had while this thread holds the read lock. Whatever the caller
		// learnt from the hash before this call may have changed by the time it returns.
		read_unlock(&rh->hash_lock);
		reg = __rh_alloc(rh, region);
		read_lock(&rh->hash_lock);
	}
	return reg;
}

// Ends one recovery: records the result, releases the delayed writes and gives back the slot and
// count taken in dm_rh_recovery_prepare. It calls out to the log and the owner, so both callers
// drop the region lock first.
void complete_resync_work(dm_region *reg, int success)
{
	dm_region_hash *rh = reg->rh;
	rh->log->type->set_region_sync(rh->log, reg->key, success);
	// Queue the delayed writes before the waiters wake, so that a suspend
	// waiting for recovery finds them already queued.
	rh->dispatch_bios(rh->context, &reg->delayed_bios);
	if (atomic_dec_and_test(&rh->recovery_in_flight))
		rh->wakeup_all_recovery_waiters(rh->context);
	up(&rh->recovery_count);
}

void rh_inc(dm_region_hash *rh, region_t region)
{
	// Held until the region is counted and off the clean list. dm_rh_update_states needs this lock
	// for writing, so it cannot reap the region between the lookup and the increment.
	read_lock(&rh->hash_lock);
	dm_region *reg = __rh_find(rh, region);
	spin_lock_irq(&rh->region_lock);
	atomic_inc(&reg->pending);
	// Only the step from clean to dirty marks the log; later writes to a dirty region just raise
	// the count. Regions out of sync or recovering keep their state.
	if (reg->state == DM_RH_CLEAN) {
		reg->state = DM_RH_DIRTY;
		list_del_init(&reg->list);
		spin_unlock_irq(&rh->region_lock);
		rh->log->type->mark_region(rh->log, reg->key);
	} else
		spin_unlock_irq(&rh->region_lock);
	read_unlock(&rh->hash_lock);
}

int __rh_recovery_prepare(dm_region_hash *rh)
{
	region_t region;
	// The log picks the region. Zero or a negative value means there is nothing to start now, and
	// the caller then gives its slot back.
	int r = rh->log->type->get_resync_work(rh->log, &region);
	if (r <= 0)
		return r;
	read_lock(&rh->hash_lock);
	dm_region *reg = __rh_find(rh, region);
	read_unlock(&rh->hash_lock);

	spin_lock_irq(&rh->region_lock);
	reg->state = DM_RH_RECOVERING;
	// With writes still pending, the region stays off the lists until the last dm_rh_dec queues it
	// as quiesced. With none it is ready at once, and list_move takes it off the clean list if it
	// was there.
	if (atomic_read(&reg->pending))
		list_del_init(&reg->list);
	else
		list_move(&reg->list, &rh->quiesced_regions);
	spin_unlock_irq(&rh->region_lock);
	return 1;
}

} // namespace

extern "C" {

unsigned dm_rh_bucket_count(region_t nr_regions)
{
	// Aims at about 64 to 128 regions per bucket in large tables. For 100000 regions the target is
	// 1562, the loop stops at 2048, and halving gives 1024. Small tables get 64.
	unsigned nr_buckets = 128;
	region_t max_buckets = nr_regions >> 6;
	while (nr_buckets < max_buckets)
		nr_buckets <<= 1;
	nr_buckets >>= 1;
	return nr_buckets < 64 ? 64 : nr_buckets;
}

// Failure is returned as an ERR_PTR, not null. The log passes to the hash only on success:
// dm_region_hash_destroy destroys it, while the failure paths here leave it to the caller.
dm_region_hash *dm_region_hash_create(void *context, void (*dispatch_bios)(void *context, bio_list *bios),
				      void (*wakeup_workers)(void *context),
				      void (*wakeup_all_recovery_waiters)(void *context), sector_t target_begin,
				      unsigned max_recovery, dm_dirty_log *log, u32 region_size, region_t nr_regions)
{
	auto *rh = (dm_region_hash *)kzalloc(sizeof(dm_region_hash), GFP_KERNEL);
	if (!rh) {
		printk(KERN_ERR DM_RPFX "unable to allocate region hash memory\n");
		return (dm_region_hash *)ERR_PTR(-ENOMEM);
	}
	rh->context = context;
	rh->dispatch_bios = dispatch_bios;
	rh->wakeup_workers = wakeup_workers;
	rh->wakeup_all_recovery_waiters = wakeup_all_recovery_waiters;
	rh->target_begin = target_begin;
	rh->max_recovery = max_recovery;
	rh->log = log;
	rh->region_size = region_size;
	rh->region_shift = (unsigned)__builtin_ctz(region_size);
	rwlock_init(&rh->hash_lock);
	rh->nr_buckets = dm_rh_bucket_count(nr_regions);
	rh->mask = rh->nr_buckets - 1;
	rh->buckets = (list_head *)vmalloc(rh->nr_buckets * sizeof(*rh->buckets));
	if (!rh->buckets) {
		printk(KERN_ERR DM_RPFX "unable to allocate region hash bucket memory\n");
		kfree(rh);
		return (dm_region_hash *)ERR_PTR(-ENOMEM);
	}
	for (unsigned i = 0; i < rh->nr_buckets; i++)
		INIT_LIST_HEAD(rh->buckets + i);
	rh->prime = RH_HASH_MULT;
	rh->shift = RH_HASH_SHIFT;
	spin_lock_init(&rh->region_lock);
	sema_init(&rh->recovery_count, 0);
	atomic_set(&rh->recovery_in_flight, 0);
	INIT_LIST_HEAD(&rh->clean_regions);
	INIT_LIST_HEAD(&rh->quiesced_regions);
	INIT_LIST_HEAD(&rh->recovered_regions);
	INIT_LIST_HEAD(&rh->failed_recovered_regions);
	// The pool's elements come from kmalloc, so a region that __rh_alloc got from its kmalloc
	// fallback can also be returned through mempool_free.
	rh->region_pool = mempool_create(MIN_REGIONS, mempool_kmalloc, mempool_kfree, (void *)sizeof(dm_region));
	if (!rh->region_pool) {
		vfree(rh->buckets);
		kfree(rh);
		return (dm_region_hash *)ERR_PTR(-ENOMEM);
	}
	return rh;
}

void dm_region_hash_destroy(dm_region_hash *rh)
{
	// Recovery must have been stopped and all writes counted out by now. Regions are found through
	// the buckets, and they go back to the pool before the pool itself is destroyed.
	BUG_ON(!list_empty(&rh->quiesced_regions));
	for (unsigned h = 0; h < rh->nr_buckets; h++) {
		dm_region *reg, *nreg;
		list_for_each_entry_safe(reg, nreg, rh->buckets + h, hash_list) {
			BUG_ON(atomic_read(&reg->pending));
			mempool_free(reg, rh->region_pool);
		}
	}
	if (rh->log)
		dm_dirty_log_destroy(rh->log);
	if (rh->region_pool)
		mempool_destroy(rh->region_pool);
	vfree(rh->buckets);
	kfree(rh);
}

dm_dirty_log *dm_rh_dirty_log(dm_region_hash *rh) { return rh->log; }

// A sector of the target's device, not of a leg it was mapped to.
region_t dm_rh_sector_to_region(dm_region_hash *rh, sector_t sector) { return (sector - rh->target_begin) >> rh->region_shift; }

region_t dm_rh_bio_to_region(dm_region_hash *rh, bio *b) { return dm_rh_sector_to_region(rh, b->sector); }

// Relative to the start of the target: target_begin is not added back. With target_begin 2048 and
// regions of 1024 sectors, sector 5000 is in region 2, and region 2 gives sector 2048.
sector_t dm_rh_region_to_sector(dm_region_hash *rh, region_t region) { return region << rh->region_shift; }

region_t dm_rh_get_region_key(dm_region *reg) { return reg->key; }

void *dm_rh_region_context(dm_region *reg) { return reg->rh->context; }

sector_t dm_rh_get_region_size(dm_region_hash *rh) { return rh->region_size; }

// A state held in memory wins over the log, which cannot tell a dirty or recovering region apart
// from this call's answer.
int dm_rh_get_state(dm_region_hash *rh, region_t region, int may_block)
{
	read_lock(&rh->hash_lock);
	dm_region *reg = __rh_lookup(rh, region);
	read_unlock(&rh->hash_lock);
	if (reg)
		return reg->state;
	// Not in the hash: the log knows. -EWOULDBLOCK counts as not in sync.
	int r = rh->log->type->in_sync(rh->log, region, may_block);
	return r == 1 ? DM_RH_CLEAN : DM_RH_NOSYNC;
}

void dm_rh_mark_nosync(dm_region_hash *rh, bio *b)
{
	// An empty barrier belongs to no region, so its failure is kept as a flag for the whole hash,
	// which dm_rh_dec then applies to regions as they drain.
	if (bio_empty_barrier(b)) {
		unsigned long flags;
		spin_lock_irqsave(&rh->region_lock, flags);
		rh->barrier_failure = 1;
		spin_unlock_irqrestore(&rh->region_lock, flags);
		return;
	}
	region_t region = dm_rh_bio_to_region(rh, b);
	// This comes before the lookup because a region created there asks the log for its state. One
	// created clean would be on the clean list and trip the BUG_ON below.
	rh->log->type->set_region_sync(rh->log, region, 0);

	read_lock(&rh->hash_lock);
	dm_region *reg = __rh_find(rh, region);
	read_unlock(&rh->hash_lock);

	unsigned long flags;
	spin_lock_irqsave(&rh->region_lock, flags);
	// Read before the state is overwritten. Once out of sync, the region will not be queued as
	// quiesced by dm_rh_dec, so its recovery is ended here as failed. A second failed write sees
	// the new state and does not end it twice.
	bool recovering = reg->state == DM_RH_RECOVERING;
	reg->state = DM_RH_NOSYNC;
	BUG_ON(!list_empty(&reg->list));
	spin_unlock_irqrestore(&rh->region_lock, flags);
	if (recovering)
		complete_resync_work(reg, 0);
}

void dm_rh_update_states(dm_region_hash *rh, int errors_handled)
{
	LIST_HEAD(clean);
	LIST_HEAD(recovered);
	LIST_HEAD(failed_recovered);
	dm_region *reg, *next;

	// Holding both locks lets finished regions leave the lists and the hash in one step. Removing
	// hash_list leaves the list links intact, so the plain iterators are enough.
	write_lock_irq(&rh->hash_lock);
	spin_lock(&rh->region_lock);
	if (!list_empty(&rh->clean_regions)) {
		list_splice_init(&rh->clean_regions, &clean);
		list_for_each_entry(reg, &clean, list)
			list_del(&reg->hash_list);
	}
	if (!list_empty(&rh->recovered_regions)) {
		list_splice_init(&rh->recovered_regions, &recovered);
		list_for_each_entry(reg, &recovered, list)
			list_del(&reg->hash_list);
	}
	if (!list_empty(&rh->failed_recovered_regions)) {
		list_splice_init(&rh->failed_recovered_regions, &failed_recovered);
		list_for_each_entry(reg, &failed_recovered, list)
			list_del(&reg->hash_list);
	}
	spin_unlock(&rh->region_lock);
	write_unlock_irq(&rh->hash_lock);

	// The regions are out of the hash now, so no one else can reach them.
	list_for_each_entry_safe(reg, next, &recovered, list) {
		rh->log->type->clear_region(rh->log, reg->key);
		complete_resync_work(reg, 1);
		mempool_free(reg, rh->region_pool);
	}
	list_for_each_entry_safe(reg, next, &failed_recovered, list) {
		// If the caller does not handle errors, the log is told the region is in sync even though
		// its recovery failed. The log's mark is not cleared in either case.
		complete_resync_work(reg, errors_handled ? 0 : 1);
		mempool_free(reg, rh->region_pool);
	}
	list_for_each_entry_safe(reg, next, &clean, list) {
		rh->log->type->clear_region(rh->log, reg->key);
		mempool_free(reg, rh->region_pool);
	}
	(void)rh->log->type->flush(rh->log);
}

void dm_rh_inc_pending(dm_region_hash *rh, bio_list *bios)
{
	for (bio *b = bios->head; b; b = b->next) {
		// Barriers without data are not counted, so they must not be passed to dm_rh_dec either.
		if (bio_empty_barrier(b))
			continue;
		rh_inc(rh, dm_rh_bio_to_region(rh, b));
	}
}

void dm_rh_dec(dm_region_hash *rh, region_t region)
{
	read_lock(&rh->hash_lock);
	dm_region *reg = __rh_lookup(rh, region);
	read_unlock(&rh->hash_lock);
	// A region with counted writes is on neither the clean nor a finished list, so it must still
	// be in the hash.
	BUG_ON(!reg);

	unsigned long flags;
	bool should_wake = false;
	spin_lock_irqsave(&rh->region_lock, flags);
	// Only the last write out decides what comes next. A region already out of sync goes on no
	// list and stays in the hash, so its state is remembered.
	if (atomic_dec_and_test(&reg->pending)) {
		// After a failed barrier nothing written since the last good
		// one can be trusted on every leg.
		if (unlikely(rh->barrier_failure))
			reg->state = DM_RH_NOSYNC;
		else if (reg->state == DM_RH_RECOVERING)
			list_add_tail(&reg->list, &rh->quiesced_regions);
		else if (reg->state == DM_RH_DIRTY) {
			reg->state = DM_RH_CLEAN;
			list_add(&reg->list, &rh->clean_regions);
		}
		should_wake = true;
	}
	spin_unlock_irqrestore(&rh->region_lock, flags);
	if (should_wake)
		rh->wakeup_workers(rh->context);
}

void dm_rh_recovery_prepare(dm_region_hash *rh)
{
	// An extra reference keeps the waiters asleep until the loop is done.
	atomic_inc(&rh->recovery_in_flight);
	// down_trylock returns zero when it gets a slot, so this loops until slots or work run out. A
	// prepared region keeps its slot and count until complete_resync_work returns them.
	while (!down_trylock(&rh->recovery_count)) {
		atomic_inc(&rh->recovery_in_flight);
		if (__rh_recovery_prepare(rh) <= 0) {
			atomic_dec(&rh->recovery_in_flight);
			up(&rh->recovery_count);
			break;
		}
	}
	if (atomic_dec_and_test(&rh->recovery_in_flight))
		rh->wakeup_all_recovery_waiters(rh->context);
}

// Returns null when nothing is quiesced. Otherwise the region is off all lists, and the caller
// must hand it to dm_rh_recovery_end when done.
dm_region *dm_rh_recovery_start(dm_region_hash *rh)
{
	dm_region *reg = nullptr;
	spin_lock_irq(&rh->region_lock);
	if (!list_empty(&rh->quiesced_regions)) {
		reg = list_entry(rh->quiesced_regions.next, dm_region, list);
		list_del_init(&reg->list);
	}
	spin_unlock_irq(&rh->region_lock);
	return reg;
}

// Only queues the result; the log update, delayed writes and freeing wait for dm_rh_update_states.
void dm_rh_recovery_end(dm_region *reg, int success)
{
	dm_region_hash *rh = reg->rh;
	spin_lock_irq(&rh->region_lock);
	if (success)
		list_add(&reg->list, &rh->recovered_regions);
	else
		list_add(&reg->list, &rh->failed_recovered_regions);
	spin_unlock_irq(&rh->region_lock);
	rh->wakeup_workers(rh->context);
}

int dm_rh_recovery_in_flight(dm_region_hash *rh) { return atomic_read(&rh->recovery_in_flight); }

int dm_rh_flush(dm_region_hash *rh) { return rh->log->type->flush(rh->log); }

// Parks the bio on its region until complete_resync_work dispatches it. It does not raise the
// pending count, so it does not hold up quiescing.
void dm_rh_delay(dm_region_hash *rh, bio *b)
{
	read_lock(&rh->hash_lock);
	dm_region *reg = __rh_find(rh, dm_rh_bio_to_region(rh, b));
	bio_list_add(&reg->delayed_bios, b);
	read_unlock(&rh->hash_lock);
}

void dm_rh_stop_recovery(dm_region_hash *rh)
{
	// Taking every slot sleeps until running recoveries have returned theirs, and then keeps new
	// ones from starting. Calls must pair with dm_rh_start_recovery, or the slot count drifts from
	// max_recovery.
	for (unsigned i = 0; i < rh->max_recovery; i++)
		down(&rh->recovery_count);
}

void dm_rh_start_recovery(dm_region_hash *rh)
{
	for (unsigned i = 0; i < rh->max_recovery; i++)
		up(&rh->recovery_count);
	rh->wakeup_workers(rh->context);
}

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_region_hash_create);
EXPORT_SYMBOL_GPL(dm_region_hash_destroy);
EXPORT_SYMBOL_GPL(dm_rh_sector_to_region);
EXPORT_SYMBOL_GPL(dm_rh_bio_to_region);
EXPORT_SYMBOL_GPL(dm_rh_bucket_count);
EXPORT_SYMBOL_GPL(dm_rh_dec);
EXPORT_SYMBOL_GPL(dm_rh_delay);
EXPORT_SYMBOL_GPL(dm_rh_dirty_log);
EXPORT_SYMBOL_GPL(dm_rh_flush);
EXPORT_SYMBOL_GPL(dm_rh_get_region_key);
EXPORT_SYMBOL_GPL(dm_rh_get_region_size);
EXPORT_SYMBOL_GPL(dm_rh_get_state);
EXPORT_SYMBOL_GPL(dm_rh_inc_pending);
EXPORT_SYMBOL_GPL(dm_rh_mark_nosync);
EXPORT_SYMBOL_GPL(dm_rh_recovery_end);
EXPORT_SYMBOL_GPL(dm_rh_recovery_in_flight);
EXPORT_SYMBOL_GPL(dm_rh_recovery_prepare);
EXPORT_SYMBOL_GPL(dm_rh_recovery_start);
EXPORT_SYMBOL_GPL(dm_rh_region_context);
EXPORT_SYMBOL_GPL(dm_rh_region_to_sector);
EXPORT_SYMBOL_GPL(dm_rh_start_recovery);
EXPORT_SYMBOL_GPL(dm_rh_stop_recovery);
EXPORT_SYMBOL_GPL(dm_rh_update_states);
