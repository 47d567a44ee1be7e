#pragma once
// What ext2's and ext3's extended attributes share: the checks of a block
// and of an entry list, the search, the change of one entry inside a
// space (a block, or the tail of an on-disk inode), the hashes and the
// comparison that decides sharing, and the sharing search in the
// metadata block cache.
#include "vorix/ext3_fs.h"
#include "vorix/compiler.h"

struct buffer_head;
struct mb_cache;
struct mb_cache_entry;
struct super_block;

// One space of entries: first entry, the base value offsets count from,
// and the end. find fills here and not_found.
struct ext_xattr_search {
	ext3_xattr_entry *first;
	char *base;
	char *end;
	ext3_xattr_entry *here;
	int not_found;
};

__BEGIN_C
// Magic and block count of an attribute block.
bool ext_xattr_header_ok(const ext3_xattr_header *header);
// The walk from first reaches the end word inside the space.
bool ext_xattr_entries_ok(const ext3_xattr_entry *first, const char *end);
// The walk reaches the end word and every value lies inside the space,
// above the entry list.
bool ext_xattr_space_ok(const ext_xattr_search *s);
// The value lies inside a space of size bytes.
bool ext_xattr_value_ok(const ext3_xattr_entry *entry, size_t size);
// Finds (index, name) in a checked space: 0 with s->here on it, -ENODATA
// with s->here on the insertion point (sorted spaces stop at the first
// larger entry), -EIO when the found entry's value is out of the space.
[[nodiscard]] int ext_xattr_find_entry(ext_xattr_search *s, int name_index, const char *name, size_t name_len, bool sorted);
// Whether the change fits; -EIO when the space's values overlap its list.
[[nodiscard]] int ext_xattr_fits(const ext_xattr_search *s, size_t name_len, const void *value, size_t value_len);
// Sets (value given) or removes (none) the entry at s->here after find;
// -ENOSPC, or -EIO for a damaged space, changing nothing.
[[nodiscard]] int ext_xattr_set_entry(ext_xattr_search *s, int name_index, const char *name, size_t name_len, const void *value,
			size_t value_len);
// New entry hash for entry (if any), then the block hash.
void ext_xattr_rehash(ext3_xattr_header *header, ext3_xattr_entry *entry);
// Two blocks hold the same attributes; -EIO when one stores a value
// outside itself.
[[nodiscard]] int ext_xattr_cmp(const ext3_xattr_header *header1, const ext3_xattr_header *header2, size_t blocksize);
// "prefix" "name" NUL into list when it fits; the length in any case.
size_t ext_xattr_list_name(const char *prefix, size_t prefix_len, char *list, size_t list_size, const char *name,
			   size_t name_len);

// The kernel side (xattr_cache.cc): the handlers' listing, the block
// cache and the sharing search.
struct inode;
struct xattr_handler;
// The handler of a name index in a map of n slots, or none.
const xattr_handler *ext_xattr_handler_of(const xattr_handler *const *map, int n, int name_index);
// The names of a space's entries, each through its index's handler;
// the total length, or -ERANGE when a given buffer is too small.
[[nodiscard]] int ext_xattr_list_entries(struct inode *inode, const ext3_xattr_entry *entry, const xattr_handler *const *map,
			   int n, char *buffer, size_t buffer_size);
// "user." names, listed only with the mount's user option; "trusted."
// names only for the system administrator.
size_t ext_xattr_user_list(bool enabled, char *list, size_t list_size, const char *name, size_t name_len);
size_t ext_xattr_trusted_list(char *list, size_t list_size, const char *name, size_t name_len);
void ext_xattr_cache_insert(mb_cache *cache, buffer_head *bh);
// A block of the device with contents equal to header and fewer than
// full users, returned locked; read failures go to read_error. With pce
// the block's cache entry stays held there (released otherwise), so the
// block cannot be freed before the caller has counted its new user.
buffer_head *ext_xattr_cache_find(mb_cache *cache, super_block *sb, const ext3_xattr_header *header,
				  unsigned full, void (*read_error)(void *ctx, unsigned long block), void *ctx,
				  mb_cache_entry **pce);
__END_C
