// The transient exception store: chunks handed out from the start of the
// COW device, the mapping kept only in memory.
#include "drivers/md/dm-exception-store.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

namespace {

// Hands out COW chunks from a single counter and writes no metadata. next_free, counted in
// sectors, starts at zero in the structure that the constructor hangs on store->context, and grows
// by one chunk with each prepared exception. Committing has nothing to write, so it reports
// success at once. The two registered types share their operations and differ in name.
struct transient_c {
	sector_t next_free;
};

void transient_dtr(dm_exception_store *store) { kfree(store->context); }

// No exception is reported through the callback, so the snapshot starts out empty and valid.
int transient_read_metadata(dm_exception_store *, int (*)(void *, chunk_t, chunk_t), void *) { return 0; }

int transient_prepare_exception(dm_exception_store *store, dm_exception *e)
{
	auto *tc = (transient_c *)store->context;
	sector_t size = get_dev_size(dm_snap_cow(store->snap)->bdev);
	// A last partial chunk is not used: with 16-sector chunks on 40 sectors, chunks 0 and 1 are
	// given out and the third request fails, as 40 < 48.
	if (size < tc->next_free + store->chunk_size)
		return -1;
	e->new_chunk = sector_to_chunk(store, tc->next_free);
	tc->next_free += store->chunk_size;
	return 0;
}

void transient_commit_exception(dm_exception_store *, dm_exception *, void (*callback)(void *, int), void *ctx)
{
	// Runs in the caller's context, takes the snapshot's lock and frees the pending exception, so
	// it comes last.
	callback(ctx, 1);
}

void transient_usage(dm_exception_store *store, sector_t *total, sector_t *allocated, sector_t *metadata)
{
	*allocated = ((transient_c *)store->context)->next_free;
	*total = get_dev_size(dm_snap_cow(store->snap)->bdev);
	*metadata = 0;
}

int transient_ctr(dm_exception_store *store, unsigned, char **)
{
	auto *tc = (transient_c *)kzalloc(sizeof(transient_c), GFP_KERNEL);
	if (!tc)
		return -ENOMEM;
	store->context = tc;
	return 0;
}

unsigned transient_status(dm_exception_store *store, status_type_t status, char *result, unsigned maxlen)
{
	unsigned sz = 0;
	if (status == STATUSTYPE_TABLE)
		DMEMIT(" N %llu", (unsigned long long)store->chunk_size);
	return sz;
}

// Without merge steps store_can_merge refuses this store for snapshot-merge. With drop_snapshot
// null, an invalidation stays in memory.
#define TRANSIENT_OPS                                                                                    \
	.module = nullptr, .ctr = transient_ctr, .dtr = transient_dtr, .read_metadata = transient_read_metadata, \
	.prepare_exception = transient_prepare_exception, .commit_exception = transient_commit_exception,      \
	.prepare_merge = nullptr, .commit_merge = nullptr, .drop_snapshot = nullptr, .status = transient_status, \
	.usage = transient_usage

constinit dm_exception_store_type _transient_type = {.name = "transient", TRANSIENT_OPS};
constinit dm_exception_store_type _transient_compat_type = {.name = "N", TRANSIENT_OPS};

} // namespace

extern "C" {

int dm_transient_snapshot_init(void)
{
	int r = dm_exception_store_type_register(&_transient_type);
	if (r) {
		printk(KERN_WARNING "device-mapper: transient snapshot: Unable to register transient exception store type\n");
		return r;
	}
	r = dm_exception_store_type_register(&_transient_compat_type);
	if (r) {
		printk(KERN_WARNING "device-mapper: transient snapshot: Unable to register old-style transient "
		       "exception store type\n");
		(void)dm_exception_store_type_unregister(&_transient_type);
	}
	return r;
}

void dm_transient_snapshot_exit(void)
{
	(void)dm_exception_store_type_unregister(&_transient_type);
	(void)dm_exception_store_type_unregister(&_transient_compat_type);
}

} // extern "C"
