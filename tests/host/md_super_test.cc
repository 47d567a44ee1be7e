// md member superblocks over simulated member disks: checksums and
// placement, the checks a superblock must pass to be loaded, the freshness
// rules of assembly, and the image each format rebuilds from the array
// state read back by the loader and by the host's mdadm.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/mm_types.h"
#include "vorix/raid/bitmap.h"
#include "vorix/raid/md_k.h"

namespace {

// One simulated member disk: its bytes, and a name for messages.
struct Disk {
	std::vector<unsigned char> data;
	std::string name;
	bool fail_reads = false;
};
std::map<const bdev *, Disk *> disks;
std::map<const page *, unsigned char *> pages;

} // namespace

extern "C" {
void *page_address(const page *p) { return pages.at(p); }
sector_t md_rdev_dev_sectors(rdev *rd) { return disks.at(rd->bd)->data.size() / 512; }
const char *md_rdev_name(rdev *rd, char *buf)
{
	snprintf(buf, BDEVNAME_SIZE, "%s", disks.at(rd->bd)->name.c_str());
	return buf;
}
int sync_page_io(bdev *bd, sector_t sector, int size, page *pg, int rw)
{
	Disk *d = disks.at(bd);
	if (d->fail_reads || (sector * 512 + size) > d->data.size())
		return 0;
	unsigned char *buf = pages.at(pg);
	if (rw == READ)
		memcpy(buf, d->data.data() + sector * 512, size);
	else
		memcpy(d->data.data() + sector * 512, buf, size);
	return 1;
}
void md_super_write(mddev *, rdev *rd, sector_t sector, int size, page *pg) { sync_page_io(rd->bd, sector, size, pg, WRITE); }
void md_super_wait(mddev *) {}
}
void md_bug_report(const char *, int) {}

namespace {

struct Member {
	Disk disk;
	bdev bd{};
	page pg{};
	std::unique_ptr<unsigned char[]> buf{new unsigned char[4096]()};
	rdev rd{};
	Member(const std::string &name, size_t bytes, dev_t dev)
	{
		disk.name = name;
		disk.data.assign(bytes, 0);
		bd.bd_dev = dev;
		disks[&bd] = &disk;
		pages[&pg] = buf.get();
		rd.bd = &bd;
		rd.sb_page = &pg;
		rd.desc_nr = -1;
		rd.raid_disk = -1;
		rd.saved_raid_disk = -1;
		INIT_LIST_HEAD(&rd.same_set);
	}
	~Member()
	{
		disks.erase(&bd);
		pages.erase(&pg);
	}
	// Forget the in-memory image so the next load reads the disk.
	void reload() { rd.sb_loaded = 0; memset(buf.get(), 0, 4096); }
	void write_image() { memcpy(disk.data.data() + rd.sb_start * 512, buf.get(), 4096); }
};

struct Array {
	mddev md{};
	Array()
	{
		INIT_LIST_HEAD(&md.disks);
		md.level = MD_LEVEL_NONE;
		md.reshape_position = MaxSector;
		md.name = "md0";
	}
	void add(Member &m) { list_add_tail(&m.rd.same_set, &md.disks); m.rd.md = &md; }
};

// A clean two-way mirror of the given format with a spare, as an array
// that is running would describe itself.
void describe_raid1(mddev &md, int major)
{
	md.major_version = major;
	md.level = 1;
	md.raid_disks = 2;
	md.layout = 0;
	md.chunk_sectors = 0;
	md.ctime = 1700000000;
	md.utime = 1700000100;
	md.events = 42;
	md.in_sync = 1;
	md.recovery_cp = MaxSector;
	md.md_minor = 0;
	md.dev_sectors = 16384;
	for (int i = 0; i < 16; i++)
		md.uuid[i] = (u8)(0x10 + i * 7);
}

// A version 1 member as a creating tool lays it out: the fields the
// kernel keeps as loaded.
void lay_out_v1(Member &m, int minor, u32 dev_number, sector_t data_offset, sector_t data_size, const mddev &md)
{
	sector_t dev_sectors = m.disk.data.size() / 512;
	auto *sb = (mdp_superblock_1 *)m.buf.get();
	memset(sb, 0, 4096);
	sb->magic = MD_SB_MAGIC;
	sb->major_version = 1;
	memcpy(sb->set_uuid, md.uuid, 16);
	strcpy(sb->set_name, "vorix:0");
	sb->ctime = md.ctime;
	sb->data_offset = data_offset;
	sb->data_size = data_size;
	sb->super_offset = md_sb1_start(dev_sectors, minor);
	sb->dev_number = dev_number;
	for (int i = 0; i < 16; i++)
		sb->device_uuid[i] = (u8)(dev_number * 16 + i);
	m.rd.sb_start = sb->super_offset;
	m.rd.data_offset = data_offset;
	m.rd.desc_nr = dev_number;
	m.rd.sb_size = 512;
}

int load(Member &m, int major, int minor, Member *ref = nullptr)
{
	return super_types[major].load_super(&m.rd, ref ? &ref->rd : nullptr, minor);
}

/* ---- checksums and placement ---- */

TEST(MdSuper, Sb90StartIsLastFull64KiBBlock)
{
	struct {
		sector_t dev_sectors;
		sector_t start;
	} cases[] = {
		{128 + 8, 0},			// 64 KiB + 4 KiB: sector 0 of the only full block
		{256, 128},
		{255, 0},
		{20480 + 100, 20352},
		{127, MaxSector},		// cannot hold one
	};
	for (auto &c : cases)
		EXPECT_EQ(md_sb90_start(c.dev_sectors), c.start) << c.dev_sectors;
}

TEST(MdSuper, Sb1StartByMinor)
{
	struct {
		sector_t dev_sectors;
		int minor;
		sector_t start;
	} cases[] = {
		{20480, 0, 20464},	// 8 KiB before the end
		{20483, 0, 20464},	// 9.5 KiB before, 4 KiB aligned
		{20480, 1, 0},
		{20480, 2, 8},
		{20480, 3, MaxSector},
		{16, 0, MaxSector},
	};
	for (auto &c : cases)
		EXPECT_EQ(md_sb1_start(c.dev_sectors, c.minor), c.start) << c.dev_sectors << "/" << c.minor;
}

TEST(MdSuper, Sb90ChecksumFoldedCompare)
{
	Member a("sda", 1 << 20, MKDEV(8, 0));
	Array arr;
	describe_raid1(arr.md, 0);
	arr.md.dev_sectors = 1024;
	arr.add(a);
	a.rd.raid_disk = 0;
	set_bit(In_sync, &a.rd.flags);
	a.rd.sb_start = md_sb90_start(2048);
	super_types[0].sync_super(&arr.md, &a.rd);
	auto *sb = (mdp_super *)a.buf.get();
	u32 good = sb->sb_csum;
	ASSERT_EQ(good, md_sb90_csum(sb));
	// Same 16-bit fold, other value: an older writer's folded checksum.
	u32 folded = md_csum_fold(good);
	struct {
		u32 stored;
		bool ok;
	} cases[] = {{good, true}, {folded, true}, {good ^ 1, false}, {good ^ 0x10000, false}};
	for (auto &c : cases) {
		sb->sb_csum = c.stored;
		a.write_image();
		a.reload();
		host_log_take();
		int r = load(a, 0, 90);
		if (c.ok) {
			EXPECT_EQ(r, 1) << std::hex << c.stored;
		} else {
			EXPECT_EQ(r, -EINVAL) << std::hex << c.stored;
			EXPECT_NE(host_log_take().find("md: invalid superblock checksum on sda"), std::string::npos);
		}
	}
}

/* ---- 0.90 load checks ---- */

TEST(MdSuper, Sb90RefusesBadSuperblocks)
{
	struct {
		const char *what;
		void (*spoil)(mdp_super *);
		const char *msg;
	} cases[] = {
		{"magic", [](mdp_super *s) { s->md_magic = 0x12345678; }, "md: invalid raid superblock magic on sdb"},
		{"major", [](mdp_super *s) { s->major_version = 1; }, "Bad version number 1.90 on sdb"},
		{"minor", [](mdp_super *s) { s->minor_version = 89; }, "Bad version number 0.89 on sdb"},
		{"no slots", [](mdp_super *s) { s->raid_disks = 0; }, nullptr},
		{"too large", [](mdp_super *s) { s->size = 1 << 20; }, nullptr},
	};
	for (auto &c : cases) {
		Member m("sdb", 1 << 20, MKDEV(8, 16));
		Array arr;
		describe_raid1(arr.md, 0);
		arr.md.dev_sectors = 1024;
		arr.add(m);
		m.rd.raid_disk = 0;
		set_bit(In_sync, &m.rd.flags);
		m.rd.sb_start = md_sb90_start(2048);
		super_types[0].sync_super(&arr.md, &m.rd);
		auto *sb = (mdp_super *)m.buf.get();
		c.spoil(sb);
		sb->sb_csum = md_sb90_csum(sb);
		m.write_image();
		m.reload();
		host_log_take();
		EXPECT_EQ(load(m, 0, 90), -EINVAL) << c.what;
		std::string log = host_log_take();
		if (c.msg) {
			EXPECT_NE(log.find(c.msg), std::string::npos) << c.what << ": " << log;
		}
	}
}

TEST(MdSuper, UnreadableSuperblockDisablesDevice)
{
	Member m("sdc", 1 << 20, MKDEV(8, 32));
	m.disk.fail_reads = true;
	host_log_take();
	EXPECT_EQ(load(m, 0, 90), -EINVAL);
	EXPECT_NE(host_log_take().find("md: disabled device sdc, could not read superblock."), std::string::npos);
	EXPECT_EQ(m.rd.sb_loaded, 0);
}

/* ---- round trips and assembly ---- */

// Three members (two active, one spare) written by sync_super of the given
// format and assembled again from what is on their disks.
struct Mirror {
	int major;
	Member a{"sda", 16 << 20, MKDEV(8, 0)};
	Member b{"sdb", 16 << 20, MKDEV(8, 16)};
	Member s{"sdc", 16 << 20, MKDEV(8, 32)};
	Array arr;
	explicit Mirror(int major_) : major(major_)
	{
		describe_raid1(arr.md, major);
		for (Member *m : {&a, &b, &s})
			arr.add(*m);
		a.rd.raid_disk = 0;
		b.rd.raid_disk = 1;
		set_bit(In_sync, &a.rd.flags);
		set_bit(In_sync, &b.rd.flags);
		if (major == 1) {
			int n = 0;
			for (Member *m : {&a, &b, &s})
				lay_out_v1(*m, 2, n++, 2048, 16384 + 1024, arr.md);
		} else {
			for (Member *m : {&a, &b, &s})
				m->rd.sb_start = md_sb90_start(m->disk.data.size() / 512);
		}
	}
	void write_all()
	{
		for (Member *m : {&a, &b, &s}) {
			super_types[major].sync_super(&arr.md, &m->rd);
			m->write_image();
		}
	}
	int minor() const { return major == 1 ? 2 : 90; }
};

class MdAssemble : public ::testing::TestWithParam<int> {};

TEST_P(MdAssemble, RolesAndParametersSurviveRoundTrip)
{
	Mirror w(GetParam());
	// Version 1 keeps the flag the creating tool set; 0.90 writes it.
	set_bit(WriteMostly, &w.b.rd.flags);
	((mdp_superblock_1 *)w.b.buf.get())->devflags = MD_SB1_WRITEMOSTLY;
	w.write_all();

	Array back;
	Member *ms[] = {&w.a, &w.b, &w.s};
	for (Member *m : ms) {
		m->reload();
		list_del_init(&m->rd.same_set);
		back.add(*m);
	}
	Member *fresh = nullptr;
	for (Member *m : ms) {
		int r = load(*m, w.major, w.minor(), fresh);
		ASSERT_GE(r, 0) << m->disk.name;
		if (r == 1)
			fresh = m;
	}
	ASSERT_EQ(fresh, &w.a); // equal event counts: the first stays freshest
	ASSERT_EQ(super_types[w.major].validate_super(&back.md, &fresh->rd), 0);
	for (Member *m : ms) {
		if (m != fresh) {
			ASSERT_EQ(super_types[w.major].validate_super(&back.md, &m->rd), 0);
		}
	}

	EXPECT_EQ(back.md.level, 1);
	EXPECT_EQ(back.md.raid_disks, 2);
	EXPECT_EQ(back.md.events, 42u);
	EXPECT_EQ(back.md.dev_sectors, 16384u);
	EXPECT_EQ(back.md.recovery_cp, MaxSector);
	EXPECT_EQ(back.md.ctime, 1700000000u);
	EXPECT_EQ(memcmp(back.md.uuid, w.arr.md.uuid, 16), 0);
	EXPECT_EQ(back.md.max_disks, w.major ? 1920 : 27);
	EXPECT_EQ(back.md.default_bitmap_offset, w.major ? 2 : 8);
	// No reshape: the new geometry is the current one.
	EXPECT_EQ(back.md.reshape_position, MaxSector);
	EXPECT_EQ(back.md.delta_disks, 0);
	EXPECT_EQ(back.md.new_level, 1);
	EXPECT_EQ(back.md.new_layout, 0);
	EXPECT_EQ(back.md.new_chunk_sectors, 0);
	struct {
		Member *m;
		int slot;
		bool in_sync, write_mostly;
	} roles[] = {{&w.a, 0, true, false}, {&w.b, 1, true, true}, {&w.s, -1, false, false}};
	for (auto &r : roles) {
		EXPECT_EQ(r.m->rd.raid_disk, r.slot) << r.m->disk.name;
		EXPECT_EQ(test_bit(In_sync, &r.m->rd.flags), r.in_sync) << r.m->disk.name;
		EXPECT_EQ(test_bit(WriteMostly, &r.m->rd.flags), r.write_mostly) << r.m->disk.name;
		EXPECT_FALSE(test_bit(Faulty, &r.m->rd.flags)) << r.m->disk.name;
	}
	if (w.major == 1) {
		EXPECT_EQ(w.a.rd.data_offset, 2048u);
		EXPECT_EQ(w.a.rd.sectors, 16384u + 1024);
	} else {
		EXPECT_EQ(w.s.rd.desc_nr, 2); // first spare index = raid_disks
	}
}

// A reshape under way is taken up as the superblock records it.
TEST_P(MdAssemble, ReshapeInProgressSurvivesRoundTrip)
{
	Mirror w(GetParam());
	w.arr.md.reshape_position = 4096;
	w.arr.md.delta_disks = 1;
	w.arr.md.new_level = 5;
	w.arr.md.new_layout = 2;
	w.arr.md.new_chunk_sectors = 128;
	w.write_all();

	Array back;
	w.a.reload();
	list_del_init(&w.a.rd.same_set);
	back.add(w.a);
	ASSERT_GE(load(w.a, w.major, w.minor()), 0);
	ASSERT_EQ(super_types[w.major].validate_super(&back.md, &w.a.rd), 0);
	EXPECT_EQ(back.md.level, 1);
	EXPECT_EQ(back.md.reshape_position, 4096u);
	EXPECT_EQ(back.md.delta_disks, 1);
	EXPECT_EQ(back.md.new_level, 5);
	EXPECT_EQ(back.md.new_layout, 2);
	EXPECT_EQ(back.md.new_chunk_sectors, 128);
}

TEST_P(MdAssemble, FailedAndRebuildingMembers)
{
	Mirror w(GetParam());
	set_bit(Faulty, &w.b.rd.flags);
	clear_bit(In_sync, &w.b.rd.flags);
	// The spare is being rebuilt into slot 1.
	w.s.rd.raid_disk = 1;
	w.s.rd.recovery_offset = 4096;
	w.arr.md.degraded = 1;
	w.arr.md.in_sync = 0;
	w.write_all();

	Array back;
	for (Member *m : {&w.a, &w.b, &w.s}) {
		m->reload();
		list_del_init(&m->rd.same_set);
		back.add(*m);
		ASSERT_GE(load(*m, w.major, w.minor(), m == &w.a ? nullptr : &w.a), 0);
	}
	ASSERT_EQ(super_types[w.major].validate_super(&back.md, &w.a.rd), 0);
	ASSERT_EQ(super_types[w.major].validate_super(&back.md, &w.b.rd), 0);
	ASSERT_EQ(super_types[w.major].validate_super(&back.md, &w.s.rd), 0);
	EXPECT_TRUE(test_bit(Faulty, &w.b.rd.flags));
	EXPECT_EQ(back.md.recovery_cp, 0u); // dirty
	if (w.major == 1) {
		// Version 1 records the rebuild's progress.
		EXPECT_EQ(w.s.rd.raid_disk, 1);
		EXPECT_EQ(w.s.rd.recovery_offset, 4096u);
		EXPECT_FALSE(test_bit(In_sync, &w.s.rd.flags));
	} else {
		// 0.90 without a reshape cannot: the member comes back a spare.
		EXPECT_EQ(w.s.rd.raid_disk, -1);
		auto *sb = (mdp_super *)w.a.buf.get();
		EXPECT_EQ(sb->failed_disks, 1u); // slot 1 has no active member
		EXPECT_EQ(sb->active_disks, 1u);
		EXPECT_EQ(sb->spare_disks, 1u);
	}
}

TEST_P(MdAssemble, StaleMembersByEventCount)
{
	Mirror w(GetParam());
	w.write_all();
	// b and s missed updates: b one, s two.
	w.arr.md.events = 44;
	super_types[w.major].sync_super(&w.arr.md, &w.a.rd);
	w.a.write_image();

	struct {
		Member *m;
		int load, validate;
	} cases[] = {{&w.b, 0, -EINVAL}, {&w.s, 0, -EINVAL}};
	w.arr.md.events = 43;
	super_types[w.major].sync_super(&w.arr.md, &w.b.rd);
	w.b.write_image();
	cases[0].validate = 0;

	Array back;
	w.a.reload();
	ASSERT_EQ(load(w.a, w.major, w.minor()), 1);
	ASSERT_EQ(super_types[w.major].validate_super(&back.md, &w.a.rd), 0);
	for (auto &c : cases) {
		c.m->reload();
		EXPECT_EQ(load(*c.m, w.major, w.minor(), &w.a), c.load) << c.m->disk.name;
		EXPECT_EQ(super_types[w.major].validate_super(&back.md, &c.m->rd), c.validate) << c.m->disk.name;
	}
	// A running array takes a member that missed an update only without a role.
	static const md_personality pers = {.name = "raid1", .level = 1, .error_handler = nullptr};
	back.md.pers = &pers;
	EXPECT_EQ(super_types[w.major].validate_super(&back.md, &w.b.rd), 0);
	EXPECT_EQ(w.b.rd.raid_disk, -1);
	EXPECT_FALSE(test_bit(In_sync, &w.b.rd.flags));
}

TEST_P(MdAssemble, ForeignArrayRefused)
{
	Mirror w(GetParam());
	w.write_all();
	if (w.major) {
		auto *sb = (mdp_superblock_1 *)w.b.buf.get();
		sb->set_uuid[3] ^= 0xff;
		sb->sb_csum = md_sb1_csum(sb);
	} else {
		auto *sb = (mdp_super *)w.b.buf.get();
		sb->set_uuid0 ^= 0xff;
		sb->sb_csum = md_sb90_csum(sb);
	}
	w.b.write_image();
	w.a.reload();
	w.b.reload();
	ASSERT_EQ(load(w.a, w.major, w.minor()), 1);
	host_log_take();
	EXPECT_EQ(load(w.b, w.major, w.minor(), &w.a), -EINVAL);
	std::string want = w.major ? "md: sdb has strangely different superblock to sda" : "md: sdb has different UUID to sda";
	EXPECT_NE(host_log_take().find(want), std::string::npos);
}

// 0.90 members of one array agree on the whole generic part, member count
// aside.
TEST(MdSuper, Sb90GenericPartMustAgree)
{
	struct {
		const char *what;
		void (*change)(mdp_super *);
		bool same;
	} cases[] = {
		{"nr_disks", [](mdp_super *s) { s->nr_disks++; }, true},
		{"level", [](mdp_super *s) { s->level = 5; }, false},
		{"ctime", [](mdp_super *s) { s->ctime++; }, false},
		{"last generic word", [](mdp_super *s) { s->gstate_creserved[15] = 1; }, false},
		{"utime", [](mdp_super *s) { s->utime++; }, true},
	};
	for (auto &c : cases) {
		Mirror w(0);
		w.write_all();
		auto *sb = (mdp_super *)w.b.buf.get();
		c.change(sb);
		sb->sb_csum = md_sb90_csum(sb);
		w.b.write_image();
		w.a.reload();
		w.b.reload();
		ASSERT_EQ(load(w.a, 0, 90), 1);
		host_log_take();
		EXPECT_EQ(load(w.b, 0, 90, &w.a), c.same ? 0 : -EINVAL) << c.what;
		std::string log = host_log_take();
		EXPECT_EQ(log.find("md: sdb has same UUID but different superblock to sda") != std::string::npos, !c.same)
			<< c.what << ": " << log;
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, MdAssemble, ::testing::Values(0, 1),
			 [](const auto &i) { return i.param ? std::string("v1") : std::string("v090"); });

/* ---- version 1 load checks ---- */

TEST(MdSuper, Sb1RefusesBadSuperblocks)
{
	struct {
		const char *what;
		void (*spoil)(mdp_superblock_1 *);
		bool recsum;
		const char *msg;
	} cases[] = {
		{"magic", [](mdp_superblock_1 *s) { s->magic++; }, true, nullptr},
		{"major", [](mdp_superblock_1 *s) { s->major_version = 2; }, true, nullptr},
		// Refused before the checksum, which would cover more than the page.
		{"max_dev", [](mdp_superblock_1 *s) { s->max_dev = 1921; }, false, nullptr},
		{"offset", [](mdp_superblock_1 *s) { s->super_offset = 0; }, true, nullptr},
		{"feature", [](mdp_superblock_1 *s) { s->feature_map |= 8; }, true, nullptr},
		{"csum", [](mdp_superblock_1 *s) { s->sb_csum ^= 0x100; }, false, "md: invalid superblock checksum on sda"},
		{"data_size", [](mdp_superblock_1 *s) { s->data_size = 9; }, true, "md: data_size too small on sda"},
		{"data over end", [](mdp_superblock_1 *s) { s->data_size = 1 << 20; }, true, nullptr},
		{"size over data", [](mdp_superblock_1 *s) { s->size = s->data_size + 1; }, true, nullptr},
	};
	for (auto &c : cases) {
		Mirror w(1);
		w.write_all();
		auto *sb = (mdp_superblock_1 *)w.a.buf.get();
		c.spoil(sb);
		if (c.recsum)
			sb->sb_csum = md_sb1_csum(sb);
		w.a.write_image();
		w.a.reload();
		host_log_take();
		EXPECT_EQ(load(w.a, 1, 2), -EINVAL) << c.what;
		std::string log = host_log_take();
		if (c.msg) {
			EXPECT_NE(log.find(c.msg), std::string::npos) << c.what << ": " << log;
		} else {
			EXPECT_EQ(log, "") << c.what;
		}
	}
}

TEST(MdSuper, Sb1OddRoleCountChecksumsLastEntry)
{
	Mirror w(1);
	w.write_all();
	auto *sb = (mdp_superblock_1 *)w.a.buf.get();
	sb->max_dev = 5;
	sb->dev_roles[4] = 0x1234;
	u32 with = md_sb1_csum(sb);
	sb->dev_roles[4] = 0x1235;
	EXPECT_EQ(md_sb1_csum(sb), with + 1);
	sb->dev_roles[5] = 0x7777; // beyond max_dev: not covered
	EXPECT_EQ(md_sb1_csum(sb), with + 1);
}

TEST(MdSuper, Sb11DataMustFollowSuperblock)
{
	Member m("sda", 16 << 20, MKDEV(8, 0));
	Array arr;
	describe_raid1(arr.md, 1);
	arr.add(m);
	m.rd.raid_disk = 0;
	set_bit(In_sync, &m.rd.flags);
	for (sector_t off : {1, 2}) {
		lay_out_v1(m, 1, 0, off, 20000, arr.md);
		((mdp_superblock_1 *)m.buf.get())->max_dev = 384; // a 1024-byte superblock
		m.rd.sb_size = 1024;
		super_types[1].sync_super(&arr.md, &m.rd);
		m.write_image();
		m.reload();
		EXPECT_EQ(load(m, 1, 1), off < 2 ? -EINVAL : 1) << off;
	}
}

// A superblock kept at the end must lie past the data it describes.
TEST(MdSuper, Sb10DataMustEndBeforeSuperblock)
{
	Member m("sda", 16 << 20, MKDEV(8, 0));
	Array arr;
	describe_raid1(arr.md, 1);
	arr.add(m);
	m.rd.raid_disk = 0;
	set_bit(In_sync, &m.rd.flags);
	const sector_t start = md_sb1_start(m.disk.data.size() / 512, 0);
	struct {
		sector_t data_offset, data_size;
		int load;
	} cases[] = {
		{0, start, 1},
		{8, start - 8, 1},
		{8, start, -EINVAL},		// last 8 data sectors are the superblock's
		{start, 20000, -EINVAL},	// data after the superblock
		{~(sector_t)0 - 100, 20000, -EINVAL}, // wraps to the device's start
	};
	for (auto &c : cases) {
		lay_out_v1(m, 0, 0, c.data_offset, c.data_size, arr.md);
		super_types[1].sync_super(&arr.md, &m.rd);
		m.write_image();
		m.reload();
		EXPECT_EQ(load(m, 1, 0), c.load) << c.data_offset << "+" << c.data_size;
	}
}

// Growing a member moves a superblock kept at the end to the new end,
// where the next assembly looks for it; one kept in front stays.
TEST(MdSuper, Sb1SizeChangeMovesSuperblockAtEnd)
{
	for (int minor : {0, 2}) {
		Member m("sda", 16 << 20, MKDEV(8, 0));
		Array arr;
		describe_raid1(arr.md, 1);
		arr.add(m);
		m.rd.raid_disk = 0;
		set_bit(In_sync, &m.rd.flags);
		sector_t old_sectors = m.disk.data.size() / 512;
		sector_t data_offset = minor ? 2048 : 0;
		sector_t data_size = minor ? old_sectors - 2048 : md_sb1_start(old_sectors, 0);
		lay_out_v1(m, minor, 0, data_offset, data_size, arr.md);
		super_types[1].sync_super(&arr.md, &m.rd);
		m.write_image();
		m.reload();
		ASSERT_EQ(load(m, 1, minor), 1) << minor;

		m.disk.data.resize(m.disk.data.size() + (1 << 20), 0);
		sector_t new_sectors = m.disk.data.size() / 512;
		sector_t want = minor ? new_sectors - 2048 : md_sb1_start(new_sectors, 0);
		// Below the size the array uses: refused.
		EXPECT_EQ(super_types[1].rdev_size_change(&m.rd, arr.md.dev_sectors - 1), 0u) << minor;
		EXPECT_EQ(super_types[1].rdev_size_change(&m.rd, 0), want) << minor;
		EXPECT_EQ(m.rd.sb_start, md_sb1_start(new_sectors, minor)) << minor;

		m.reload();
		ASSERT_EQ(load(m, 1, minor), 1) << minor;
		EXPECT_EQ(m.rd.sectors, want) << minor;
	}
}

TEST(MdSuper, Sb1SyncGrowsRoleTable)
{
	Mirror w(1);
	w.s.rd.desc_nr = 40;
	w.write_all();
	auto *sb = (mdp_superblock_1 *)w.a.buf.get();
	EXPECT_EQ(sb->max_dev, 41u);
	EXPECT_EQ(w.a.rd.sb_size, 512); // 256 + 82 bytes rounded to a sector
	EXPECT_EQ(sb->dev_roles[0], 0);
	EXPECT_EQ(sb->dev_roles[1], 1);
	EXPECT_EQ(sb->dev_roles[2], MD_DISK_ROLE_FAULTY); // unused numbers
	EXPECT_EQ(sb->dev_roles[40], MD_DISK_ROLE_SPARE);
	EXPECT_EQ(sb->sb_csum, md_sb1_csum(sb));
}

/* ---- the host's mdadm reads what was written ---- */

std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[512];
	while (fgets(buf, sizeof buf, p))
		out += buf;
	pclose(p);
	return out;
}

std::string mdadm()
{
	for (const char *p : {"/sbin/mdadm", "/usr/sbin/mdadm"})
		if (access(p, X_OK) == 0)
			return p;
	return "";
}

std::string save(Member &m, const char *tag)
{
	std::string path = std::string(::testing::TempDir()) + "md_super_" + tag + "_" + m.disk.name + ".img";
	FILE *f = fopen(path.c_str(), "wb");
	fwrite(m.disk.data.data(), 1, m.disk.data.size(), f);
	fclose(f);
	return path;
}

void expect_lines(const std::string &out, std::initializer_list<const char *> want)
{
	for (const char *w : want)
		EXPECT_NE(out.find(w), std::string::npos) << "missing \"" << w << "\" in\n" << out;
}

TEST(MdSuperPeer, MdadmExaminesVersion1)
{
	std::string tool = mdadm();
	if (tool.empty())
		GTEST_SKIP() << "mdadm is not installed (tools/deps installs it)";
	Mirror w(1);
	w.write_all();
	std::string out = run(tool + " --examine " + save(w.b, "v1") + " 2>&1");
	expect_lines(out, {"Magic : a92b4efc", "Version : 1.2", "Raid Level : raid1", "Raid Devices : 2",
			   "Data Offset : 2048 sectors", "Super Offset : 8 sectors", "State : clean",
			   "Events : 42", "Device Role : Active device 1", "Array State : AA",
			   "Array UUID : 10171e25:2c333a41:484f565d:646b7279"});
	EXPECT_NE(out.find("Checksum : "), std::string::npos) << out;
	EXPECT_NE(out.find(" - correct"), std::string::npos) << out;
	out = run(tool + " --examine " + save(w.s, "v1") + " 2>&1");
	expect_lines(out, {"Device Role : spare", " - correct"});
}

TEST(MdSuperPeer, MdadmExaminesVersion090)
{
	std::string tool = mdadm();
	if (tool.empty())
		GTEST_SKIP() << "mdadm is not installed (tools/deps installs it)";
	Mirror w(0);
	set_bit(Faulty, &w.b.rd.flags);
	clear_bit(In_sync, &w.b.rd.flags);
	w.arr.md.degraded = 1;
	w.write_all();
	std::string out = run(tool + " --examine " + save(w.a, "v090") + " 2>&1");
	expect_lines(out, {"Magic : a92b4efc", "Version : 0.90.00", "Raid Level : raid1", "Raid Devices : 2",
			   "Total Devices : 3", "State : clean", "Active Devices : 1", "Working Devices : 2",
			   "Spare Devices : 1", "Events : 42", " - correct"});
	EXPECT_NE(out.find("UUID : 251e1710:413a332c:5d564f48:79726b64"), std::string::npos) << out;
}

} // namespace
