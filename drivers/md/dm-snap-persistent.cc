// The persistent exception store: the mapping written to the COW device
// (a header chunk, then metadata areas each followed by their data chunks)
// so that a snapshot survives being reloaded.
#include "drivers/md/dm-exception-store.h"
#include "vorix/bug.h"
#include "vorix/dm-io.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

// Keeps a snapshot's old-to-new chunk mapping on its COW device. Reading the metadata either lays
// out an empty store or scans the existing areas back in, and it must come before any exception,
// because it creates the buffers, the I/O client and the callback array. Preparing an exception
// hands out the chunk at next_free; committing it adds a record to the in-memory area, which is
// written out in batches. The merge steps walk the same records backwards and clear them. All of
// them share one pstore, where current_area and current_committed name the slot for the next
// record.
#define DM_PPFX "device-mapper: persistent snapshot: "

namespace {

// Held back until the record's batch has been written; success is then the store's valid flag.
struct commit_callback {
	void (*callback)(void *, int success);
	void *context;
};

struct pstore {
	dm_exception_store *store;
	int version;
	int valid;
	// Records in one metadata chunk, and equally the data chunks that follow it, so areas lie
	// exceptions_per_area + 1 chunks apart.
	u32 exceptions_per_area;
	void *area;
	// Stays all zero after allocation; it is the source for wiping areas on disk.
	void *zero_area;
	void *header_area;
	chunk_t current_area;
	chunk_t next_free;
	u32 current_committed;
	// Exceptions prepared but not yet committed. It is atomic because preparing runs under the
	// snapshot's lock while committing comes from the copy callback without it.
	atomic_t pending_count;
	u32 callback_count;
	commit_callback *callbacks;
	dm_io_client *io_client;
	workqueue *metadata_wq;
};

struct mdata_req {
	dm_io_region *where;
	dm_io_request *io_req;
	work_item work;
	int result;
};

pstore *get_info(dm_exception_store *store) { return (pstore *)store->context; }

int alloc_area(pstore *ps)
{
	unsigned long len = (unsigned long)ps->store->chunk_size << 9;
	ps->area = vzalloc(len);
	ps->zero_area = vzalloc(len);
	ps->header_area = vzalloc(len);
	// Buffers that did get allocated stay in ps, where free_area finds them later.
	if (!ps->area || !ps->zero_area || !ps->header_area)
		return -ENOMEM;
	return 0;
}

void free_area(pstore *ps)
{
	vfree(ps->area);
	vfree(ps->zero_area);
	vfree(ps->header_area);
	// Cleared so that the destructor can call this again after read_header failed between freeing
	// and reallocating.
	ps->area = ps->zero_area = ps->header_area = nullptr;
}

void do_metadata(work_item *work)
{
	mdata_req *req = container_of(work, mdata_req, work);
	req->result = dm_io(req->io_req, 1, req->where, nullptr);
}

// One chunk of a buffer to or from chunk n of the COW device. Header I/O
// runs on the store's own thread: its callers may sit inside a bio
// submission, where bios they issue would only be queued.
int chunk_io(pstore *ps, void *area, chunk_t chunk, int rw, bool metadata)
{
	dm_io_region where = {dm_snap_cow(ps->store->snap)->bdev, chunk_to_sector(ps->store, chunk),
			      ps->store->chunk_size};
	dm_io_request io_req = {.bi_rw = rw, .mem = {.type = DM_IO_VMA, .offset = 0, .ptr = {.vma = area}},
				.notify = {nullptr, nullptr}, .client = ps->io_client};
	if (!metadata)
		return dm_io(&io_req, 1, &where, nullptr);
	mdata_req req = {.where = &where, .io_req = &io_req, .work = {}, .result = 0};
	INIT_WORK(&req.work, do_metadata);
	queue_work(ps->metadata_wq, &req.work);
	// req and everything it points to live on this stack frame, so the work must be finished
	// before returning.
	flush_workqueue(ps->metadata_wq);
	return req.result;
}

int area_io(pstore *ps, int rw)
{
	return chunk_io(ps, ps->area, dm_pstore_area_location(ps->current_area, ps->exceptions_per_area), rw, false);
}

void zero_memory_area(pstore *ps) { memset(ps->area, 0, (size_t)ps->store->chunk_size << 9); }

int zero_disk_area(pstore *ps, chunk_t area)
{
	return chunk_io(ps, ps->zero_area, dm_pstore_area_location(area, ps->exceptions_per_area), WRITE, false);
}

int write_header(pstore *ps)
{
	memset(ps->header_area, 0, (size_t)ps->store->chunk_size << 9);
	dm_pstore_fill_header(ps->header_area, (u32)ps->valid, (u32)ps->version, ps->store->chunk_size);
	return chunk_io(ps, ps->header_area, 0, WRITE, true);
}

unsigned cow_lbs_sectors(pstore *ps)
{
	blkdev_queue *q = bdev_get_queue(dm_snap_cow(ps->store->snap)->bdev);
	// Without a queue, or with a block size of zero, 512 bytes are assumed, giving 1; a block size
	// of 4096 gives 8.
	unsigned lbs = q ? (unsigned)queue_logical_block_size(q) : 512;
	return (lbs ? lbs : 512) >> 9;
}

int read_header(pstore *ps, int *new_snapshot)
{
	bool chunk_size_supplied = true;
	if (!ps->store->chunk_size) {
		// The table gave no chunk size, so one is assumed for reading the header: at least 32
		// sectors, and no less than a logical block. For 32 the mask is 31 and the shift 5, which
		// relies on a power of two.
		unsigned cs = cow_lbs_sectors(ps) > 32 ? cow_lbs_sectors(ps) : 32;
		ps->store->chunk_size = cs;
		ps->store->chunk_mask = cs - 1;
		ps->store->chunk_shift = (unsigned)__builtin_ctz(cs);
		chunk_size_supplied = false;
	}
	// Sectors are rounded up to units of eight, or 4096 bytes: 32 gives 4.
	ps->io_client = dm_io_client_create((ps->store->chunk_size + 7) / 8);
	if (IS_ERR(ps->io_client)) {
		int r = (int)PTR_ERR(ps->io_client);
		// An error pointer left here would be passed to dm_io_client_destroy by the destructor.
		ps->io_client = nullptr;
		return r;
	}
	int r = alloc_area(ps);
	if (r)
		return r;
	r = chunk_io(ps, ps->header_area, 0, READ, true);
	if (r)
		return r;
	u32 valid = 0, version = 0, chunk_size = 0;
	r = dm_pstore_parse_header(ps->header_area, &valid, &version, &chunk_size);
	// Zero means the device holds no snapshot yet, a negative value that the header is not
	// recognised; anything else goes on with the parsed fields.
	if (r == 0) {
		*new_snapshot = 1;
		return 0;
	}
	if (r < 0) {
		printk(KERN_WARNING DM_PPFX "Invalid or corrupt snapshot\n");
		return -ENXIO;
	}
	*new_snapshot = 0;
	ps->valid = (int)valid;
	ps->version = (int)version;
	if (ps->store->chunk_size == chunk_size)
		return 0;
	if (chunk_size_supplied)
		printk(KERN_WARNING DM_PPFX "chunk size %u in device metadata overrides table chunk size of %u.\n",
		       chunk_size, ps->store->chunk_size);
	// The buffers were sized for the assumed chunk size. If 32 was assumed and the header says 16,
	// they are freed, the client is resized to 2 units and new buffers are allocated. The parsed
	// header values are already in ps.
	free_area(ps);
	const char *chunk_err;
	r = dm_exception_store_set_chunk_size(ps->store, chunk_size, &chunk_err);
	if (r) {
		printk(KERN_ERR DM_PPFX "invalid on-disk chunk size %u: %s.\n", chunk_size, chunk_err);
		return r;
	}
	r = dm_io_client_resize((ps->store->chunk_size + 7) / 8, ps->io_client);
	if (r)
		return r;
	return alloc_area(ps);
}

struct scan_ctx {
	pstore *ps;
	int (*callback)(void *, chunk_t, chunk_t);
	void *context;
};

// Records need not be in order of their new chunk, so the highest one counts: from 2, the chunks
// 2, 5, 3 leave next_free at 6.
int scan_one(void *c, u64 old_chunk, u64 new_chunk)
{
	auto *sc = (scan_ctx *)c;
	if (sc->ps->next_free <= new_chunk)
		sc->ps->next_free = new_chunk + 1;
	return sc->callback(sc->context, old_chunk, new_chunk);
}

int read_exceptions(pstore *ps, int (*callback)(void *, chunk_t, chunk_t), void *context)
{
	scan_ctx sc = {ps, callback, context};
	for (ps->current_area = 0;; ps->current_area++) {
		int r = area_io(ps, READ);
		if (r)
			return r;
		int err;
		u32 used = dm_pstore_scan_area(ps->area, ps->exceptions_per_area, scan_one, &sc, &err);
		if (err)
			return err;
		// A partly filled area is the last one. With 256 records per area, area 0 is chunk 1, its
		// data chunks are 2 to 257 and area 1 is chunk 258. If area 0 is full and area 1 empty,
		// next_free arrives here as 258; 258 % 257 is 1, so it moves on to 259.
		if (used < ps->exceptions_per_area) {
			ps->current_committed = used;
			// After an exactly full area the chunk past the last
			// record is the next metadata area, never a data chunk.
			if (ps->next_free % ((chunk_t)ps->exceptions_per_area + 1) == 1)
				ps->next_free++;
			return 0;
		}
	}
}

// Metadata is the header plus current_area + 1 areas. A fresh store with 32-sector chunks reports
// 64 sectors allocated and 64 of metadata, so a user sees no data used yet.
void persistent_usage(dm_exception_store *store, sector_t *total, sector_t *allocated, sector_t *metadata)
{
	pstore *ps = get_info(store);
	*allocated = ps->next_free * store->chunk_size;
	*total = get_dev_size(dm_snap_cow(store->snap)->bdev);
	*metadata = (ps->current_area + 2) * store->chunk_size;
}

void persistent_dtr(dm_exception_store *store)
{
	pstore *ps = get_info(store);
	destroy_workqueue(ps->metadata_wq);
	if (ps->io_client)
		dm_io_client_destroy(ps->io_client);
	free_area(ps);
	vfree(ps->callbacks);
	kfree(ps);
}

int persistent_read_metadata(dm_exception_store *store, int (*callback)(void *, chunk_t, chunk_t), void *context)
{
	pstore *ps = get_info(store);
	int new_snapshot = 0;
	int r = read_header(ps, &new_snapshot);
	if (r)
		return r;
	// Computed after read_header, which may have changed the chunk size. One callback slot per
	// record is enough, since a batch is written at the latest when the area is full.
	ps->exceptions_per_area = (store->chunk_size << 9) / sizeof(dm_snap_disk_exception);
	ps->callbacks = (commit_callback *)dm_vcalloc(ps->exceptions_per_area, sizeof(commit_callback));
	if (!ps->callbacks)
		return -ENOMEM;
	if (new_snapshot) {
		r = write_header(ps);
		if (r) {
			printk(KERN_WARNING DM_PPFX "write_header failed\n");
			return r;
		}
		ps->current_area = 0;
		zero_memory_area(ps);
		// Whatever the device held before would otherwise be read as records on the next load.
		r = zero_disk_area(ps, 0);
		if (r)
			printk(KERN_WARNING DM_PPFX "zero_disk_area(0) failed\n");
		return r;
	}
	if (ps->version != DM_SNAP_DISK_VERSION) {
		printk(KERN_WARNING DM_PPFX "unable to handle snapshot disk version %d\n", ps->version);
		return -EINVAL;
	}
	// A positive result lets the snapshot's constructor go on and mark the snapshot invalid
	// instead of failing.
	if (!ps->valid)
		return 1;
	return read_exceptions(ps, callback, context);
}

int persistent_prepare_exception(dm_exception_store *store, dm_exception *e)
{
	pstore *ps = get_info(store);
	sector_t size = get_dev_size(dm_snap_cow(store->snap)->bdev);
	// The whole chunk must fit: for chunk 2 of 32 sectors the device needs 96.
	if (size < (ps->next_free + 1) * store->chunk_size)
		return -ENOSPC;
	e->new_chunk = ps->next_free;
	ps->next_free = dm_pstore_advance(ps->next_free, ps->exceptions_per_area);
	atomic_inc(&ps->pending_count);
	return 0;
}

void put_record(pstore *ps, u32 index, chunk_t old_chunk, chunk_t new_chunk)
{
	auto *de = (dm_snap_disk_exception *)ps->area + index;
	de->old_chunk = old_chunk;
	de->new_chunk = new_chunk;
}

// The callbacks take the snapshot's lock and free the pending exception that contains e, so the
// caller must not hold that lock or use e afterwards.
void persistent_commit_exception(dm_exception_store *store, dm_exception *e, void (*callback)(void *, int),
				 void *callback_context)
{
	pstore *ps = get_info(store);
	BUG_ON(ps->current_committed >= ps->exceptions_per_area);
	put_record(ps, ps->current_committed++, e->old_chunk, e->new_chunk);
	commit_callback *cb = ps->callbacks + ps->callback_count++;
	cb->callback = callback;
	cb->context = callback_context;
	// A batch is written when the last prepared exception commits or the
	// area fills.
	if (!atomic_dec_and_test(&ps->pending_count) && ps->current_committed != ps->exceptions_per_area)
		return;
	bool full = ps->current_committed == ps->exceptions_per_area;
	// The next area is wiped before the full one is written. A load goes on past a full area, and
	// in the other order a crash between the two writes could make it read stale chunks as
	// records.
	if (full && zero_disk_area(ps, ps->current_area + 1))
		ps->valid = 0;
	if (ps->valid && area_io(ps, WRITE | (1 << BIO_RW_BARRIER)))
		ps->valid = 0;
	if (full) {
		ps->current_area++;
		ps->current_committed = 0;
		zero_memory_area(ps);
	}
	// The waiters learn the fate of the whole batch: one failed write fails them all, and their
	// callbacks then invalidate the snapshot.
	for (u32 i = 0; i < ps->callback_count; i++)
		ps->callbacks[i].callback(ps->callbacks[i].context, ps->valid);
	ps->callback_count = 0;
}

// The newest committed records, stepping back into the previous area
// once the current one has been merged empty.
int persistent_prepare_merge(dm_exception_store *store, chunk_t *last_old, chunk_t *last_new)
{
	pstore *ps = get_info(store);
	if (!ps->current_committed) {
		if (!ps->current_area)
			return 0;
		// The store leaves an area only when it is full, so the previous one holds
		// exceptions_per_area records.
		ps->current_area--;
		int r = area_io(ps, READ);
		if (r < 0)
			return r;
		ps->current_committed = ps->exceptions_per_area;
	}
	return (int)dm_pstore_last_run(ps->area, ps->current_committed, last_old, last_new);
}

int persistent_commit_merge(dm_exception_store *store, int nr_merged)
{
	pstore *ps = get_info(store);
	BUG_ON(nr_merged < 0 || (u32)nr_merged > ps->current_committed);
	// Clears from the newest record down, so the remaining ones stay contiguous from slot 0 as a
	// scan expects.
	for (int i = 0; i < nr_merged; i++)
		put_record(ps, ps->current_committed - 1 - (u32)i, 0, 0);
	int r = area_io(ps, WRITE);
	if (r < 0)
		return r;
	ps->current_committed -= (u32)nr_merged;
	// The value it would have if the chunks had been used in record order. With 256 records per
	// area, area 1 and 10 records left, it is 258 + 10 + 1 = 269.
	ps->next_free = dm_pstore_area_location(ps->current_area, ps->exceptions_per_area) + ps->current_committed + 1;
	return 0;
}

void persistent_drop_snapshot(dm_exception_store *store)
{
	pstore *ps = get_info(store);
	// Goes to disk with the header, so a later load reports the snapshot as invalid.
	ps->valid = 0;
	if (write_header(ps))
		printk(KERN_WARNING DM_PPFX "write header failed\n");
}

int persistent_ctr(dm_exception_store *store, unsigned, char **)
{
	auto *ps = (pstore *)kzalloc(sizeof(pstore), GFP_KERNEL);
	if (!ps)
		return -ENOMEM;
	ps->store = store;
	ps->valid = 1;
	ps->version = DM_SNAP_DISK_VERSION;
	// Chunk 0 is the header and chunk 1 the first metadata area.
	ps->next_free = 2;
	atomic_set(&ps->pending_count, 0);
	ps->metadata_wq = create_singlethread_workqueue("ksnaphd");
	if (!ps->metadata_wq) {
		kfree(ps);
		printk(KERN_ERR DM_PPFX "couldn't start header metadata update thread\n");
		return -ENOMEM;
	}
	store->context = ps;
	return 0;
}

unsigned persistent_status(dm_exception_store *store, status_type_t status, char *result, unsigned maxlen)
{
	unsigned sz = 0;
	if (status == STATUSTYPE_TABLE)
		DMEMIT(" P %llu", (unsigned long long)store->chunk_size);
	return sz;
}

// Shared by both types below, which differ just in the name that a table line selects them by.
#define PERSISTENT_OPS                                                                                      \
	.module = nullptr, .ctr = persistent_ctr, .dtr = persistent_dtr, .read_metadata = persistent_read_metadata, \
	.prepare_exception = persistent_prepare_exception, .commit_exception = persistent_commit_exception,       \
	.prepare_merge = persistent_prepare_merge, .commit_merge = persistent_commit_merge,                       \
	.drop_snapshot = persistent_drop_snapshot,                                                                \
	.status = persistent_status, .usage = persistent_usage

constinit dm_exception_store_type _persistent_type = {.name = "persistent", PERSISTENT_OPS};
constinit dm_exception_store_type _persistent_compat_type = {.name = "P", PERSISTENT_OPS};

} // namespace

extern "C" {

int dm_persistent_snapshot_init(void)
{
	int r = dm_exception_store_type_register(&_persistent_type);
	if (r) {
		printk(KERN_ERR DM_PPFX "Unable to register persistent exception store type\n");
		return r;
	}
	r = dm_exception_store_type_register(&_persistent_compat_type);
	if (r) {
		printk(KERN_ERR DM_PPFX "Unable to register old-style persistent exception store type\n");
		(void)dm_exception_store_type_unregister(&_persistent_type);
	}
	return r;
}

void dm_persistent_snapshot_exit(void)
{
	(void)dm_exception_store_type_unregister(&_persistent_type);
	(void)dm_exception_store_type_unregister(&_persistent_compat_type);
}

} // extern "C"
