#pragma once
// The metadata block cache (fs/blockio/mbcache.cc): which block of which device
// carries which 32-bit key, so that attribute blocks of equal content can
// be found and shared. Entries hold no data.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/atomic.h"
#include "vorix/types.h"
#include "vorix/gfp.h"

struct bdev;
struct kmem_cache;
struct mb_cache_entry;

struct mb_cache_op {
	int (*free)(mb_cache_entry *entry, gfp_t gfp);
};

struct mb_cache {
	list_head c_cache_list;
	const char *c_name;
	mb_cache_op c_op;
	atomic_t c_entry_count;
	int c_bucket_bits;
	kmem_cache *c_entry_cache;
	list_head *c_block_hash;
	list_head *c_indexes_hash[1];
};

struct mb_cache_entry {
	list_head e_lru_list;
	mb_cache *e_cache;
	unsigned short e_used;
	unsigned short e_queued;
	bdev *e_bdev;
	u64 e_block;
	list_head e_block_list;
	struct {
		list_head o_list;
		unsigned int o_key;
	} e_indexes[1];
};

#define MB_CACHE_WRITER ((unsigned short)~0U >> 1)

__BEGIN_C
mb_cache *mb_cache_create(const char *name, const mb_cache_op *op, size_t entry_size, int indexes_count,
			  int bucket_bits);
void mb_cache_shrink(bdev *bd);
void mb_cache_destroy(mb_cache *cache);
mb_cache_entry *mb_cache_entry_alloc(mb_cache *cache, gfp_t gfp_flags);
[[nodiscard]] int mb_cache_entry_insert(mb_cache_entry *ce, bdev *bd, u64 block, unsigned int keys[]);
void mb_cache_entry_release(mb_cache_entry *ce);
void mb_cache_entry_free(mb_cache_entry *ce);
mb_cache_entry *mb_cache_entry_get(mb_cache *cache, bdev *bd, u64 block);
mb_cache_entry *mb_cache_entry_find_first(mb_cache *cache, int index, bdev *bd, unsigned int key);
mb_cache_entry *mb_cache_entry_find_next(mb_cache_entry *prev, int index, bdev *bd, unsigned int key);
// Reclaim for the memory shrinker: scan up to nr idle entries; the result
// is the cache size scaled by the cache pressure.
int mb_cache_shrink_fn(int nr_to_scan, gfp_t gfp_mask);
__END_C
