// Pure helpers of the device mapper (see vorix/dm_calc.h).
#include "vorix/dm_calc.h"

namespace {

// Codes 9 to 13 are tab through carriage return, and 160 is the Latin-1 no-break space. Callers
// cast to unsigned char first, because a signed char could not hold 160.
bool dm_space(unsigned char c) { return (c >= 9 && c <= 13) || c == 32 || c == 160; }

unsigned int dm_div_up(unsigned int n, unsigned int d) { return (n + d - 1) / d; }

// Rounds up at each division, so a partly filled node still counts: with base 10, 101 goes to 11,
// 2, 1 and gives 3. A base below 2 would never bring n down to 1.
unsigned int dm_int_log(unsigned int n, unsigned int base)
{
	unsigned int r = 0;
	while (n > 1) {
		n = dm_div_up(n, base);
		r++;
	}
	return r;
}

// Nodes are numbered from left to right within a level, so the children of node n sit next to each
// other in the level below.
unsigned int dm_child(unsigned int n, unsigned int k) { return n * DM_CHILDREN_PER_NODE + k; }

u64 *dm_node(const dm_index *ix, unsigned int l, unsigned int n) { return ix->index[l] + n * DM_KEYS_PER_NODE; }

// The highest key under node n of level l, following its last child down.
u64 dm_high(const dm_index *ix, unsigned int l, unsigned int n)
{
	for (; l < ix->depth - 1; l++)
		n = dm_child(n, DM_CHILDREN_PER_NODE - 1);
	// A node past the end of the leaf level has no keys to read, so its parent's key becomes
	// DM_HIGH_NONE.
	if (n >= ix->counts[l])
		return DM_HIGH_NONE;
	return dm_node(ix, l, n)[DM_KEYS_PER_NODE - 1];
}

} // namespace

extern "C" {

char *dm_next_arg(char **input)
{
	char *s = *input;
	while (*s && dm_space((unsigned char)*s))
		s++;
	if (!*s) {
		*input = s;
		return nullptr;
	}
	char *start = s, *out = s;
	while (*s && !dm_space((unsigned char)*s)) {
		// A backslash that ends the string has nothing to escape and is copied as it is.
		if (*s == '\\' && s[1]) {
			s++;
			*out++ = *s++;
			continue;
		}
		*out++ = *s++;
	}
	// The terminator may overwrite the separator that ended the token.
	bool more = *s != 0;
	*out = 0;
	*input = more ? s + 1 : s;
	return start;
}

// Sizes the tree and links only the leaf level. The result counts the nodes above the leaves, so
// dm_index_fill needs room for that many times DM_KEYS_PER_NODE keys. The highs array must span
// whole leaf nodes, since searches read up to a node's last key.
unsigned int dm_index_setup(dm_index *ix, u64 *highs, unsigned int num_targets)
{
	unsigned int leaves = dm_div_up(num_targets ? num_targets : 1, DM_KEYS_PER_NODE);
	ix->depth = 1 + dm_int_log(leaves, DM_CHILDREN_PER_NODE);
	if (ix->depth > DM_MAX_DEPTH)
		ix->depth = DM_MAX_DEPTH;
	ix->counts[ix->depth - 1] = leaves;
	ix->index[ix->depth - 1] = highs;
	unsigned int total = 0;
	for (int i = (int)ix->depth - 2; i >= 0; i--) {
		ix->counts[i] = dm_div_up(ix->counts[i + 1], DM_CHILDREN_PER_NODE);
		total += ix->counts[i];
	}
	return total;
}

void dm_index_fill(dm_index *ix, u64 *upper)
{
	if (ix->depth < 2)
		return;
	for (int i = (int)ix->depth - 2; i >= 0; i--) {
		ix->index[i] = upper;
		upper += DM_KEYS_PER_NODE * ix->counts[i];
	}
	// dm_high reads leaf keys only, so no upper level has to be filled before another.
	for (int l = (int)ix->depth - 2; l >= 0; l--)
		for (unsigned int n = 0; n < ix->counts[l]; n++) {
			u64 *node = dm_node(ix, (unsigned)l, n);
			for (unsigned int k = 0; k < DM_KEYS_PER_NODE; k++)
				node[k] = dm_high(ix, (unsigned)l + 1, dm_child(n, k));
		}
}

// Finds the first key not below sector, which makes the keys inclusive: with leaf highs 99 and
// 199, sector 99 gives 0 and sector 100 gives 1.
unsigned int dm_index_lookup(const dm_index *ix, u64 sector)
{
	unsigned int n = 0, k = 0;
	for (unsigned int l = 0; l < ix->depth; l++) {
		n = dm_child(n, k);
		const u64 *node = dm_node(ix, l, n);
		for (k = 0; k < DM_KEYS_PER_NODE; k++)
			if (node[k] >= sector)
				break;
	}
	return DM_KEYS_PER_NODE * n + k;
}

// With shift 3, mask 7 and 2 stripes, offset 29 is in chunk 3: stripe 1, chunk 1 on that stripe,
// sector 8 + 5 = 13. The mask must match the shift, and stripes must not be zero.
u64 dm_stripe_sector(u64 offset, unsigned int chunk_shift, u64 chunk_mask, u32 stripes, u32 *stripe)
{
	u64 chunk = offset >> chunk_shift;
	*stripe = (u32)(chunk % stripes);
	chunk /= stripes;
	return (chunk << chunk_shift) + (offset & chunk_mask);
}

// Yields a bucket from 0 to 63. For "a", 97 * 59 = 5723, masked to 91, then to 27.
unsigned int dm_name_hash(const char *str)
{
	unsigned int h = 0;
	while (*str)
		h = ((h + (unsigned char)*str++) * 59) & 0xff;
	return h & 63;
}

} // extern "C"

namespace {

// Byte-wise access works at any alignment and on hosts of either byte order.
u32 get_le32(const unsigned char *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u64 get_le64(const unsigned char *p) { return (u64)get_le32(p) | (u64)get_le32(p + 4) << 32; }
void put_le32(unsigned char *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (unsigned char)(v >> (8 * i));
}

} // namespace

extern "C" {

// Returns 1 for a recognised header and 0 when the magic field is zero; the outputs are written
// only when it returns 1.
int dm_pstore_parse_header(const void *chunk0, u32 *valid, u32 *version, u32 *chunk_size)
{
	auto *p = (const unsigned char *)chunk0;
	u32 magic = get_le32(p);
	if (!magic)
		return 0;
	if (magic != DM_SNAP_MAGIC)
		return -6; /* -ENXIO */
	*valid = get_le32(p + 4);
	*version = get_le32(p + 8);
	*chunk_size = get_le32(p + 12);
	return 1;
}

void dm_pstore_fill_header(void *chunk0, u32 valid, u32 version, u32 chunk_size)
{
	auto *p = (unsigned char *)chunk0;
	put_le32(p, DM_SNAP_MAGIC);
	put_le32(p + 4, valid);
	put_le32(p + 8, version);
	put_le32(p + 12, chunk_size);
}

// Chunk 0 holds the header, then each metadata chunk is followed by epa data chunks. With epa 256
// the areas start at chunks 1, 258 and 515.
u64 dm_pstore_area_location(u64 area, u32 epa) { return 1 + ((u64)epa + 1) * area; }

u64 dm_pstore_advance(u64 next_free, u32 epa)
{
	next_free++;
	// Steps over metadata chunks, which leave remainder 1: with epa 256, 257 advances to 258, an
	// area's own chunk, and so to 259.
	if (next_free % ((u64)epa + 1) == 1)
		next_free++;
	return next_free;
}

u32 dm_pstore_scan_area(const void *area, u32 epa, int (*fn)(void *, u64, u64), void *ctx, int *err)
{
	auto *p = (const unsigned char *)area;
	*err = 0;
	for (u32 i = 0; i < epa; i++, p += 16) {
		u64 old_chunk = get_le64(p), new_chunk = get_le64(p + 8);
		// Chunk 0 is the header and cannot hold copied data, so a zero new_chunk marks the end of
		// the used entries.
		if (!new_chunk)
			return i;
		int r = fn(ctx, old_chunk, new_chunk);
		if (r) {
			*err = r;
			return i;
		}
	}
	return epa;
}

// Counts back from the last entry while both chunk numbers fall by one: (10,20), (11,21), (12,22)
// give 3, with 12 and 22 as the last pair. The caller must pass committed of at least 1.
u32 dm_pstore_last_run(const void *area, u32 committed, u64 *last_old, u64 *last_new)
{
	auto *p = (const unsigned char *)area;
	const unsigned char *last = p + 16 * (u64)(committed - 1);
	*last_old = get_le64(last);
	*last_new = get_le64(last + 8);
	u32 n = 1;
	for (; n < committed; n++) {
		const unsigned char *r = last - 16 * (u64)n;
		if (get_le64(r) != *last_old - n || get_le64(r + 8) != *last_new - n)
			break;
	}
	return n;
}

} // extern "C"
