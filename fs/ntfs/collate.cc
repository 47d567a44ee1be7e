// Key ordering of view indexes. Only the binary and the 32-bit unsigned
// rules are carried; a lookup refuses an index with any other rule before
// it collates anything.
#include "fs/ntfs/ntfs.h"
#include "vorix/bug.h"
#include "vorix/string.h"

namespace {

using collate_fn = int (*)(ntfs_volume *, const void *, int, const void *, int);

int ntfs_collate_binary(ntfs_volume *, const void *data1, int data1_len, const void *data2, int data2_len)
{
	int len = data1_len < data2_len ? data1_len : data2_len;
	int rc = len > 0 ? memcmp(data1, data2, len) : 0;
	if (rc)
		return rc < 0 ? -1 : 1;
	if (data1_len == data2_len)
		return 0;
	return data1_len < data2_len ? -1 : 1;
}

int ntfs_collate_ntofs_ulong(ntfs_volume *, const void *data1, int data1_len, const void *data2, int data2_len)
{
	BUG_ON(data1_len != data2_len || data1_len != 4);
	u32 d1, d2;
	memcpy(&d1, data1, 4);
	memcpy(&d2, data2, 4);
	return d1 < d2 ? -1 : (d1 > d2 ? 1 : 0);
}

constexpr collate_fn ntfs_do_collate0x0[3] = {ntfs_collate_binary, nullptr, nullptr};
constexpr collate_fn ntfs_do_collate0x1[4] = {ntfs_collate_ntofs_ulong, nullptr, nullptr, nullptr};

} // namespace

extern "C" {

bool ntfs_is_collation_rule_supported(COLLATION_RULE cr)
{
	return cr == COLLATION_BINARY || cr == COLLATION_NTOFS_ULONG;
}

int ntfs_collate(ntfs_volume *vol, COLLATION_RULE cr, const void *data1, int data1_len, const void *data2,
		 int data2_len)
{
	BUG_ON(!ntfs_is_collation_rule_supported(cr));
	collate_fn fn = cr <= 0x02 ? ntfs_do_collate0x0[cr] : ntfs_do_collate0x1[cr - COLLATION_NTOFS_ULONG];
	BUG_ON(!fn);
	return fn(vol, data1, data1_len, data2, data2_len);
}

} // extern "C"
