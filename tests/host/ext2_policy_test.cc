// ext2's allocator searches and group choices, the directory chunk check,
// the largest file per block size, the super-block backup groups and the
// attribute hashes, each against a table of cases.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "fs/ext2/policy.h"
#include "fs/ext_common/ialloc.h"
#include "vorix/dcache.h"
#include "vorix/slab.h"
#include "vorix/ext3_fs.h"

TEST(Ext2MaxSize, PerBlockSize)
{
	struct {
		int bits;
		long long size;
	} cases[] = {
		{10, 17247252480LL},	 {11, 275415851008LL},		{12, 2194719883264LL},
		{13, 2164629929984LL},	 {14, 1924011065344LL},		{15, 0x7fffffffffffffffLL},
		{16, 0x7fffffffffffffffLL},
	};
	for (auto &c : cases)
		EXPECT_EQ(ext2_max_size(c.bits), c.size) << c.bits;
}

TEST(Ext3Layout, SparseSuperGroups)
{
	std::vector<unsigned long> with;
	for (unsigned long g = 0; g < 130; g++)
		if (ext3_group_sparse(g))
			with.push_back(g);
	EXPECT_EQ(with, (std::vector<unsigned long>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
}

// A bitmap of n bits with the given bits set.
static std::vector<u8> bitmap(long n, std::initializer_list<std::pair<long, long>> used)
{
	std::vector<u8> map((n + 7) / 8, 0);
	for (auto [from, to] : used)
		for (long b = from; b < to; b++)
			map[b / 8] |= 1 << (b % 8);
	return map;
}

TEST(Ext2BlockSearch, Table)
{
	struct {
		const char *what;
		std::vector<u8> map;
		long start, max, want;
	} cases[] = {
		{"the goal itself", bitmap(256, {{0, 10}}), 10, 256, 10},
		{"near the goal before the word boundary", bitmap(256, {{0, 40}}), 20, 256, 40},
		{"a whole free byte before single free bits", bitmap(256, {{0, 64}, {65, 72}, {73, 80}}), 10, 256, 80},
		{"no probe from a word boundary", bitmap(256, {{0, 65}, {66, 128}}), 64, 256, 128},
		{"single bits when no byte is free", bitmap(128, {{0, 65}, {66, 128}}), 64, 128, 65},
		{"bit by bit when no byte is free", bitmap(64, {{0, 63}}), 0, 64, 63},
		{"nothing free", bitmap(64, {{0, 64}}), 0, 64, -1},
		{"range end honoured", bitmap(128, {{0, 100}}), 0, 100, -1},
		{"goal past the range", bitmap(64, {}), 70, 64, -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(ext2_find_next_usable_block(c.start, c.map.data(), c.max), c.want) << c.what;
}

// A new window's first block is the nearest clear bit from its start,
// never a whole free byte further on.
TEST(Ext2BlockSearch, WindowStartTakesTheNearestClearBit)
{
	struct {
		const char *what;
		std::vector<u8> map;
		long start, max, want;
	} cases[] = {
		{"from a word boundary", bitmap(256, {{0, 65}, {66, 128}}), 64, 256, 65},
		{"a single bit before a free byte", bitmap(256, {{0, 64}, {65, 72}}), 10, 256, 64},
		{"full bytes skipped", bitmap(256, {{0, 200}}), 3, 256, 200},
		{"the start itself", bitmap(64, {}), 5, 64, 5},
		{"nothing free", bitmap(64, {{0, 64}}), 0, 64, -1},
		{"range end honoured", bitmap(128, {{0, 100}}), 0, 100, -1},
		{"start past the range", bitmap(64, {}), 70, 64, -1},
	};
	for (auto &c : cases)
		EXPECT_EQ(ext2_bitmap_search_next_usable_block(c.start, c.map.data(), c.max), c.want) << c.what;
}

// A free goal is taken as it is; only a block found by searching past a
// used goal moves back to where its free area begins, and only without a
// window.
TEST(Ext2BlockSearch, RunStartsAtAFreeGoalOrWhereTheFreeAreaBegins)
{
	struct {
		const char *what;
		std::vector<u8> map;
		long goal;
		bool step_back;
		long want;
		unsigned long want_count;
	} cases[] = {
		{"free goal, no window", bitmap(256, {{0, 20}}), 29, true, 29, 4},
		{"free goal, with a window", bitmap(256, {{0, 20}}), 29, false, 29, 4},
		// The search skips bits 70 and 71 for the zero byte at 72.
		{"used goal: back to where the free area begins", bitmap(256, {{0, 70}}), 10, true, 70, 4},
		{"used goal, with a window: the block found", bitmap(256, {{0, 70}}), 10, false, 72, 4},
		{"no goal: the range start", bitmap(256, {}), -1, true, 0, 4},
		{"run cut by a used block", bitmap(256, {{31, 32}}), 29, true, 29, 2},
	};
	for (auto &c : cases) {
		unsigned long count = 4;
		EXPECT_EQ(ext2_try_to_allocate(c.map.data(), c.goal, 0, 256, &count, c.step_back), c.want) << c.what;
		EXPECT_EQ(count, c.want_count) << c.what;
	}
}

TEST(Ext2InodeGroups, OldAllocPicksMostFreeBlocksAmongAverageInodes)
{
	// Average free inodes = 40: group 2 has the most free blocks but too few inodes.
	ext2_group_stats g[] = {{50, 10, 0, 0}, {40, 30, 0, 0}, {10, 99, 0, 0}, {60, 30, 0, 0}};
	EXPECT_EQ(ext2_find_group_dir(g, 4, 160), 1);
	ext2_group_stats none[] = {{0, 10, 0, 0}, {0, 5, 0, 0}};
	EXPECT_EQ(ext2_find_group_dir(none, 2, 0), -1);
}

TEST(Ext2InodeGroups, OrlovSpreadsTopDirectoriesAndPlacesOthersNearParent)
{
	ext2_orlov_params p = {.groups = 4, .inodes_per_group = 128, .blocks_per_group = 1024, .blocks_count = 4096,
			       .free_inodes = 400, .free_blocks = 3600, .ndirs = 8};
	ext2_group_stats g[] = {{100, 900, 5, 0}, {100, 900, 1, 0}, {100, 900, 2, 0}, {100, 900, 0, 0}};
	// Top level: the fewest directories among groups at or above average.
	EXPECT_EQ(ext2_find_group_orlov(g, &p, 0, true, 2), 3);
	// ... and of free blocks: the group with no directories but below
	// the average of 900 free blocks is passed over, from any start.
	ext2_group_stats lean[] = {{100, 500, 0, 0}, {100, 1000, 3, 0}, {100, 1000, 1, 0}, {100, 1100, 2, 0}};
	for (unsigned long start = 0; start < 4; start++)
		EXPECT_EQ(ext2_find_group_orlov(lean, &p, 0, true, start), 2) << start;
	// Equal candidates: the first from the random start.
	ext2_group_stats even[] = {{100, 900, 1, 0}, {100, 900, 1, 0}, {100, 900, 1, 0}, {100, 900, 1, 0}};
	EXPECT_EQ(ext2_find_group_orlov(even, &p, 0, true, 2), 2);
	// Below: the parent's group unless its debt reached the limit.
	EXPECT_EQ(ext2_find_group_orlov(g, &p, 1, false, 0), 1);
	g[1].debt = 255;
	EXPECT_EQ(ext2_find_group_orlov(g, &p, 1, false, 0), 2);
	// Everything full: the fallback takes any group with free inodes.
	ext2_group_stats full[] = {{0, 0, 0, 0}, {1, 0, 200, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}};
	ext2_orlov_params q = p;
	q.free_inodes = 1;
	q.free_blocks = 0;
	EXPECT_EQ(ext2_find_group_orlov(full, &q, 0, false, 0), 1);
	ext2_group_stats empty[] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
	q.free_inodes = 0;
	EXPECT_EQ(ext2_find_group_orlov(empty, &q, 0, true, 1), -1);
}

TEST(Ext2InodeGroups, OrlovDebtLimitIsBoundByInodesPerGroup)
{
	// 8192 blocks a group over 256 blocks a directory would allow a debt
	// of 32; 128 inodes a group allow 128 / 64 = 2.
	ext2_orlov_params p = {.groups = 2, .inodes_per_group = 128, .blocks_per_group = 8192, .blocks_count = 16384,
			       .free_inodes = 200, .free_blocks = 16000, .ndirs = 2};
	ext2_group_stats g[] = {{100, 8000, 1, 1}, {100, 8000, 1, 0}};
	EXPECT_EQ(ext2_find_group_orlov(g, &p, 0, false, 0), 0);
	g[0].debt = 2;
	EXPECT_EQ(ext2_find_group_orlov(g, &p, 0, false, 0), 1);
	// 32 inodes a group give 0, raised to 1: a group without debt is
	// still taken.
	p.inodes_per_group = 32;
	g[0].debt = 1;
	EXPECT_EQ(ext2_find_group_orlov(g, &p, 0, false, 0), 1);
}

TEST(Ext2InodeGroups, FilesProbeByDoublingWhenTheParentHasNoBlocks)
{
	ext2_group_stats g[8] = {};
	for (auto &s : g)
		s = {10, 10, 0, 0};
	EXPECT_EQ(ext2_find_group_other(g, 8, 2, 13), 2);
	g[2].free_blocks = 0;
	// Start (2 + 13) % 8 = 7, then 7+1 = 0.
	EXPECT_EQ(ext2_find_group_other(g, 8, 2, 13), 0);
	for (auto &s : g)
		s.free_blocks = 0;
	g[5].free_inodes = 10;
	EXPECT_EQ(ext2_find_group_other(g, 8, 2, 13), 3);
}

static ext3_group_desc test_descs[3];
static ext3_group_desc *test_get_desc(super_block *, unsigned int group, buffer_head **)
{
	return group == 1 ? nullptr : &test_descs[group];
}

// The table holds as many groups as the count it read, each from its
// descriptor (a missing one gives zeros) and its debt.
TEST(Ext2InodeGroups, StatsReadEachGroupOfTheCount)
{
	for (unsigned i = 0; i < 3; i++) {
		test_descs[i] = {};
		test_descs[i].bg_free_inodes_count = cpu_to_le16(10 + i);
		test_descs[i].bg_free_blocks_count = cpu_to_le16(20 + i);
		test_descs[i].bg_used_dirs_count = cpu_to_le16(30 + i);
	}
	ext_sb_info sbi = {};
	sbi.s_groups_count = 3;
	const u8 debts[] = {4, 5, 6};
	super_block sb = {};
	for (const u8 *d : {debts, (const u8 *)nullptr}) {
		ext_group_table t = ext_group_stats_read(&sb, &sbi, test_get_desc, d);
		ASSERT_NE(t.g, nullptr);
		ASSERT_EQ(t.groups, 3u);
		for (unsigned i = 0; i < 3; i++) {
			const ext2_group_stats want = i == 1 ? ext2_group_stats{} :
				ext2_group_stats{10 + i, 20 + i, 30 + i, d ? d[i] : 0u};
			EXPECT_EQ(t.g[i].free_inodes, want.free_inodes) << i;
			EXPECT_EQ(t.g[i].free_blocks, want.free_blocks) << i;
			EXPECT_EQ(t.g[i].used_dirs, want.used_dirs) << i;
			EXPECT_EQ(t.g[i].debt, want.debt) << i;
		}
		kfree(t.g);
	}
}

// A grow between reading the groups' counts and choosing among them adds
// a group the counts do not hold: the choice stays within those read.
TEST(Ext2InodeGroups, ChoiceStaysWithinTheGroupsRead)
{
	// Read for two full groups; a third, grown since, has room.
	ext2_group_stats g[] = {{0, 50, 1, 0}, {0, 50, 1, 0}, {100, 900, 0, 0}};
	const ext_group_table t = {.groups = 2, .g = g};
	ext3_super_block es = {};
	es.s_blocks_count = cpu_to_le32(3072);
	ext_sb_info sbi = {};
	sbi.s_groups_count = 3;
	sbi.s_inodes_per_group = 128;
	sbi.s_blocks_per_group = 1024;
	sbi.s_es = &es;
	struct inode root_inode = {}, dir_inode = {};
	dir_inode.i_ino = 13;
	dentry root = {};
	root.d_inode = &root_inode;
	super_block sb = {};
	sb.s_root = &root;
	const struct {
		const char *what;
		struct inode *dir;
		unsigned int mode;
		bool oldalloc;
	} cases[] = {
		{"file", &dir_inode, S_IFREG, false},
		{"directory, oldalloc", &dir_inode, S_IFDIR, true},
		{"directory below the root", &dir_inode, S_IFDIR, false},
		{"top directory", &root_inode, S_IFDIR, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(ext_find_inode_group(&sb, &sbi, &t, c.dir, 0, 0, c.mode, c.oldalloc), -1) << c.what;
}

// Directory chunk check.
struct Rec {
	u32 inode;
	u16 rec_len;
	u8 name_len;
};

static std::vector<char> chunk(unsigned size, std::initializer_list<Rec> recs)
{
	std::vector<char> buf(size, 0);
	unsigned off = 0;
	for (auto &r : recs) {
		ext3_dir_entry *de = (ext3_dir_entry *)(buf.data() + off);
		de->inode = r.inode;
		de->rec_len = r.rec_len;
		de->name_len = r.name_len;
		memset(de->name, 'a', r.name_len);
		off += r.rec_len == 0xFFFF ? 65536 : r.rec_len;
		if (off >= size || r.rec_len == 0)
			break;
	}
	return buf;
}

TEST(Ext2DirCheck, Table)
{
	struct {
		const char *want;
		std::vector<char> page;
		unsigned limit;
		unsigned offs;
	} cases[] = {
		{nullptr, chunk(1024, {{2, 12, 1}, {2, 1012, 2}}), 1024, 0},
		{nullptr, chunk(2048, {{2, 12, 1}, {2, 1012, 2}, {0, 1024, 0}}), 2048, 0},
		// The last inode of the volume, in a minimal record ending the chunk.
		{nullptr, chunk(1024, {{2, 1012, 1}, {100, 12, 2}}), 1024, 0},
		{"rec_len is smaller than minimal", chunk(1024, {{2, 12, 1}, {2, 8, 2}}), 1024, 12},
		{"unaligned directory entry", chunk(1024, {{2, 14, 1}}), 1024, 0},
		{"rec_len is too small for name_len", chunk(1024, {{2, 12, 10}}), 1024, 0},
		{"directory entry across blocks", chunk(2048, {{2, 12, 1}, {2, 2000, 2}}), 2048, 12},
		{"inode out of bounds", chunk(1024, {{2, 12, 1}, {999, 1012, 2}}), 1024, 12},
	};
	for (auto &c : cases) {
		unsigned offs = ~0u;
		const char *got = ext2_check_records(c.page.data(), c.limit, 1024, 100, &offs);
		if (!c.want) {
			EXPECT_EQ(got, nullptr);
			continue;
		}
		ASSERT_NE(got, nullptr) << c.want;
		EXPECT_STREQ(got, c.want);
		EXPECT_EQ(offs, c.offs) << c.want;
	}
	// A walk that stops short of the end: the page-boundary report.
	auto page = chunk(1024, {{2, 12, 1}, {2, 1008, 2}});
	unsigned offs = 0;
	EXPECT_EQ(ext2_check_records(page.data(), 1024, 1024, 100, &offs), EXT2_CHECK_SPANS);
	EXPECT_EQ(offs, 1020u);
	// 65536 is stored as 0xFFFF.
	EXPECT_EQ(ext3_rec_len_from_disk(0xFFFF), 65536u);
	EXPECT_EQ(ext3_rec_len_to_disk(65536), 0xFFFF);
}

TEST(Ext3XattrHash, SignedNameBytesAndValueWords)
{
	alignas(4) char block[1024] = {};
	ext3_xattr_header *h = (ext3_xattr_header *)block;
	ext3_xattr_entry *e = (ext3_xattr_entry *)(h + 1);
	e->e_name_len = 2;
	e->e_name[0] = 'a';
	e->e_name[1] = (char)0x80;
	e->e_value_size = 5;
	e->e_value_offs = 1016;
	memcpy(block + 1016, "hello", 5);
	// By hand: name 'a' then 0xFFFFFF80 (sign-extended), then the two
	// padded little-endian value words.
	u32 hash = 0;
	auto rol = [](u32 v, int n) { return (v << n) | (v >> (32 - n)); };
	hash = rol(hash, 5) ^ 'a';
	hash = rol(hash, 5) ^ 0xFFFFFF80u;
	hash = rol(hash, 16) ^ 0x6c6c6568u;
	hash = rol(hash, 16) ^ 0x6fu;
	EXPECT_EQ(ext3_xattr_entry_hash(e, block), hash);
	e->e_hash = hash;
	EXPECT_EQ(ext3_xattr_block_hash(h), hash);
	// An entry without a hash makes the block unshareable.
	ext3_xattr_entry *e2 = EXT3_XATTR_NEXT(e);
	e2->e_name_len = 1;
	e2->e_name[0] = 'b';
	EXPECT_EQ(ext3_xattr_block_hash(h), 0u);
}
