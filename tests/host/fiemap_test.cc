// Extent reports of block-mapped files: which runs become extents, their
// flags (LAST only where nothing but holes follows up to the end of the
// file), a full or counting-only array, and the errors.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "vorix/buffer_head.h"
#include "vorix/errno.h"
#include "vorix/fiemap.h"
#include "vorix/fs.h"

extern "C" int generic_block_fiemap(struct inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len,
				    get_block_t *get_block);
extern "C" int __generic_block_fiemap(struct inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len,
				      get_block_t *get_block);

constexpr unsigned BITS = 10, BS = 1u << BITS;
constexpr u32 M = FIEMAP_EXTENT_MERGED, L = FIEMAP_EXTENT_LAST;

// The file's blocks: the disk block of each, 0 for a hole. Like a real
// mapper, one call maps at most `run_cap` blocks that follow each other
// on disk.
static std::vector<sector_t> disk;
static unsigned run_cap;
static int fail_at = -1;
// Mapper calls made without the inode's i_mutex held.
static int unlocked_maps;
// The record copy that faults (counted from 0), -1 for none.
static int fault_copy = -1, copies;

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (copies++ == fault_copy)
		return n;
	memcpy(to, from, n);
	return 0;
}

static int fake_get_block(inode *ino, sector_t iblock, buffer_head *bh, int create)
{
	EXPECT_EQ(create, 0);
	unlocked_maps += atomic_read(&ino->i_mutex.count) == 1;
	if ((int)iblock == fail_at)
		return -EIO;
	if (iblock >= disk.size() || !disk[iblock])
		return 0;
	size_t want = bh->b_size >> BITS, n = 1;
	while (n < want && n < run_cap && iblock + n < disk.size() && disk[iblock + n] == disk[iblock] + n)
		n++;
	bh->b_blocknr = disk[iblock];
	bh->b_size = n << BITS;
	set_buffer_mapped(bh);
	return 0;
}

struct Ext {
	u64 logical, phys, len;
	u32 flags;
	bool operator==(const Ext &o) const
	{
		return logical == o.logical && phys == o.phys && len == o.len && flags == o.flags;
	}
};
static std::ostream &operator<<(std::ostream &os, const Ext &e)
{
	return os << "{" << e.logical << "," << e.phys << "," << e.len << ",0x" << std::hex << e.flags << std::dec << "}";
}

struct Walk {
	int ret;
	unsigned mapped;
	u32 flags_out;
	std::vector<Ext> ext;
};

static Walk walk(loff_t size, u64 start, u64 len, unsigned max = 16, u32 req_flags = 0, bool caller_locks = false)
{
	inode ino = {};
	mutex_init(&ino.i_mutex);
	unlocked_maps = 0;
	ino.i_blkbits = BITS;
	ino.i_size = size;
	std::vector<fiemap_extent> out(max ? max : 1);
	fiemap_extent_info fi = {};
	fi.fi_flags = req_flags;
	fi.fi_extents_max = max;
	fi.fi_extents_start = out.data();
	Walk w;
	if (caller_locks) {
		mutex_lock(&ino.i_mutex);
		w.ret = __generic_block_fiemap(&ino, &fi, start, len, fake_get_block);
		EXPECT_EQ(atomic_read(&ino.i_mutex.count), 0) << "the caller's i_mutex stays held";
		mutex_unlock(&ino.i_mutex);
	} else {
		w.ret = generic_block_fiemap(&ino, &fi, start, len, fake_get_block);
	}
	EXPECT_EQ(unlocked_maps, 0) << "the block map was read without i_mutex";
	w.mapped = fi.fi_extents_mapped;
	w.flags_out = fi.fi_flags;
	for (unsigned i = 0; max && i < fi.fi_extents_mapped; i++)
		w.ext.push_back({out[i].fe_logical, out[i].fe_physical, out[i].fe_length, out[i].fe_flags});
	EXPECT_EQ(atomic_read(&ino.i_mutex.count), 1) << "i_mutex left held";
	return w;
}

class Fiemap : public ::testing::Test {
protected:
	void SetUp() override
	{
		disk.clear();
		run_cap = 1024;
		fail_at = -1;
		fault_copy = -1;
		copies = 0;
	}
};

TEST_F(Fiemap, ExtentsAndTheirFlags)
{
	const u64 ALL = ~0ULL;
	struct Case {
		const char *what;
		std::vector<sector_t> blocks;
		unsigned cap;
		loff_t size;
		u64 start, len;
		std::vector<Ext> want;
	} cases[] = {
		{"one run to the end", {100, 101, 102, 103}, 1024, 4 * BS, 0, ALL, {{0, 100 * BS, 4 * BS, M | L}}},
		{"runs cut by the mapper but contiguous on disk are one extent", {100, 101, 102, 103}, 2, 4 * BS, 0, ALL,
		 {{0, 100 * BS, 4 * BS, M | L}}},
		{"a hole between two runs", {100, 101, 0, 0, 300, 301}, 1024, 6 * BS, 0, ALL,
		 {{0, 100 * BS, 2 * BS, M}, {4 * BS, 300 * BS, 2 * BS, M | L}}},
		{"on the file but not on the disk: two extents", {100, 101, 200, 201}, 1024, 4 * BS, 0, ALL,
		 {{0, 100 * BS, 2 * BS, M}, {2 * BS, 200 * BS, 2 * BS, M | L}}},
		{"only holes after the data up to the end", {100, 101, 0, 0, 0, 0, 0, 0}, 1024, 8 * BS, 0, ALL,
		 {{0, 100 * BS, 2 * BS, M | L}}},
		{"a short last block", {100, 101, 102}, 1024, 2 * BS + 10, 0, ALL, {{0, 100 * BS, 3 * BS, M | L}}},
		// A request that ends inside the file: its extents are not the last.
		{"request of the first block of a longer run", {100, 101, 102, 103}, 1, 4 * BS, 0, BS,
		 {{0, 100 * BS, BS, M}}},
		{"request ending in a hole, data after it", {100, 0, 300}, 1024, 3 * BS, 0, 2 * BS,
		 {{0, 100 * BS, BS, M}}},
		{"request of the middle run", {100, 0, 300, 0, 500}, 1024, 5 * BS, 2 * BS, BS, {{2 * BS, 300 * BS, BS, M}}},
		{"request of the last run reaches the end", {100, 0, 300}, 1024, 3 * BS, 2 * BS, BS,
		 {{2 * BS, 300 * BS, BS, M | L}}},
		{"empty file", {}, 1024, 0, 0, ALL, {}},
		{"all holes", {0, 0, 0}, 1024, 3 * BS, 0, ALL, {}},
		{"start past the end", {100, 101}, 1024, 2 * BS, 8 * BS, ALL, {}},
	};
	for (const Case &c : cases) {
		disk = c.blocks;
		run_cap = c.cap;
		Walk w = walk(c.size, c.start, c.len);
		EXPECT_EQ(w.ret, 0) << c.what;
		EXPECT_EQ(w.ext, c.want) << c.what;
	}
}

TEST_F(Fiemap, FullOrCountingOnlyArrayAndErrors)
{
	disk = {100, 0, 300, 0, 500};
	Walk full = walk(5 * BS, 0, ~0ULL, 2);
	EXPECT_EQ(full.ret, 0) << "a full array is not an error";
	EXPECT_EQ(full.ext, (std::vector<Ext>{{0, 100 * BS, BS, M}, {2 * BS, 300 * BS, BS, M}}));

	Walk count = walk(5 * BS, 0, ~0ULL, 0);
	EXPECT_EQ(count.ret, 0);
	EXPECT_EQ(count.mapped, 3u);

	fail_at = 2;
	EXPECT_EQ(walk(5 * BS, 0, ~0ULL).ret, -EIO);
	fail_at = -1;
	// A faulting record ends the walk with -EFAULT, even when a later one
	// would have been written.
	for (int at : {0, 1, 2}) {
		fault_copy = at;
		copies = 0;
		Walk w = walk(5 * BS, 0, ~0ULL);
		EXPECT_EQ(w.ret, -EFAULT) << "copy " << at;
		EXPECT_EQ(w.mapped, (unsigned)at) << "copy " << at;
	}
	fault_copy = -1;

	Walk bad = walk(5 * BS, 0, ~0ULL, 16, FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR);
	EXPECT_EQ(bad.ret, -EBADR);
	EXPECT_EQ(bad.mapped, 0u);
	EXPECT_EQ(bad.flags_out, (u32)FIEMAP_FLAG_XATTR) << "the unsupported flags are reported";
	EXPECT_EQ(walk(5 * BS, 0, ~0ULL, 16, FIEMAP_FLAG_SYNC).mapped, 3u) << "SYNC is supported";
	// A caller that holds i_mutex itself gets the same walk.
	Walk held = walk(5 * BS, 0, ~0ULL, 16, 0, true);
	EXPECT_EQ(held.ret, 0);
	EXPECT_EQ(held.ext, walk(5 * BS, 0, ~0ULL).ext);
}
