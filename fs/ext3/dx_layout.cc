// The hashed index's block operations, independent of buffers and
// journal: what dx_probe checks, the entry search and insertion, and the
// pieces of a leaf split.
#include "fs/ext3/dx.h"
#include "vorix/bug.h"
#include "vorix/string.h"

extern "C" {

static dx_fault dx_check_count(const dx_entry *entries)
{
	unsigned count = dx_get_count(entries);
	return count == 0 || count > dx_get_limit(entries) ? DX_BAD_COUNT : DX_SOUND;
}

dx_fault dx_check_root(void *block, unsigned blocksize, dx_entry **entries, unsigned *arg)
{
	dx_root *root = (dx_root *)block;
	*arg = 0;
	if (root->info.hash_version > DX_HASH_TEA) {
		*arg = root->info.hash_version;
		return DX_BAD_HASH_VERSION;
	}
	if (root->info.unused_flags & 1) {
		*arg = root->info.unused_flags;
		return DX_BAD_HASH_FLAGS;
	}
	if (root->info.indirect_levels > 1) {
		*arg = root->info.indirect_levels;
		return DX_BAD_DEPTH;
	}
	unsigned info_length = root->info.info_length;
	// An info record reaching past the block leaves no array at all; one
	// of a length not a multiple of 4 leaves it misaligned.
	if (24 + info_length + sizeof(dx_entry) > blocksize || (info_length & 3))
		return DX_BAD_ROOT_LIMIT;
	dx_entry *array = (dx_entry *)((char *)&root->info + info_length);
	if (dx_get_limit(array) != dx_root_limit(blocksize, info_length))
		return DX_BAD_ROOT_LIMIT;
	if (dx_check_count(array))
		return DX_BAD_COUNT;
	*entries = array;
	return DX_SOUND;
}

dx_fault dx_check_node(void *block, unsigned blocksize, dx_entry **entries)
{
	dx_entry *array = ((dx_node *)block)->entries;
	if (dx_get_limit(array) != dx_node_limit(blocksize))
		return DX_BAD_NODE_LIMIT;
	if (dx_check_count(array))
		return DX_BAD_COUNT;
	*entries = array;
	return DX_SOUND;
}

dx_entry *dx_search(dx_entry *entries, u32 hash)
{
	dx_entry *p = entries + 1, *q = entries + dx_get_count(entries) - 1;
	while (p <= q) {
		dx_entry *m = p + (q - p) / 2;
		if (dx_get_hash(m) > hash)
			q = m - 1;
		else
			p = m + 1;
	}
	return p - 1;
}

void dx_insert_block(dx_entry *entries, dx_entry *at, u32 hash, unsigned block)
{
	unsigned count = dx_get_count(entries);
	// Past the limit the move would run over the next block's data; an
	// at outside the entries would move memory that is not the array.
	BUG_ON(count >= dx_get_limit(entries));
	BUG_ON(at < entries || at >= entries + count);
	dx_entry *old = at, *next = old + 1;
	memmove(next + 1, next, (entries + count - next) * sizeof(dx_entry));
	dx_set_hash(next, hash);
	dx_set_block(next, block);
	dx_set_count(entries, count + 1);
}

int dx_make_map(const char *block, unsigned blocksize, const dx_hash_info *hinfo, dx_map_entry *map_end,
		void (*yield)(void))
{
	int count = 0;
	dx_map_entry *map_tail = map_end;
	for (unsigned offs = 0; offs < blocksize;) {
		const ext3_dir_entry *de = (const ext3_dir_entry *)(block + offs);
		unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		if (rlen < EXT3_DIR_REC_LEN(1) || offs + rlen > blocksize)
			return -1;
		if (de->name_len && de->inode) {
			// The split copies the record at its name's length.
			if (rlen < (unsigned)EXT3_DIR_REC_LEN(de->name_len))
				return -1;
			dx_hash_info h = *hinfo;
			ext3fs_dirhash(de->name, de->name_len, &h);
			map_tail--;
			map_tail->hash = h.hash;
			map_tail->offs = (u16)offs;
			map_tail->size = de->rec_len;
			count++;
			if (yield)
				yield();
		}
		offs += rlen;
	}
	return count;
}

void dx_sort_map(dx_map_entry *map, unsigned count)
{
	int top = (int)count - 1;
	bool more;
	// Comb passes from the top down, then bubble passes until one swaps
	// nothing.
	for (unsigned gap = count; gap > 2;) {
		gap = gap * 10 / 13;
		if (gap == 9 || gap == 10)
			gap = 11;
		for (int p = top, q = top - (int)gap; q >= 0; p--, q--)
			if (map[p].hash < map[q].hash) {
				dx_map_entry t = map[p];
				map[p] = map[q];
				map[q] = t;
			}
	}
	do {
		more = false;
		for (int q = top - 1; q >= 0; q--) {
			if (map[q + 1].hash >= map[q].hash)
				continue;
			dx_map_entry t = map[q + 1];
			map[q + 1] = map[q];
			map[q] = t;
			more = true;
		}
	} while (more);
}

unsigned dx_split_point(const dx_map_entry *map, unsigned count, unsigned blocksize)
{
	unsigned size = 0, move = 0;
	for (int i = (int)count - 1; i >= 0; i--) {
		unsigned rlen = ext3_rec_len_from_disk(map[i].size);
		if (size + rlen / 2 > blocksize / 2)
			break;
		size += rlen;
		move++;
	}
	// Something stays: a single record larger than half a block moves
	// alone.
	return count - move ? count - move : 1;
}

u32 dx_split_hash(const dx_map_entry *map, unsigned split)
{
	return map[split].hash + (map[split].hash == map[split - 1].hash);
}

ext3_dir_entry *dx_move_dirents(char *from, char *to, const dx_map_entry *map, unsigned count, unsigned blocksize)
{
	ext3_dir_entry *last = nullptr;
	char *start = to;
	for (unsigned i = 0; i < count; i++) {
		ext3_dir_entry *de = (ext3_dir_entry *)(from + map[i].offs);
		unsigned rec_len = EXT3_DIR_REC_LEN(de->name_len);
		memcpy(to, de, rec_len);
		last = (ext3_dir_entry *)to;
		last->rec_len = ext3_rec_len_to_disk(rec_len);
		de->inode = 0;
		to += rec_len;
	}
	if (last)
		last->rec_len = ext3_rec_len_to_disk(start + blocksize - (char *)last);
	return last;
}

ext3_dir_entry *dx_pack_dirents(char *base, unsigned blocksize)
{
	ext3_dir_entry *prev = nullptr;
	char *to = base;
	for (unsigned offs = 0; offs < blocksize;) {
		ext3_dir_entry *de = (ext3_dir_entry *)(base + offs);
		unsigned rlen = ext3_rec_len_from_disk(de->rec_len);
		if (rlen < EXT3_DIR_REC_LEN(1))
			break;	/* checked before the split; never loop */
		if (de->inode && de->name_len) {
			unsigned rec_len = EXT3_DIR_REC_LEN(de->name_len);
			if ((char *)de > to)
				memmove(to, de, rec_len);
			prev = (ext3_dir_entry *)to;
			prev->rec_len = ext3_rec_len_to_disk(rec_len);
			to += rec_len;
		}
		offs += rlen;
	}
	if (prev)
		prev->rec_len = ext3_rec_len_to_disk(base + blocksize - (char *)prev);
	return prev;
}

}	// extern "C"
