// Copy-on-write snapshots: "snapshot-origin" over the origin copies each
// chunk to every active snapshot before its first write; "snapshot"
// shows the origin as it was, reading copied chunks from its COW device;
// "snapshot-merge" takes a snapshot's COW device over and copies its
// chunks back onto the origin.
#include "drivers/md/dm-exception-store.h"
#include "vorix/bug.h"
#include "vorix/dm-io.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mempool.h"
#include "vorix/workqueue.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/vmalloc.h"
#include "vorix/wait.h"

#define DM_SPFX "device-mapper: snapshots: "
#define ORIGIN_HASH_SIZE 256
#define ORIGIN_MASK 0xFF
#define SNAPSHOT_PAGES 256
#define MIN_IOS 256
#define DM_TRACKED_CHUNK_HASH_SIZE 16
#define DM_CHUNK_CONSECUTIVE_BITS 8
#define DM_CHUNK_NUMBER_BITS 56
#define RUNNING_MERGE 0
#define SHUTDOWN_MERGE 1

namespace {

struct bio_list {
	bio *head, *tail;
};

void bio_list_add(bio_list *bl, bio *b)
{
	b->next = nullptr;
	if (bl->tail)
		bl->tail->next = b;
	else
		bl->head = b;
	bl->tail = b;
}

bio *bio_list_get(bio_list *bl)
{
	bio *b = bl->head;
	bl->head = bl->tail = nullptr;
	return b;
}

struct dm_exception_table {
	u32 hash_mask;
	unsigned hash_shift;
	list_head *table;
};

struct dm_snap_pending_exception {
	dm_exception e;
	bio_list origin_bios;
	bio_list snapshot_bios;
	dm_snapshot *snap;
	int started;
};

struct dm_snap_tracked_chunk {
	list_head node;
	chunk_t chunk;
};

} // namespace

// The devices, target, store, kcopyd client and pools are set by the
// constructor before the target is live.
struct dm_snapshot {
	rw_semaphore lock;
	dm_dev *origin;
	dm_dev *cow;
	dm_target *ti;
	list_head list;		/* in the origin's list, under _origins_lock */
	int valid __guarded_by(lock);
	int active __guarded_by(lock);
	int suspended __guarded_by(lock);
	atomic_t pending_exceptions_count;
	mempool_t *pending_pool;
	dm_exception_table pending __guarded_by(lock);
	dm_exception_table complete __guarded_by(lock);
	spinlock_t tracked_chunk_lock;
	mempool_t *tracked_chunk_pool;
	list_head tracked_chunk_hash[DM_TRACKED_CHUNK_HASH_SIZE] __guarded_by(tracked_chunk_lock);
	dm_exception_store *store;
	dm_kcopyd_client *kcopyd_client;
	unsigned long state_bits;	// RUNNING_MERGE, SHUTDOWN_MERGE, by atomic bit steps
	wait_queue_head_t merge_wait;	/* for RUNNING_MERGE to clear */
	chunk_t first_merging_chunk __guarded_by(lock);
	int num_merging_chunks __guarded_by(lock);
	int merge_failed;	// set by the merge's steps, read by the status: only rises
	bio_list bios_queued_during_merge __guarded_by(lock);
};

// Whether the snapshot still serves, read unlocked where a stale answer
// costs no more than a later invalidation: map looks again under the
// lock, a merge at its next step.
static int valid_hint(const dm_snapshot *s) __no_lock_analysis { return READ_ONCE(s->valid); }
// Whether the snapshot has been resumed, for pairing the snapshots that
// share a COW device under _origins_lock: it rises once, at the first
// resume, and never falls, so a stale 0 is a snapshot still being set up.
static int active_hint(const dm_snapshot *s) __no_lock_analysis { return READ_ONCE(s->active); }
// Before the target is in use.
static int &valid_unshared(dm_snapshot *s) __no_lock_analysis { return s->valid; }
// The chunks of the merge step in flight, for the step's own completion:
// only the merge's steps, one at a time, change the count.
static int merging_chunks_of_step(const dm_snapshot *s) __no_lock_analysis { return s->num_merging_chunks; }

namespace {

struct origin {
	struct bdev *bdev;
	list_head hash_list;
	list_head snapshots;
};

constinit list_head *_origins = nullptr;
constinit DECLARE_RWSEM(_origins_lock);
constinit kmem_cache *exception_cache = nullptr;
constinit kmem_cache *pending_cache = nullptr;
constinit kmem_cache *tracked_chunk_cache = nullptr;
// Flushed before a snapshot goes, so no queued work outlives it.
constinit workqueue *ksnapd = nullptr;
// Completed copies over every snapshot: a merge waits for it to move
// while other snapshots copy the chunks it is about to overwrite.
constinit DEFINE_SPINLOCK(_pending_exceptions_done_spinlock);
constinit u64 _pending_exceptions_done_count = 0;
constinit DECLARE_WAIT_QUEUE_HEAD(_pending_exceptions_done);

bool dm_target_is_snapshot_merge(dm_target *ti);

// The top bits of a completed exception's new chunk count the further
// chunks it covers: old + i lives at new + i.
chunk_t dm_chunk_number(chunk_t chunk) { return chunk & ((1ULL << DM_CHUNK_NUMBER_BITS) - 1ULL); }
unsigned dm_consecutive_chunk_count(dm_exception *e) { return (unsigned)(e->new_chunk >> DM_CHUNK_NUMBER_BITS); }
void dm_consecutive_chunk_count_inc(dm_exception *e)
{
	e->new_chunk += 1ULL << DM_CHUNK_NUMBER_BITS;
	BUG_ON(!dm_consecutive_chunk_count(e));
}
void dm_consecutive_chunk_count_dec(dm_exception *e)
{
	BUG_ON(!dm_consecutive_chunk_count(e));
	e->new_chunk -= 1ULL << DM_CHUNK_NUMBER_BITS;
}

// Tracking reads that go to the origin, so that a chunk is not replaced
// under a running read.
dm_snap_tracked_chunk *track_chunk(dm_snapshot *s, chunk_t chunk)
{
	auto *c = (dm_snap_tracked_chunk *)mempool_alloc(s->tracked_chunk_pool, GFP_NOIO);
	c->chunk = chunk;
	unsigned long flags;
	spin_lock_irqsave(&s->tracked_chunk_lock, flags);
	list_add(&c->node, &s->tracked_chunk_hash[chunk & (DM_TRACKED_CHUNK_HASH_SIZE - 1)]);
	spin_unlock_irqrestore(&s->tracked_chunk_lock, flags);
	return c;
}

void stop_tracking_chunk(dm_snapshot *s, dm_snap_tracked_chunk *c)
{
	unsigned long flags;
	spin_lock_irqsave(&s->tracked_chunk_lock, flags);
	list_del(&c->node);
	spin_unlock_irqrestore(&s->tracked_chunk_lock, flags);
	mempool_free(c, s->tracked_chunk_pool);
}

bool __chunk_is_tracked(dm_snapshot *s, chunk_t chunk)
{
	bool found = false;
	spin_lock_irq(&s->tracked_chunk_lock);
	dm_snap_tracked_chunk *c;
	list_for_each_entry(c, &s->tracked_chunk_hash[chunk & (DM_TRACKED_CHUNK_HASH_SIZE - 1)], node)
		if (c->chunk == chunk) {
			found = true;
			break;
		}
	spin_unlock_irq(&s->tracked_chunk_lock);
	return found;
}

origin *__lookup_origin(bdev *origin_dev)
{
	list_head *ol = &_origins[origin_dev->bd_dev & ORIGIN_MASK];
	origin *o;
	list_for_each_entry(o, ol, hash_list)
		if (o->bdev == origin_dev)
			return o;
	return nullptr;
}

// The other snapshots of s's origin on s's COW device, under _origins_lock:
// the active one hands its exceptions over to the inactive one on resume.
// Answers how many there are besides s; *snap_merge gets any snapshot-merge
// target of the origin.
int __find_snapshots_sharing_cow(dm_snapshot *snap, dm_snapshot **snap_src, dm_snapshot **snap_dest,
				 dm_snapshot **snap_merge)
{
	int count = 0;
	origin *o = __lookup_origin(snap->origin->bdev);
	if (!o)
		return 0;
	dm_snapshot *s;
	list_for_each_entry(s, &o->snapshots, list) {
		if (dm_target_is_snapshot_merge(s->ti) && snap_merge)
			*snap_merge = s;
		if (s->cow->bdev != snap->cow->bdev)
			continue;
		count++;
		if (active_hint(s)) {
			if (snap_src)
				*snap_src = s;
		} else if (snap_dest) {
			*snap_dest = s;
		}
	}
	return count;
}

bool store_can_merge(const dm_exception_store *store)
{
	return store->type->prepare_merge && store->type->commit_merge;
}

int refuse_merge(dm_snapshot *snap)
{
	snap->ti->error = "Snapshot exception store does not support snapshot-merge.";
	return -EINVAL;
}

// 1: snap waits for a handover of exceptions from a live snapshot on its
// COW device; 0: snap may read the store itself; negative: refused.
int __validate_exception_handover(dm_snapshot *snap)
{
	dm_snapshot *snap_src = nullptr, *snap_dest = nullptr, *snap_merge = nullptr;
	if (__find_snapshots_sharing_cow(snap, &snap_src, &snap_dest, &snap_merge) == 2 || snap_dest) {
		snap->ti->error = "Snapshot cow pairing for exception table handover failed";
		return -EINVAL;
	}
	bool merge = dm_target_is_snapshot_merge(snap->ti);
	if (!snap_src) {
		// A merge without a source merges its own store, whose merge
		// steps its first resume calls.
		if (merge && !store_can_merge(snap->store))
			return refuse_merge(snap);
		return 0;
	}
	if (!merge)
		return 1;
	if (snap_merge) {
		snap->ti->error = "A snapshot is already merging.";
		return -EINVAL;
	}
	if (!store_can_merge(snap_src->store))
		return refuse_merge(snap);
	return 1;
}

// Largest chunk size first, so that origin writes copy the big chunks
// before the small ones inside them.
void __insert_snapshot(origin *o, dm_snapshot *s)
{
	dm_snapshot *l;
	list_for_each_entry(l, &o->snapshots, list)
		if (l->store->chunk_size < s->store->chunk_size)
			break;
	list_add_tail(&s->list, &l->list);
}

int register_snapshot(dm_snapshot *snap)
{
	auto *new_o = (origin *)kmalloc(sizeof(origin), GFP_KERNEL);
	if (!new_o) {
		snap->ti->error = "Snapshot origin struct allocation failed";
		return -ENOMEM;
	}
	bdev *bd = snap->origin->bdev;
	down_write(&_origins_lock);
	int r = __validate_exception_handover(snap);
	if (r < 0) {
		kfree(new_o);
		up_write(&_origins_lock);
		return r;
	}
	origin *o = __lookup_origin(bd);
	if (o) {
		kfree(new_o);
	} else {
		o = new_o;
		o->bdev = bd;
		INIT_LIST_HEAD(&o->snapshots);
		list_add(&o->hash_list, &_origins[bd->bd_dev & ORIGIN_MASK]);
	}
	__insert_snapshot(o, snap);
	up_write(&_origins_lock);
	return r;
}

// Its place in the origin's list once its chunk size is known.
void reregister_snapshot(dm_snapshot *s)
{
	down_write(&_origins_lock);
	list_del(&s->list);
	__insert_snapshot(__lookup_origin(s->origin->bdev), s);
	up_write(&_origins_lock);
}

void unregister_snapshot(dm_snapshot *s)
{
	down_write(&_origins_lock);
	origin *o = __lookup_origin(s->origin->bdev);
	list_del(&s->list);
	if (o && list_empty(&o->snapshots)) {
		list_del(&o->hash_list);
		kfree(o);
	}
	up_write(&_origins_lock);
}

int dm_exception_table_init(dm_exception_table *et, u32 size, unsigned hash_shift)
{
	et->hash_shift = hash_shift;
	et->hash_mask = size - 1;
	et->table = (list_head *)dm_vcalloc(size, sizeof(list_head));
	if (!et->table)
		return -ENOMEM;
	for (u32 i = 0; i < size; i++)
		INIT_LIST_HEAD(et->table + i);
	return 0;
}

void dm_exception_table_exit(dm_exception_table *et, kmem_cache *mem)
{
	if (!et->table)
		return;
	for (u32 i = 0; i <= et->hash_mask; i++) {
		dm_exception *ex, *next;
		list_for_each_entry_safe(ex, next, et->table + i, hash_list)
			kmem_cache_free(mem, ex);
	}
	vfree(et->table);
}

u32 exception_hash(dm_exception_table *et, chunk_t chunk) { return (u32)((chunk >> et->hash_shift) & et->hash_mask); }

dm_exception *dm_lookup_exception(dm_exception_table *et, chunk_t chunk)
{
	dm_exception *e;
	list_for_each_entry(e, &et->table[exception_hash(et, chunk)], hash_list)
		if (chunk >= e->old_chunk && chunk <= e->old_chunk + dm_consecutive_chunk_count(e))
			return e;
	return nullptr;
}

// The complete table (hash shift non-zero) folds an exception into a run
// of its bucket that it extends at either end; the run never leaves the
// bucket, as its chunks share the bits above the shift.
void dm_insert_exception(dm_exception_table *eh, dm_exception *new_e)
{
	list_head *l = &eh->table[exception_hash(eh, new_e->old_chunk)];
	dm_exception *e = nullptr;
	if (eh->hash_shift) {
		list_for_each_entry(e, l, hash_list) {
			unsigned count = dm_consecutive_chunk_count(e);
			// Following the run in both chunks.
			if (new_e->old_chunk == e->old_chunk + count + 1 &&
			    new_e->new_chunk == dm_chunk_number(e->new_chunk) + count + 1 &&
			    count < (1U << DM_CHUNK_CONSECUTIVE_BITS) - 1) {
				dm_consecutive_chunk_count_inc(e);
				kmem_cache_free(exception_cache, new_e);
				return;
			}
			// Just before it in both.
			if (new_e->old_chunk + 1 == e->old_chunk && new_e->new_chunk + 1 == dm_chunk_number(e->new_chunk) &&
			    count < (1U << DM_CHUNK_CONSECUTIVE_BITS) - 1) {
				dm_consecutive_chunk_count_inc(e);
				e->old_chunk--;
				e->new_chunk--;
				kmem_cache_free(exception_cache, new_e);
				return;
			}
			if (new_e->old_chunk < e->old_chunk)
				break;
		}
	}
	// Keep the bucket ordered by old chunk.
	list_for_each_entry(e, l, hash_list)
		if (new_e->old_chunk < e->old_chunk)
			break;
	list_add_tail(&new_e->hash_list, &e->hash_list);
}

int dm_add_exception(void *context, chunk_t old, chunk_t new_chunk)
{
	auto *s = (dm_snapshot *)context;
	auto *e = (dm_exception *)kmem_cache_alloc(exception_cache, GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->old_chunk = old;
	e->new_chunk = new_chunk;
	dm_insert_exception(&s->complete, e);
	return 0;
}

void __invalidate_snapshot(dm_snapshot *s, int err) __requires(s->lock)
{
	if (!s->valid)
		return;
	if (err == -EIO)
		printk(KERN_ERR DM_SPFX "Invalidating snapshot: Error reading/writing.\n");
	else if (err == -ENOMEM)
		printk(KERN_ERR DM_SPFX "Invalidating snapshot: Unable to allocate exception.\n");
	if (s->store->type->drop_snapshot)
		s->store->type->drop_snapshot(s->store);
	s->valid = 0;
	dm_table_event(s->ti->table);
}

void flush_bios(bio *b)
{
	while (b) {
		bio *n = b->next;
		b->next = nullptr;
		generic_make_request(b);
		b = n;
	}
}

void error_bios(bio *b)
{
	while (b) {
		bio *n = b->next;
		b->next = nullptr;
		bio_endio(b, -EIO);
		b = n;
	}
}

int do_origin(dm_dev *origin_dev, bio *b);

void retry_origin_bios(bio *b)
{
	while (b) {
		bio *n = b->next;
		b->next = nullptr;
		if (do_origin(nullptr, b) == DM_MAPIO_REMAPPED)
			generic_make_request(b);
		b = n;
	}
}

void pending_complete(dm_snap_pending_exception *pe, int success)
{
	dm_snapshot *s = pe->snap;
	bool error = false;
	dm_exception *e = nullptr;
	if (!success) {
		down_write(&s->lock);
		__invalidate_snapshot(s, -EIO);
		error = true;
		goto out;
	}
	e = (dm_exception *)kmem_cache_alloc(exception_cache, GFP_NOIO);
	down_write(&s->lock);
	if (!e) {
		__invalidate_snapshot(s, -ENOMEM);
		error = true;
		goto out;
	}
	if (!s->valid) {
		kmem_cache_free(exception_cache, e);
		error = true;
		goto out;
	}
	// A read of the old chunk still in flight must see the old data.
	while (__chunk_is_tracked(s, pe->e.old_chunk))
		msleep(1);
	e->old_chunk = pe->e.old_chunk;
	e->new_chunk = pe->e.new_chunk;
	dm_insert_exception(&s->complete, e);
out:
	list_del(&pe->e.hash_list);
	bio *origin_bios = bio_list_get(&pe->origin_bios);
	bio *snapshot_bios = bio_list_get(&pe->snapshot_bios);
	up_write(&s->lock);
	if (error)
		error_bios(snapshot_bios);
	else
		flush_bios(snapshot_bios);
	retry_origin_bios(origin_bios);
	mempool_free(pe, s->pending_pool);
	spin_lock(&_pending_exceptions_done_spinlock);
	_pending_exceptions_done_count++;
	spin_unlock(&_pending_exceptions_done_spinlock);
	wake_up_all(&_pending_exceptions_done);
	smp_mb();
	atomic_dec(&s->pending_exceptions_count);
}

u64 read_pending_exceptions_done_count(void)
{
	spin_lock(&_pending_exceptions_done_spinlock);
	u64 n = _pending_exceptions_done_count;
	spin_unlock(&_pending_exceptions_done_spinlock);
	return n;
}

void commit_callback(void *context, int success) { pending_complete((dm_snap_pending_exception *)context, success); }

void copy_callback(int read_err, unsigned long write_err, void *context)
{
	auto *pe = (dm_snap_pending_exception *)context;
	dm_snapshot *s = pe->snap;
	if (read_err || write_err)
		pending_complete(pe, 0);
	else
		s->store->type->commit_exception(s->store, &pe->e, commit_callback, pe);
}

void start_copy(dm_snap_pending_exception *pe)
{
	dm_snapshot *s = pe->snap;
	bdev *bd = s->origin->bdev;
	sector_t dev_size = get_dev_size(bd);
	dm_io_region src, dest;
	src.bdev = bd;
	src.sector = chunk_to_sector(s->store, pe->e.old_chunk);
	src.count = dev_size - src.sector < s->store->chunk_size ? dev_size - src.sector : s->store->chunk_size;
	dest.bdev = s->cow->bdev;
	dest.sector = chunk_to_sector(s->store, pe->e.new_chunk);
	dest.count = src.count;
	(void)dm_kcopyd_copy(s->kcopyd_client, &src, 1, &dest, 0, copy_callback, pe);
}

dm_snap_pending_exception *__lookup_pending_exception(dm_snapshot *s, chunk_t chunk)
{
	dm_exception *e = dm_lookup_exception(&s->pending, chunk);
	return e ? container_of(e, dm_snap_pending_exception, e) : nullptr;
}

// Taken without the snapshot's lock: the pool refills only as pending
// exceptions complete, which needs that lock.
dm_snap_pending_exception *alloc_pending_exception(dm_snapshot *s)
{
	auto *pe = (dm_snap_pending_exception *)mempool_alloc(s->pending_pool, GFP_NOIO);
	memset(pe, 0, sizeof(*pe));
	pe->snap = s;
	return pe;
}

// Under the snapshot's lock: the pending exception of chunk, which is pe
// (given its COW chunk) unless another writer made one meanwhile; none
// when the store has no room. pe is consumed either way.
dm_snap_pending_exception *__find_pending_exception(dm_snapshot *s, dm_snap_pending_exception *pe, chunk_t chunk)
	__requires(s->lock)
{
	dm_snap_pending_exception *pe2 = __lookup_pending_exception(s, chunk);
	if (pe2) {
		mempool_free(pe, s->pending_pool);
		return pe2;
	}
	pe->e.old_chunk = chunk;
	if (s->store->type->prepare_exception(s->store, &pe->e)) {
		mempool_free(pe, s->pending_pool);
		return nullptr;
	}
	atomic_inc(&s->pending_exceptions_count);
	dm_insert_exception(&s->pending, &pe->e);
	return pe;
}

// Under the snapshot's lock, which it drops while it allocates: the
// pending exception of chunk, or why there is none. The lock's state is
// looked at again after the allocation: the snapshot may have become
// invalid or the chunk's copy complete meanwhile.
enum class pending_lookup { found, invalid, completed, no_room };

pending_lookup find_or_make_pending(dm_snapshot *s, chunk_t chunk, dm_snap_pending_exception **pep)
	__requires(s->lock)
{
	dm_snap_pending_exception *pe = __lookup_pending_exception(s, chunk);
	if (!pe) {
		up_write(&s->lock);
		pe = alloc_pending_exception(s);
		down_write(&s->lock);
		if (!s->valid) {
			mempool_free(pe, s->pending_pool);
			return pending_lookup::invalid;
		}
		if (dm_lookup_exception(&s->complete, chunk)) {
			mempool_free(pe, s->pending_pool);
			return pending_lookup::completed;
		}
		pe = __find_pending_exception(s, pe, chunk);
		if (!pe)
			return pending_lookup::no_room;
	}
	*pep = pe;
	return pending_lookup::found;
}

void remap_exception(dm_snapshot *s, dm_exception *e, bio *b, chunk_t chunk)
{
	b->bdev = s->cow->bdev;
	b->sector = chunk_to_sector(s->store, dm_chunk_number(e->new_chunk) + (chunk - e->old_chunk)) +
		    (b->sector & s->store->chunk_mask);
}

int __origin_write(list_head *snapshots, sector_t sector, bio *b)
{
	int r = DM_MAPIO_REMAPPED;
	dm_snap_pending_exception *pe_to_start_last = nullptr;
	dm_snapshot *snap;
	list_for_each_entry(snap, snapshots, list) {
		// A merging snapshot writes the origin itself.
		if (dm_target_is_snapshot_merge(snap->ti))
			continue;
		dm_snap_pending_exception *pe_to_start_now = nullptr;
		down_write(&snap->lock);
		if (!snap->valid || !snap->active)
			goto next;
		if (sector >= dm_table_get_size(snap->ti->table))
			goto next;
		{
			chunk_t chunk = sector_to_chunk(snap->store, sector);
			if (dm_lookup_exception(&snap->complete, chunk))
				goto next;
			dm_snap_pending_exception *pe = nullptr;
			pending_lookup found = find_or_make_pending(snap, chunk, &pe);
			if (found == pending_lookup::no_room)
				__invalidate_snapshot(snap, -ENOMEM);
			if (found != pending_lookup::found)
				goto next;
			r = DM_MAPIO_SUBMITTED;
			if (b) {
				bio_list_add(&pe->origin_bios, b);
				b = nullptr;
				if (!pe->started) {
					pe->started = 1;
					pe_to_start_last = pe;
				}
			} else if (!pe->started) {
				pe->started = 1;
				pe_to_start_now = pe;
			}
		}
next:
		up_write(&snap->lock);
		if (pe_to_start_now)
			start_copy(pe_to_start_now);
	}
	if (pe_to_start_last)
		start_copy(pe_to_start_last);
	return r;
}

// origin_dev none: the bio's own device is the origin.
int do_origin(dm_dev *origin_dev, bio *b)
{
	int r = DM_MAPIO_REMAPPED;
	down_read(&_origins_lock);
	origin *o = __lookup_origin(origin_dev ? origin_dev->bdev : b->bdev);
	if (o)
		r = __origin_write(&o->snapshots, b->sector, b);
	up_read(&_origins_lock);
	return r;
}

unsigned get_origin_minimum_chunksize(bdev *bd)
{
	unsigned min_chunksize = 0;
	down_read(&_origins_lock);
	origin *o = __lookup_origin(bd);
	if (o) {
		dm_snapshot *snap;
		list_for_each_entry(snap, &o->snapshots, list)
			if (snap->store->chunk_size && (!min_chunksize || snap->store->chunk_size < min_chunksize))
				min_chunksize = snap->store->chunk_size;
	}
	up_read(&_origins_lock);
	return min_chunksize;
}

u32 hash_size_for(dm_snapshot *s)
{
	sector_t cow_dev_size = get_dev_size(s->cow->bdev);
	sector_t origin_dev_size = get_dev_size(s->origin->bdev);
	unsigned shift = s->store->chunk_size ? s->store->chunk_shift : 5;
	sector_t max_buckets = (cow_dev_size < origin_dev_size ? cow_dev_size : origin_dev_size) >> shift;
	if (max_buckets > (2 * 1024 * 1024) / sizeof(list_head))
		max_buckets = (2 * 1024 * 1024) / sizeof(list_head);
	if (max_buckets < 64)
		max_buckets = 64;
	u32 hash_size = 1;
	while ((sector_t)hash_size * 2 <= max_buckets)
		hash_size *= 2;
	return hash_size;
}

void snapshot_free(dm_snapshot *s)
{
	if (s->tracked_chunk_pool)
		mempool_destroy(s->tracked_chunk_pool);
	if (s->pending_pool)
		mempool_destroy(s->pending_pool);
	if (s->kcopyd_client)
		dm_kcopyd_client_destroy(s->kcopyd_client);
	dm_exception_table_exit(&s->pending, pending_cache);
	dm_exception_table_exit(&s->complete, exception_cache);
	if (s->store)
		dm_exception_store_destroy(s->store);
	if (s->cow)
		dm_put_device(s->ti, s->cow);
	if (s->origin)
		dm_put_device(s->ti, s->origin);
	kfree(s);
}

int snapshot_ctr(dm_target *ti, unsigned int argc, char **argv)
{
	if (argc != 4) {
		ti->error = "requires exactly 4 arguments";
		return -EINVAL;
	}
	auto *s = (dm_snapshot *)kzalloc(sizeof(dm_snapshot), GFP_KERNEL);
	if (!s) {
		ti->error = "Cannot allocate snapshot context private structure";
		return -ENOMEM;
	}
	s->ti = ti;
	int r = dm_get_device(ti, argv[0], dm_target_is_snapshot_merge(ti) ? FMODE_WRITE : FMODE_READ, &s->origin);
	if (r) {
		s->origin = nullptr;
		ti->error = "Cannot get origin device";
		goto bad;
	}
	r = dm_get_device(ti, argv[1], FMODE_READ | FMODE_WRITE, &s->cow);
	if (r) {
		s->cow = nullptr;
		ti->error = "Cannot get COW device";
		goto bad;
	}
	{
		unsigned args_used;
		r = dm_exception_store_create(ti, (int)argc - 2, argv + 2, s, &args_used, &s->store);
		if (r) {
			s->store = nullptr;
			ti->error = "Couldn't create exception store";
			r = -EINVAL;
			goto bad;
		}
	}
	valid_unshared(s) = 1;
	init_waitqueue_head(&s->merge_wait);
	init_rwsem(&s->lock);
	INIT_LIST_HEAD(&s->list);
	atomic_set(&s->pending_exceptions_count, 0);
	spin_lock_init(&s->tracked_chunk_lock);
	for (unsigned i = 0; i < DM_TRACKED_CHUNK_HASH_SIZE; i++)
		INIT_LIST_HEAD(&s->tracked_chunk_hash[i]);
	r = dm_kcopyd_client_create(SNAPSHOT_PAGES, &s->kcopyd_client);
	if (r) {
		s->kcopyd_client = nullptr;
		ti->error = "Could not create kcopyd client";
		goto bad;
	}
	s->pending_pool = mempool_create(MIN_IOS, mempool_alloc_slab, mempool_free_slab, pending_cache);
	if (!s->pending_pool) {
		ti->error = "Could not allocate mempool for pending exceptions";
		r = -ENOMEM;
		goto bad;
	}
	s->tracked_chunk_pool = mempool_create(MIN_IOS, mempool_alloc_slab, mempool_free_slab, tracked_chunk_cache);
	if (!s->tracked_chunk_pool) {
		ti->error = "Could not allocate tracked_chunk mempool for tracking reads";
		r = -ENOMEM;
		goto bad;
	}
	// The merge target's clone 0 flushes the origin, clone 1 the COW device.
	ti->num_flush_requests = dm_target_is_snapshot_merge(ti) ? 2 : 1;
	ti->private_data = s;
	// A store that learns its chunk size from the device sizes the
	// tables as for the smallest default chunk.
	r = dm_exception_table_init(&s->complete, hash_size_for(s), DM_CHUNK_CONSECUTIVE_BITS);
	if (!r)
		r = dm_exception_table_init(&s->pending, hash_size_for(s) / 8 < 64 ? 64 : hash_size_for(s) / 8, 0);
	if (r) {
		ti->error = "Unable to allocate hash table space";
		goto bad;
	}
	r = register_snapshot(s);
	if (r < 0)
		goto bad;
	if (r > 0) {
		// The live snapshot on this COW device hands its table and store
		// over on resume; until then this one has no chunk size.
		s->store->chunk_size = 0;
		return 0;
	}
	r = s->store->type->read_metadata(s->store, dm_add_exception, s);
	if (r < 0) {
		ti->error = "Failed to read snapshot metadata";
		goto bad_registered;
	} else if (r > 0) {
		valid_unshared(s) = 0;
		printk(KERN_WARNING DM_SPFX "Snapshot is marked invalid.\n");
	}
	if (!s->store->chunk_size) {
		ti->error = "Chunk size not set";
		r = -EINVAL;
		goto bad_registered;
	}
	ti->split_io = s->store->chunk_size;
	return 0;
bad_registered:
	unregister_snapshot(s);
bad:
	snapshot_free(s);
	return r;
}

void stop_merge(dm_snapshot *s);

void snapshot_dtr(dm_target *ti)
{
	auto *s = (dm_snapshot *)ti->private_data;
	dm_snapshot *snap_src = nullptr, *snap_dest = nullptr;
	flush_workqueue(ksnapd);
	down_read(&_origins_lock);
	(void)__find_snapshots_sharing_cow(s, &snap_src, &snap_dest, nullptr);
	if (snap_src && snap_dest && s == snap_src) {
		// The waiting table would get a store nobody fills.
		down_write(&snap_dest->lock);
		snap_dest->valid = 0;
		up_write(&snap_dest->lock);
		printk(KERN_ERR DM_SPFX "Cancelling snapshot handover.\n");
	}
	up_read(&_origins_lock);
	if (dm_target_is_snapshot_merge(ti))
		stop_merge(s);
	unregister_snapshot(s);
	while (atomic_read(&s->pending_exceptions_count))
		msleep(1);
	smp_mb();
	snapshot_free(s);
}

int snapshot_map(dm_target *ti, bio *b, map_info *map_context)
{
	auto *s = (dm_snapshot *)ti->private_data;
	if (bio_empty_barrier(b)) {
		b->bdev = s->cow->bdev;
		return DM_MAPIO_REMAPPED;
	}
	chunk_t chunk = sector_to_chunk(s->store, b->sector);
	if (!valid_hint(s))
		return -EIO;
	int r = DM_MAPIO_REMAPPED;
	dm_snap_pending_exception *pe = nullptr;
	down_write(&s->lock);
	if (!s->valid) {
		r = -EIO;
		goto out_unlock;
	}
	{
		dm_exception *e = dm_lookup_exception(&s->complete, chunk);
		if (e) {
			remap_exception(s, e, b, chunk);
			goto out_unlock;
		}
	}
	if (bio_data_dir(b) == WRITE) {
		switch (find_or_make_pending(s, chunk, &pe)) {
		case pending_lookup::found:
			break;
		case pending_lookup::completed:
			remap_exception(s, dm_lookup_exception(&s->complete, chunk), b, chunk);
			goto out_unlock;
		case pending_lookup::no_room:
			__invalidate_snapshot(s, -ENOMEM);
			[[fallthrough]];
		case pending_lookup::invalid:
			r = -EIO;
			goto out_unlock;
		}
		remap_exception(s, &pe->e, b, chunk);
		bio_list_add(&pe->snapshot_bios, b);
		r = DM_MAPIO_SUBMITTED;
		if (!pe->started) {
			pe->started = 1;
			up_write(&s->lock);
			start_copy(pe);
			return r;
		}
	} else {
		b->bdev = s->origin->bdev;
		map_context->ptr = track_chunk(s, chunk);
	}
out_unlock:
	up_write(&s->lock);
	return r;
}

int snapshot_end_io(dm_target *ti, bio *, int error, map_info *map_context)
{
	auto *s = (dm_snapshot *)ti->private_data;
	auto *c = (dm_snap_tracked_chunk *)map_context->ptr;
	if (c)
		stop_tracking_chunk(s, c);
	return error;
}

void snapshot_postsuspend(dm_target *ti)
{
	auto *s = (dm_snapshot *)ti->private_data;
	down_write(&s->lock);
	s->suspended = 1;
	up_write(&s->lock);
}

int snapshot_preresume(dm_target *ti)
{
	auto *s = (dm_snapshot *)ti->private_data;
	int r = 0;
	dm_snapshot *snap_src = nullptr, *snap_dest = nullptr;
	down_read(&_origins_lock);
	(void)__find_snapshots_sharing_cow(s, &snap_src, &snap_dest, nullptr);
	if (snap_src && snap_dest) {
		down_read(&snap_src->lock);
		if (s == snap_src) {
			printk(KERN_ERR DM_SPFX "Unable to resume snapshot source until handover completes.\n");
			r = -EINVAL;
		} else if (!snap_src->suspended) {
			printk(KERN_ERR DM_SPFX "Unable to perform snapshot handover until source is suspended.\n");
			r = -EINVAL;
		}
		up_read(&snap_src->lock);
	}
	up_read(&_origins_lock);
	return r;
}

// Under both snapshots' locks: the destination takes the source's table
// and store; the source keeps the destination's empty ones and serves no
// more I/O. Its store now belongs to the destination, so it is not
// dropped through it.
void __handover_exceptions(dm_snapshot *src, dm_snapshot *dest) __requires(src->lock, dest->lock)
{
	dm_exception_table t = src->complete;
	src->complete = dest->complete;
	dest->complete = t;
	dm_exception_store *st = src->store;
	src->store = dest->store;
	dest->store = st;
	src->store->snap = src;
	dest->store->snap = dest;
	dest->ti->split_io = dest->store->chunk_size;
	dest->valid = src->valid;
	src->valid = 0;
}

void snapshot_resume(dm_target *ti)
{
	auto *s = (dm_snapshot *)ti->private_data;
	dm_snapshot *snap_src = nullptr, *snap_dest = nullptr;
	flush_workqueue(ksnapd);
	down_read(&_origins_lock);
	(void)__find_snapshots_sharing_cow(s, &snap_src, &snap_dest, nullptr);
	if (snap_src && snap_dest) {
		down_write(&snap_src->lock);
		down_write(&snap_dest->lock);
		__handover_exceptions(snap_src, snap_dest);
		up_write(&snap_dest->lock);
		up_write(&snap_src->lock);
	}
	up_read(&_origins_lock);
	reregister_snapshot(s);
	down_write(&s->lock);
	s->active = 1;
	s->suspended = 0;
	up_write(&s->lock);
}

// Merging: the newest run of exceptions is copied from the COW device back
// onto the origin, then dropped from the store and from the table, until
// none is left. Runs on the resume's thread first, then on kcopyd's.
void merge_shutdown(dm_snapshot *s)
{
	smp_mb();
	clear_bit(RUNNING_MERGE, &s->state_bits);
	smp_mb();
	wake_up_all(&s->merge_wait);
}

bio *__release_queued_bios_after_merge(dm_snapshot *s) __requires(s->lock)
{
	s->first_merging_chunk = 0;
	s->num_merging_chunks = 0;
	return bio_list_get(&s->bios_queued_during_merge);
}

// Under the snapshot's lock.
int __remove_single_exception_chunk(dm_snapshot *s, chunk_t old_chunk)
{
	dm_exception *e = dm_lookup_exception(&s->complete, old_chunk);
	if (!e) {
		printk(KERN_ERR DM_SPFX "Corruption detected: exception for block %llu is on disk but not in memory\n",
		       (unsigned long long)old_chunk);
		return -EINVAL;
	}
	if (!dm_consecutive_chunk_count(e)) {
		list_del(&e->hash_list);
		kmem_cache_free(exception_cache, e);
		return 0;
	}
	if (old_chunk == e->old_chunk) {
		e->old_chunk++;
		e->new_chunk++;
	} else if (old_chunk != e->old_chunk + dm_consecutive_chunk_count(e)) {
		printk(KERN_ERR DM_SPFX "Attempt to merge block %llu from the middle of a chunk range [%llu - %llu]\n",
		       (unsigned long long)old_chunk, (unsigned long long)e->old_chunk,
		       (unsigned long long)(e->old_chunk + dm_consecutive_chunk_count(e)));
		return -EINVAL;
	}
	dm_consecutive_chunk_count_dec(e);
	return 0;
}

int remove_merged_chunks(dm_snapshot *s)
{
	bio *b = nullptr;
	int r = 0;
	down_write(&s->lock);
	// Last chunk first, as the store gave them up.
	for (int i = s->num_merging_chunks - 1; i >= 0; i--) {
		r = __remove_single_exception_chunk(s, s->first_merging_chunk + (chunk_t)i);
		if (r)
			break;
	}
	if (!r)
		b = __release_queued_bios_after_merge(s);
	up_write(&s->lock);
	flush_bios(b);
	return r;
}

// Under _origins_lock (read) the other snapshots copy the origin's chunks
// under [sector, sector + size) first; true when any of them started a
// copy.
bool origin_write_extent(dm_snapshot *merging_snap, sector_t sector, unsigned size)
{
	bool must_wait = false;
	down_read(&_origins_lock);
	origin *o = __lookup_origin(merging_snap->origin->bdev);
	unsigned step = merging_snap->ti->split_io ? merging_snap->ti->split_io : merging_snap->store->chunk_size;
	for (unsigned n = 0; o && n < size; n += step)
		if (__origin_write(&o->snapshots, sector + n, nullptr) == DM_MAPIO_SUBMITTED)
			must_wait = true;
	up_read(&_origins_lock);
	return must_wait;
}

void __check_for_conflicting_io(dm_snapshot *s, chunk_t chunk)
{
	while (__chunk_is_tracked(s, chunk))
		msleep(1);
}

void merge_callback(int read_err, unsigned long write_err, void *context);

void snapshot_merge_next_chunks(dm_snapshot *s)
{
	BUG_ON(!test_bit(RUNNING_MERGE, &s->state_bits));
	if (test_bit(SHUTDOWN_MERGE, &s->state_bits))
		goto shut;
	if (!valid_hint(s)) {
		printk(KERN_ERR DM_SPFX "Snapshot is invalid: can't merge\n");
		goto shut;
	}
	{
		chunk_t old_chunk, new_chunk;
		int linear_chunks = s->store->type->prepare_merge(s->store, &old_chunk, &new_chunk);
		if (linear_chunks <= 0) {
			if (linear_chunks < 0) {
				printk(KERN_ERR DM_SPFX "Read error in exception store: shutting down merge\n");
				down_write(&s->lock);
				s->merge_failed = 1;
				up_write(&s->lock);
			}
			goto shut;
		}
		old_chunk = old_chunk + 1 - (chunk_t)linear_chunks;
		new_chunk = new_chunk + 1 - (chunk_t)linear_chunks;
		unsigned io_size = (unsigned)linear_chunks * s->store->chunk_size;
		sector_t origin_size = get_dev_size(s->origin->bdev);
		dm_io_region src, dest;
		dest.bdev = s->origin->bdev;
		dest.sector = chunk_to_sector(s->store, old_chunk);
		dest.count = origin_size - dest.sector < io_size ? origin_size - dest.sector : io_size;
		src.bdev = s->cow->bdev;
		src.sector = chunk_to_sector(s->store, new_chunk);
		src.count = dest.count;
		// Each completed copy anywhere wakes us to look again.
		u64 previous_count = read_pending_exceptions_done_count();
		while (origin_write_extent(s, dest.sector, io_size)) {
			wait_event(_pending_exceptions_done, read_pending_exceptions_done_count() != previous_count);
			previous_count = read_pending_exceptions_done_count();
		}
		down_write(&s->lock);
		s->first_merging_chunk = old_chunk;
		s->num_merging_chunks = linear_chunks;
		up_write(&s->lock);
		// Writes to these chunks that went to the COW device finish first.
		for (int i = 0; i < linear_chunks; i++)
			__check_for_conflicting_io(s, old_chunk + (chunk_t)i);
		(void)dm_kcopyd_copy(s->kcopyd_client, &src, 1, &dest, 0, merge_callback, s);
		return;
	}
shut:
	merge_shutdown(s);
}

void merge_callback(int read_err, unsigned long write_err, void *context)
{
	auto *s = (dm_snapshot *)context;
	if (read_err) {
		printk(KERN_ERR DM_SPFX "Read error: shutting down merge.\n");
		goto shut;
	}
	if (write_err) {
		printk(KERN_ERR DM_SPFX "Write error: shutting down merge.\n");
		goto shut;
	}
	if (s->store->type->commit_merge(s->store, merging_chunks_of_step(s)) < 0) {
		printk(KERN_ERR DM_SPFX "Write error in exception store: shutting down merge\n");
		goto shut;
	}
	if (remove_merged_chunks(s) < 0)
		goto shut;
	snapshot_merge_next_chunks(s);
	return;
shut:
	down_write(&s->lock);
	s->merge_failed = 1;
	bio *b = __release_queued_bios_after_merge(s);
	up_write(&s->lock);
	error_bios(b);
	merge_shutdown(s);
}

void start_merge(dm_snapshot *s)
{
	if (!test_and_set_bit(RUNNING_MERGE, &s->state_bits))
		snapshot_merge_next_chunks(s);
}

void stop_merge(dm_snapshot *s)
{
	set_bit(SHUTDOWN_MERGE, &s->state_bits);
	wait_event(s->merge_wait, !test_bit(RUNNING_MERGE, &s->state_bits));
	clear_bit(SHUTDOWN_MERGE, &s->state_bits);
}

int snapshot_merge_map(dm_target *ti, bio *b, map_info *map_context)
{
	auto *s = (dm_snapshot *)ti->private_data;
	if (bio_empty_barrier(b)) {
		b->bdev = map_context->flush_request ? s->cow->bdev : s->origin->bdev;
		map_context->ptr = nullptr;
		return DM_MAPIO_REMAPPED;
	}
	chunk_t chunk = sector_to_chunk(s->store, b->sector);
	int r = DM_MAPIO_REMAPPED;
	down_write(&s->lock);
	if (s->valid) {
		dm_exception *e = dm_lookup_exception(&s->complete, chunk);
		if (e) {
			if (bio_data_dir(b) == WRITE && chunk >= s->first_merging_chunk &&
			    chunk < s->first_merging_chunk + (chunk_t)s->num_merging_chunks) {
				// The copy in flight would overwrite it on the origin.
				bio_list_add(&s->bios_queued_during_merge, b);
				r = DM_MAPIO_SUBMITTED;
				goto out_unlock;
			}
			remap_exception(s, e, b, chunk);
			if (bio_data_dir(b) == WRITE)
				map_context->ptr = track_chunk(s, chunk);
			goto out_unlock;
		}
	}
	b->bdev = s->origin->bdev;
	if (bio_data_dir(b) == WRITE) {
		up_write(&s->lock);
		return do_origin(s->origin, b);
	}
out_unlock:
	up_write(&s->lock);
	return r;
}

void snapshot_merge_presuspend(dm_target *ti) { stop_merge((dm_snapshot *)ti->private_data); }

void snapshot_merge_resume(dm_target *ti)
{
	auto *s = (dm_snapshot *)ti->private_data;
	snapshot_resume(ti);
	ti->split_io = get_origin_minimum_chunksize(s->origin->bdev);
	start_merge(s);
}

int snapshot_status(dm_target *ti, status_type_t type, char *result, unsigned int maxlen)
{
	auto *snap = (dm_snapshot *)ti->private_data;
	unsigned sz = 0;
	switch (type) {
	case STATUSTYPE_INFO:
		down_write(&snap->lock);
		if (!snap->valid) {
			DMEMIT("Invalid");
		} else if (snap->merge_failed) {
			DMEMIT("Merge failed");
		} else if (snap->store->type->usage) {
			sector_t total, allocated, metadata;
			snap->store->type->usage(snap->store, &total, &allocated, &metadata);
			DMEMIT("%llu/%llu %llu", (unsigned long long)allocated, (unsigned long long)total,
			       (unsigned long long)metadata);
		} else {
			DMEMIT("Unknown");
		}
		up_write(&snap->lock);
		break;
	case STATUSTYPE_TABLE:
		DMEMIT("%s %s", snap->origin->name, snap->cow->name);
		if (sz < maxlen)
			sz += snap->store->type->status(snap->store, type, result + sz, maxlen - sz);
		break;
	}
	return 0;
}

int snapshot_iterate_devices(dm_target *ti, iterate_devices_callout_fn fn, void *data)
{
	auto *snap = (dm_snapshot *)ti->private_data;
	int r = fn(ti, snap->origin, 0, ti->len, data);
	if (!r)
		r = fn(ti, snap->cow, 0, get_dev_size(snap->cow->bdev), data);
	return r;
}

int origin_ctr(dm_target *ti, unsigned int argc, char **argv)
{
	if (argc != 1) {
		ti->error = "origin: incorrect number of arguments";
		return -EINVAL;
	}
	dm_dev *dev;
	int r = dm_get_device(ti, argv[0], dm_table_get_mode(ti->table), &dev);
	if (r) {
		ti->error = "Cannot get target device";
		return r;
	}
	ti->private_data = dev;
	ti->num_flush_requests = 1;
	return 0;
}

void origin_dtr(dm_target *ti) { dm_put_device(ti, (dm_dev *)ti->private_data); }

int origin_map(dm_target *ti, bio *b, map_info *)
{
	auto *dev = (dm_dev *)ti->private_data;
	b->bdev = dev->bdev;
	if (bio_empty_barrier(b))
		return DM_MAPIO_REMAPPED;
	return bio_data_dir(b) == WRITE ? do_origin(dev, b) : DM_MAPIO_REMAPPED;
}

void origin_resume(dm_target *ti)
{
	auto *dev = (dm_dev *)ti->private_data;
	ti->split_io = get_origin_minimum_chunksize(dev->bdev);
}

int origin_status(dm_target *ti, status_type_t type, char *result, unsigned int maxlen)
{
	auto *dev = (dm_dev *)ti->private_data;
	unsigned sz = 0;
	if (type == STATUSTYPE_INFO)
		result[0] = 0;
	else
		DMEMIT("%s", dev->name);
	return 0;
}

int origin_iterate_devices(dm_target *ti, iterate_devices_callout_fn fn, void *data)
{
	auto *dev = (dm_dev *)ti->private_data;
	return fn(ti, dev, 0, ti->len, data);
}

constinit target_type origin_target = {
	.name = "snapshot-origin",
	.version = {1, 7, 0},
	.ctr = origin_ctr,
	.dtr = origin_dtr,
	.map = origin_map,
	.resume = origin_resume,
	.status = origin_status,
	.iterate_devices = origin_iterate_devices,
};

constinit target_type snapshot_target = {
	.name = "snapshot",
	.version = {1, 9, 0},
	.ctr = snapshot_ctr,
	.dtr = snapshot_dtr,
	.map = snapshot_map,
	.end_io = snapshot_end_io,
	.postsuspend = snapshot_postsuspend,
	.preresume = snapshot_preresume,
	.resume = snapshot_resume,
	.status = snapshot_status,
	.iterate_devices = snapshot_iterate_devices,
};

constinit target_type merge_target = {
	.name = "snapshot-merge",
	.version = {1, 0, 0},
	.ctr = snapshot_ctr,
	.dtr = snapshot_dtr,
	.map = snapshot_merge_map,
	.end_io = snapshot_end_io,
	.presuspend = snapshot_merge_presuspend,
	.postsuspend = snapshot_postsuspend,
	.preresume = snapshot_preresume,
	.resume = snapshot_merge_resume,
	.status = snapshot_status,
	.iterate_devices = snapshot_iterate_devices,
};

bool dm_target_is_snapshot_merge(dm_target *ti) { return ti->type == &merge_target; }

} // namespace

extern "C" {

dm_dev *dm_snap_origin(dm_snapshot *s) { return s->origin; }
dm_dev *dm_snap_cow(dm_snapshot *s) { return s->cow; }

int dm_snapshot_init(void)
{
	int r = dm_exception_store_init();
	if (r) {
		printk(KERN_ERR DM_SPFX "Failed to initialize exception stores\n");
		return r;
	}
	r = dm_register_target(&snapshot_target);
	if (r < 0) {
		printk(KERN_ERR DM_SPFX "snapshot target register failed %d\n", r);
		goto bad_snap;
	}
	r = dm_register_target(&origin_target);
	if (r < 0) {
		printk(KERN_ERR DM_SPFX "Origin target register failed %d\n", r);
		goto bad_origin;
	}
	r = dm_register_target(&merge_target);
	if (r < 0) {
		printk(KERN_ERR DM_SPFX "Merge target register failed %d\n", r);
		goto bad_merge;
	}
	_origins = (list_head *)kmalloc(ORIGIN_HASH_SIZE * sizeof(list_head), GFP_KERNEL);
	if (!_origins) {
		printk(KERN_ERR DM_SPFX "unable to allocate memory\n");
		printk(KERN_ERR DM_SPFX "init_origin_hash failed.\n");
		r = -ENOMEM;
		goto bad_hash;
	}
	for (int i = 0; i < ORIGIN_HASH_SIZE; i++)
		INIT_LIST_HEAD(_origins + i);
	r = -ENOMEM;
	exception_cache = kmem_cache_create("dm_exception", sizeof(dm_exception), 0, 0, nullptr);
	if (!exception_cache) {
		printk(KERN_ERR DM_SPFX "Couldn't create exception cache.\n");
		goto bad_exception_cache;
	}
	pending_cache = kmem_cache_create("dm_snap_pending_exception", sizeof(dm_snap_pending_exception), 0, 0, nullptr);
	if (!pending_cache) {
		printk(KERN_ERR DM_SPFX "Couldn't create pending cache.\n");
		goto bad_pending_cache;
	}
	tracked_chunk_cache = kmem_cache_create("dm_snap_tracked_chunk", sizeof(dm_snap_tracked_chunk), 0, 0, nullptr);
	if (!tracked_chunk_cache) {
		printk(KERN_ERR DM_SPFX "Couldn't create cache to track chunks in use.\n");
		goto bad_tracked_chunk_cache;
	}
	ksnapd = create_singlethread_workqueue("ksnapd");
	if (!ksnapd) {
		printk(KERN_ERR DM_SPFX "Failed to create ksnapd workqueue.\n");
		goto bad_ksnapd;
	}
	return 0;
bad_ksnapd:
	kmem_cache_destroy(tracked_chunk_cache);
	tracked_chunk_cache = nullptr;
bad_tracked_chunk_cache:
	kmem_cache_destroy(pending_cache);
	pending_cache = nullptr;
bad_pending_cache:
	kmem_cache_destroy(exception_cache);
	exception_cache = nullptr;
bad_exception_cache:
	kfree(_origins);
bad_hash:
	dm_unregister_target(&merge_target);
bad_merge:
	dm_unregister_target(&origin_target);
bad_origin:
	dm_unregister_target(&snapshot_target);
bad_snap:
	dm_exception_store_exit();
	return r;
}

void dm_snapshot_exit(void)
{
	if (!ksnapd)	/* the start-up failed and undid itself */
		return;
	destroy_workqueue(ksnapd);
	ksnapd = nullptr;
	dm_unregister_target(&merge_target);
	dm_unregister_target(&origin_target);
	dm_unregister_target(&snapshot_target);
	kfree(_origins);
	kmem_cache_destroy(tracked_chunk_cache);
	kmem_cache_destroy(pending_cache);
	kmem_cache_destroy(exception_cache);
	dm_exception_store_exit();
}

} // extern "C"
