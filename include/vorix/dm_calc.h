#pragma once
// The device mapper's pure arithmetic: argument tokens, the sector index
// of a table, striping and the control interface's name hash. No locks,
// no allocation, so the host tests link it alone.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define DM_MAX_DEPTH 16
#define DM_KEYS_PER_NODE 8
#define DM_CHILDREN_PER_NODE (DM_KEYS_PER_NODE + 1)
#define DM_HIGH_NONE (~(u64)0)

struct dm_index {
	unsigned int depth;
	unsigned int counts[DM_MAX_DEPTH];
	u64 *index[DM_MAX_DEPTH];
};

__BEGIN_C
// Cuts the next argument out of *input in place (escapes removed, NUL
// terminated), advancing *input past it; NULL at the end of the string.
char *dm_next_arg(char **input);
// Sizes the index over num_targets leaf keys and returns how many
// upper-level nodes (64 bytes each) dm_index_fill needs.
unsigned int dm_index_setup(dm_index *ix, u64 *highs, unsigned int num_targets);
void dm_index_fill(dm_index *ix, u64 *upper);
// The target number covering sector (past the end: a slot whose high is
// all-ones or the spare entry after the last target).
unsigned int dm_index_lookup(const dm_index *ix, u64 sector);
// Striping: offset within the target to stripe number and sector within
// that stripe's area.
u64 dm_stripe_sector(u64 offset, unsigned int chunk_shift, u64 chunk_mask, u32 stripes, u32 *stripe);
unsigned int dm_name_hash(const char *str);
__END_C

// The persistent snapshot store's COW layout: chunk 0 the header, then
// groups of one metadata area and E data chunks, E = chunk bytes / 16.
#define DM_SNAP_MAGIC 0x70416e53u
#define DM_SNAP_DISK_VERSION 1

struct dm_snap_disk_header {
	u32 magic;
	u32 valid;
	u32 version;
	u32 chunk_size;
};

struct dm_snap_disk_exception {
	u64 old_chunk;
	u64 new_chunk;
};

static_assert(sizeof(dm_snap_disk_header) == 16);
static_assert(sizeof(dm_snap_disk_exception) == 16);

__BEGIN_C
// 0 for a new store (magic 0), 1 for an existing one (fields filled),
// -ENXIO for any other magic.
int dm_pstore_parse_header(const void *chunk0, u32 *valid, u32 *version, u32 *chunk_size);
void dm_pstore_fill_header(void *chunk0, u32 valid, u32 version, u32 chunk_size);
u64 dm_pstore_area_location(u64 area, u32 exceptions_per_area);
// The next free data chunk after handing out next_free.
u64 dm_pstore_advance(u64 next_free, u32 exceptions_per_area);
// Records in use in one area: those before the first whose new chunk is
// 0 (E when full). Each used record goes to fn; its non-zero result stops
// the scan and is returned through *err.
u32 dm_pstore_scan_area(const void *area, u32 exceptions_per_area, int (*fn)(void *ctx, u64 old_chunk, u64 new_chunk),
			void *ctx, int *err);
// The last of the first `committed` records (committed > 0) and the length
// of the run it ends: the records before it whose old and new chunks both
// step back by one each.
u32 dm_pstore_last_run(const void *area, u32 committed, u64 *last_old, u64 *last_new);
__END_C
