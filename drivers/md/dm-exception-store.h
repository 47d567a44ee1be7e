/*
 * Sets out the contract between a snapshot and the stores that record where its copied chunks
 * went. A store type is a table of hooks that is registered by name; creating a store looks up the
 * type, pins its module and runs its constructor, and destroying the store reverses this. The
 * store handed to the hooks points back to its type and its snapshot. Sector and chunk conversions
 * depend on the store's shift, so the chunk size must be set before they are used.
 */
#pragma once
// Snapshot exception stores: where each copied chunk lives on the COW
// device, in memory only (transient) or on the device itself (persistent).
#include "drivers/md/dm.h"
#include "vorix/fs.h"
#include "vorix/list.h"

typedef u64 chunk_t;

// Maps one chunk of the origin, old_chunk, to the place of its copy, new_chunk.
struct dm_exception {
	list_head hash_list;
	chunk_t old_chunk;
	chunk_t new_chunk;
};

struct dm_exception_store;
struct dm_snapshot;

struct dm_exception_store_type {
	// Serves as the lookup key, so it must be set before registration and be unique among the
	// registered types.
	const char *name;
	struct module *module;
	int (*ctr)(dm_exception_store *store, unsigned argc, char **argv);
	void (*dtr)(dm_exception_store *store);
	int (*read_metadata)(dm_exception_store *store, int (*callback)(void *context, chunk_t old, chunk_t new_chunk),
			     void *callback_context);
	int (*prepare_exception)(dm_exception_store *store, dm_exception *e);
	// Returns nothing; the outcome reaches the caller through the callback's success argument.
	void (*commit_exception)(dm_exception_store *store, dm_exception *e, void (*callback)(void *, int success),
				 void *callback_context);
	int (*prepare_merge)(dm_exception_store *store, chunk_t *last_old, chunk_t *last_new);
	int (*commit_merge)(dm_exception_store *store, int nr_merged);
	void (*drop_snapshot)(dm_exception_store *store);
	unsigned (*status)(dm_exception_store *store, status_type_t status, char *result, unsigned maxlen);
	void (*usage)(dm_exception_store *store, sector_t *total_sectors, sector_t *sectors_allocated,
		      sector_t *metadata_sectors);
	list_head list;
};

struct dm_exception_store {
	dm_exception_store_type *type;
	dm_snapshot *snap;
	// Counted in 512-byte sectors. The mask and shift below are derived from it, so change the
	// three together through dm_exception_store_set_chunk_size.
	unsigned chunk_size;
	unsigned chunk_mask;
	unsigned chunk_shift;
	void *context;
};

__BEGIN_C
dm_dev *dm_snap_origin(dm_snapshot *snap);
dm_dev *dm_snap_cow(dm_snapshot *snap);
[[nodiscard]] int dm_exception_store_type_register(dm_exception_store_type *type);
int dm_exception_store_type_unregister(dm_exception_store_type *type);
[[nodiscard]] int dm_exception_store_set_chunk_size(dm_exception_store *store, unsigned chunk_size, const char **error);
[[nodiscard]] int dm_exception_store_create(dm_target *ti, int argc, char **argv, dm_snapshot *snap,
					    unsigned *args_used, dm_exception_store **store);
void dm_exception_store_destroy(dm_exception_store *store);
[[nodiscard]] int dm_exception_store_init(void);
void dm_exception_store_exit(void);
[[nodiscard]] int dm_transient_snapshot_init(void);
void dm_transient_snapshot_exit(void);
[[nodiscard]] int dm_persistent_snapshot_init(void);
void dm_persistent_snapshot_exit(void);
__END_C

static inline sector_t get_dev_size(bdev *bd) { return (sector_t)(bd->bd_inode->i_size >> 9); }
// Rounds down: with shift 4, sector 35 lies in chunk 2, which chunk_to_sector turns back into
// sector 32, the start of the chunk.
static inline chunk_t sector_to_chunk(dm_exception_store *s, sector_t sector) { return sector >> s->chunk_shift; }
static inline sector_t chunk_to_sector(dm_exception_store *s, chunk_t c) { return c << s->chunk_shift; }
