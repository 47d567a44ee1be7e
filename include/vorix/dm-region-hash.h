/*
 * Declares the calls of the region hash and defines the small bio queue they pass around. The
 * creator supplies three callbacks, each called with its own context pointer, and the dirty log to
 * work against. The queue is threaded through each bio's own next field, so adding never
 * allocates, a bio can be on only one list at a time, and any locking is the caller's.
 */
#pragma once
// The region hash: in-memory states of the regions of a mirror that are
// being written or recovered, between the target and its dirty log.
#include "vorix/bio.h"
#include "vorix/dm-dirty-log.h"

struct dm_region_hash;
struct dm_region;

// Each state is a separate bit, so one mask can test for several: DM_RH_CLEAN | DM_RH_DIRTY is
// 0x03.
enum dm_rh_region_states {
	DM_RH_CLEAN = 0x01,
	DM_RH_DIRTY = 0x02,
	DM_RH_NOSYNC = 0x04,
	DM_RH_RECOVERING = 0x08,
};

// An empty list has both pointers null, and the last bio's next is null.
struct bio_list {
	bio *head, *tail;
};

static inline void bio_list_init(bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const bio_list *bl) { return !bl->head; }
static inline void bio_list_add(bio_list *bl, bio *b)
{
	b->next = nullptr;
	if (bl->tail)
		bl->tail->next = b;
	else
		bl->head = b;
	bl->tail = b;
}
static inline bio *bio_list_pop(bio_list *bl)
{
	bio *b = bl->head;
	if (b) {
		bl->head = b->next;
		// bio_list_add decides by tail, so a stale tail would link the next bio behind one already
		// popped and leave head null.
		if (!bl->head)
			bl->tail = nullptr;
		b->next = nullptr;
	}
	return b;
}
// Moves the whole chain in constant time. bl2 is not reset and still points at the same bios, so
// initialise it before using it again.
static inline void bio_list_merge(bio_list *bl, bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}

__BEGIN_C
// Error pointer -ENOMEM on failure. Process context.
dm_region_hash *dm_region_hash_create(void *context, void (*dispatch_bios)(void *context, bio_list *bios),
				      void (*wakeup_workers)(void *context),
				      void (*wakeup_all_recovery_waiters)(void *context), sector_t target_begin,
				      unsigned max_recovery, dm_dirty_log *log, u32 region_size, region_t nr_regions);
void dm_region_hash_destroy(dm_region_hash *rh);
dm_dirty_log *dm_rh_dirty_log(dm_region_hash *rh);
region_t dm_rh_sector_to_region(dm_region_hash *rh, sector_t sector);
region_t dm_rh_bio_to_region(dm_region_hash *rh, bio *b);
sector_t dm_rh_region_to_sector(dm_region_hash *rh, region_t region);
region_t dm_rh_get_region_key(dm_region *reg);
void *dm_rh_region_context(dm_region *reg);
sector_t dm_rh_get_region_size(dm_region_hash *rh);
// May block (asks the log).
int dm_rh_get_state(dm_region_hash *rh, region_t region, int may_block);
void dm_rh_update_states(dm_region_hash *rh, int errors_handled);
int dm_rh_flush(dm_region_hash *rh);
void dm_rh_inc_pending(dm_region_hash *rh, bio_list *bios);
void dm_rh_dec(dm_region_hash *rh, region_t region);
void dm_rh_delay(dm_region_hash *rh, bio *b);
void dm_rh_mark_nosync(dm_region_hash *rh, bio *b);
void dm_rh_recovery_prepare(dm_region_hash *rh);
dm_region *dm_rh_recovery_start(dm_region_hash *rh);
void dm_rh_recovery_end(dm_region *reg, int success);
int dm_rh_recovery_in_flight(dm_region_hash *rh);
void dm_rh_start_recovery(dm_region_hash *rh);
void dm_rh_stop_recovery(dm_region_hash *rh);
// The bucket count a hash of nr_regions gets (for its tests).
unsigned dm_rh_bucket_count(region_t nr_regions);
__END_C
