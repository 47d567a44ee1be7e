// What ext2 and ext3 share of the super block checks and the on-disk
// inode's conversion: results and the exact messages under both file
// systems' prefixes, and inodes written and read back.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>
#include <algorithm>
#include <cerrno>
#include "fs/ext_common/balloc.h"
#include "fs/ext_common/error.h"
#include "vorix/fs.h"
#include "fs/ext_common/block_path.h"
#include "fs/ext_common/truncate.h"
#include "fs/ext_common/inode.h"
#include "fs/ext_common/options.h"
#include "fs/ext_common/super.h"

std::string host_log_take();

static unsigned long g_now = 100000;
extern "C" unsigned long get_seconds(void) { return g_now; }
extern "C" void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	inode->i_rdev = rdev;
}

static std::string g_shown;
extern "C" int seq_puts(seq_file *, const char *s)
{
	g_shown += s;
	return 0;
}
extern "C" int seq_printf(seq_file *, const char *fmt, ...)
{
	char buf[128];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	g_shown += buf;
	return 0;
}

static constexpr ext_msg_prefix ext2_pfx = {.err = "EXT2-fs", .warn = "EXT2-fs warning"};
static constexpr ext_msg_prefix ext3_pfx = {.err = "<3>EXT3-fs", .warn = "<4>EXT3-fs warning"};

static ext3_super_block volume(u32 blocks, u32 first_data, u32 inodes)
{
	ext3_super_block es;
	memset(&es, 0, sizeof(es));
	es.s_blocks_count = cpu_to_le32(blocks);
	es.s_first_data_block = cpu_to_le32(first_data);
	es.s_inodes_count = cpu_to_le32(inodes);
	es.s_rev_level = cpu_to_le32(EXT3_DYNAMIC_REV);
	return es;
}

TEST(ExtSuperChecks, GroupCountAndGeometry)
{
	struct Case {
		u32 blocks, first_data, inodes;
		unsigned long bpg, ipg;
		int ret;
		unsigned long groups;
		const char *ext3_log;
	} cases[] = {
		{8193, 1, 1024, 8192, 1024, 0, 1, ""},
		{8194, 1, 2048, 8192, 1024, 0, 2, ""},
		{65536, 0, 16384, 32768, 8192, 0, 2, ""},
		{1, 1, 16, 8192, 16, -EINVAL, 0, ""},
		{100, 200, 16, 8192, 16, -EINVAL, 0, ""},
		{8193, 1, 16, 0, 16, -EINVAL, 0, ""},
		{8194, 1, 2049, 8192, 1024, -1, 2, "<3>EXT3-fs: inodes count 2049 exceeds the groups' 2048 inodes\n"},
	};
	for (const Case &c : cases) {
		ext3_super_block es = volume(c.blocks, c.first_data, c.inodes);
		unsigned long groups = 0;
		EXPECT_EQ(ext_count_groups(&ext3_pfx, &es, c.bpg, c.ipg, &groups), c.ret) << c.blocks;
		if (c.ret != -EINVAL) {
			EXPECT_EQ(groups, c.groups) << c.blocks;
		}
		EXPECT_EQ(host_log_take(), c.ext3_log) << c.blocks;
	}
	ext3_super_block es = volume(8194, 1, 2049);
	unsigned long groups;
	EXPECT_EQ(ext_count_groups(&ext2_pfx, &es, 8192, 1024, &groups), -1);
	EXPECT_EQ(host_log_take(), "EXT2-fs: inodes count 2049 exceeds the groups' 2048 inodes\n");

	// One block's bitmap covers blocksize * 8 of each.
	EXPECT_EQ(ext_check_group_sizes(&ext2_pfx, 1024, 8192, 8192, 8192), 0);
	EXPECT_EQ(host_log_take(), "");
	EXPECT_EQ(ext_check_group_sizes(&ext2_pfx, 1024, 8193, 8192, 8192), -1);
	EXPECT_EQ(host_log_take(), "EXT2-fs: #blocks per group too big: 8193\n");
	EXPECT_EQ(ext_check_group_sizes(&ext3_pfx, 1024, 8192, 9000, 8192), -1);
	EXPECT_EQ(host_log_take(), "<3>EXT3-fs: #fragments per group too big: 9000\n");
	EXPECT_EQ(ext_check_group_sizes(&ext3_pfx, 4096, 32768, 32768, 32769), -1);
	EXPECT_EQ(host_log_take(), "<3>EXT3-fs: #inodes per group too big: 32769\n");
}

TEST(ExtSuperChecks, Features)
{
	const u32 incompat = EXT3_FEATURE_INCOMPAT_FILETYPE, ro = EXT3_FEATURE_RO_COMPAT_SPARSE_SUPER;
	ext3_super_block es = volume(100, 1, 16);
	es.s_feature_incompat = cpu_to_le32(incompat);
	es.s_feature_ro_compat = cpu_to_le32(ro);
	EXPECT_EQ(ext_check_features(&ext2_pfx, "ram0", &es, incompat, ro, false), 0);
	EXPECT_EQ(host_log_take(), "");

	es.s_feature_incompat = cpu_to_le32(incompat | EXT3_FEATURE_INCOMPAT_JOURNAL_DEV);
	EXPECT_EQ(ext_check_features(&ext3_pfx, "ram0", &es, incompat, ro, true), -1);
	EXPECT_EQ(host_log_take(), "<3>EXT3-fs: ram0: couldn't mount because of unsupported optional features (8).\n");

	// Unknown read-only compatible features stop only a writable mount.
	es.s_feature_incompat = cpu_to_le32(incompat);
	es.s_feature_ro_compat = cpu_to_le32(ro | 0x40);
	EXPECT_EQ(ext_check_features(&ext2_pfx, "ram0", &es, incompat, ro, true), 0);
	EXPECT_EQ(ext_check_features(&ext2_pfx, "ram0", &es, incompat, ro, false), -1);
	EXPECT_EQ(host_log_take(),
		  "EXT2-fs: ram0: couldn't mount RDWR because of unsupported optional features (40).\n");

	es.s_rev_level = cpu_to_le32(EXT3_GOOD_OLD_REV);
	es.s_feature_ro_compat = cpu_to_le32(ro);
	EXPECT_EQ(ext_check_features(&ext3_pfx, "ram0", &es, incompat, ro, false), 0);
	EXPECT_EQ(host_log_take(), "<4>EXT3-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
}

static std::vector<ext3_group_desc> g_descs;
static ext3_group_desc *fake_desc(super_block *, unsigned int group, buffer_head **)
{
	return group < g_descs.size() ? &g_descs[group] : nullptr;
}
static std::string g_errors;
static void fake_error(super_block *, const char *function, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	g_errors += std::string(function) + ": " + buf + "\n";
}

// Group 0 alone holds a super block copy, with one descriptor block and
// the descriptors' reserve after it.
static int fake_has_super(super_block *, int group) { return group == 0; }
static unsigned long fake_num_gdb(super_block *, int group) { return group == 0 ? 1 : 0; }

TEST(ExtSuperChecks, Descriptors)
{
	// Three groups of 100 blocks from block 1; the last one clipped to 250.
	ext3_super_block es = volume(250, 1, 48);
	auto desc = [](u32 bb, u32 ib, u32 it) {
		ext3_group_desc d;
		memset(&d, 0, sizeof(d));
		d.bg_block_bitmap = cpu_to_le32(bb);
		d.bg_inode_bitmap = cpu_to_le32(ib);
		d.bg_inode_table = cpu_to_le32(it);
		return d;
	};
	ext_desc_check c = {nullptr, "ext2_check_descriptors", 3, 100, 4, fake_desc, fake_error, fake_has_super,
			    fake_num_gdb};
	struct Case {
		ext3_group_desc first, last;
		u16 reserved_gdt;
		int ok;
		const char *error;
	} cases[] = {
		{desc(3, 4, 5), desc(201, 202, 203), 0, 1, ""},
		{desc(3, 4, 5), desc(201, 202, 246), 0, 1, ""},
		{desc(3, 4, 5), desc(250, 202, 203), 0, 0,
		 "ext2_check_descriptors: Block bitmap for group 2 not in group (block 250)!\n"},
		{desc(3, 4, 5), desc(201, 200, 203), 0, 0,
		 "ext2_check_descriptors: Inode bitmap for group 2 not in group (block 200)!\n"},
		{desc(3, 4, 5), desc(201, 202, 247), 0, 0,
		 "ext2_check_descriptors: Inode table for group 2 not in group (block 247)!\n"},
		// Bitmaps on each other, in the inode table or on the group's head
		// (super block copy, descriptors, their reserve).
		{desc(3, 4, 5), desc(201, 201, 203), 0, 0,
		 "ext2_check_descriptors: Block bitmap for group 2 overlaps other metadata (block 201)!\n"},
		{desc(3, 4, 5), desc(204, 202, 203), 0, 0,
		 "ext2_check_descriptors: Block bitmap for group 2 overlaps other metadata (block 204)!\n"},
		{desc(3, 4, 5), desc(201, 206, 203), 0, 0,
		 "ext2_check_descriptors: Inode bitmap for group 2 overlaps other metadata (block 206)!\n"},
		{desc(2, 4, 5), desc(201, 202, 203), 0, 0,
		 "ext2_check_descriptors: Block bitmap for group 0 overlaps other metadata (block 2)!\n"},
		{desc(3, 1, 5), desc(201, 202, 203), 0, 0,
		 "ext2_check_descriptors: Inode bitmap for group 0 overlaps other metadata (block 1)!\n"},
		{desc(6, 7, 2), desc(201, 202, 203), 0, 0,
		 "ext2_check_descriptors: Inode table for group 0 overlaps other metadata (block 2)!\n"},
		{desc(3, 4, 5), desc(201, 202, 203), 1, 0,
		 "ext2_check_descriptors: Block bitmap for group 0 overlaps other metadata (block 3)!\n"},
		{desc(4, 5, 6), desc(201, 202, 203), 1, 1, ""},
	};
	for (const Case &k : cases) {
		g_descs = {k.first, desc(101, 102, 103), k.last};
		es.s_reserved_gdt_blocks = cpu_to_le16(k.reserved_gdt);
		g_errors.clear();
		EXPECT_EQ(ext_check_descriptors(&c, &es), k.ok) << k.error;
		EXPECT_EQ(g_errors, k.error);
	}
	// A group without its descriptor fails quietly (the lookup reported it).
	es.s_reserved_gdt_blocks = 0;
	g_descs.resize(2);
	g_errors.clear();
	EXPECT_EQ(ext_check_descriptors(&c, &es), 0);
	EXPECT_EQ(g_errors, "");
}

TEST(ExtSuperChecks, MountWarnings)
{
	struct Case {
		unsigned long state;
		s16 max, count;
		u32 lastcheck, interval;
		const char *ext2_log;
		u16 max_after;
	} cases[] = {
		{EXT3_VALID_FS, 20, 3, 0, 0, "", 20},
		{0, 20, 3, 0, 0, "EXT2-fs warning: mounting unchecked fs, running fsck is recommended\n", 20},
		{EXT3_VALID_FS | EXT3_ERROR_FS, 20, 3, 0, 0,
		 "EXT2-fs warning: mounting fs with errors, running e2fsck is recommended\n", 20},
		{EXT3_VALID_FS, 20, 20, 0, 0, "EXT2-fs warning: maximal mount count reached, running e2fsck is recommended\n",
		 20},
		{EXT3_VALID_FS, -1, 300, 0, 0, "", (u16)-1},
		{EXT3_VALID_FS, 20, 3, 90000, 10000, "EXT2-fs warning: checktime reached, running e2fsck is recommended\n",
		 20},
		{EXT3_VALID_FS, 20, 3, 90001, 10000, "", 20},
	};
	for (const Case &c : cases) {
		ext3_super_block es = volume(100, 1, 16);
		es.s_max_mnt_count = cpu_to_le16((u16)c.max);
		es.s_mnt_count = cpu_to_le16((u16)c.count);
		es.s_lastcheck = cpu_to_le32(c.lastcheck);
		es.s_checkinterval = cpu_to_le32(c.interval);
		ext_mount_checks(&ext2_pfx, "fsck", &es, c.state);
		EXPECT_EQ(host_log_take(), c.ext2_log);
		EXPECT_EQ(le16_to_cpu(es.s_max_mnt_count), c.max_after);
		EXPECT_EQ(le16_to_cpu(es.s_mnt_count), (u16)(c.count + 1));
	}
	ext3_super_block es = volume(100, 1, 16);
	ext_mount_checks(&ext3_pfx, "e2fsck", &es, 0);
	EXPECT_EQ(host_log_take(), "<4>EXT3-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
}

static std::string g_warned;
static void record_warning(super_block *, const char *function, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	g_warned += std::string(function) + ": " + buf + "\n";
}

TEST(ExtSuperChecks, DynamicRevisionUpgrade)
{
	struct Case {
		u32 rev;
		u32 first_ino;
		u16 inode_size;
		u32 rev_after, first_ino_after;
		u16 inode_size_after;
		const char *warned;
	} cases[] = {
		{EXT3_GOOD_OLD_REV, 0, 0, EXT3_DYNAMIC_REV, EXT3_GOOD_OLD_FIRST_INO, EXT3_GOOD_OLD_INODE_SIZE,
		 "ext2_update_dynamic_rev: updating to rev 1 because of new feature flag, running e2fsck is "
		 "recommended\n"},
		{EXT3_DYNAMIC_REV, 15, 256, EXT3_DYNAMIC_REV, 15, 256, ""},
		{2, 15, 256, 2, 15, 256, ""},
	};
	for (const Case &c : cases) {
		ext3_super_block es = volume(100, 1, 16);
		es.s_rev_level = cpu_to_le32(c.rev);
		es.s_first_ino = cpu_to_le32(c.first_ino);
		es.s_inode_size = cpu_to_le16(c.inode_size);
		g_warned.clear();
		ext_update_dynamic_rev(nullptr, &es, record_warning, "ext2_update_dynamic_rev");
		EXPECT_EQ(g_warned, c.warned) << "rev " << c.rev;
		EXPECT_EQ(le32_to_cpu(es.s_rev_level), c.rev_after);
		EXPECT_EQ(le32_to_cpu(es.s_first_ino), c.first_ino_after);
		EXPECT_EQ(le16_to_cpu(es.s_inode_size), c.inode_size_after);
	}
}

TEST(ExtSuperChecks, InodeGeometryAndDescriptorBlocks)
{
	ext3_super_block es = volume(100, 1, 16);
	int size = 0, first = 0;
	es.s_rev_level = cpu_to_le32(EXT3_GOOD_OLD_REV);
	es.s_inode_size = cpu_to_le16(512);
	EXPECT_EQ(ext_inode_geometry(&ext2_pfx, &es, 1024, &size, &first), 0);
	EXPECT_EQ(size, 128);
	EXPECT_EQ(first, 11);
	es.s_rev_level = cpu_to_le32(EXT3_DYNAMIC_REV);
	es.s_first_ino = cpu_to_le32(12);
	EXPECT_EQ(ext_inode_geometry(&ext2_pfx, &es, 1024, &size, &first), 0);
	EXPECT_EQ(size, 512);
	EXPECT_EQ(first, 12);
	EXPECT_EQ(host_log_take(), "");
	for (int bad : {64, 384, 2048}) {
		es.s_inode_size = cpu_to_le16(bad);
		EXPECT_EQ(ext_inode_geometry(&ext3_pfx, &es, 1024, &size, &first), -1);
		EXPECT_EQ(host_log_take(), "<3>EXT3-fs: unsupported inode size: " + std::to_string(bad) + "\n");
	}
	// The reserved inodes up to the journal's stay out of the allocator's
	// range on both file systems; the first past it is fine.
	es.s_inode_size = cpu_to_le16(256);
	for (int bad : {0, 2, 8}) {
		es.s_first_ino = cpu_to_le32(bad);
		EXPECT_EQ(ext_inode_geometry(&ext2_pfx, &es, 1024, &size, &first), -1);
		EXPECT_EQ(host_log_take(), "EXT2-fs: unsupported first inode: " + std::to_string(bad) + "\n");
	}
	es.s_first_ino = cpu_to_le32(9);
	EXPECT_EQ(ext_inode_geometry(&ext3_pfx, &es, 1024, &size, &first), 0);
	EXPECT_EQ(first, 9);

	// 1 KiB blocks, 32 descriptors a block, 8192 blocks a group; meta
	// groups from the second descriptor block, odd groups without a copy
	// of the super block.
	es.s_first_meta_bg = cpu_to_le32(1);
	ext_desc_loc l = {nullptr, &es, false, 32, 8192,
			  [](super_block *, int group) { return group % 2 == 0 ? 1 : 0; }};
	EXPECT_EQ(ext_descriptor_loc(&l, 1, 0), 2u);
	EXPECT_EQ(ext_descriptor_loc(&l, 1, 3), 5u);
	l.meta_bg = true;
	EXPECT_EQ(ext_descriptor_loc(&l, 1, 0), 2u);
	EXPECT_EQ(ext_descriptor_loc(&l, 1, 1), 32u * 8192 + 1 + 1);
	l.desc_per_block = 33;
	EXPECT_EQ(ext_descriptor_loc(&l, 1, 1), 33u * 8192 + 1);
}

TEST(ExtSuperChecks, BlockRanges)
{
	ext3_super_block es = volume(1000, 1, 16);
	EXPECT_TRUE(ext_blocks_in_datazone(&es, 1, 999));
	EXPECT_FALSE(ext_blocks_in_datazone(&es, 0, 1));
	EXPECT_FALSE(ext_blocks_in_datazone(&es, 1, 1000));
	EXPECT_FALSE(ext_blocks_in_datazone(&es, 10, ~0UL - 5));

	// Bitmaps at 3 and 4, a 4-block inode table at 5..8.
	ext3_group_desc d;
	memset(&d, 0, sizeof(d));
	d.bg_block_bitmap = cpu_to_le32(3);
	d.bg_inode_bitmap = cpu_to_le32(4);
	d.bg_inode_table = cpu_to_le32(5);
	struct Case {
		unsigned long block, count;
		bool hit;
	} cases[] = {{9, 100, false}, {1, 2, false}, {2, 2, true}, {4, 1, true}, {8, 3, true}, {1, 20, true}};
	for (const Case &c : cases)
		EXPECT_EQ(ext_in_system_zone(&d, c.block, c.count, 4), c.hit) << c.block << "+" << c.count;
}

TEST(ExtSuperChecks, ShownOptions)
{
	// Bits of one file system's own numbering.
	const ext_opt_bits bits = {.minix_df = 1, .grpid = 2, .errors_ro = 4, .errors_cont = 8, .errors_panic = 16,
				   .no_uid32 = 32, .debug = 64, .oldalloc = 128, .xattr_user = 256};
	struct Case {
		unsigned long opt, sb_block;
		unsigned resuid, resgid;
		u32 defaults;
		u16 def_resuid, errors;
		const char *shown;
	} cases[] = {
		{0, 1, 0, 0, 0, 0, EXT3_ERRORS_RO, ""},
		{1 | 2 | 32 | 64 | 128 | 256, 8193, 5, 6, 0, 0, 0, ",sb=8193,minixdf,grpid,resuid=5,resgid=6,nouid32,debug,oldalloc,user_xattr"},
		// Defaults turned off show as their negations.
		{0, 1, 0, 0, EXT3_DEFM_BSDGROUPS | EXT3_DEFM_XATTR_USER, 0, 0, ",nogrpid,nouser_xattr"},
		// A reserve owner differing from the volume's default shows, even 0.
		{0, 1, 0, 0, 0, 7, 0, ",resuid=0"},
		// remount-ro shows only where the volume's default is another.
		{4, 1, 0, 0, 0, 0, EXT3_ERRORS_RO, ""},
		{4, 1, 0, 0, 0, 0, EXT3_ERRORS_PANIC, ",errors=remount-ro"},
		{8, 1, 0, 0, 0, 0, EXT3_ERRORS_CONTINUE, ",errors=continue"},
		{16, 1, 0, 0, 0, 0, EXT3_ERRORS_PANIC, ",errors=panic"},
	};
	for (const Case &c : cases) {
		ext3_super_block es = volume(100, 1, 16);
		es.s_default_mount_opts = cpu_to_le32(c.defaults);
		es.s_def_resuid = cpu_to_le16(c.def_resuid);
		es.s_errors = cpu_to_le16(c.errors);
		const ext_shown_opts o = {c.opt, c.sb_block, c.resuid, c.resgid};
		g_shown.clear();
		ext_show_common_options(nullptr, &es, &bits, &o);
		EXPECT_EQ(g_shown, c.shown);
	}
}

TEST(ExtInodeConversion, RoundTrip)
{
	struct Case {
		umode_t mode;
		uid_t uid;
		gid_t gid;
		dev_t rdev;
		bool uid32;
		u32 dtime;
		uid_t uid_back;
		gid_t gid_back;
	} cases[] = {
		{S_IFREG | 0644, 70000, 100001, 0, true, 0, 70000, 100001},
		// A deleted inode keeps no high halves.
		{S_IFREG | 0644, 70000, 100001, 0, true, 5, 70000 & 0xffff, 100001 & 0xffff},
		// 16-bit owners: the large ones stored as the overflow ids.
		{S_IFDIR | 0755, 70000, 12, 0, false, 0, 65534, 12},
		{S_IFCHR | 0600, 0, 0, MKDEV(4, 64), true, 0, 0, 0},
		{S_IFBLK | 0600, 0, 0, MKDEV(259, 300), true, 0, 0, 0},
	};
	for (const Case &c : cases) {
		struct inode in;
		memset(&in, 0, sizeof(in));
		in.i_mode = c.mode;
		in.i_uid = c.uid;
		in.i_gid = c.gid;
		in.i_rdev = c.rdev;
		in.i_nlink = 3;
		in.i_size = 0x123456789LL;
		in.i_atime.tv_sec = 1000;
		in.i_ctime.tv_sec = 2000;
		in.i_mtime.tv_sec = 3000;
		in.i_blocks = 16;
		in.i_generation = 77;
		__le32 data[EXT3_N_BLOCKS];
		for (int i = 0; i < EXT3_N_BLOCKS; i++)
			data[i] = cpu_to_le32(1000 + i);
		ext3_inode raw;
		memset(&raw, 0xff, sizeof(raw));
		ext_inode_to_raw(&raw, &in, c.uid32, c.dtime, EXT3_SYNC_FL, 42);
		ext_blocks_to_raw(&raw, &in, data);
		raw.i_size = cpu_to_le32((u32)in.i_size);
		EXPECT_EQ(le32_to_cpu(raw.i_dtime), c.dtime);
		EXPECT_EQ(le32_to_cpu(raw.i_flags), (u32)EXT3_SYNC_FL);
		EXPECT_EQ(le32_to_cpu(raw.i_file_acl), 42u);
		EXPECT_EQ(le32_to_cpu(raw.i_generation), 77u);
		EXPECT_EQ(le32_to_cpu(raw.i_blocks), 16u);

		struct inode out;
		memset(&out, 0, sizeof(out));
		ext_inode_from_raw(&out, &raw, c.uid32);
		EXPECT_EQ(out.i_mode, c.mode);
		EXPECT_EQ(out.i_uid, c.uid_back) << c.uid;
		EXPECT_EQ(out.i_gid, c.gid_back) << c.gid;
		EXPECT_EQ(out.i_nlink, 3u);
		EXPECT_EQ(out.i_size, 0x23456789LL);
		raw.i_size_high = cpu_to_le32(1); // the same word as dir_acl
		u32 flags = 0, file_acl = 0, dir_acl = 7;
		__le32 back[EXT3_N_BLOCKS];
		const ext_inode_fields f = {&flags, &file_acl, &dir_acl, back};
		ext_inode_fields_from_raw(&out, &raw, &f);
		EXPECT_EQ(flags, (u32)EXT3_SYNC_FL);
		EXPECT_EQ(file_acl, 42u);
		EXPECT_EQ(out.i_blocks, 16u);
		EXPECT_EQ(out.i_generation, 77u);
		EXPECT_EQ(memcmp(back, raw.i_block, sizeof(back)), 0);
		// A file's high size word; a directory's dir_acl.
		EXPECT_EQ(out.i_size, S_ISREG(c.mode) ? 0x123456789LL : 0x23456789LL);
		EXPECT_EQ(dir_acl, S_ISREG(c.mode) ? 0u : 1u);
		EXPECT_EQ(out.i_atime.tv_sec, 1000);
		EXPECT_EQ(out.i_ctime.tv_sec, 2000);
		EXPECT_EQ(out.i_mtime.tv_sec, 3000);
		if (S_ISCHR(c.mode) || S_ISBLK(c.mode)) {
			ext_init_special_from_raw(&out, &raw);
			EXPECT_EQ(out.i_rdev, c.rdev);
			// Small numbers in the old word, large ones in the new.
			EXPECT_EQ(raw.i_block[0] != 0, MAJOR(c.rdev) < 256 && MINOR(c.rdev) < 256);
		} else {
			EXPECT_EQ(memcmp(raw.i_block, data, sizeof(data)), 0);
		}
	}
}

TEST(ExtInodeConversion, FlagsAndFastSymlinks)
{
	struct inode in;
	memset(&in, 0, sizeof(in));
	in.i_flags = S_NOATIME | S_DEAD;
	ext_set_inode_flags(&in, EXT3_APPEND_FL | EXT3_IMMUTABLE_FL | EXT3_DIRSYNC_FL | EXT3_NODUMP_FL);
	EXPECT_EQ(in.i_flags, (unsigned)(S_APPEND | S_IMMUTABLE | S_DIRSYNC | S_DEAD));
	// The inode's flags back to disk; the disk-only ones kept.
	in.i_flags = S_SYNC | S_NOATIME;
	EXPECT_EQ(ext_get_inode_flags(EXT3_APPEND_FL | EXT3_NODUMP_FL, in.i_flags),
		  (u32)(EXT3_SYNC_FL | EXT3_NOATIME_FL | EXT3_NODUMP_FL));

	__le32 data[EXT3_N_BLOCKS];
	memset(data, 'x', sizeof(data));
	in.i_size = 5;
	ext_fast_symlink_terminate(&in, data, sizeof(data));
	EXPECT_EQ(std::string((char *)data), "xxxxx");
	// A size past the map is cut at the map's last byte.
	memset(data, 'x', sizeof(data));
	in.i_size = 1000;
	ext_fast_symlink_terminate(&in, data, sizeof(data));
	EXPECT_EQ(strlen((char *)data), sizeof(data) - 1);
}

// A file block's path through the map at each depth's first and last
// block, for 1 KiB and 4 KiB blocks, with the slots left after it in its
// block; negative and too-large blocks map to nothing and say why.
TEST(ExtBlockMap, BlockToPath)
{
	const long A1 = 256, A4 = 1024;
	struct Case {
		int bits;
		long block;
		std::vector<int> path;
		int boundary;
		const char *why;
	} cases[] = {
		{10, 0, {0}, 11, nullptr},
		{10, 11, {11}, 0, nullptr},
		{10, 12, {12, 0}, 255, nullptr},
		{10, 12 + A1 - 1, {12, 255}, 0, nullptr},
		{10, 12 + A1, {13, 0, 0}, 255, nullptr},
		{10, 12 + A1 + A1 * A1 - 1, {13, 255, 255}, 0, nullptr},
		{10, 12 + A1 + A1 * A1, {14, 0, 0, 0}, 255, nullptr},
		{10, 12 + A1 + A1 * A1 + 300, {14, 0, 1, 44}, 211, nullptr},
		{10, 12 + A1 + A1 * A1 + A1 * A1 * A1 - 1, {14, 255, 255, 255}, 0, nullptr},
		{10, 12 + A1 + A1 * A1 + A1 * A1 * A1, {}, 0, "block > big"},
		{12, 12 + A4, {13, 0, 0}, 1023, nullptr},
		{12, 12 + A4 + A4 * A4, {14, 0, 0, 0}, 1023, nullptr},
		{12, 12 + A4 + A4 * A4 - 1, {13, 1023, 1023}, 0, nullptr},
		{10, -1, {}, 0, "block < 0"},
	};
	for (const Case &c : cases) {
		int offsets[4] = {-1, -1, -1, -1}, boundary = -1;
		const char *why = nullptr;
		int n = ext_block_to_path(c.bits - 2, c.block, offsets, &boundary, &why);
		SCOPED_TRACE(testing::Message() << "bits " << c.bits << " block " << c.block);
		ASSERT_EQ(n, (int)c.path.size());
		EXPECT_EQ(std::vector<int>(offsets, offsets + n), c.path);
		if (n) {
			EXPECT_EQ(boundary, c.boundary);
		}
		if (c.why)
			EXPECT_STREQ(why, c.why);
		else
			EXPECT_EQ(why, nullptr);
	}
}

// The run asked for in one mapping call: up to the end of the indirect
// block when levels are missing, else as far as the hole goes.
TEST(ExtBlockMap, BlocksToAllocate)
{
	struct Case {
		int k;
		unsigned long blks;
		int boundary;
		std::vector<u32> slots;	// the last level from the partial slot on
		int want;
	} cases[] = {
		{2, 100, 255, {}, 100},
		{1, 100, 9, {}, 10},		// a new indirect block: only to its end
		{0, 8, 20, {0, 0, 0, 7, 0}, 3},	// stops at the next mapped slot
		{0, 2, 20, {0, 0, 0, 0}, 2},	// stops at the maximum
		{0, 50, 2, {0, 0, 0, 0, 0}, 3},	// stops at the boundary
		{0, 1, 0, {0}, 1},
	};
	for (const Case &c : cases) {
		std::vector<__le32> v(64, 0);
		for (size_t i = 0; i < c.slots.size(); i++)
			v[i] = cpu_to_le32(c.slots[i]);
		Indirect ind{v.data(), 0, nullptr};
		EXPECT_EQ(ext_blks_to_allocate(&ind, c.k, c.blks, c.boundary), c.want)
			<< "k " << c.k << " blks " << c.blks << " boundary " << c.boundary;
	}
}

// The run of mapped blocks from the one found: contiguous on disk only,
// cut at the maximum and one past the boundary, and -EAGAIN once a level
// of the chain no longer holds the key read on the way down.
TEST(ExtBlockMap, MappedRun)
{
	struct Case {
		std::vector<u32> slots;	// the last level from the found slot on
		int max, boundary, want;
	} cases[] = {
		{{100, 101, 102, 200}, 10, 20, 3},	// a gap ends the run
		{{100, 101, 102, 103}, 2, 20, 2},	// the maximum
		{{100, 101, 102, 103}, 10, 1, 2},	// the boundary's slot is the last
		{{100, 0}, 10, 20, 1},		// a hole after the first
		{{100, 101}, 1, 20, 1},
	};
	for (const Case &c : cases) {
		std::vector<__le32> v(64, 0);
		for (size_t i = 0; i < c.slots.size(); i++)
			v[i] = cpu_to_le32(c.slots[i]);
		__le32 top = cpu_to_le32(7);
		Indirect chain[2] = {{&top, top, nullptr}, {v.data(), v[0], nullptr}};
		EXPECT_EQ(ext_mapped_run(chain, 2, c.max, c.boundary), c.want)
			<< "max " << c.max << " boundary " << c.boundary;
	}
	std::vector<__le32> v = {cpu_to_le32(100), cpu_to_le32(101)};
	__le32 top = cpu_to_le32(7);
	Indirect chain[2] = {{&top, top, nullptr}, {v.data(), v[0], nullptr}};
	top = cpu_to_le32(8);	// a truncate freed the indirect block
	EXPECT_EQ(ext_mapped_run(chain, 2, 10, 20), -EAGAIN);
}

// An allocator that answers in short runs: the indirect levels take the
// first blocks, the data run is what the last answer left, and a failure
// gives back every indirect block already taken.
TEST(ExtBlockMap, AllocBlocksSplitsRuns)
{
	struct Case {
		int indirect, blks;
		std::vector<std::pair<unsigned long, unsigned long>> answers;	// first, count (count 0: ENOSPC)
		int want_run;
		std::vector<unsigned long> want_blocks;	// indirect blocks, then the run's first
		std::vector<unsigned long> want_freed;
	} cases[] = {
		{0, 8, {{500, 8}}, 8, {500}, {}},
		{2, 8, {{500, 10}}, 8, {500, 501, 502}, {}},
		{2, 8, {{500, 1}, {600, 1}, {700, 4}}, 4, {500, 600, 700}, {}},
		{1, 5, {{500, 1}, {900, 3}}, 3, {500, 900}, {}},
		{3, 4, {{500, 2}, {0, 0}}, 0, {}, {500, 501}},
	};
	for (const Case &c : cases) {
		size_t call = 0;
		std::vector<unsigned long> freed, asked;
		unsigned long nb[4] = {};
		int err = 0;
		int run = ext_alloc_blocks(
			[&](unsigned long, unsigned long *count, int *e) -> unsigned long {
				asked.push_back(*count);
				auto [first, n] = c.answers.at(call++);
				if (!n) {
					*e = -ENOSPC;
					return 0;
				}
				*count = std::min(*count, n);
				return first;
			},
			[&](unsigned long b) { freed.push_back(b); }, 1000, c.indirect, c.blks, nb, &err);
		EXPECT_EQ(run, c.want_run);
		EXPECT_EQ(err, c.want_blocks.empty() ? -ENOSPC : 0);
		for (size_t i = 0; i < c.want_blocks.size(); i++)
			EXPECT_EQ(nb[i], c.want_blocks[i]) << "slot " << i;
		EXPECT_EQ(freed, c.want_freed);
		EXPECT_EQ(asked.front(), (unsigned long)(c.indirect + c.blks));
		EXPECT_EQ(call, c.answers.size());
	}
}

// "sb=N," at the head of the options: the number and the rest, or 1 with
// the message for a malformed one; an empty number is refused by both.
TEST(ExtOptions, SuperBlockNumber)
{
	struct Case {
		const char *opts;
		unsigned long want;
		const char *rest;	// what *data points at afterwards
		bool warned;
	} cases[] = {
		{"sb=8193,errors=panic", 8193, "errors=panic", false},
		{"sb=0x2001", 8193, "", false},
		{"errors=panic,sb=8193", 1, "errors=panic,sb=8193", false},
		{"sb=", 1, "sb=", true},
		{"sb=,ro", 1, "sb=,ro", true},
		{"sb=12x", 1, "sb=12x", true},
	};
	for (const char *name : {"EXT2-fs", "EXT3-fs"}) {
		for (const Case &c : cases) {
			char buf[64];
			snprintf(buf, sizeof(buf), "%s", c.opts);
			void *data = buf;
			(void)host_log_take();
			EXPECT_EQ(ext_get_sb_block(&data, name), c.want) << c.opts;
			EXPECT_STREQ((char *)data, c.rest) << c.opts;
			std::string want = c.warned ? std::string(name) + ": Invalid sb specification: " + c.opts + "\n" : "";
			EXPECT_EQ(host_log_take(), want) << c.opts;
		}
	}
	void *none = nullptr;
	EXPECT_EQ(ext_get_sb_block(&none, "EXT2-fs"), 1u);
}

// The items both file systems read, under two different sets of bits:
// each item moves only its own bit, and only the common ones are taken.
TEST(ExtOptions, CommonItems)
{
	const ext_mount_bits a = {.name = "EXT2", .minix_df = 1 << 0, .grpid = 1 << 1, .errors_cont = 1 << 2,
				  .errors_ro = 1 << 3, .errors_panic = 1 << 4, .no_uid32 = 1 << 5, .check = 1 << 6,
				  .debug = 1 << 7, .oldalloc = 1 << 8, .xattr_user = 1 << 9, .reservation = 1 << 10,
				  .nobh = 1 << 11, .say_reservation = true};
	const ext_mount_bits b = {.name = "EXT3", .minix_df = 1 << 20, .grpid = 1 << 19, .errors_cont = 1 << 18,
				  .errors_ro = 1 << 17, .errors_panic = 1 << 16, .no_uid32 = 1 << 15, .check = 1 << 14,
				  .debug = 1 << 13, .oldalloc = 1 << 12, .xattr_user = 1 << 11, .reservation = 1 << 10,
				  .nobh = 1 << 9, .say_reservation = false};
	struct Case {
		const char *item;
		int ret;
		unsigned long ext_mount_bits::*set, ext_mount_bits::*clear;
		const char *said;	// %s: the bits' name
	} cases[] = {
		{"minixdf", 1, &ext_mount_bits::minix_df, nullptr, ""},
		{"bsddf", 1, nullptr, &ext_mount_bits::minix_df, ""},
		{"bsdgroups", 1, &ext_mount_bits::grpid, nullptr, ""},
		{"sysvgroups", 1, nullptr, &ext_mount_bits::grpid, ""},
		{"errors=panic", 1, &ext_mount_bits::errors_panic, &ext_mount_bits::errors_ro, ""},
		{"errors=continue", 1, &ext_mount_bits::errors_cont, &ext_mount_bits::errors_ro, ""},
		{"errors=remount-ro", 1, &ext_mount_bits::errors_ro, &ext_mount_bits::errors_cont, ""},
		{"nouid32", 1, &ext_mount_bits::no_uid32, nullptr, ""},
		{"check=none", 1, nullptr, &ext_mount_bits::check, ""},
		{"debug", 1, &ext_mount_bits::debug, nullptr, ""},
		{"orlov", 1, nullptr, &ext_mount_bits::oldalloc, ""},
		{"nobh", 1, &ext_mount_bits::nobh, nullptr, ""},
		{"nouser_xattr", 1, nullptr, &ext_mount_bits::xattr_user, ""},
		{"acl", 1, nullptr, nullptr, "%s (no)acl options not supported\n"},
		{"noreservation", 1, nullptr, &ext_mount_bits::reservation, "reservations OFF\n"},
		{"sb=5", 1, nullptr, nullptr, ""},
		{"resuid=x", -1, nullptr, nullptr, ""},
		{"data=journal", -1, nullptr, nullptr, ""},
		{"xip", -1, nullptr, nullptr, ""},
	};
	for (const ext_mount_bits *bits : {&a, &b}) {
		for (const Case &c : cases) {
			const unsigned long start = bits->errors_ro | bits->check | bits->xattr_user | bits->reservation;
			unsigned long opt = start;
			u32 uid = 7, gid = 9;
			ext_mount_values v = {.mount_opt = &opt, .resuid = &uid, .resgid = &gid};
			char item[32];
			snprintf(item, sizeof(item), "%s", c.item);
			(void)host_log_take();
			EXPECT_EQ(ext_parse_common_option(item, bits, &v), c.ret) << bits->name << " " << c.item;
			unsigned long want = start;
			if (c.clear)
				want &= ~(bits->*c.clear);
			if (c.set)
				want |= bits->*c.set;
			EXPECT_EQ(opt, want) << bits->name << " " << c.item;
			char said[64];
			snprintf(said, sizeof(said), c.said, bits->name);
			bool reservation = strstr(c.said, "reservations") != nullptr;
			EXPECT_EQ(host_log_take(), reservation && !bits->say_reservation ? "" : said)
				<< bits->name << " " << c.item;
			EXPECT_EQ(uid, 7u);
		}
		unsigned long opt = 0;
		u32 uid = 0, gid = 0;
		ext_mount_values v = {.mount_opt = &opt, .resuid = &uid, .resgid = &gid};
		char r1[] = "resuid=1000", r2[] = "resgid=50";
		EXPECT_EQ(ext_parse_common_option(r1, bits, &v), 1);
		EXPECT_EQ(ext_parse_common_option(r2, bits, &v), 1);
		EXPECT_EQ(uid, 1000u);
		EXPECT_EQ(gid, 50u);
		EXPECT_EQ(opt, 0u);
	}
}

// Truncation frees slot ranges run by run: contiguous blocks together,
// holes and skipped slots breaking nothing, each run's slots named.
TEST(ExtTruncate, RunsOfContiguousBlocks)
{
	struct Case {
		std::vector<u32> slots;
		std::vector<u32> skipped;
		std::vector<std::tuple<unsigned long, unsigned long, size_t, size_t>> runs;	// block, count, from, to
	} cases[] = {
		{{}, {}, {}},
		{{0, 0, 0}, {}, {}},
		{{10, 11, 12}, {}, {{10, 3, 0, 3}}},
		{{10, 0, 11, 12, 20, 21}, {}, {{10, 3, 0, 4}, {20, 2, 4, 6}}},
		{{10, 99, 11, 30}, {99}, {{10, 2, 0, 3}, {30, 1, 3, 4}}},
		{{5, 7, 6}, {}, {{5, 1, 0, 1}, {7, 1, 1, 2}, {6, 1, 2, 3}}},
	};
	for (const Case &c : cases) {
		std::vector<__le32> v;
		for (u32 s : c.slots)
			v.push_back(cpu_to_le32(s));
		std::vector<std::tuple<unsigned long, unsigned long, size_t, size_t>> got;
		__le32 *end = ext_for_each_run(
			v.data(), v.data() + v.size(),
			[&](__le32 *p) {
				return std::find(c.skipped.begin(), c.skipped.end(), le32_to_cpu(*p)) != c.skipped.end();
			},
			[&](unsigned long b, unsigned long n, __le32 *from, __le32 *to) {
				got.emplace_back(b, n, from - v.data(), to - v.data());
			});
		EXPECT_EQ(end, v.data() + v.size());
		EXPECT_EQ(got, c.runs) << c.slots.size() << " slots";
	}
}

// A tiny 1 KiB-block map: direct blocks, an indirect block, a double
// indirect one with two children (the first with a hole at its start), and
// a triple indirect chain, for the search of the block a truncate keeps.
extern "C" void __brelse(buffer_head *bh) { atomic_dec(&bh->b_count); }

struct ShareMap {
	__le32 i_data[EXT3_N_BLOCKS] = {};
	std::vector<std::pair<u32, std::vector<__le32>>> blocks;
	std::vector<buffer_head> bhs;

	__le32 *block(u32 nr)
	{
		for (auto &b : blocks)
			if (b.first == nr)
				return b.second.data();
		return nullptr;
	}
	ShareMap()
	{
		auto add = [&](u32 nr, std::vector<std::pair<int, u32>> slots) {
			std::vector<__le32> v(256);
			for (auto [i, b] : slots)
				v[i] = cpu_to_le32(b);
			blocks.emplace_back(nr, v);
		};
		for (int i = 0; i < 12; i++)
			i_data[i] = cpu_to_le32(100 + i);
		i_data[EXT3_IND_BLOCK] = cpu_to_le32(200);
		i_data[EXT3_DIND_BLOCK] = cpu_to_le32(201);
		i_data[EXT3_TIND_BLOCK] = cpu_to_le32(400);
		std::vector<std::pair<int, u32>> ten;
		for (int i = 0; i < 10; i++)
			ten.push_back({i, 300u + i});
		add(200, ten);
		add(201, {{0, 202}, {3, 203}});
		add(202, {{5, 500}, {6, 501}, {9, 502}});
		add(203, {{0, 600}, {1, 601}, {4, 602}});
		add(400, {{0, 401}});
		add(401, {{0, 402}});
		add(402, ten);
		bhs.resize(blocks.size());
		for (size_t i = 0; i < blocks.size(); i++) {
			bhs[i].b_blocknr = blocks[i].first;
			bhs[i].b_data = (char *)blocks[i].second.data();
			atomic_set(&bhs[i].b_count, 1000);
		}
	}
	buffer_head *read(unsigned long nr)
	{
		for (size_t i = 0; i < blocks.size(); i++)
			if (blocks[i].first == nr) {
				get_bh(&bhs[i]);
				return &bhs[i];
			}
		return nullptr;
	}
};

// A writer that fills the cut's slot between the chain's read and its
// check under the map's lock.
struct GrowingMap {
	__le32 *slot;
	void lock()
	{
		if (slot)
			*slot = cpu_to_le32(999);
	}
	void unlock() {}
};

// The block a truncate keeps and the subtree it frees whole, across the
// levels: the first slot freed is the one after the returned level's
// slot; a block all of whose kept slots are holes goes with the subtree
// above it; a slot filled meanwhile is left alone.
TEST(ExtTruncate, FindSharedBranch)
{
	const long ind = 12, dind = 12 + 256, tind = 12 + 256 + 65536;
	struct Case {
		long last_block;	// the first block cut
		int level;		// of the returned chain entry
		long slot;		// its slot: in i_data for level 0, else in its block
		u32 top;		// the subtree freed whole, 0 for none
		bool grow;		// a writer fills the cut's slot meanwhile
	} cases[] = {
		{ind, 0, EXT3_IND_BLOCK, 200, false},
		{ind + 1, 1, 0, 0, false},
		{ind + 10, 1, 9, 0, false},
		{ind + 20, 1, 20, 0, true},
		{dind, 0, EXT3_DIND_BLOCK, 201, false},
		{dind + 256, 1, 0, 0, false},		// [13, 1, 0]: a hole in the double block
		{dind + 3 * 256, 1, 2, 0, false},	// [13, 3, 0]: 203 goes whole
		{dind + 3 * 256 + 2, 2, 1, 0, false},	// [13, 3, 2]
		{dind + 5, 0, EXT3_DIND_BLOCK, 201, false},	// [13, 0, 5]: only holes kept
		{dind + 7, 2, 6, 0, false},		// [13, 0, 7]
		{tind, 0, EXT3_TIND_BLOCK, 400, false},
		{tind + 3, 3, 2, 0, false},		// [14, 0, 0, 3]
		{tind + 65536, 1, 0, 0, false},	// [14, 1, 0, 0]
	};
	for (const Case &c : cases) {
		ShareMap m;
		int offsets[4];
		const char *why = nullptr;
		int n = ext_block_to_path(8, c.last_block, offsets, nullptr, &why);
		ASSERT_GT(n, 1) << c.last_block;
		Indirect chain[4];
		__le32 top = 0;
		__le32 *cut_slot = nullptr;
		if (c.grow)
			cut_slot = m.block(200) + offsets[1];
		Indirect *partial = ext_find_shared(
			n, offsets, chain, &top, false,
			[&](int k, int *err) {
				return ext_get_branch(
					m.i_data, k, offsets, chain, err, [](unsigned long) { return false; },
					[&](unsigned long nr) { return m.read(nr); }, ext_map_unlocked{});
			},
			GrowingMap{cut_slot});
		int level = (int)(partial - chain);
		EXPECT_EQ(level, c.level) << c.last_block;
		__le32 *base = level ? (__le32 *)partial->bh->b_data : m.i_data;
		EXPECT_EQ(partial->p - base, c.slot) << c.last_block;
		EXPECT_EQ(le32_to_cpu(top), c.top) << c.last_block;
		if (c.grow) {
			EXPECT_EQ(le32_to_cpu(*cut_slot), 999u);
		}
		// The slot of the subtree stays for the caller's journal.
		if (c.top) {
			EXPECT_EQ(le32_to_cpu(*partial->p), c.top) << c.last_block;
		}
	}
}

extern "C" const char *bdevname(bdev *, char *buf)
{
	strcpy(buf, "sdb");
	return buf;
}
static int g_panics;
extern "C" void panic(const char *, ...)
{
	g_panics++;
	abort();
}

// Each printk call, so that a report can be shown to be one line logged at
// once (pieces are split by what another processor logs in between).
void host_log_append(const char *s);
static int g_printk_calls;
extern "C" int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	host_log_append(buf);
	g_printk_calls++;
	return n;
}

static void report(void (*print)(const char *, super_block *, const char *, const char *, va_list), const char *name,
		   super_block *sb, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	print(name, sb, "ext_test", fmt, ap);
	va_end(ap);
}

// Both file systems' reports and the read-only step of errors=remount-ro,
// under each one's name and log level.
TEST(ExtErrors, ReportsAndRemount)
{
	super_block sb{};
	for (const char *name : {"EXT2-fs", "EXT3-fs"}) {
		(void)host_log_take();
		g_printk_calls = 0;
		report(ext_print_error, name, &sb, "bad block %u in inode %lu", 77u, 12ul);
		EXPECT_EQ(host_log_take(), std::string("<2>") + name + " error (device sdb): ext_test: bad block 77 in inode 12\n");
		EXPECT_EQ(g_printk_calls, 1);
		report(ext_print_warning, name, &sb, "%s", "need to use ext2online to resize further");
		EXPECT_EQ(host_log_take(),
			  std::string("<4>") + name + " warning (device sdb): ext_test: need to use ext2online to resize further\n");
		EXPECT_EQ(g_printk_calls, 2);
	}
	for (const char *level : {"", "<2>"}) {
		sb.s_flags = 0;
		ext_error_remount_ro(&sb, level);
		EXPECT_EQ(host_log_take(), std::string(level) + "Remounting filesystem read-only\n");
		EXPECT_TRUE(sb.s_flags & MS_RDONLY);
	}
	EXPECT_EQ(g_panics, 0);
}

// A remount stores s_flags as a whole word, between sb_flags_begin and
// sb_flags_update; an error's read-only switch in between stays, one from
// before the remount does not.
TEST(ExtErrors, ReadOnlySwitchSurvivesRemount)
{
	enum when { none, before, during };
	struct Case {
		const char *what;
		unsigned long start;
		when error;
		bool fs_lifts_ro; // the file system's own step to read-write
		unsigned long mask, bits;
		bool rdonly;
	} cases[] = {
		{"rw to rw, error", 0, during, false, MS_RMT_MASK, 0, true},
		{"ro to rw, error after the lift", MS_RDONLY, during, true, MS_RMT_MASK, 0, true},
		{"failed remount restored, error", MS_SYNCHRONOUS, during, false, ~0UL, MS_SYNCHRONOUS | MS_ACTIVE, true},
		{"ro to rw after an earlier error", 0, before, true, MS_RMT_MASK, 0, false},
		{"ro to rw", MS_RDONLY, none, true, MS_RMT_MASK, 0, false},
		{"rw to ro", 0, none, false, MS_RMT_MASK, MS_RDONLY, true},
		{"rw to rw", MS_MANDLOCK, none, false, MS_RMT_MASK, MS_SYNCHRONOUS, false},
	};
	for (const Case &c : cases) {
		super_block sb{};
		sb.s_flags = c.start | MS_ACTIVE;
		if (c.error == before)
			ext_error_remount_ro(&sb, "");
		sb_flags_begin(&sb);
		if (c.fs_lifts_ro)
			sb_flags_clear(&sb, MS_RDONLY);
		if (c.error == during)
			ext_error_remount_ro(&sb, "");
		sb_flags_update(&sb, c.mask, c.bits);
		(void)host_log_take();
		EXPECT_EQ(!!(sb.s_flags & MS_RDONLY), c.rdonly) << c.what;
		EXPECT_TRUE(sb.s_flags & MS_ACTIVE) << c.what;
		EXPECT_EQ(sb.s_flags & (MS_SYNCHRONOUS | MS_MANDLOCK), c.bits & (MS_SYNCHRONOUS | MS_MANDLOCK)) << c.what;
	}
}

// Going read-write is refused, with the file system's own message, only
// for read-only compatible features it does not carry.
TEST(ExtSuperChecks, RemountReadWrite)
{
	struct Case {
		u32 ro_compat, supported;
		int ret;
		const char *features;
	} cases[] = {
		{0x3, 0x7, 0, nullptr},
		{0x0, 0x0, 0, nullptr},
		{0x13, 0x7, -EROFS, "10"},
		{0x80, 0x3, -EROFS, "80"},
	};
	for (const char *prefix : {"EXT2-fs", "<4>EXT3-fs"}) {
		for (const Case &c : cases) {
			ext3_super_block es = volume(8192, 1, 2048);
			es.s_feature_ro_compat = cpu_to_le32(c.ro_compat);
			(void)host_log_take();
			EXPECT_EQ(ext_remount_rw_features(prefix, "sda", &es, c.supported), c.ret);
			std::string want = c.features ? std::string(prefix) +
								": sda: couldn't remount RDWR because of unsupported optional features (" +
								c.features + ").\n"
						      : "";
			EXPECT_EQ(host_log_take(), want);
		}
	}
}

// A freed range split at its first group's end, for both first data
// blocks (1 KiB blocks start at 1, larger ones at 0).
TEST(ExtBlockMap, FreedRangeSplitAtGroup)
{
	struct Case {
		u32 first_data;
		unsigned long block, count, group, bit, here;
	} cases[] = {
		{1, 1, 10, 0, 0, 10},
		{1, 8192, 1, 0, 8191, 1},
		{1, 8190, 10, 0, 8189, 3},
		{1, 8193, 5, 1, 0, 5},
		{0, 32767, 2, 0, 32767, 1},
		{0, 32768, 40000, 1, 0, 32768},
	};
	for (const Case &c : cases) {
		ext3_super_block es = volume(1 << 20, c.first_data, 2048);
		unsigned long bpg = c.first_data ? 8192 : 32768;
		ext_group_span s = ext_split_at_group(&es, bpg, c.block, c.count);
		EXPECT_EQ(s.group, c.group) << c.block;
		EXPECT_EQ(s.bit, c.bit) << c.block;
		EXPECT_EQ(s.here, c.here) << c.block;
	}
}
