// The attribute format shared by ext2 and ext3: checks, search, the
// change of one entry, hashes and comparison.
#include "fs/ext_common/xattr.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/string.h"

// Edits attribute spaces in which the entry list grows up from the front and the padded values
// grow down from the end, the gap between them being the free room. The steps build on each other:
// a check proves that the walk ends inside the space, the search leaves its result in here and
// not_found, and the set relies on both. Hashes are renewed separately after an edit, and the
// comparison uses the stored entry hashes to reject a mismatch before it reads values.
#define ENTRY(ptr) ((ext3_xattr_entry *)(ptr))

extern "C" {

bool ext_xattr_header_ok(const ext3_xattr_header *header)
{
	return header->h_magic == cpu_to_le32(EXT3_XATTR_MAGIC) && header->h_blocks == cpu_to_le32(1);
}

bool ext_xattr_entries_ok(const ext3_xattr_entry *entry, const char *end)
{
	// The bound is tested first because IS_LAST_ENTRY itself reads the word at entry.
	while ((const char *)entry + sizeof(u32) <= end && !IS_LAST_ENTRY(entry)) {
		const ext3_xattr_entry *next = EXT3_XATTR_NEXT(entry);
		if ((const char *)next >= end)
			return false;
		entry = next;
	}
	// The loop also stops when less than one word is left, so this tells a real end word from a
	// list that ran out of space.
	return (const char *)entry + sizeof(u32) <= end;
}

bool ext_xattr_value_ok(const ext3_xattr_entry *entry, size_t size)
{
	size_t value_size = le32_to_cpu(entry->e_value_size);
	// The size is tested alone first, so a huge value cannot wrap the sum where size_t has 32
	// bits. In a 4096-byte space, offset 4000 with size 100 gives 4100 and is refused.
	return !entry->e_value_block && value_size <= size && le16_to_cpu(entry->e_value_offs) + value_size <= size;
}

int ext_xattr_find_entry(ext_xattr_search *s, int name_index, const char *name, size_t name_len, bool sorted)
{
	ext3_xattr_entry *entry = s->first;
	// An empty list never enters the comparison, so the starting 1 makes it report -ENODATA with
	// here on the end word.
	int cmp = 1;
	for (; !IS_LAST_ENTRY(entry); entry = EXT3_XATTR_NEXT(entry)) {
		// The order is index, then name length, then bytes, so "b" sorts before "aa". Bytes are
		// compared only at equal lengths, which keeps memcmp inside the entry's name.
		cmp = name_index - entry->e_name_index;
		if (!cmp)
			cmp = (int)name_len - entry->e_name_len;
		if (!cmp)
			cmp = memcmp(name, entry->e_name, name_len);
		// Unsorted spaces must be walked to the end word, as a match may still follow a larger
		// entry; a new name is then appended there.
		if (cmp <= 0 && (sorted || cmp == 0))
			break;
	}
	s->here = entry;
	s->not_found = cmp;
	if (cmp)
		return -ENODATA;
	return ext_xattr_value_ok(entry, s->end - s->base) ? 0 : -EIO;
}

// The end word and the lowest value offset of a space; false when a value
// overlaps the list or leaves the space.
static bool ext_xattr_extent(const ext_xattr_search *s, ext3_xattr_entry **lastp, size_t *min_offsp)
{
	size_t size = s->end - s->base, min_offs = size;
	ext3_xattr_entry *last = s->first;
	for (; !IS_LAST_ENTRY(last); last = EXT3_XATTR_NEXT(last)) {
		// Empty values occupy no room, so their offset means nothing and must not lower the
		// minimum.
		if (!last->e_value_block && last->e_value_size) {
			if (!ext_xattr_value_ok(last, size))
				return false;
			size_t offs = le16_to_cpu(last->e_value_offs);
			if (offs < min_offs)
				min_offs = offs;
		}
	}
	*lastp = last;
	*min_offsp = min_offs;
	// The end word counts as part of the list: with it at offset 100, the lowest value may start
	// at 104 at the earliest.
	return min_offs >= (size_t)((char *)last - s->base) + sizeof(u32);
}

bool ext_xattr_space_ok(const ext_xattr_search *s)
{
	ext3_xattr_entry *last;
	size_t min_offs;
	return ext_xattr_entries_ok(s->first, s->end) && ext_xattr_extent(s, &last, &min_offs);
}

int ext_xattr_fits(const ext_xattr_search *s, size_t name_len, const void *value, size_t value_len)
{
	ext3_xattr_entry *last;
	size_t min_offs;
	if (!ext_xattr_extent(s, &last, &min_offs))
		return -EIO;
	if (!value)
		return 0;
	// This cannot go below zero, because the extent check has already proved the gap holds the end
	// word.
	size_t free = min_offs - ((char *)last - s->base) - sizeof(u32);
	// Replacing gives back the old name and padded value. With 20 bytes free and an old value
	// padded to 12, a new value padded to 32 just fits.
	if (!s->not_found) {
		if (!s->here->e_value_block && s->here->e_value_size)
			free += EXT3_XATTR_SIZE(le32_to_cpu(s->here->e_value_size));
		free += EXT3_XATTR_LEN(name_len);
	}
	return free < EXT3_XATTR_LEN(name_len) + EXT3_XATTR_SIZE(value_len) ? -ENOSPC : 0;
}

int ext_xattr_set_entry(ext_xattr_search *s, int name_index, const char *name, size_t name_len, const void *value,
			size_t value_len)
{
	ext3_xattr_entry *last, *here = s->here;
	size_t min_offs;
	// Every failure is returned here, before the first write, so an error leaves the space as it
	// was.
	TRY(ext_xattr_fits(s, name_len, value, value_len));
	(void)ext_xattr_extent(s, &last, &min_offs);

	if (s->not_found) {
		if (!value)
			return 0;
		// Room for the new name: the rest of the list moves up.
		size_t size = EXT3_XATTR_LEN(name_len);
		// The end word moves along with the entries. Afterwards last is stale, and only min_offs
		// is used on this path.
		size_t rest = (char *)last - (char *)here + sizeof(u32);
		memmove((char *)here + size, here, rest);
		memset(here, 0, size);
		here->e_name_index = (u8)name_index;
		here->e_name_len = (u8)name_len;
		memcpy(here->e_name, name, name_len);
		s->not_found = 0;
	} else {
		if (!here->e_value_block && here->e_value_size) {
			char *first_val = s->base + min_offs;
			size_t offs = le16_to_cpu(here->e_value_offs);
			char *val = s->base + offs;
			size_t size = EXT3_XATTR_SIZE(le32_to_cpu(here->e_value_size));

			if (value && size == EXT3_XATTR_SIZE(value_len)) {
				// The same padded size: overwrite in place.
				here->e_value_size = cpu_to_le32(value_len);
				// The last padding unit is cleared before the copy, so the bytes behind a shorter
				// value are zero and not left over from the old one.
				memset(val + size - EXT3_XATTR_PAD, 0, EXT3_XATTR_PAD);
				memcpy(val, value, value_len);
				return 0;
			}
			// Drop the old value; the values below it move up.
			memmove(first_val + size, first_val, val - first_val);
			memset(first_val, 0, size);
			// The zero size also makes the loop below pass over this entry.
			here->e_value_size = 0;
			here->e_value_offs = 0;
			min_offs += size;
			for (ext3_xattr_entry *e = s->first; !IS_LAST_ENTRY(e); e = EXT3_XATTR_NEXT(e)) {
				size_t o = le16_to_cpu(e->e_value_offs);
				// Only values below the dropped one have moved. With values at 4000 and 4040,
				// dropping 20 bytes at 4040 shifts the first to 4020, and min_offs becomes 4020
				// too.
				if (!e->e_value_block && e->e_value_size && o < offs)
					e->e_value_offs = cpu_to_le16(o + size);
			}
		}
		if (!value) {
			// Remove the name; the rest of the list moves down.
			size_t size = EXT3_XATTR_LEN(name_len);
			// last is first set to where the end word will land, so the move covers the remaining
			// entries and that word, and the clearing starts right behind it.
			last = ENTRY((char *)last - size);
			memmove(here, (char *)here + size, (char *)last - (char *)here + sizeof(u32));
			memset((char *)last + sizeof(u32), 0, size);
			// The entry is gone, so a new search must come before another set.
			s->here = nullptr;
			return 0;
		}
	}

	here->e_value_size = cpu_to_le32(value_len);
	if (value_len) {
		size_t size = EXT3_XATTR_SIZE(value_len);
		// The new value goes directly below the lowest one: with min_offs 4020 and a padded size
		// of 12 it starts at 4008.
		char *val = s->base + min_offs - size;
		here->e_value_offs = cpu_to_le16(val - s->base);
		memset(val + size - EXT3_XATTR_PAD, 0, EXT3_XATTR_PAD);
		memcpy(val, value, value_len);
	}
	return 0;
}

void ext_xattr_rehash(ext3_xattr_header *header, ext3_xattr_entry *entry)
{
	// The entry hash must be stored first, since the block hash is built from the entry hashes.
	if (entry)
		entry->e_hash = cpu_to_le32(ext3_xattr_entry_hash(entry, header));
	header->h_hash = cpu_to_le32(ext3_xattr_block_hash(header));
}

int ext_xattr_cmp(const ext3_xattr_header *header1, const ext3_xattr_header *header2, size_t blocksize)
{
	const ext3_xattr_entry *entry1 = (const ext3_xattr_entry *)(header1 + 1);
	const ext3_xattr_entry *entry2 = (const ext3_xattr_entry *)(header2 + 1);
	const char *end2 = (const char *)header2 + blocksize;
	while (!IS_LAST_ENTRY(entry1)) {
		// Only the second block is bounded during the walk, so header1 has to be a block whose
		// entries and values were already checked.
		if ((const char *)entry2 + sizeof(u32) > end2 || IS_LAST_ENTRY(entry2))
			return 1;
		// Equal value sizes are settled here, so one length serves for both sides of the value
		// comparison.
		if (entry1->e_hash != entry2->e_hash || entry1->e_name_index != entry2->e_name_index ||
		    entry1->e_name_len != entry2->e_name_len || entry1->e_value_size != entry2->e_value_size ||
		    memcmp(entry1->e_name, entry2->e_name, entry1->e_name_len))
			return 1;
		if (entry1->e_value_block || entry2->e_value_block || !ext_xattr_value_ok(entry2, blocksize))
			return -EIO;
		if (memcmp((const char *)header1 + le16_to_cpu(entry1->e_value_offs),
			   (const char *)header2 + le16_to_cpu(entry2->e_value_offs), le32_to_cpu(entry1->e_value_size)))
			return 1;
		entry1 = EXT3_XATTR_NEXT(entry1);
		entry2 = EXT3_XATTR_NEXT(entry2);
	}
	// The first list has ended; the blocks match only if the second ends at the same entry.
	return (const char *)entry2 + sizeof(u32) <= end2 && IS_LAST_ENTRY(entry2) ? 0 : 1;
}

size_t ext_xattr_list_name(const char *prefix, size_t prefix_len, char *list, size_t list_size, const char *name,
			   size_t name_len)
{
	// The NUL is counted: "user." with "abc" needs 9 bytes. A caller detects a list that was too
	// small by a result above list_size.
	const size_t total_len = prefix_len + name_len + 1;
	if (list && total_len <= list_size) {
		memcpy(list, prefix, prefix_len);
		memcpy(list + prefix_len, name, name_len);
		list[prefix_len + name_len] = '\0';
	}
	return total_len;
}

}	// extern "C"
