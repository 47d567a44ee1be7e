#pragma once
// Swap areas: the table of areas, swap entries, the on-disk header, the
// per-slot reference map and the slot allocator (mm/swap_slots.cc), the
// header check (mm/swap_header.cc) and swapon/swapoff (mm/swapfile.cc).
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct file;
struct bdev;
struct page;
struct sysinfo;

#define MAX_SWAPFILES 32
#define SWP_TYPE_SHIFT 59
#define SWP_OFFSET_MASK ((1UL << SWP_TYPE_SHIFT) - 1)

struct swp_entry_t {
	unsigned long val;
};
static inline swp_entry_t swp_entry(unsigned long type, unsigned long offset)
{
	return swp_entry_t{(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned long swp_type(swp_entry_t e) { return e.val >> SWP_TYPE_SHIFT; }
static inline unsigned long swp_offset(swp_entry_t e) { return e.val & SWP_OFFSET_MASK; }

// swap_info_struct.flags
#define SWAP_AREA_USED 1UL
#define SWAP_AREA_WRITABLE 2UL
#define SWAP_AREA_DISCARDABLE 4UL
#define SWAP_AREA_DISCARDING 8UL
#define SWAP_AREA_DISCARDING_BIT 3
#define SWAP_AREA_NONROT 16UL
#define SWAP_AREA_SCAN_UNIT 256UL

// Swap map entries: a count in bits 0-14, the swap-cache mark in bit 15.
#define SWAP_MAP_MAX 0x7ffd
#define SWAP_MAP_OVERFLOW 0x7ffe
#define SWAP_MAP_BAD 0x7fff
#define SWAP_HAS_CACHE 0x8000
#define SWAP_COUNT_MASK 0x7fff
#define SWAPFILE_CLUSTER 256

struct swap_extent {
	list_head list;
	unsigned long first_page;
	unsigned long page_count;
	unsigned long first_block;	/* in pages */
};

extern "C" spinlock_t swap_lock;

// The allocation state is under swap_lock. The file, device, extents,
// map and size are set by swapon before the area is writable and fixed
// until swapoff has taken it off the list: they are read without a lock.
struct swap_info_struct {
	unsigned long flags __guarded_by(swap_lock);
	int priority __guarded_by(swap_lock);
	int next __guarded_by(swap_lock);
	file *swap_file;
	struct bdev *bdev;
	list_head extents;
	// Where the last walk of the extents ended: a hint that the I/O paths
	// read and move without a lock (any extent of the list starts a walk).
	swap_extent *cursor_extent;
	u16 *swap_map;		/* entries change under swap_lock */
	unsigned int lowest_free __guarded_by(swap_lock);
	unsigned int highest_free __guarded_by(swap_lock);
	unsigned int discard_low __guarded_by(swap_lock);
	unsigned int discard_high __guarded_by(swap_lock);
	unsigned int cluster_next __guarded_by(swap_lock);
	unsigned int cluster_left __guarded_by(swap_lock);
	unsigned int good_pages __guarded_by(swap_lock);
	unsigned int max_pages;
	unsigned int inuse_pages __guarded_by(swap_lock);
	unsigned int old_block_size;
};

// The bounds and flags read by a scan that has dropped swap_lock: the
// slot it finds is checked again under the lock.
static inline unsigned int swap_lowest_free_hint(const swap_info_struct *si) __no_lock_analysis
{
	return READ_ONCE(si->lowest_free);
}
static inline unsigned int swap_highest_free_hint(const swap_info_struct *si) __no_lock_analysis
{
	return READ_ONCE(si->highest_free);
}
static inline unsigned long swap_flags_hint(const swap_info_struct *si) __no_lock_analysis
{
	return READ_ONCE(si->flags);
}

// Page 0 of an area as mkswap writes it.
#define SWAP_HEADER_MAX_BADPAGES 637
union swap_header {
	char magic_page[4096];	/* "SWAPSPACE2" in the last ten bytes */
	struct {
		char bootbits[1024];
		u32 version;
		u32 last_page;
		u32 nr_badpages;
		unsigned char sws_uuid[16];
		unsigned char sws_volume[16];
		u32 padding[117];
		u32 badpages[1];
	} info;
};
static_assert(sizeof(swap_header) == 4096);
static_assert(__builtin_offsetof(swap_header, info.version) == 1024);
static_assert(__builtin_offsetof(swap_header, info.badpages) == 1536);

struct swap_list_t {
	int head;	/* the highest-priority area */
	int next;	/* the area to try first */
};

__BEGIN_C
extern swap_info_struct swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;
extern swap_list_t swap_list;
extern int least_priority;
extern int swap_overflow;
extern spinlock_t swap_lock;
// Address spaces that may hold swap entries, on init_mm's list.
extern spinlock_t mmlist_lock;

// The header check: fixes a header of the other byte order in place and
// returns 0 with the area's slot count, or -EINVAL (with the message).
// size_pages 0: the size is not known.
[[nodiscard]] int swap_header_check(swap_header *h, unsigned long size_pages, bool regular_file,
				    unsigned int *last_page);
// Marks the header slot and the bad slots in a zeroed map of last_page
// entries; the number of good slots, or -EINVAL.
[[nodiscard]] int swap_map_from_header(const swap_header *h, u16 *map, unsigned int last_page);

swp_entry_t get_swap_page(void);
swp_entry_t get_swap_page_of_type(int type);
[[nodiscard]] int swap_duplicate(swp_entry_t entry);
[[nodiscard]] int swapcache_prepare(swp_entry_t entry);
void swap_free(swp_entry_t entry);
void swapcache_free(swp_entry_t entry, page *page);
// The count of an entry's slot without the cache mark; 0 when invalid.
int swap_entry_count(swp_entry_t entry);
// Frees a slot held by the swap cache alone when its page can be locked
// without waiting; 1 when freed. Called without swap_lock.
int reclaim_swap_cache_slot(swp_entry_t entry);
// Drops one reference; the slot's new map entry, or -1 for a bad entry.
int swap_free_entry(swp_entry_t entry);
// The slots to read around a fault on entry: the count (0 for none) and
// the first in *offset.
int valid_swaphandles(swp_entry_t entry, unsigned long *offset);
unsigned long map_swap_page(swap_info_struct *sis, unsigned long offset);
swap_info_struct *get_swap_info_struct(unsigned int type);
void si_swapinfo(sysinfo *val);
void wkr_dump_swap_files(void *unused);

// Area table changes (mm/swap_slots.cc).
void swap_list_insert(int type) __requires(swap_lock);
void swap_list_remove(int type) __requires(swap_lock);

[[nodiscard]] long sys_swapon(const char *specialfile, int swap_flags);
[[nodiscard]] long sys_swapoff(const char *specialfile);
__END_C
