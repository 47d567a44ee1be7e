#pragma once
// The hashed directory index as pure block operations: the checks the
// descent makes, the search of an entry array, entry insertion and the
// leaf split's map, sort and moves. The file system's own code (dx_probe,
// the split, hash-order readdir) runs these over its buffers.
#include "fs/ext3/hash.h"

// Tells the caller that the index cannot be used; it reads linearly.
#define ERR_BAD_DX_DIR (-75000)

// Why the descent refused an index; each has its warning text.
enum dx_fault {
	DX_SOUND = 0,
	DX_BAD_HASH_VERSION,	/* "Unrecognised inode hash code %d" */
	DX_BAD_HASH_FLAGS,	/* "Unimplemented inode hash flags: %#06x" */
	DX_BAD_DEPTH,		/* "Unimplemented inode hash depth: %#06x" */
	DX_BAD_ROOT_LIMIT,	/* "dx entry: limit != root limit" */
	DX_BAD_COUNT,		/* "dx entry: no count or count > limit" */
	DX_BAD_NODE_LIMIT,	/* "dx entry: limit != node limit" */
};

struct dx_map_entry {
	u32 hash;
	u16 offs;
	u16 size;
};
static_assert(sizeof(dx_map_entry) == 8);

static inline unsigned dx_get_block(const dx_entry *e) { return le32_to_cpu(e->block) & 0x00FFFFFF; }
static inline void dx_set_block(dx_entry *e, unsigned block) { e->block = cpu_to_le32(block); }
static inline u32 dx_get_hash(const dx_entry *e) { return le32_to_cpu(e->hash); }
static inline void dx_set_hash(dx_entry *e, u32 hash) { e->hash = cpu_to_le32(hash); }
static inline unsigned dx_get_count(const dx_entry *e) { return le16_to_cpu(((const dx_countlimit *)e)->count); }
static inline unsigned dx_get_limit(const dx_entry *e) { return le16_to_cpu(((const dx_countlimit *)e)->limit); }
static inline void dx_set_count(dx_entry *e, unsigned n) { ((dx_countlimit *)e)->count = cpu_to_le16(n); }
static inline void dx_set_limit(dx_entry *e, unsigned n) { ((dx_countlimit *)e)->limit = cpu_to_le16(n); }
static inline unsigned dx_root_limit(unsigned blocksize, unsigned info_length)
{
	return (blocksize - 24 - info_length) / sizeof(dx_entry);
}
static inline unsigned dx_node_limit(unsigned blocksize) { return (blocksize - sizeof(dx_node)) / sizeof(dx_entry); }

extern "C" {
// Checks the root block; on success *entries is its array. *arg is the
// value the warning prints.
dx_fault dx_check_root(void *block, unsigned blocksize, dx_entry **entries, unsigned *arg);
dx_fault dx_check_node(void *block, unsigned blocksize, dx_entry **entries);
// The last entry whose hash is at most the given one, or the first.
dx_entry *dx_search(dx_entry *entries, u32 hash);
// Inserts (hash, block) right after at; the caller has made sure of room.
void dx_insert_block(dx_entry *entries, dx_entry *at, u32 hash, unsigned block);

// The split of a full leaf. dx_make_map hashes every live record of the
// block into map (growing downwards from map_end, as the map lives in the
// tail of the new block); returns the count, or -1 after a record that
// fails the entry walk or is shorter than its name.
int dx_make_map(const char *block, unsigned blocksize, const dx_hash_info *hinfo, dx_map_entry *map_end,
		void (*yield)(void));
void dx_sort_map(dx_map_entry *map, unsigned count);
// The index of the first moving entry of a sorted map (at least 1).
unsigned dx_split_point(const dx_map_entry *map, unsigned count, unsigned blocksize);
// The index entry's hash for the moved half: its first hash, with the
// collision bit when the run of that hash continues from the lower half.
u32 dx_split_hash(const dx_map_entry *map, unsigned split);
// Copies the mapped records to the front of to, the last one reaching the
// block end; clears the sources' inode. Returns the last record.
ext3_dir_entry *dx_move_dirents(char *from, char *to, const dx_map_entry *map, unsigned count, unsigned blocksize);
// Packs the live records of a block to its front, the last one reaching
// the block end; returns it.
ext3_dir_entry *dx_pack_dirents(char *base, unsigned blocksize);
}
