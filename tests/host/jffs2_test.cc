// JFFS2 on the host: node checksums, the compressors against vectors, the
// fragment list of a file, and images made by mkfs.jffs2 scanned from a
// RAM flash and read back against the files they were made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fs/jffs2/nodelist.h"
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/mtd.h"
#include "vorix/net.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

extern "C" int jffs2_pid(void) { return 0; }
// No collector thread on the host: writers collect for themselves.
extern "C" void jffs2_garbage_collect_trigger(jffs2_sb_info *) {}
extern "C" void jffs2_set_inocache_state(jffs2_sb_info *, jffs2_inode_cache *ic, int state) { ic->state = state; }
extern "C" void jffs2_wait_inocache_change(jffs2_sb_info *, u32, int) {}
// The inodes collection may read in: what the VFS would keep in memory.
// Each stays open until the test clears it; the attributes are the newest
// node's, as the VFS inode would hold them.
struct gc_inode {
	jffs2_inode_info *f;
	jffs2_raw_inode attrs;
};
static std::vector<gc_inode> gc_inodes;
extern "C" jffs2_inode_info *jffs2_gc_fetch_inode(jffs2_sb_info *c, u32 ino, int unlinked)
{
	for (auto &g : gc_inodes)
		if (g.f->inocache && g.f->inocache->ino == ino)
			return g.f;
	if (unlinked)
		return nullptr;
	auto *f = new jffs2_inode_info();
	mutex_init(&f->sem);
	jffs2_raw_inode ri;
	int r = jffs2_do_read_inode(c, f, ino, &ri);
	if (r) {
		delete f;
		return (jffs2_inode_info *)ERR_PTR(-EIO);
	}
	if ((ri.mode & 0170000) == 0100000)
		ri.isize = jffs2_frag_end(f) > ri.isize ? ri.isize : ri.isize;
	gc_inodes.push_back({f, ri});
	return f;
}
extern "C" void jffs2_gc_release_inode(jffs2_sb_info *, jffs2_inode_info *) {}
extern "C" void jffs2_gc_fill_attrs(jffs2_inode_info *f, jffs2_raw_inode *ri)
{
	for (auto &g : gc_inodes)
		if (g.f == f) {
			ri->mode = g.attrs.mode;
			ri->uid = g.attrs.uid;
			ri->gid = g.attrs.gid;
			ri->isize = g.attrs.isize;
			ri->atime = g.attrs.atime;
			ri->mtime = g.attrs.mtime;
			ri->ctime = g.attrs.ctime;
		}
}
extern "C" u32 jffs2_gc_dev_data(jffs2_inode_info *, u8 *buf)
{
	buf[0] = 1;
	buf[1] = 8;
	return 2;
}
// Drops the inodes collection read in, as the VFS would at unmount.
static void gc_inodes_clear(jffs2_sb_info *c)
{
	for (auto &g : gc_inodes) {
		jffs2_do_clear_inode(c, g.f);
		delete g.f;
	}
	gc_inodes.clear();
}
extern "C" int mutex_lock_interruptible(mutex *m)
{
	mutex_lock(m);
	return 0;
}
extern "C" int jffs2_zlib_compress(const unsigned char *, unsigned char *, u32 *, u32 *);
extern "C" int jffs2_zlib_decompress(const unsigned char *, unsigned char *, u32, u32);

namespace {

std::vector<u8> text(size_t n, unsigned seed)
{
	static const char *words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
	std::string s;
	for (unsigned i = seed; s.size() < n; i++)
		s += std::string(words[(i * 7 + (i >> 3)) % 5]) + " ";
	return std::vector<u8>(s.begin(), s.begin() + n);
}

std::vector<u8> noise(size_t n, u32 x)
{
	std::vector<u8> v(n);
	for (auto &b : v) {
		x = x * 1103515245 + 12345;
		b = (u8)(x >> 24);
	}
	return v;
}

TEST(Jffs2Crc, SeedZeroWithoutComplementAndAccurateBitIgnored)
{
	EXPECT_EQ(jffs2_crc("123456789", 9), 0x2dfd2d88u);
	EXPECT_EQ(jffs2_crc("", 0), 0u);
	jffs2_unknown_node n = {JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_DIRENT, 40, 0};
	n.hdr_crc = jffs2_crc(&n, 8);
	EXPECT_EQ(jffs2_hdr_crc(&n), n.hdr_crc);
	// An obsoleted node (accurate bit cleared in place) keeps a valid header.
	n.nodetype &= ~JFFS2_NODE_ACCURATE;
	EXPECT_EQ(jffs2_hdr_crc(&n), n.hdr_crc);
	n.totlen++;
	EXPECT_NE(jffs2_hdr_crc(&n), n.hdr_crc);
}

TEST(Jffs2Rtime, VectorsAndRoundTrips)
{
	std::vector<u8> run(300, 'q');
	u8 out[16];
	u32 slen = 300, dlen = sizeof(out);
	ASSERT_EQ(jffs2_rtime_compress(run.data(), out, &slen, &dlen), 0);
	EXPECT_EQ(slen, 300u);
	ASSERT_EQ(dlen, 4u);
	EXPECT_EQ(std::vector<u8>(out, out + 4), (std::vector<u8>{'q', 255, 'q', 43}));

	struct {
		const char *name;
		std::vector<u8> data;
		bool shrinks;
	} cases[] = {
		{"text", text(4096, 1), true},
		{"zeros", std::vector<u8>(4096, 0), true},
		{"short run", {1, 1, 1, 1, 1, 1, 1, 1}, true},
		{"noise", noise(4096, 7), false},
		{"one byte", {9}, false},
	};
	for (auto &c : cases) {
		std::vector<u8> comp(c.data.size());
		u32 s = (u32)c.data.size(), d = (u32)comp.size();
		int r = jffs2_rtime_compress(c.data.data(), comp.data(), &s, &d);
		if (!c.shrinks) {
			EXPECT_EQ(r, -1) << c.name;
			continue;
		}
		ASSERT_EQ(r, 0) << c.name;
		EXPECT_EQ(s, c.data.size()) << c.name;
		std::vector<u8> back(s);
		ASSERT_EQ(jffs2_rtime_decompress(comp.data(), back.data(), d, s), 0) << c.name;
		EXPECT_EQ(back, c.data) << c.name;
		// A stream cut short, or one whose count runs past the output, is refused.
		EXPECT_EQ(jffs2_rtime_decompress(comp.data(), back.data(), d - 2, s), -EIO) << c.name;
	}
	u8 bad[] = {'x', 200};
	u8 small[10];
	EXPECT_EQ(jffs2_rtime_decompress(bad, small, 2, sizeof(small)), -EIO);
}

// Bytes whose bits are set one time in eight: what an arithmetic coder
// with per-bit probabilities shrinks and a dictionary coder does not.
std::vector<u8> skewed(size_t n, u32 x)
{
	std::vector<u8> v(n);
	for (auto &b : v) {
		b = 0;
		for (int i = 0; i < 8; i++) {
			x = x * 1103515245 + 12345;
			if ((x >> 24) < 32)
				b |= (u8)(1 << i);
		}
	}
	return v;
}

// An encoder written from the stream's definition, for any divider and
// table: the kernel's decoders must read back what it writes.
std::vector<u8> rubin_encode(u32 divider, const u32 *bits, const std::vector<u8> &in)
{
	std::vector<bool> out;
	u32 p = 0x10000, q = 0;
	for (u8 byte : in)
		for (int i = 0; i < 8; i++) {
			while (q >= 0x8000 || p + q <= 0x8000) {
				out.push_back(q & 0x8000);
				q = (q & 0x7fff) << 1;
				p <<= 1;
			}
			u32 a = divider - bits[i];
			u32 split = std::clamp<u32>((u32)((u64)a * p / (a + bits[i])), 1, p - 1);
			if (byte >> i & 1) {
				q += split;
				p -= split;
			} else {
				p = split;
			}
		}
	for (int i = 15; i >= 0; i--)
		out.push_back(q >> i & 1);
	std::vector<u8> bytes((out.size() + 7) / 8);
	for (size_t i = 0; i < out.size(); i++)
		if (out[i])
			bytes[i / 8] |= (u8)(0x80 >> (i % 8));
	return bytes;
}

TEST(Jffs2Rubin, DynrubinRoundTripsAndItsTable)
{
	struct {
		const char *name;
		std::vector<u8> data;
		u32 room;
		bool shrinks;
	} cases[] = {
		{"skewed page", skewed(4096, 1), 4096, true},
		{"skewed odd length", skewed(1001, 2), 1001, true},
		{"zeros", std::vector<u8>(4096, 0), 4096, true},
		{"all ones", std::vector<u8>(200, 0xff), 200, true},
		{"text", text(4096, 4), 4096, true},
		{"noise", noise(4096, 5), 4096, false},
		{"tiny", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 9, false},
		{"room of 12", skewed(4096, 6), 12, false},
	};
	for (auto &c : cases) {
		std::vector<u8> comp(c.room);
		u32 s = (u32)c.data.size(), d = c.room;
		int r = jffs2_dynrubin_compress(c.data.data(), comp.data(), &s, &d);
		if (!c.shrinks) {
			EXPECT_EQ(r, -1) << c.name;
			continue;
		}
		ASSERT_EQ(r, 0) << c.name;
		EXPECT_EQ(s, c.data.size()) << c.name;
		EXPECT_LT(d + 8, s) << c.name;
		std::vector<u8> back(s), exact(comp.begin(), comp.begin() + d);
		ASSERT_EQ(jffs2_dynrubin_decompress(exact.data(), back.data(), d, s), 0) << c.name;
		EXPECT_EQ(back, c.data) << c.name;
	}
	// The table: per bit, the share of bytes that set it, in 1..255; the
	// counts are 8 bits wide, so 4096 zero bytes count as none at all.
	std::vector<u8> comp(300);
	std::vector<u8> ones(200, 0xff), zeros(4096, 0);
	u32 s = 200, d = 300;
	ASSERT_EQ(jffs2_dynrubin_compress(ones.data(), comp.data(), &s, &d), 0);
	EXPECT_EQ(std::vector<u8>(comp.begin(), comp.begin() + 8), std::vector<u8>(8, 255));
	std::vector<u8> comp2(4096);
	s = 4096, d = 4096;
	ASSERT_EQ(jffs2_dynrubin_compress(zeros.data(), comp2.data(), &s, &d), 0);
	EXPECT_EQ(std::vector<u8>(comp2.begin(), comp2.begin() + 8), std::vector<u8>(8, 1));
	std::vector<u8> mixed(256);
	for (int i = 0; i < 256; i++)
		mixed[i] = (u8)i;
	s = 256, d = 256;
	jffs2_dynrubin_compress(mixed.data(), comp.data(), &s, &d);
	EXPECT_EQ(std::vector<u8>(comp.begin(), comp.begin() + 8), std::vector<u8>(8, 128));
}

TEST(Jffs2Rubin, StopsAtTheFirstByteThatDoesNotFit)
{
	auto data = skewed(4096, 8);
	for (u32 room : {64u, 200u, 777u}) {
		std::vector<u8> comp(room);
		u32 s = 4096, d = room;
		ASSERT_EQ(jffs2_dynrubin_compress(data.data(), comp.data(), &s, &d), 0) << room;
		EXPECT_LT(s, 4096u) << room;
		EXPECT_LE(d, room) << room;
		std::vector<u8> back(s), exact(comp.begin(), comp.begin() + d);
		ASSERT_EQ(jffs2_dynrubin_decompress(exact.data(), back.data(), d, s), 0) << room;
		EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << room;
	}
}

TEST(Jffs2Rubin, DecodersReadWhatTheStreamDefinitionWrites)
{
	static const u32 mips[8] = {277, 249, 290, 267, 229, 341, 212, 241};
	u32 table[8] = {3, 40, 128, 200, 255, 1, 77, 160};
	struct {
		const char *name;
		std::vector<u8> data;
	} cases[] = {
		{"skewed", skewed(4096, 9)},
		{"noise", noise(2000, 10)},
		{"text", text(777, 11)},
		{"one byte", {0xa5}},
	};
	for (auto &c : cases) {
		auto coded = rubin_encode(1043, mips, c.data);
		std::vector<u8> back(c.data.size());
		ASSERT_EQ(jffs2_rubinmips_decompress(coded.data(), back.data(), (u32)coded.size(), (u32)back.size()), 0)
			<< c.name;
		EXPECT_EQ(back, c.data) << c.name;

		auto dyn = rubin_encode(256, table, c.data);
		dyn.insert(dyn.begin(), std::begin(table), std::end(table));
		std::fill(back.begin(), back.end(), 0);
		ASSERT_EQ(jffs2_dynrubin_decompress(dyn.data(), back.data(), (u32)dyn.size(), (u32)back.size()), 0)
			<< c.name;
		EXPECT_EQ(back, c.data) << c.name;

		// A stream cut short decodes without reading past its end (the
		// sanitiser build checks) and without writing past the output.
		for (u32 cut : {0u, 1u, 2u, (u32)coded.size() / 2}) {
			std::vector<u8> part(coded.begin(), coded.begin() + std::min<size_t>(cut, coded.size()));
			std::vector<u8> out(c.data.size());
			EXPECT_EQ(jffs2_rubinmips_decompress(part.data(), out.data(), (u32)part.size(), (u32)out.size()), 0);
		}
	}
}

TEST(Jffs2Gc, BlockChoiceByTickAndList)
{
	enum { BADUSED, ERASABLE, VERYDIRTY, DIRTY, CLEAN, NONE };
	struct {
		unsigned long n;
		std::vector<int> full; /* lists holding a block */
		u32 free_blocks;
		int want;
	} cases[] = {
		{0, {ERASABLE, VERYDIRTY, DIRTY, CLEAN}, 5, ERASABLE},
		{49, {ERASABLE, VERYDIRTY}, 5, ERASABLE},
		{50, {ERASABLE, VERYDIRTY, DIRTY}, 5, VERYDIRTY},
		{109, {VERYDIRTY, DIRTY}, 5, VERYDIRTY},
		{110, {VERYDIRTY, DIRTY, CLEAN}, 5, DIRTY},
		{125, {DIRTY, CLEAN}, 5, DIRTY},
		{126, {ERASABLE, VERYDIRTY, DIRTY, CLEAN}, 5, CLEAN},
		{127, {VERYDIRTY, DIRTY, CLEAN}, 5, CLEAN},
		{127, {VERYDIRTY, DIRTY}, 5, DIRTY},
		{126, {VERYDIRTY, ERASABLE}, 5, VERYDIRTY},
		{127, {ERASABLE}, 5, ERASABLE},
		{10, {CLEAN}, 5, CLEAN},
		{60, {ERASABLE}, 5, ERASABLE},
		{3, {}, 5, NONE},
		// Blocks that went bad but hold data are emptied first, while
		// more blocks are free than the reserve for that.
		{0, {BADUSED, ERASABLE}, 1, BADUSED},
		{0, {BADUSED, ERASABLE}, 0, ERASABLE},
	};
	for (auto &cs : cases) {
		jffs2_sb_info c = {};
		list_head *lists[] = {&c.bad_used_list, &c.erasable_list, &c.very_dirty_list, &c.dirty_list,
				      &c.clean_list};
		for (list_head *l : lists)
			INIT_LIST_HEAD(l);
		jffs2_eraseblock blocks[5] = {};
		for (int l : cs.full)
			list_add_tail(&blocks[l].list, lists[l]);
		c.nr_free_blocks = cs.free_blocks;
		c.resv_blocks_gcbad = 0;
		list_head *got = jffs2_gc_choose_list(&c, cs.n);
		EXPECT_EQ(got, cs.want == NONE ? nullptr : lists[cs.want]) << "n " << cs.n << " want " << cs.want;
	}
}

// With no block left to collect, a pass waits for the erasures queued
// (-EAGAIN: its caller erases one) and fails only when none is queued.
TEST(Jffs2Gc, NothingToCollectWaitsForQueuedErasures)
{
	for (bool queued : {true, false}) {
		jffs2_sb_info c = {};
		spin_lock_init(&c.erase_completion_lock);
		list_head *lists[] = {&c.bad_used_list, &c.erasable_list,      &c.very_dirty_list,
				      &c.dirty_list,	&c.clean_list,	       &c.erase_pending_list,
				      &c.erasable_pending_wbuf_list};
		for (list_head *l : lists)
			INIT_LIST_HEAD(l);
		jffs2_eraseblock pending = {};
		if (queued)
			list_add_tail(&pending.list, &c.erase_pending_list);
		EXPECT_EQ(jffs2_gc_one(&c), queued ? -EAGAIN : -EIO) << "queued " << queued;
		EXPECT_EQ(c.gcblock, nullptr);
	}
}

class Jffs2Compr : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(jffs2_compressors_init(), 0); }
	static void TearDownTestSuite() { jffs2_compressors_exit(); }
};

TEST_F(Jffs2Compr, ZlibRoundTripsAndRefusals)
{
	auto t = text(4096, 3);
	std::vector<u8> comp(4096);
	u32 s = 4096, d = 4096;
	ASSERT_EQ(jffs2_zlib_compress(t.data(), comp.data(), &s, &d), 0);
	EXPECT_EQ(s, 4096u);
	EXPECT_LT(d, 1000u);
	std::vector<u8> back(4096);
	ASSERT_EQ(jffs2_zlib_decompress(comp.data(), back.data(), d, 4096), 0);
	EXPECT_EQ(back, t);
	// Cut short: the page cannot be filled.
	EXPECT_EQ(jffs2_zlib_decompress(comp.data(), back.data(), d / 2, 4096), -EIO);
	// No room beyond the 12 reserved bytes.
	u32 s2 = 4096, d2 = 12;
	EXPECT_EQ(jffs2_zlib_compress(t.data(), comp.data(), &s2, &d2), -1);
	auto n = noise(4096, 5);
	u32 s3 = 4096, d3 = 4096;
	EXPECT_EQ(jffs2_zlib_compress(n.data(), comp.data(), &s3, &d3), -1);
}

TEST_F(Jffs2Compr, PriorityOrderAndDispatch)
{
	struct {
		const char *name;
		std::vector<u8> data;
		u16 want;
	} cases[] = {
		{"text goes to zlib", text(4096, 9), JFFS2_COMPR_ZLIB},
		{"noise is stored", noise(4096, 11), JFFS2_COMPR_NONE},
	};
	for (auto &c : cases) {
		u32 dlen = (u32)c.data.size(), clen = 3000;
		unsigned char *out = nullptr;
		u16 code = jffs2_compress(nullptr, nullptr, c.data.data(), &out, &dlen, &clen);
		EXPECT_EQ(code, c.want) << c.name;
		if (code == JFFS2_COMPR_NONE) {
			// Only what fits is consumed when stored as it is.
			EXPECT_EQ(dlen, 3000u) << c.name;
			EXPECT_EQ(out, c.data.data()) << c.name;
		}
		std::vector<u8> back(dlen);
		ASSERT_EQ(jffs2_decompress(nullptr, nullptr, code, out, back.data(), clen, dlen), 0) << c.name;
		EXPECT_EQ(0, memcmp(back.data(), c.data.data(), dlen)) << c.name;
		jffs2_free_comprbuf(out, c.data.data());
	}
	u8 in[4] = {}, out[4];
	for (u16 code : {0x04, 0x07})
		EXPECT_EQ(jffs2_decompress(nullptr, nullptr, code, in, out, 4, 4), -EIO) << code;
	// dynrubin needs its 8 probability bytes; rubinmips reads zeros as zeros.
	EXPECT_EQ(jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_DYNRUBIN, in, out, 4, 4), -EIO);
	memset(out, 0x55, sizeof(out));
	EXPECT_EQ(jffs2_decompress(nullptr, nullptr, JFFS2_COMPR_RUBINMIPS, in, out, 4, 4), 0);
	EXPECT_EQ(std::vector<u8>(out, out + 4), std::vector<u8>(4, 0));
	// The rubin coders are registered disabled: nothing is written with them.
	// Small rooms defeat zlib's stream overhead, and skewed noise has no
	// runs for rtime: only an enabled rubin coder would shrink these.
	auto skew = skewed(4096, 21);
	for (u32 room = 13; room <= 160; room++) {
		u32 dlen = 4096, clen = room;
		unsigned char *cout = nullptr;
		u16 code = jffs2_compress(nullptr, nullptr, skew.data(), &cout, &dlen, &clen);
		EXPECT_NE(code, JFFS2_COMPR_DYNRUBIN) << room;
		EXPECT_NE(code, JFFS2_COMPR_RUBINMIPS) << room;
		jffs2_free_comprbuf(cout, skew.data());
	}
	// The user byte is ignored for the known codes.
	EXPECT_EQ(jffs2_decompress(nullptr, nullptr, 0x0101, in, out, 4, 4), 0);
}

// A RAM flash with NOR rules.
struct ramflash {
	mtd_device mtd;
	std::vector<u8> mem;
};

int rf_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	auto *rf = container_of(mtd, ramflash, mtd);
	if (from < 0 || (u64)from + len > rf->mem.size())
		return -EINVAL;
	memcpy(buf, rf->mem.data() + from, len);
	*retlen = len;
	return 0;
}

int rf_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	auto *rf = container_of(mtd, ramflash, mtd);
	if (to < 0 || (u64)to + len > rf->mem.size())
		return -EINVAL;
	for (size_t i = 0; i < len; i++)
		rf->mem[to + i] &= buf[i];
	*retlen = len;
	return 0;
}

int rf_erase(mtd_device *mtd, erase_info *instr)
{
	auto *rf = container_of(mtd, ramflash, mtd);
	if (instr->addr % mtd->erasesize || instr->addr + instr->len > rf->mem.size())
		return -EINVAL;
	memset(rf->mem.data() + instr->addr, 0xff, instr->len);
	instr->state = MTD_ERASE_DONE;
	return 0;
}

struct fixture_fs {
	ramflash rf;
	jffs2_sb_info c;
	explicit fixture_fs(const std::vector<u8> &img, u32 size = 0x200000, u32 erase = 0x10000)
	{
		memset((void *)&rf.mtd, 0, sizeof(rf.mtd));
		memset((void *)&c, 0, sizeof(c));
		rf.mem.assign(size, 0xff);
		if (!img.empty())
			memcpy(rf.mem.data(), img.data(), img.size() < size ? img.size() : size);
		rf.mtd.type = MTD_NORFLASH;
		rf.mtd.flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
		rf.mtd.size = size;
		rf.mtd.erasesize = erase;
		rf.mtd.writesize = 1;
		rf.mtd.read = rf_read;
		rf.mtd.write = rf_write;
		rf.mtd.erase = rf_erase;
		c.mtd = &rf.mtd;
		c.flash_size = size;
		c.sector_size = erase;
		c.cleanmarker_size = 12;
		c.mount_ro = 1;
		c.flags = JFFS2_SB_FLAG_RO;
		mutex_init(&c.alloc_sem);
		mutex_init(&c.erase_free_sem);
		spin_lock_init(&c.erase_completion_lock);
		spin_lock_init(&c.inocache_lock);
	}
	~fixture_fs()
	{
		if (c.blocks)
			jffs2_free_mount(&c);
	}
};

std::vector<u8> slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<u8>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads a path from the root through the directory entries.
struct reader {
	jffs2_sb_info *c;
	std::vector<std::pair<jffs2_inode_info *, jffs2_raw_inode>> open;
	~reader()
	{
		for (auto &o : open) {
			jffs2_do_clear_inode(c, o.first);
			delete o.first;
		}
	}
	// Like the inode cache of the VFS: an inode is read once.
	jffs2_inode_info *get(u32 ino, jffs2_raw_inode *ri)
	{
		for (auto &o : open)
			if (o.first->inocache->ino == ino) {
				*ri = o.second;
				return o.first;
			}
		auto *f = new jffs2_inode_info();
		mutex_init(&f->sem);
		int r = jffs2_do_read_inode(c, f, ino, ri);
		if (r) {
			delete f;
			return nullptr;
		}
		open.push_back({f, *ri});
		return f;
	}
	u32 lookup(const std::string &path)
	{
		u32 ino = 1;
		std::stringstream ss(path);
		std::string part;
		while (std::getline(ss, part, '/')) {
			if (part.empty())
				continue;
			jffs2_raw_inode ri;
			jffs2_inode_info *f = get(ino, &ri);
			if (!f)
				return 0;
			u32 next = 0;
			for (auto *fd = f->dents; fd; fd = fd->next)
				if (fd->ino && part == (const char *)fd->name)
					next = fd->ino;
			if (!next)
				return 0;
			ino = next;
		}
		return ino;
	}
};

class Jffs2Image : public ::testing::TestWithParam<const char *> {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(jffs2_compressors_init(), 0); }
	static void TearDownTestSuite() { jffs2_compressors_exit(); }
};

TEST_P(Jffs2Image, EveryFileReadsAsTheTreeHoldsIt)
{
	auto img = slurp(std::string(JFFS2_IMAGES) + "/" + GetParam());
	ASSERT_FALSE(img.empty());
	fixture_fs fs(img);
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	// 2 MiB of 64 KiB blocks: 2 + (41943 + 3200 + 65535) / 65536.
	EXPECT_EQ(fs.c.resv_blocks_write, 3);
	EXPECT_EQ(fs.c.nr_blocks, 32u);
	std::ifstream man(std::string(JFFS2_IMAGES) + "/manifest.txt");
	std::string line;
	int files = 0;
	reader rd{&fs.c, {}};
	while (std::getline(man, line)) {
		std::string path = line.substr(line.rfind(' ') + 1);
		auto want = slurp(std::string(JFFS2_IMAGES) + "/tree" + path);
		u32 ino = rd.lookup(path);
		ASSERT_NE(ino, 0u) << path;
		jffs2_raw_inode ri;
		jffs2_inode_info *f = rd.get(ino, &ri);
		ASSERT_TRUE(f) << path;
		ASSERT_EQ(ri.isize, want.size()) << path;
		std::vector<u8> got(want.size() + 100, 0xaa);
		ASSERT_EQ(jffs2_read_inode_range(&fs.c, f, got.data(), 0, (u32)got.size()), 0) << path;
		EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin())) << path;
		// Past the last fragment: zeros.
		EXPECT_EQ(std::vector<u8>(got.begin() + want.size(), got.end()), std::vector<u8>(100, 0)) << path;
		files++;
	}
	EXPECT_EQ(files, 10);
	jffs2_raw_inode ri;
	// A directory lists its names in ascending name-hash order.
	jffs2_inode_info *root = rd.get(1, &ri);
	ASSERT_TRUE(root && root->dents);
	int names = 0;
	for (jffs2_full_dirent *fd = root->dents; fd->next; fd = fd->next, names++)
		EXPECT_LE(fd->nhash, fd->next->nhash) << fd->name << " before " << fd->next->name;
	EXPECT_GE(names, 3);
	u32 ino = rd.lookup("/link");
	ASSERT_NE(ino, 0u);
	jffs2_inode_info *f = rd.get(ino, &ri);
	ASSERT_TRUE(f && f->target);
	EXPECT_STREQ((const char *)f->target, "README");
}

INSTANTIATE_TEST_SUITE_P(Compressors, Jffs2Image, ::testing::Values("zlib.jffs2", "rtime.jffs2", "none.jffs2"));

// Hand-made nodes for the fragment rules.
struct builder {
	std::vector<u8> img;
	u32 version = 0;
	void pad()
	{
		while (img.size() % 4)
			img.push_back(0xff);
	}
	void dirent(u32 pino, u32 ino, const char *name, u8 type = 8)
	{
		jffs2_raw_dirent rd = {};
		u32 n = (u32)strlen(name);
		rd.magic = JFFS2_MAGIC_BITMASK;
		rd.nodetype = JFFS2_NODETYPE_DIRENT;
		rd.totlen = 40 + n;
		rd.hdr_crc = jffs2_crc(&rd, 8);
		rd.pino = pino;
		rd.version = ++version;
		rd.ino = ino;
		rd.nsize = (u8)n;
		rd.type = type;
		rd.node_crc = jffs2_crc(&rd, 32);
		rd.name_crc = jffs2_crc(name, n);
		const u8 *p = (const u8 *)&rd;
		img.insert(img.end(), p, p + 40);
		img.insert(img.end(), name, name + n);
		pad();
	}
	size_t inode(u32 ino, u32 ver, u32 ofs, u32 len, u8 fill, u32 isize, u8 compr = JFFS2_COMPR_NONE,
		     u32 mode = 0100644)
	{
		jffs2_raw_inode ri = {};
		std::vector<u8> data(compr == JFFS2_COMPR_ZERO ? 0 : len, fill);
		ri.magic = JFFS2_MAGIC_BITMASK;
		ri.nodetype = JFFS2_NODETYPE_INODE;
		ri.totlen = 68 + (u32)data.size();
		ri.hdr_crc = jffs2_crc(&ri, 8);
		ri.ino = ino;
		ri.version = ver;
		ri.mode = mode;
		ri.isize = isize;
		ri.offset = ofs;
		ri.csize = (u32)data.size();
		ri.dsize = len;
		ri.compr = compr;
		ri.data_crc = jffs2_crc(data.data(), data.size());
		ri.node_crc = jffs2_crc(&ri, 60);
		size_t at = img.size();
		const u8 *p = (const u8 *)&ri;
		img.insert(img.end(), p, p + 68);
		img.insert(img.end(), data.begin(), data.end());
		pad();
		return at;
	}
};

// A device number or a link target is the data of the inode's one node,
// which becomes its metadata node; any other shape is a damaged inode.
TEST(Jffs2Read, SpecialInodesHaveOneNodeOfTheirOwn)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	struct node {
		u32 ver, ofs, len, isize;
	};
	const struct {
		const char *name;
		u32 mode;
		std::vector<node> nodes;
		int ret;
	} cases[] = {
		{"device", 0020600, {{1, 0, 2, 2}}, 0},
		{"device rewritten", 0060600, {{1, 0, 4, 4}, {2, 0, 4, 4}}, 0},
		{"symbolic link", 0120777, {{1, 0, 9, 9}}, 0},
		{"device with a metadata node", 0020600, {{1, 0, 2, 2}, {2, 0, 0, 2}}, -EIO},
		{"device with no data", 0020600, {{1, 0, 0, 0}}, -EIO},
		{"device of two nodes", 0020600, {{1, 0, 2, 2}, {2, 100, 2, 102}}, -EIO},
		{"link of two nodes", 0120777, {{1, 0, 9, 9}, {2, 4096, 9, 4105}}, -EIO},
	};
	for (const auto &t : cases) {
		builder b;
		b.dirent(1, 2, "x", (u8)(t.mode >> 12));
		for (const auto &n : t.nodes)
			b.inode(2, n.ver, n.ofs, n.len, 'd', n.isize, JFFS2_COMPR_NONE, t.mode);
		fixture_fs fs(b.img, 0x80000, 0x10000);
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0) << t.name;
		jffs2_inode_info f = {};
		mutex_init(&f.sem);
		jffs2_raw_inode ri;
		EXPECT_EQ(jffs2_do_read_inode(&fs.c, &f, 2, &ri), t.ret) << t.name;
		if (!t.ret) {
			EXPECT_TRUE(f.metadata && f.metadata->size == t.nodes.back().len) << t.name;
			EXPECT_EQ(f.fragtree, nullptr) << t.name;
			jffs2_do_clear_inode(&fs.c, &f);
		}
	}
	jffs2_compressors_exit();
}

TEST(Jffs2Frags, VersionsResolveOverlaps)
{
	struct node {
		u32 ver, ofs, len;
		u8 fill;
		u8 compr;
	};
	struct {
		const char *name;
		std::vector<node> nodes;
		u32 isize;
		std::vector<std::pair<u32, u32>> frags; /* ofs, size */
		std::vector<std::pair<u32, u8>> bytes;	 /* offset, value */
	} cases[] = {
		{"small newer inside older", {{1, 0, 4096, 'a', 0}, {2, 100, 100, 'b', 0}}, 4096,
		 {{0, 100}, {100, 100}, {200, 3896}}, {{99, 'a'}, {100, 'b'}, {199, 'b'}, {200, 'a'}}},
		{"newer ends one byte before the older", {{1, 0, 201, 'a', 0}, {2, 100, 100, 'b', 0}}, 201,
		 {{0, 100}, {100, 100}, {200, 1}}, {{99, 'a'}, {100, 'b'}, {199, 'b'}, {200, 'a'}}},
		{"older inside newer is dropped", {{2, 0, 4096, 'a', 0}, {1, 100, 100, 'b', 0}}, 4096, {{0, 4096}},
		 {{150, 'a'}}},
		{"write past the end leaves a hole", {{1, 8192, 100, 'c', 0}}, 8292, {{0, 8192}, {8192, 100}},
		 {{0, 0}, {8191, 0}, {8192, 'c'}}},
		{"hole node reads as zeros", {{1, 0, 4096, 'a', 0}, {2, 1000, 500, 0, JFFS2_COMPR_ZERO}}, 4096,
		 {{0, 1000}, {1000, 500}, {1500, 2596}}, {{999, 'a'}, {1000, 0}, {1499, 0}, {1500, 'a'}}},
		{"isize truncates", {{1, 0, 4096, 'a', 0}, {2, 0, 0, 0, 0}}, 4096, {{0, 4096}}, {{4095, 'a'}}},
	};
	ASSERT_EQ(jffs2_compressors_init(), 0);
	for (auto &cs : cases) {
		builder b;
		b.dirent(1, 2, "f");
		u32 maxver = 0;
		for (auto &n : cs.nodes)
			maxver = n.ver > maxver ? n.ver : maxver;
		for (auto &n : cs.nodes)
			b.inode(2, n.ver, n.ofs, n.len, n.fill, n.ver == maxver ? cs.isize : 0xffff, n.compr);
		fixture_fs fs(b.img, 0x80000, 0x10000);
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0) << cs.name;
		reader rd{&fs.c, {}};
		jffs2_raw_inode ri;
		jffs2_inode_info *f = rd.get(2, &ri);
		ASSERT_TRUE(f) << cs.name;
		std::vector<std::pair<u32, u32>> got;
		for (auto *fr = f->fragtree; fr; fr = fr->next)
			got.push_back({fr->ofs, fr->size});
		EXPECT_EQ(got, cs.frags) << cs.name;
		std::vector<u8> data(cs.isize);
		ASSERT_EQ(jffs2_read_inode_range(&fs.c, f, data.data(), 0, cs.isize), 0) << cs.name;
		for (auto &bv : cs.bytes)
			EXPECT_EQ(data[bv.first], bv.second) << cs.name << " at " << bv.first;
	}
	jffs2_compressors_exit();
}

// Whether a read since the last reset touched [watch_from, watch_to).
static u32 watch_from, watch_to;
static bool watch_hit;
static int watch_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	if ((u64)from < watch_to && (u64)from + len > watch_from)
		watch_hit = true;
	return rf_read(mtd, from, len, retlen, buf);
}

// An older node that a newer good one covers whole is dropped without its
// data being read; a newer one that fails its data check leaves the older
// in place.
TEST(Jffs2Frags, OlderNodeCoveredByANewerGoodOneIsNotRead)
{
	const struct {
		const char *name;
		bool newer_bad;
		std::vector<std::pair<u32, u32>> frags;
		u8 at_150;
	} cases[] = {
		{"newer good", false, {{0, 4096}}, 'n'},
		{"newer damaged", true, {{0, 100}, {100, 100}}, 'o'},
	};
	ASSERT_EQ(jffs2_compressors_init(), 0);
	for (const auto &t : cases) {
		builder b;
		b.dirent(1, 2, "f");
		size_t older = b.inode(2, 1, 100, 100, 'o', 4096);
		size_t newer = b.inode(2, 2, 0, 4096, 'n', 4096);
		if (t.newer_bad)
			b.img[newer + 68 + 10] ^= 1;
		fixture_fs fs(b.img, 0x80000, 0x10000);
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0) << t.name;
		fs.rf.mtd.read = watch_read;
		watch_from = (u32)older + 68;
		watch_to = (u32)older + 68 + 100;
		watch_hit = false;
		reader rd{&fs.c, {}};
		jffs2_raw_inode ri;
		jffs2_inode_info *f = rd.get(2, &ri);
		ASSERT_TRUE(f) << t.name;
		EXPECT_EQ(watch_hit, t.newer_bad) << t.name;
		std::vector<std::pair<u32, u32>> got;
		for (auto *fr = f->fragtree; fr; fr = fr->next)
			got.push_back({fr->ofs, fr->size});
		EXPECT_EQ(got, t.frags) << t.name;
		u8 byte = 0;
		ASSERT_EQ(jffs2_read_inode_range(&fs.c, f, &byte, 150, 1), 0) << t.name;
		EXPECT_EQ(byte, t.at_150) << t.name;
		// Both nodes were settled: the loser is dirt, nothing is left unchecked.
		EXPECT_EQ(fs.c.unchecked_size, 0u) << t.name;
	}
	jffs2_compressors_exit();
}

// Reads of one offset after the first fail: the second read of the newest
// node, for the inode's attributes, after its nodes were gathered.
static u32 fail_second_read_at;
static int second_read_at_seen;
static int second_read_fails(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	if ((u32)from == fail_second_read_at && ++second_read_at_seen > 1) {
		*retlen = 0;
		return -EIO;
	}
	return rf_read(mtd, from, len, retlen, buf);
}

// The newest node that cannot be read again for the attributes fails the
// read and says how much came back; the cache is left for a later read.
TEST(Jffs2Read, NewestNodeUnreadableForItsAttributesFailsTheRead)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 100, 'x', 100);
	size_t newest = b.inode(2, 2, 0, 0, 0, 100);
	fixture_fs fs(b.img, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	fs.rf.mtd.read = second_read_fails;
	fail_second_read_at = (u32)newest;
	second_read_at_seen = 0;
	host_log_take();
	jffs2_inode_info f = {};
	mutex_init(&f.sem);
	jffs2_raw_inode ri;
	EXPECT_EQ(jffs2_do_read_inode(&fs.c, &f, 2, &ri), -EIO);
	EXPECT_NE(host_log_take().find("failed to read from flash: error -5, 0 of 68 bytes read"), std::string::npos);
	jffs2_inode_cache *ic = jffs2_get_ino_cache(&fs.c, 2);
	ASSERT_TRUE(ic);
	EXPECT_EQ(ic->state, INO_STATE_CHECKEDABSENT);
	fs.rf.mtd.read = rf_read;
	jffs2_inode_info again = {};
	mutex_init(&again.sem);
	ASSERT_EQ(jffs2_do_read_inode(&fs.c, &again, 2, &ri), 0);
	EXPECT_EQ(ri.isize, 100u);
	jffs2_do_clear_inode(&fs.c, &again);
	jffs2_compressors_exit();
}

// Truncation cuts the fragment at the new size and drops what lies past
// it; a last fragment that starts a page leaves its node whole to copy.
TEST(Jffs2Frags, TruncationCutsAndLeavesAPageStartPristine)
{
	struct node {
		u32 ver, ofs, len;
	};
	const struct {
		const char *name;
		std::vector<node> nodes;
		u32 size, ret;
		std::vector<std::pair<u32, u32>> frags; /* ofs, size */
		int last_state;				 /* of the last fragment's node */
	} cases[] = {
		{"one page cut short", {{1, 0, 4096}}, 100, 100, {{0, 100}}, REF_PRISTINE},
		{"cut to before a newer node", {{1, 0, 4096}, {2, 100, 100}}, 50, 50, {{0, 50}}, REF_PRISTINE},
		{"cut inside a newer node", {{1, 0, 4096}, {2, 100, 100}}, 150, 150, {{0, 100}, {100, 50}}, REF_NORMAL},
		{"second page cut short", {{1, 0, 4096}, {2, 4096, 4096}}, 5000, 5000, {{0, 4096}, {4096, 904}},
		 REF_PRISTINE},
		{"longer than the file", {{1, 0, 4096}, {2, 4096, 100}}, 6000, 4196, {{0, 4096}, {4096, 100}}, -1},
		{"to nothing", {{1, 0, 4096}}, 0, 0, {}, -1},
	};
	ASSERT_EQ(jffs2_compressors_init(), 0);
	for (const auto &t : cases) {
		builder b;
		b.dirent(1, 2, "f");
		u32 isize = 0;
		for (const auto &n : t.nodes)
			isize = std::max(isize, n.ofs + n.len);
		for (const auto &n : t.nodes)
			b.inode(2, n.ver, n.ofs, n.len, 'a', isize);
		fixture_fs fs(b.img, 0x80000, 0x10000);
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0) << t.name;
		reader rd{&fs.c, {}};
		jffs2_raw_inode ri;
		jffs2_inode_info *f = rd.get(2, &ri);
		ASSERT_TRUE(f) << t.name;
		EXPECT_EQ(jffs2_truncate_fragtree(&fs.c, f, t.size), t.ret) << t.name;
		std::vector<std::pair<u32, u32>> got;
		jffs2_node_frag *last = nullptr;
		for (auto *fr = f->fragtree; fr; fr = fr->next) {
			got.push_back({fr->ofs, fr->size});
			last = fr;
		}
		EXPECT_EQ(got, t.frags) << t.name;
		if (t.last_state >= 0) {
			ASSERT_TRUE(last && last->node) << t.name;
			EXPECT_EQ((int)ref_flags(last->node->raw), t.last_state) << t.name;
		}
	}
	jffs2_compressors_exit();
}

// A node is recorded only where its block's free space starts: one
// recorded past a gap, or over recorded nodes, stops the system before a
// later node is written over live data.
TEST(Jffs2Refs, NodeRecordedAwayFromTheFreeSpaceIsFatal)
{
	builder b;
	b.dirent(1, 2, "f");
	fixture_fs fs(b.img, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	jffs2_eraseblock *used = &fs.c.blocks[0], *blank = &fs.c.blocks[1];
	u32 free_at = used->offset + fs.c.sector_size - used->free_size;
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(&fs.c, used, 1), 0);
	EXPECT_DEATH(jffs2_link_node_ref(&fs.c, used, (free_at + 4) | REF_NORMAL, 0x20, nullptr), "");
	EXPECT_DEATH(jffs2_link_node_ref(&fs.c, used, (free_at - 4) | REF_NORMAL, 0x20, nullptr), "");
	EXPECT_DEATH(jffs2_link_node_ref(&fs.c, blank, (blank->offset + 12) | REF_NORMAL, 0x20, nullptr), "");
	jffs2_raw_node_ref *r = jffs2_link_node_ref(&fs.c, used, free_at | REF_NORMAL, 0x20, nullptr);
	ASSERT_TRUE(r);
	EXPECT_EQ(used->last_node, r);
	EXPECT_EQ(used->offset + fs.c.sector_size - used->free_size, free_at + 0x20);
}

TEST(Jffs2Scan, BadNodesBecomeDirtAndFeaturesAreChecked)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	struct {
		const char *name;
		u16 type;
		bool ro;
		int want;
	} cases[] = {
		{"incompatible", 0xe0f0, true, -EINVAL},
		{"read-only compatible on a writable mount", 0xa0f0, false, -EROFS},
		{"read-only compatible on a read-only mount", 0xa0f0, true, 0},
		{"copy", 0x60f0, false, 0},
		{"delete", 0x20f0, false, 0},
		{"obsolete incompatible", 0xc0f0, false, 0},
	};
	for (auto &cs : cases) {
		builder b;
		b.dirent(1, 2, "f");
		b.inode(2, 1, 0, 100, 'x', 100);
		jffs2_unknown_node n = {JFFS2_MAGIC_BITMASK, cs.type, 12, 0};
		n.hdr_crc = jffs2_hdr_crc(&n);
		const u8 *p = (const u8 *)&n;
		b.img.insert(b.img.end(), p, p + 12);
		fixture_fs fs(b.img, 0x80000, 0x10000);
		fs.c.mount_ro = cs.ro;
		EXPECT_EQ(jffs2_do_mount_fs(&fs.c), cs.want) << cs.name;
	}

	// An inode node whose node CRC fails is dirt: no cache is made for it.
	{
		builder b;
		b.dirent(1, 2, "f");
		size_t at = b.inode(5, 1, 0, 100, 'x', 100);
		b.img[at + 64] ^= 1;
		fixture_fs fs(b.img, 0x80000, 0x10000);
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
		EXPECT_EQ(jffs2_get_ino_cache(&fs.c, 5), nullptr);
		EXPECT_GE(fs.c.dirty_size + fs.c.wasted_size, 168u);
	}

	// A directory entry claiming more bytes than the scan window holds (its
	// header CRC covers that length) does not end the mount: the scan goes
	// on past it to the file's data.
	{
		builder b;
		b.dirent(1, 2, "f");
		size_t at = b.img.size();
		b.dirent(1, 3, "g");
		jffs2_raw_dirent *rd = (jffs2_raw_dirent *)&b.img[at];
		rd->totlen = 5000;
		rd->hdr_crc = jffs2_crc(rd, 8);
		rd->node_crc = jffs2_crc(rd, 32);
		b.img.resize(at + 5000, 0);
		b.inode(2, 1, 0, 100, 'x', 100);
		fixture_fs fs(b.img, 0x80000, 0x10000);
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
		reader rd2{&fs.c, {}};
		jffs2_raw_inode ri;
		jffs2_inode_info *f = rd2.get(rd2.lookup("/f"), &ri);
		ASSERT_TRUE(f);
		u8 buf[100];
		ASSERT_EQ(jffs2_read_inode_range(&fs.c, f, buf, 0, 100), 0);
		EXPECT_EQ(buf[99], 'x');
	}

	// A node with a bad header CRC, a misaligned tail and a bad magic: the
	// file system still mounts and the good file reads.
	builder b;
	b.dirent(1, 2, "f");
	size_t at = b.inode(2, 1, 0, 100, 'x', 100);
	b.inode(2, 2, 0, 100, 'y', 100);
	b.img[at + 8] ^= 1; /* hdr_crc of the first inode node */
	for (int i = 0; i < 15; i++)
		b.img.insert(b.img.end(), {0x34, 0x12, 0, 0});
	fixture_fs fs(b.img, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	reader rd{&fs.c, {}};
	jffs2_raw_inode ri;
	jffs2_inode_info *f = rd.get(2, &ri);
	ASSERT_TRUE(f);
	u8 buf[100];
	ASSERT_EQ(jffs2_read_inode_range(&fs.c, f, buf, 0, 100), 0);
	EXPECT_EQ(buf[0], 'y');
	// The block being filled keeps its dirt as wasted space.
	EXPECT_GT(fs.c.dirty_size + fs.c.wasted_size, 100u);
	jffs2_compressors_exit();
}

// Complaints about one block stop after ten, and the tenth says so.
TEST(Jffs2Scan, TenComplaintsABlockThenOneNoticeOfSilence)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	for (int bad : {9, 10, 15}) {
		builder b;
		b.dirent(1, 2, "f");
		b.inode(2, 1, 0, 100, 'x', 100);
		for (int i = 0; i < bad; i++)
			b.img.insert(b.img.end(), {0x34, 0x12, 0, 0});
		fixture_fs fs(b.img, 0x80000, 0x10000);
		host_log_take();
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0) << bad;
		std::string log = host_log_take();
		auto count = [&](const char *what) {
			int n = 0;
			for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
				n++;
			return n;
		};
		EXPECT_EQ(count("Magic bitmask 0x1985 not found"), std::min(bad, 10)) << bad;
		EXPECT_EQ(count("Further such events for this erase block will not be printed"), bad >= 10 ? 1 : 0) << bad;
	}
	jffs2_compressors_exit();
}

static bool on_list_for_test(const list_head *entry, const list_head *head)
{
	for (const list_head *q = head->next; q != head; q = q->next)
		if (q == entry)
			return true;
	return false;
}

// How far into each erase block the scan read.
static std::vector<u32> scan_reach;
static int reach_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	u32 blk = (u32)(from / mtd->erasesize);
	if (blk < scan_reach.size() && from + len - (u64)blk * mtd->erasesize > scan_reach[blk])
		scan_reach[blk] = (u32)(from + len - (u64)blk * mtd->erasesize);
	return rf_read(mtd, from, len, retlen, buf);
}

// A block whose first 1024 bytes are all ones is empty whatever follows
// (nodes there are what an erase cut short left behind: they must not come
// back), and a block holding only its clean marker is known free from its
// start: neither is read to its end.
TEST(Jffs2Scan, BlocksStartingAllOnesAreTakenAtTheirStart)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 100, 'x', 100);
	b.img.resize(0x10000 + 1024, 0xff);
	b.dirent(1, 3, "stale");
	b.inode(3, 1, 0, 100, 'y', 100);
	b.img.resize(0x20000, 0xff);
	jffs2_unknown_node cm = {JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_CLEANMARKER, 12, 0};
	cm.hdr_crc = jffs2_hdr_crc(&cm);
	const u8 *p = (const u8 *)&cm;
	b.img.insert(b.img.end(), p, p + 12);
	fixture_fs fs(b.img, 0x80000, 0x10000);
	fs.rf.mtd.read = reach_read;
	scan_reach.assign(8, 0);
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	EXPECT_EQ(jffs2_get_ino_cache(&fs.c, 3), nullptr);
	EXPECT_TRUE(on_list_for_test(&fs.c.blocks[1].list, &fs.c.erase_pending_list));
	EXPECT_TRUE(on_list_for_test(&fs.c.blocks[2].list, &fs.c.free_list));
	EXPECT_EQ(fs.c.blocks[2].free_size, 0x10000u - 12);
	for (u32 i = 1; i < 8; i++)
		EXPECT_LE(scan_reach[i], 4096u) << "block " << i << " read to " << scan_reach[i];
	reader rd{&fs.c, {}};
	EXPECT_EQ(rd.lookup("/f"), 2u);
	EXPECT_EQ(rd.lookup("/stale"), 0u);
	jffs2_compressors_exit();
}

// Inodes no name reaches are removed at mount and keep no cache: a directory
// whose own entry was superseded on flash (that node is obsolete but still
// on its chain), and the file only it named. Erasing the block frees the
// superseded records still on a live inode's chain without leaving them
// there. Releasing an unlinked inode leaves no cache a file handle could
// still reach.
TEST(Jffs2Scan, UnlinkedInodesLeaveNoCacheBehind)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 5, "g");
	b.dirent(3, 4, "x");
	b.dirent(3, 4, "x");
	b.inode(4, 1, 0, 1000, 'x', 1000);
	b.img.resize(0x10000, 0xff);
	b.dirent(1, 5, "g");
	b.inode(5, 1, 0, 100, 'g', 100);
	b.dirent(1, 6, "h");
	b.inode(6, 1, 0, 100, 'h', 100);
	fixture_fs fs(b.img, 0x80000, 0x10000);
	fs.c.mount_ro = 0;
	fs.c.flags = 0;
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	EXPECT_EQ(jffs2_get_ino_cache(&fs.c, 3), nullptr);
	EXPECT_EQ(jffs2_get_ino_cache(&fs.c, 4), nullptr);
	EXPECT_EQ(fs.c.blocks[0].used_size + fs.c.blocks[0].unchecked_size, 0u);
	// Once mounted, a chain holds live nodes only: the superseded entry of
	// "g" is off the root's, so no erase frees a record under a reader.
	jffs2_raw_node_ref *chain_end = (jffs2_raw_node_ref *)jffs2_get_ino_cache(&fs.c, 1);
	for (jffs2_raw_node_ref *r = jffs2_get_ino_cache(&fs.c, 1)->nodes; r && r != chain_end; r = r->next_in_ino)
		EXPECT_FALSE(ref_obsolete(r)) << "obsolete node at " << ref_offset(r) << " on the root's chain";
	// An emptied block may be left for later (the tick is 0 here).
	while (!list_empty(&fs.c.erasable_list)) {
		list_head *e = fs.c.erasable_list.next;
		list_del(e);
		list_add_tail(e, &fs.c.erase_pending_list);
		fs.c.nr_erasing_blocks++;
	}
	EXPECT_EQ(jffs2_erase_pending_blocks(&fs.c, 8), 7);
	jffs2_inode_cache *root = jffs2_get_ino_cache(&fs.c, 1);
	ASSERT_TRUE(root);
	int on_chain = 0;
	for (jffs2_raw_node_ref *r = root->nodes; r && r != (jffs2_raw_node_ref *)root; r = r->next_in_ino) {
		EXPECT_GE(ref_offset(r), 0x10000u) << "an erased record is still on the root's chain";
		on_chain++;
	}
	EXPECT_EQ(on_chain, 2);
	{
		reader rd{&fs.c, {}};
		EXPECT_EQ(rd.lookup("/g"), 5u);
	}

	// Released after its last name went, the inode's nodes and cache go.
	jffs2_inode_info f = {};
	mutex_init(&f.sem);
	jffs2_raw_inode ri;
	ASSERT_EQ(jffs2_do_read_inode(&fs.c, &f, 5, &ri), 0);
	u32 used = fs.c.used_size + fs.c.unchecked_size;
	f.inocache->pino_nlink = 0;
	jffs2_do_clear_inode(&fs.c, &f);
	EXPECT_EQ(f.inocache, nullptr);
	EXPECT_EQ(jffs2_get_ino_cache(&fs.c, 5), nullptr);
	EXPECT_EQ(fs.c.used_size + fs.c.unchecked_size, used - 168);
	jffs2_inode_info again = {};
	mutex_init(&again.sem);
	EXPECT_EQ(jffs2_do_read_inode(&fs.c, &again, 5, &ri), -ENOENT);

	// The last node of an unlinked inode no one has in memory goes with its
	// cache.
	jffs2_inode_cache *ic = jffs2_get_ino_cache(&fs.c, 6);
	ASSERT_TRUE(ic && ic->nodes);
	ic->pino_nlink = 0;
	jffs2_mark_node_obsolete(&fs.c, ic->nodes);
	EXPECT_EQ(jffs2_get_ino_cache(&fs.c, 6), nullptr);
	jffs2_compressors_exit();
}

// What the space totals say while the device erases a block.
namespace {
struct erase_view {
	jffs2_sb_info *c;
	u32 erasing, dirty, free, sum, block_sizes;
	bool on_erasing_list;
} erase_seen;
void see_erase(erase_info *instr)
{
	jffs2_sb_info *c = erase_seen.c;
	jffs2_eraseblock *jeb = &c->blocks[instr->addr / c->sector_size];
	erase_seen.erasing = c->erasing_size;
	erase_seen.dirty = c->dirty_size;
	erase_seen.free = c->free_size;
	erase_seen.sum = c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
			 c->unchecked_size;
	erase_seen.block_sizes = jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size;
	erase_seen.on_erasing_list = c->erasing_list.next == &jeb->list;
}
} // namespace

TEST(Jffs2Erase, ErasedBlocksGetCleanMarkersAndScanAsFree)
{
	// A blank medium: every block waits to be erased once.
	fixture_fs fs(std::vector<u8>(), 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	EXPECT_EQ(fs.c.nr_erasing_blocks, 8u);
	EXPECT_EQ(fs.c.nr_free_blocks, 0u);
	// While the device erases a block, that block's space is counted as
	// being erased and nowhere else; it is still one of the erasing blocks.
	fs.rf.mtd.erase = [](mtd_device *mtd, erase_info *instr) {
		see_erase(instr);
		return rf_erase(mtd, instr);
	};
	erase_seen = {&fs.c};
	u32 pending_space = fs.c.dirty_size + fs.c.free_size + fs.c.wasted_size;
	EXPECT_EQ(jffs2_erase_pending_blocks(&fs.c, 1), 1);
	EXPECT_EQ(erase_seen.erasing, 0x10000u);
	EXPECT_EQ(erase_seen.dirty + erase_seen.free, pending_space - 0x10000);
	EXPECT_EQ(erase_seen.sum, 0x80000u);
	EXPECT_EQ(erase_seen.block_sizes, 0u);
	EXPECT_TRUE(erase_seen.on_erasing_list);
	EXPECT_EQ(fs.c.erasing_size, 0u);
	EXPECT_EQ(fs.c.nr_erasing_blocks, 7u);
	EXPECT_EQ(jffs2_erase_pending_blocks(&fs.c, 8), 7);
	EXPECT_EQ(fs.c.nr_free_blocks, 8u);
	EXPECT_EQ(fs.c.erasing_size, 0u);
	EXPECT_EQ(fs.c.free_size, 8u * (0x10000 - 12));
	jffs2_unknown_node want = {JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_CLEANMARKER, 12, 0};
	want.hdr_crc = jffs2_crc(&want, 8);
	for (u32 b = 0; b < 8; b++)
		EXPECT_EQ(0, memcmp(fs.rf.mem.data() + b * 0x10000, &want, 12)) << b;
	// Scanned again, the marked blocks are free at once.
	fixture_fs again(fs.rf.mem, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&again.c), 0);
	EXPECT_EQ(again.c.nr_free_blocks, 8u);
	EXPECT_EQ(again.c.nr_erasing_blocks, 0u);
	EXPECT_EQ(again.c.used_size, 8u * 12);

	// A block that does not read back as all ones after its erase is not
	// used: it goes to the bad list without a clean marker.
	fixture_fs stuck(std::vector<u8>(), 0x80000, 0x10000);
	stuck.rf.mtd.erase = [](mtd_device *mtd, erase_info *instr) {
		int r = rf_erase(mtd, instr);
		if (instr->addr == 0x20000)
			container_of(mtd, ramflash, mtd)->mem[0x20000 + 0x1234] = 0xfe;
		return r;
	};
	ASSERT_EQ(jffs2_do_mount_fs(&stuck.c), 0);
	EXPECT_EQ(jffs2_erase_pending_blocks(&stuck.c, 8), 7);
	EXPECT_EQ(stuck.c.nr_free_blocks, 7u);
	EXPECT_EQ(stuck.c.nr_erasing_blocks, 0u);
	EXPECT_EQ(stuck.c.bad_size, 0x10000u);
	EXPECT_EQ(stuck.c.erasing_size, 0u);
	bool on_bad = false;
	for (list_head *p = stuck.c.bad_list.next; p != &stuck.c.bad_list; p = p->next)
		on_bad |= p == &stuck.c.blocks[2].list;
	EXPECT_TRUE(on_bad);
	EXPECT_NE(0, memcmp(stuck.rf.mem.data() + 0x20000, &want, 12));

	// Nor is one whose clean marker cannot be written.
	fixture_fs unmarked(std::vector<u8>(), 0x80000, 0x10000);
	unmarked.rf.mtd.write = [](mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
		*retlen = 0;
		return to == 0x30000 ? -EIO : rf_write(mtd, to, len, retlen, buf);
	};
	ASSERT_EQ(jffs2_do_mount_fs(&unmarked.c), 0);
	EXPECT_EQ(jffs2_erase_pending_blocks(&unmarked.c, 8), 7);
	EXPECT_EQ(unmarked.c.nr_erasing_blocks, 0u);
	EXPECT_EQ(unmarked.c.bad_size, 0x10000u);
	EXPECT_EQ(unmarked.c.erasing_size, 0u);
	EXPECT_EQ(unmarked.c.free_size, 7u * (0x10000 - 12));

	// A device busy for the moment (or short of memory) is no bad block:
	// the erase waits for the next round.
	fixture_fs busy(std::vector<u8>(), 0x80000, 0x10000);
	// The refused block waits first in the queue, its space all dirt.
	busy.rf.mtd.erase = [](mtd_device *, erase_info *) { return -EAGAIN; };
	ASSERT_EQ(jffs2_do_mount_fs(&busy.c), 0);
	jffs2_eraseblock *first = list_entry(busy.c.erase_pending_list.next, jffs2_eraseblock, list);
	EXPECT_EQ(jffs2_erase_pending_blocks(&busy.c, 8), 0);
	EXPECT_EQ(busy.c.nr_erasing_blocks, 8u);
	EXPECT_EQ(busy.c.bad_size, 0u);
	EXPECT_EQ(busy.c.erasing_size, 0u);
	EXPECT_EQ(busy.c.erase_pending_list.next, &first->list);
	EXPECT_EQ(first->dirty_size, 0x10000u);
	EXPECT_EQ(first->free_size + first->wasted_size, 0u);
	busy.rf.mtd.erase = rf_erase;
	EXPECT_EQ(jffs2_erase_pending_blocks(&busy.c, 8), 8);
}

// A block left with no live node is queued for erasure and marks the super
// block dirty, whether its last node went obsolete or the collector took it
// from erasable_list: the periodic super-block write is what erases it.
static super_block trigger_sb;
// The file in the block is unlinked, and its nodes and name go.
static void obsolete_block(jffs2_sb_info *c, jffs2_eraseblock *jeb, u32 ino)
{
	jffs2_get_ino_cache(c, ino)->pino_nlink = 0;
	mutex_lock(&c->alloc_sem);
	for (jffs2_raw_node_ref *r = jeb->first_node, *next; r; r = next) {
		next = r->next_phys;
		jffs2_mark_node_obsolete(c, r);
	}
	mutex_unlock(&c->alloc_sem);
}
TEST(Jffs2Erase, EmptiedBlockMarksTheSuperBlockForItsErase)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 2000, 'x', 2000);
	b.img.resize(0x10000, 0xff);
	b.dirent(1, 3, "g");
	b.inode(3, 1, 0, 2000, 'y', 2000);
	b.img.resize(0x20000, 0xff);
	b.dirent(1, 4, "h");
	b.inode(4, 1, 0, 100, 'z', 100);
	fixture_fs fs(b.img, 0x80000, 0x10000);
	fs.c.mount_ro = 0;
	fs.c.flags = 0;
	memset((void *)&trigger_sb, 0, sizeof(trigger_sb));
	fs.c.os_priv = &trigger_sb;
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	EXPECT_EQ(trigger_sb.s_dirt, 1) << "the mount queued blank blocks";
	EXPECT_EQ(jffs2_erase_pending_blocks(&fs.c, 8), 5);
	ASSERT_EQ(fs.c.nextblock, &fs.c.blocks[2]);

	// On the tick that leaves an emptied block for later, the collector
	// queues it.
	jffs2_eraseblock *jeb = &fs.c.blocks[1];
	trigger_sb.s_dirt = 0;
	obsolete_block(&fs.c, jeb, 3);
	ASSERT_TRUE(on_list_for_test(&jeb->list, &fs.c.erasable_list));
	int ret = 0;
	mutex_lock(&fs.c.alloc_sem);
	for (int i = 0; i < 10 && !ret && !on_list_for_test(&jeb->list, &fs.c.erase_pending_list); i++)
		ret = jffs2_gc_pass_locked(&fs.c);
	mutex_unlock(&fs.c.alloc_sem);
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(on_list_for_test(&jeb->list, &fs.c.erase_pending_list));
	EXPECT_EQ(trigger_sb.s_dirt, 1) << "taken from erasable_list";
	EXPECT_EQ(jffs2_erase_pending_blocks(&fs.c, 8), 1);

	jeb = &fs.c.blocks[0];
	trigger_sb.s_dirt = 0;
	jiffies = 1;
	obsolete_block(&fs.c, jeb, 2);
	jiffies = 0;
	EXPECT_TRUE(on_list_for_test(&jeb->list, &fs.c.erase_pending_list));
	EXPECT_EQ(fs.c.nr_erasing_blocks, 1u);
	EXPECT_EQ(trigger_sb.s_dirt, 1) << "its last node obsoleted";
	fs.c.os_priv = nullptr;
	gc_inodes_clear(&fs.c);
	jffs2_compressors_exit();
}

// With no free block left, a reservation takes a block left for later off
// erasable_list only when no erase is already queued to free one; taking
// it queues it for erasure and marks the super block dirty.
TEST(Jffs2Write, BlockLeftForLaterIsTakenOnlyWhenNoEraseIsQueued)
{
	for (u32 blocks : {8u, 1u}) {
		fixture_fs fs(std::vector<u8>(), blocks * 0x10000, 0x10000);
		memset((void *)&trigger_sb, 0, sizeof(trigger_sb));
		fs.c.os_priv = &trigger_sb;
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
		ASSERT_EQ(fs.c.nr_erasing_blocks, blocks);
		jffs2_eraseblock *later = &fs.c.blocks[blocks - 1];
		list_del(&later->list);
		list_add_tail(&later->list, &fs.c.erasable_list);
		fs.c.nr_erasing_blocks--;
		trigger_sb.s_dirt = 0;
		u32 len = 0;
		mutex_lock(&fs.c.alloc_sem);
		EXPECT_EQ(jffs2_reserve_space_gc(&fs.c, 68, &len), 0) << blocks;
		mutex_unlock(&fs.c.alloc_sem);
		EXPECT_EQ(len, 0x10000u - 12) << blocks;
		if (blocks > 1) {
			EXPECT_TRUE(on_list_for_test(&later->list, &fs.c.erasable_list));
			EXPECT_NE(fs.c.nextblock, later);
			EXPECT_EQ(fs.c.nr_erasing_blocks, blocks - 2);
			EXPECT_EQ(trigger_sb.s_dirt, 0);
		} else {
			EXPECT_EQ(fs.c.nextblock, later);
			EXPECT_EQ(fs.c.nr_erasing_blocks, 0u);
			EXPECT_EQ(trigger_sb.s_dirt, 1);
		}
		fs.c.os_priv = nullptr;
	}
}

// A node moved by collection leaves its old copy behind until the block is
// erased; deleting the entry afterwards obsoletes the moved copy in place,
// and a scan before the erase must not bring the entry back.
TEST(Jffs2Gc, MovedEntryDeletedInPlaceStaysDeletedOnRescan)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 100, 'x', 100);
	fixture_fs fs(b.img, 0x80000, 0x10000);
	fs.c.mount_ro = 0;
	fs.c.flags = 0;
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	EXPECT_GT(jffs2_erase_pending_blocks(&fs.c, 8), 0);
	jffs2_eraseblock *jeb = &fs.c.blocks[0];
	if (fs.c.nextblock == jeb)
		fs.c.nextblock = nullptr;
	else
		list_del(&jeb->list);
	fs.c.gcblock = jeb;
	jeb->gc_node = jeb->first_node;
	for (int i = 0; i < 10 && fs.c.gcblock == jeb; i++)
		ASSERT_EQ(jffs2_gc_pass_locked(&fs.c), 0);
	ASSERT_EQ(fs.c.gcblock, nullptr);
	gc_inodes_clear(&fs.c);
	// Block 0 waits for its erase; the entry now lives elsewhere.
	jffs2_inode_cache *root = jffs2_get_ino_cache(&fs.c, 1);
	ASSERT_TRUE(root);
	jffs2_raw_node_ref *moved = nullptr;
	for (jffs2_raw_node_ref *r = root->nodes; r && r != (jffs2_raw_node_ref *)root; r = r->next_in_ino)
		if (!ref_obsolete(r))
			moved = r;
	ASSERT_TRUE(moved);
	EXPECT_GE(ref_offset(moved), 0x10000u);
	jffs2_mark_node_obsolete(&fs.c, moved);

	fixture_fs again(fs.rf.mem, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&again.c), 0);
	reader rd{&again.c, {}};
	EXPECT_EQ(rd.lookup("/f"), 0u) << "the deleted entry came back from the copy left by collection";
	jffs2_compressors_exit();
}

// Mounts an image writable with the rest of the medium erased, and
// collects block 0 until it has nothing live left.
struct gc_fixture : fixture_fs {
	explicit gc_fixture(const std::vector<u8> &img, bool bit_writeable = true) : fixture_fs(img, 0x80000, 0x10000)
	{
		if (!bit_writeable)
			rf.mtd.flags &= ~MTD_BIT_WRITEABLE;
		c.mount_ro = 0;
		c.flags = 0;
	}
	// after_check: run once the passes have checked the nodes' CRCs.
	void collect(u32 block, void (*after_check)(gc_fixture &) = nullptr)
	{
		ASSERT_EQ(jffs2_do_mount_fs(&c), 0);
		EXPECT_GT(jffs2_erase_pending_blocks(&c, 8), 0);
		jffs2_eraseblock *jeb = &c.blocks[block];
		if (c.nextblock == jeb)
			c.nextblock = nullptr;
		else
			list_del(&jeb->list);
		c.gcblock = jeb;
		jeb->gc_node = jeb->first_node;
		if (after_check) {
			// One inode is checked per pass.
			for (int i = 0; i < 10 && c.unchecked_size; i++)
				ASSERT_EQ(jffs2_gc_pass_locked(&c), 0);
			ASSERT_EQ(c.unchecked_size, 0u);
			after_check(*this);
		}
		for (int i = 0; i < 100 && c.gcblock == jeb; i++)
			ASSERT_EQ(jffs2_gc_pass_locked(&c), 0) << i;
		ASSERT_EQ(c.gcblock, nullptr);
		gc_inodes_clear(&c);
		// An emptied block may be left for later (the tick is 0 here).
		while (!list_empty(&c.erasable_list)) {
			list_head *e = c.erasable_list.next;
			list_del(e);
			list_add_tail(e, &c.erase_pending_list);
			c.nr_erasing_blocks++;
		}
		ASSERT_EQ(jffs2_erase_pending_blocks(&c, 8), 1);
	}
};

u32 live_inode_nodes(jffs2_sb_info *c, u32 ino)
{
	u32 n = 0;
	jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
	for (jffs2_raw_node_ref *r = ic ? ic->nodes : nullptr; r && r != (jffs2_raw_node_ref *)ic; r = r->next_in_ino) {
		jffs2_unknown_node h;
		size_t retlen;
		EXPECT_EQ(jffs2_flash_read(c, ref_offset(r), sizeof(h), &retlen, (u8 *)&h), 0);
		if (!ref_obsolete(r) && h.nodetype == JFFS2_NODETYPE_INODE)
			n++;
	}
	return n;
}

// Collection rewrites what an inode still uses instead of copying nodes:
// a partly superseded page becomes one node, small nodes of a page merge
// (but not with a clean neighbour elsewhere at the page start), a partly
// superseded hole keeps its version under the data over it, and the
// attribute node is written anew until data nodes take its place.
TEST(Jffs2Gc, RewritesKeepTheFileAndShedSupersededNodes)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 8, 0, 0, 0, 20480);
	b.inode(2, 1, 0, 4096, 'a', 4096);
	b.inode(2, 2, 100, 10, 'b', 4096);
	b.inode(2, 4, 4196, 100, 'q', 4296);
	b.inode(2, 5, 4296, 100, 'r', 4396);
	b.inode(2, 6, 8192, 12288, 0, 20480, JFFS2_COMPR_ZERO);
	b.inode(2, 7, 12288, 8, 'h', 20480);
	b.img.resize(0x10000, 0xff);
	b.inode(2, 3, 4096, 100, 'p', 4196);
	std::vector<u8> want(20480, 0);
	memset(want.data(), 'a', 4096);
	memset(want.data() + 100, 'b', 10);
	memset(want.data() + 4096, 'p', 100);
	memset(want.data() + 4196, 'q', 100);
	memset(want.data() + 4296, 'r', 100);
	memset(want.data() + 12288, 'h', 8);

	gc_fixture fs(b.img);
	fs.collect(0);
	fixture_fs again(fs.rf.mem, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&again.c), 0);
	reader rd{&again.c, {}};
	jffs2_raw_inode ri;
	jffs2_inode_info *f = rd.get(2, &ri);
	ASSERT_TRUE(f);
	EXPECT_EQ(ri.isize, 20480u);
	std::vector<u8> got(20480);
	ASSERT_EQ(jffs2_read_inode_range(&again.c, f, got.data(), 0, 20480), 0);
	for (u32 i = 0; i < 20480; i++)
		ASSERT_EQ(got[i], want[i]) << "at " << i;
	// Page 0, page 1's own first piece and the other two merged, the hole
	// and the data over it; the new data nodes carry the attributes.
	EXPECT_EQ(live_inode_nodes(&again.c, 2), 5u);
	EXPECT_EQ(rd.lookup("/f"), 2u);
	jffs2_compressors_exit();
}

// A node that no longer passes its checks is rewritten from what the
// inode holds, not copied: here an entry whose name CRC went bad on flash
// after the mount checked it.
TEST(Jffs2Gc, DamagedWholeNodeIsRewrittenNotCopied)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 100, 'x', 100);
	gc_fixture fs(b.img);
	fs.collect(0, [](gc_fixture &g) { g.rf.mem[36] ^= 0x55; /* the entry's name_crc */ });
	fixture_fs again(fs.rf.mem, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&again.c), 0);
	reader rd{&again.c, {}};
	EXPECT_EQ(rd.lookup("/f"), 2u);
	jffs2_compressors_exit();
}

// A collection write that fails is retried at the next position with the
// node's own version: a hole over three pages rewritten above the data
// written over it since would hide that data.
int gc_write_skips, gc_write_failures;
int gc_failing_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	if (gc_write_skips)
		gc_write_skips--;
	else if (gc_write_failures) {
		gc_write_failures--;
		*retlen = 0;
		return -EIO;
	}
	return rf_write(mtd, to, len, retlen, buf);
}

TEST(Jffs2Gc, FailedRewriteIsRetriedWithItsVersion)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.inode(2, 1, 0, 12288, 0, 12288, JFFS2_COMPR_ZERO);
	b.img.resize(0x10000, 0xff);
	b.dirent(1, 2, "f");
	b.inode(2, 2, 4096, 8, 'a', 12288);
	gc_fixture fs(b.img);
	gc_write_failures = 0;
	fs.rf.mtd.write = gc_failing_write;
	// The first write clears the clean marker's accurate bit in the block
	// written next; the second is the hole's.
	fs.collect(0, [](gc_fixture &) {
		gc_write_skips = 1;
		gc_write_failures = 1;
	});
	EXPECT_EQ(gc_write_failures, 0);
	fixture_fs again(fs.rf.mem, 0x80000, 0x10000);
	ASSERT_EQ(jffs2_do_mount_fs(&again.c), 0);
	reader rd{&again.c, {}};
	jffs2_raw_inode ri;
	jffs2_inode_info *f = rd.get(2, &ri);
	ASSERT_TRUE(f);
	std::vector<u8> got(12288);
	ASSERT_EQ(jffs2_read_inode_range(&again.c, f, got.data(), 0, 12288), 0);
	for (u32 i = 0; i < 12288; i++)
		ASSERT_EQ(got[i], i >= 4096 && i < 4104 ? 'a' : 0) << "at " << i;
	jffs2_compressors_exit();
}

// A writer short of free blocks collects until it has them, unless a
// signal is pending: then it stops after a pass with -EINTR.
TEST(Jffs2Gc, ReservationCollectsUntilFreeOrSignalled)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	struct {
		bool signalled;
		int want;
	} cases[] = {{false, 0}, {true, -EINTR}};
	for (auto &cs : cases) {
		// Four blocks of superseded versions of one page: dirt to collect.
		builder b;
		b.dirent(1, 2, "f");
		u32 v = 0;
		for (u32 blk = 0; blk < 4; blk++) {
			while (b.img.size() % 0x10000 + 68 + 4096 <= 0x10000) {
				v++;
				b.inode(2, v, 0, 4096, (u8)('a' + v % 26), 4096);
			}
			b.img.resize((blk + 1) * 0x10000, 0xff);
		}
		gc_fixture fs(b.img);
		ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
		EXPECT_GT(jffs2_erase_pending_blocks(&fs.c, 8), 0);
		ASSERT_GE(fs.c.dirty_size + fs.c.unchecked_size, 2 * fs.c.sector_size);
		fs.c.resv_blocks_write = fs.c.nr_free_blocks + fs.c.nr_erasing_blocks + 1;
		if (cs.signalled)
			set_tsk_thread_flag(current, THR_SIGPENDING);
		u32 len = 0;
		int ret = jffs2_reserve_space(&fs.c, 100, &len, ALLOC_NORMAL);
		clear_tsk_thread_flag(current, THR_SIGPENDING);
		EXPECT_EQ(ret, cs.want) << "signalled " << cs.signalled;
		if (!ret) {
			EXPECT_GE(len, 100u);
			EXPECT_GE(fs.c.nr_free_blocks + fs.c.nr_erasing_blocks, fs.c.resv_blocks_write);
			mutex_unlock(&fs.c.alloc_sem);
		}
		EXPECT_FALSE(mutex_is_locked(&fs.c.alloc_sem));
		gc_inodes_clear(&fs.c);
	}
	jffs2_compressors_exit();
}

// Near the write reserve, dirt in blocks already queued for erasure is no
// space collection can win (those blocks count as free ones already): a

// A summary with its locks and block lists set up and nothing on them, for
// the reservation cases.
static void reservation_sb_init(jffs2_sb_info &c, u32 sector, u32 sectors)
{
	memset((void *)&c, 0, sizeof(c));
	c.sector_size = sector;
	c.flash_size = sectors * sector;
	mutex_init(&c.alloc_sem);
	mutex_init(&c.erase_free_sem);
	spin_lock_init(&c.erase_completion_lock);
	spin_lock_init(&c.inocache_lock);
	list_head *lists[] = {&c.free_list,	     &c.erasable_list, &c.erase_pending_list,
			      &c.erasable_pending_wbuf_list, &c.erasing_list,  &c.dirty_list,
			      &c.very_dirty_list,	     &c.clean_list,    &c.bad_used_list};
	for (list_head *l : lists)
		INIT_LIST_HEAD(l);
}

// A reservation of 100 bytes at prio answers want; a granted one holds the
// allocation lock with the whole block left, which this lets go.
static void expect_reservation(jffs2_sb_info &c, int prio, int want)
{
	u32 len = 0;
	EXPECT_EQ(jffs2_reserve_space(&c, 100, &len, prio), want) << prio;
	if (!want) {
		EXPECT_EQ(len, c.sector_size);
		mutex_unlock(&c.alloc_sem);
	}
	EXPECT_FALSE(mutex_is_locked(&c.alloc_sem));
}
// write is refused at once, a deletion goes ahead within its own reserve.
TEST(Jffs2Gc, ReservationLeavesQueuedDirtOut)
{
	const u32 S = 0x10000;
	struct {
		int prio;
		int want;
	} cases[] = {{ALLOC_NORMAL, -ENOSPC}, {ALLOC_DELETION, 0}};
	for (auto &cs : cases) {
		jffs2_sb_info c;
		reservation_sb_init(c, S, 8);
		ramflash rf;
		memset((void *)&rf.mtd, 0, sizeof(rf.mtd));
		c.mtd = &rf.mtd;
		jffs2_eraseblock blocks[5] = {};
		// Two blocks of dirt waiting for erasure, two nearly all dirt but
		// for one live node, and the block being filled, still empty. All
		// dirt counted, there would be enough to collect.
		for (int i = 0; i < 2; i++) {
			blocks[i].dirty_size = S;
			list_add_tail(&blocks[i].list, &c.erase_pending_list);
		}
		for (int i = 2; i < 4; i++) {
			blocks[i].dirty_size = S - 0x100;
			blocks[i].used_size = 0x100;
			list_add_tail(&blocks[i].list, &c.very_dirty_list);
		}
		blocks[4].free_size = S;
		for (u32 i = 0; i < 5; i++)
			blocks[i].offset = i * S;
		c.blocks = blocks;
		c.nr_blocks = 5;
		c.nextblock = &blocks[4];
		c.nr_erasing_blocks = 2;
		c.dirty_size = 4 * S - 0x200;
		c.used_size = 0x200;
		c.free_size = S;
		c.resv_blocks_write = 3;
		c.resv_blocks_deletion = 2;
		c.nospc_dirty_size = 2 * S;
		expect_reservation(c, cs.prio, cs.want);
		// Nothing was collected or erased.
		EXPECT_EQ(c.gcblock, nullptr);
		EXPECT_EQ(c.very_dirty_list.next, &blocks[2].list);
		EXPECT_EQ(c.nr_erasing_blocks, 2u);
		EXPECT_EQ(c.erase_pending_list.next, &blocks[0].list);
		jffs2_free_raw_node_refs(&c);
	}
}

// Dirt counted but no block to collect and none queued for erasure: the
// pass fails, which a write sees as no space and a deletion within its own
// reserve goes past.
TEST(Jffs2Gc, ReservationWithNothingToCollect)
{
	const u32 S = 0x10000;
	struct {
		int prio;
		int want;
	} cases[] = {{ALLOC_NORMAL, -ENOSPC}, {ALLOC_DELETION, 0}};
	for (auto &cs : cases) {
		jffs2_sb_info c;
		reservation_sb_init(c, S, 4);
		jffs2_eraseblock block = {};
		block.free_size = S;
		c.blocks = &block;
		c.nr_blocks = 1;
		c.nextblock = &block;
		c.dirty_size = 3 * S;
		c.free_size = S;
		c.resv_blocks_write = 2;
		c.resv_blocks_deletion = 0;
		c.nospc_dirty_size = 2 * S;
		expect_reservation(c, cs.prio, cs.want);
		EXPECT_EQ(c.gcblock, nullptr);
		jffs2_free_raw_node_refs(&c);	/* the granted one's node record */
	}
}

// Where deleted entries stay on flash (no bit-writeable medium), a deletion
// entry is kept while the entry it hides is still on flash elsewhere, and
// dropped once nothing is left for it to hide.
TEST(Jffs2Gc, DeletionEntryKeptOnlyWhileItHidesSomething)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	struct {
		const char *name;
		bool hidden_elsewhere;
	} cases[] = {{"older entry in another block", true}, {"older entry in the same block", false}};
	for (auto &cs : cases) {
		builder b;
		b.dirent(1, 3, "keep");
		b.inode(3, 1, 0, 10, 'k', 10);
		b.dirent(1, 2, "gone");
		b.inode(2, 1, 0, 10, 'g', 10);
		if (cs.hidden_elsewhere)
			b.img.resize(0x10000, 0xff);
		b.dirent(1, 0, "gone");
		gc_fixture fs(b.img, false);
		fs.collect(cs.hidden_elsewhere ? 1 : 0);
		fixture_fs again(fs.rf.mem, 0x80000, 0x10000);
		again.rf.mtd.flags &= ~MTD_BIT_WRITEABLE;
		ASSERT_EQ(jffs2_do_mount_fs(&again.c), 0) << cs.name;
		reader rd{&again.c, {}};
		EXPECT_EQ(rd.lookup("/gone"), 0u) << cs.name;
		EXPECT_EQ(rd.lookup("/keep"), 3u) << cs.name;
		jffs2_raw_inode ri;
		jffs2_inode_info *root = rd.get(1, &ri);
		ASSERT_TRUE(root);
		u32 deletions = 0;
		for (auto *fd = root->dents; fd; fd = fd->next)
			deletions += fd->ino == 0;
		EXPECT_EQ(deletions, cs.hidden_elsewhere ? 1u : 0u) << cs.name;
	}
	jffs2_compressors_exit();
}

} // namespace

// The write buffer over NOR with ECC and 2048-byte pages: every device
// write is logged, so each case sees exactly which pages went out when.
struct pageflash {
	ramflash rf;
	std::vector<std::pair<u32, u32>> writes; /* offset, length */
	int fail_next = 0;
};

int pf_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	auto *pf = container_of(container_of(mtd, ramflash, mtd), pageflash, rf);
	*retlen = 0;
	if (pf->fail_next) {
		pf->fail_next--;
		return -EIO;
	}
	pf->writes.push_back({(u32)to, (u32)len});
	return rf_write(mtd, to, len, retlen, buf);
}

struct fixture_wbuf {
	pageflash pf;
	jffs2_sb_info c;
	jffs2_eraseblock *jeb = nullptr;
	explicit fixture_wbuf(const std::vector<u8> &img = {})
	{
		memset((void *)&pf.rf.mtd, 0, sizeof(pf.rf.mtd));
		memset((void *)&c, 0, sizeof(c));
		pf.rf.mem.assign(0x80000, 0xff);
		if (!img.empty())
			memcpy(pf.rf.mem.data(), img.data(), img.size());
		pf.rf.mtd.type = MTD_NORFLASH;
		pf.rf.mtd.flags = MTD_WRITEABLE;
		pf.rf.mtd.size = 0x80000;
		pf.rf.mtd.erasesize = 0x10000;
		pf.rf.mtd.writesize = 2048;
		pf.rf.mtd.read = rf_read;
		pf.rf.mtd.write = pf_write;
		pf.rf.mtd.erase = rf_erase;
		c.mtd = &pf.rf.mtd;
		c.flash_size = 0x80000;
		c.sector_size = 0x10000;
		mutex_init(&c.alloc_sem);
		mutex_init(&c.erase_free_sem);
		spin_lock_init(&c.erase_completion_lock);
		spin_lock_init(&c.inocache_lock);
		EXPECT_EQ(jffs2_flash_setup(&c), 0);
		EXPECT_EQ(jffs2_do_mount_fs(&c), 0);
		mutex_lock(&c.alloc_sem);
		if (!img.empty())
			return;
		// Block 1 is written from its start.
		jeb = &c.blocks[1];
		list_del(&jeb->list);
		c.nr_erasing_blocks--;
		c.nextblock = jeb;
	}
	~fixture_wbuf()
	{
		mutex_unlock(&c.alloc_sem);
		jffs2_free_mount(&c);
		jffs2_flash_cleanup(&c);
	}
	u32 pos() const { return jeb->offset + c.sector_size - jeb->free_size; }
	// A node of len bytes of b at the write position, accounted as written.
	int node(u32 len, u8 b, u32 ino = 0)
	{
		std::vector<u8> data(len, b);
		size_t retlen = 0;
		kvec v = {data.data(), len};
		u32 at = pos();
		int ret = jffs2_flash_writev(&c, &v, 1, at, &retlen, ino);
		if (!ret && retlen == len) {
			// A writer reserves the node's record before it links it.
			EXPECT_EQ(jffs2_prealloc_raw_node_refs(&c, jeb, 1), 0);
			EXPECT_TRUE(jffs2_link_node_ref(&c, jeb, at | REF_NORMAL, len, nullptr));
		}
		return ret ? ret : (int)retlen;
	}
};

TEST(Jffs2Wbuf, NodesGatherIntoWholePages)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	fixture_wbuf w;
	ASSERT_TRUE(jffs2_is_writebuffered(&w.c));
	EXPECT_EQ(w.c.cleanmarker_size, 2048u);
	// Two small nodes stay in the buffer; the third fills the page, which
	// goes out whole, and less than a page is left over for the buffer.
	EXPECT_EQ(w.node(100, 1), 100);
	EXPECT_EQ(w.node(100, 2), 100);
	EXPECT_TRUE(w.pf.writes.empty());
	EXPECT_EQ(w.node(3000, 3), 3000);
	ASSERT_EQ(w.pf.writes.size(), 1u);
	EXPECT_EQ(w.pf.writes[0], std::make_pair(0x10000u, 2048u));
	EXPECT_EQ(w.c.wbuf_ofs, 0x10800u);
	EXPECT_EQ(w.c.wbuf_len, 200u + 3000 - 2048);
	EXPECT_EQ(w.pf.rf.mem[0x10000 + 199], 2);
	EXPECT_EQ(w.pf.rf.mem[0x10000 + 200], 3);
	// A read sees the bytes only the buffer holds.
	u8 back[3000];
	size_t retlen;
	ASSERT_EQ(jffs2_flash_read(&w.c, 0x10000 + 200, sizeof(back), &retlen, back), 0);
	EXPECT_EQ(retlen, sizeof(back));
	EXPECT_TRUE(std::all_of(back, back + sizeof(back), [](u8 x) { return x == 3; }));
	EXPECT_EQ(w.pf.rf.mem[0x10800], 0xff);
	jffs2_compressors_exit();
}

// Whole pages of a node written into an empty buffer go out directly in
// one write, the rest stays in the buffer.
TEST(Jffs2Wbuf, LongNodeAtAPageBoundaryGoesDirect)
{
	const struct {
		u32 len, direct, buffered;
	} cases[] = {{5000, 4096, 904}, {3000, 2048, 952}, {2048, 2048, 0}, {2047, 0, 2047}};
	for (const auto &t : cases) {
		fixture_wbuf w;
		EXPECT_EQ(w.node(t.len, 7), (int)t.len);
		ASSERT_EQ(w.pf.writes.size(), t.direct ? 1u : 0u) << t.len;
		if (t.direct) {
			EXPECT_EQ(w.pf.writes[0], std::make_pair(0x10000u, t.direct));
		}
		EXPECT_EQ(w.c.wbuf_ofs, 0x10000u + t.direct) << t.len;
		EXPECT_EQ(w.c.wbuf_len, t.buffered) << t.len;
		u8 back[5000];
		size_t retlen;
		ASSERT_EQ(jffs2_flash_read(&w.c, 0x10000, t.len, &retlen, back), 0);
		EXPECT_TRUE(std::all_of(back, back + t.len, [](u8 x) { return x == 7; })) << t.len;
	}
}

// Padding closes a page: zeros where no padding node fits, a padding
// node of the rest of the page otherwise; each is dirt of the block.
TEST(Jffs2Wbuf, PaddedFlushes)
{
	const struct {
		u32 filled, rest;
		bool padnode;
	} cases[] = {{2048 - 12, 12, false}, {2048 - 200, 200, true}, {2048 - 16, 16, true}};
	for (const auto &t : cases) {
		fixture_wbuf w;
		EXPECT_EQ(w.node(t.filled, 5), (int)t.filled);
		u32 dirty = w.jeb->dirty_size + w.jeb->wasted_size;
		ASSERT_EQ(jffs2_flush_wbuf_pad(&w.c), 0) << t.rest;
		ASSERT_EQ(w.pf.writes.size(), 1u);
		EXPECT_EQ(w.pf.writes[0], std::make_pair(0x10000u, 2048u));
		const u8 *p = w.pf.rf.mem.data() + 0x10000 + t.filled;
		auto *pn = (const jffs2_unknown_node *)p;
		if (t.padnode) {
			EXPECT_EQ(pn->magic, JFFS2_MAGIC_BITMASK) << t.rest;
			EXPECT_EQ(pn->nodetype, JFFS2_NODETYPE_PADDING);
			EXPECT_EQ(pn->totlen, t.rest);
			EXPECT_EQ(pn->hdr_crc, jffs2_crc(pn, 8));
			EXPECT_TRUE(std::all_of(p + 12, p + t.rest, [](u8 x) { return x == 0; }));
		} else {
			EXPECT_TRUE(std::all_of(p, p + t.rest, [](u8 x) { return x == 0; })) << t.rest;
		}
		EXPECT_EQ(w.jeb->dirty_size + w.jeb->wasted_size, dirty + t.rest);
		EXPECT_EQ(w.pos(), 0x10800u);
		EXPECT_EQ(w.c.wbuf_len, 0u);
		// Flushing an empty buffer writes nothing.
		EXPECT_EQ(jffs2_flush_wbuf_pad(&w.c), 0);
		EXPECT_EQ(w.pf.writes.size(), 1u);
	}
}

// A page write that fails: the block is refiled and the nodes that were
// in the buffer, with the one that began on an earlier page, are copied
// to a new block, their records moving with them.
TEST(Jffs2Wbuf, FailedPageWriteMovesItsNodes)
{
	fixture_wbuf w;
	// A free block for the copy.
	jffs2_eraseblock *spare = &w.c.blocks[2];
	list_del(&spare->list);
	w.c.nr_erasing_blocks--;
	list_add_tail(&spare->list, &w.c.free_list);
	w.c.nr_free_blocks++;
	spare->free_size = w.c.sector_size - 2048;
	spare->used_size = 0;
	w.c.free_size -= 2048;
	w.c.used_size += 2048;
	spare->used_size = 2048;
	EXPECT_EQ(w.node(1000, 1), 1000);
	EXPECT_EQ(w.node(1500, 2), 1500); // page 0 out, 452 bytes in the buffer
	ASSERT_EQ(w.pf.writes.size(), 1u);
	jffs2_raw_node_ref *second = w.jeb->last_node;
	EXPECT_EQ(w.node(300, 3), 300);
	jffs2_raw_node_ref *third = w.jeb->last_node;
	w.pf.fail_next = 1;
	EXPECT_EQ(jffs2_flush_wbuf_pad(&w.c), 0);
	// The two nodes live in the new block now, whole, and on flash once
	// the retry padded the page.
	EXPECT_EQ(ref_offset(second) / w.c.sector_size, 2u);
	EXPECT_EQ(ref_offset(third), ref_offset(second) + 1500);
	EXPECT_FALSE(ref_obsolete(second));
	EXPECT_EQ(w.c.nextblock, spare);
	const u8 *m = w.pf.rf.mem.data();
	EXPECT_TRUE(std::all_of(m + ref_offset(second), m + ref_offset(second) + 1500, [](u8 x) { return x == 2; }));
	EXPECT_TRUE(std::all_of(m + ref_offset(third), m + ref_offset(third) + 300, [](u8 x) { return x == 3; }));
	// The old block takes no more nodes and waits to be collected.
	bool on_bad_used = false;
	for (list_head *p = w.c.bad_used_list.next; p != &w.c.bad_used_list; p = p->next)
		on_bad_used |= p == &w.jeb->list;
	EXPECT_TRUE(on_bad_used);
	EXPECT_EQ(w.jeb->used_size, 1000u);
}

// A block taken out of use after a failed write keeps its place first in
// line for collection as its nodes are superseded; its last live node
// going still sends it to erasure.
TEST(Jffs2Wbuf, RefiledBlockStaysOnBadUsedListAsItsNodesGo)
{
	fixture_wbuf w;
	EXPECT_EQ(w.node(300, 1), 300);
	jffs2_raw_node_ref *first = w.jeb->last_node;
	EXPECT_EQ(w.node(300, 2), 300);
	jffs2_raw_node_ref *second = w.jeb->last_node;
	ASSERT_EQ(jffs2_flush_wbuf_pad(&w.c), 0);
	ASSERT_EQ(jffs2_prealloc_raw_node_refs(&w.c, w.jeb, 1), 0);
	spin_lock(&w.c.erase_completion_lock);
	jffs2_block_refile(&w.c, w.jeb, false);
	spin_unlock(&w.c.erase_completion_lock);
	ASSERT_EQ(w.c.bad_used_list.next, &w.jeb->list);
	u32 wasted = w.jeb->wasted_size;
	EXPECT_GT(wasted, w.c.sector_size / 2);
	jffs2_mark_node_obsolete(&w.c, first);
	EXPECT_EQ(w.c.bad_used_list.next, &w.jeb->list);
	EXPECT_EQ(w.jeb->list.next, &w.c.bad_used_list);
	EXPECT_EQ(w.jeb->wasted_size, wasted);
	EXPECT_EQ(w.jeb->dirty_size, 300u);
	jffs2_mark_node_obsolete(&w.c, second);
	EXPECT_TRUE(list_empty(&w.c.bad_used_list));
}

// A block filled to its end leaves the empty buffer at the next block's
// start. When that block becomes the write block, its first node comes
// after the clean marker: the buffer is placed anew there, not taken for
// a write out of place.
TEST(Jffs2Wbuf, NextBlockRightBehindAFullOneStartsAfterItsMarker)
{
	fixture_wbuf w;
	jffs2_eraseblock *next = &w.c.blocks[2];
	list_del(&next->list);
	w.c.nr_erasing_blocks--;
	list_add_tail(&next->list, &w.c.free_list);
	w.c.nr_free_blocks++;
	next->free_size = w.c.sector_size - 2048;
	next->used_size = 2048;
	w.c.free_size -= 2048;
	w.c.used_size += 2048;
	EXPECT_EQ(w.node(w.c.sector_size - 1000, 1), (int)(w.c.sector_size - 1000));
	ASSERT_EQ(jffs2_flush_wbuf_pad(&w.c), 0);
	EXPECT_EQ(w.jeb->free_size, 0u);
	EXPECT_EQ(w.c.wbuf_ofs, next->offset);
	u32 len = 0;
	ASSERT_EQ(jffs2_reserve_space_gc(&w.c, 100, &len), 0);
	ASSERT_EQ(w.c.nextblock, next);
	EXPECT_EQ(w.c.wbuf_ofs, 0xFFFFFFFFu);
	w.jeb = next;
	EXPECT_EQ(w.pos(), next->offset + 2048);
	EXPECT_EQ(w.node(100, 2), 100);
	EXPECT_EQ(w.c.wbuf_ofs, next->offset + 2048);
	EXPECT_EQ(w.c.wbuf_len, 100u);
}

// A medium written without a write buffer ends its last node inside a
// page: the rest of that page is dirt, so writing goes on at a page
// boundary and never programs a written page again.
TEST(Jffs2Wbuf, ScanResumesWritingAtAPageBoundary)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 100, 'x', 100);
	fixture_wbuf w(b.img);
	ASSERT_TRUE(w.c.nextblock);
	EXPECT_EQ(w.c.nextblock->offset, 0u);
	EXPECT_EQ(w.c.nextblock->free_size % 2048, 0u);
	EXPECT_EQ(w.c.nextblock->free_size, 0x10000u - 2048);
	EXPECT_EQ(w.c.nextblock->wasted_size + w.c.nextblock->dirty_size, 2048 - PAD((u32)b.img.size()));
	w.jeb = w.c.nextblock;
	EXPECT_EQ(w.node(100, 9), 100);
	EXPECT_EQ(w.c.wbuf_ofs, 2048u);
	jffs2_compressors_exit();
}

// NAND at mount: a block the device calls bad is left alone, one with
// the out-of-band clean marker is free, a blank one without it was never
// erased completely and is erased, one with stray out-of-band bytes too.
struct nandhost {
	ramflash rf;
	std::vector<u8> oob; /* 16 free bytes a page */
	std::vector<int> bad;
};

int nh_oob(mtd_device *mtd, loff_t at, mtd_oob_request *ops, bool write)
{
	auto *n = container_of(container_of(mtd, ramflash, mtd), nandhost, rf);
	if (ops->mode != MTD_OOB_AUTO || at % 2048 || ops->datbuf)
		return -EINVAL;
	u8 *p = n->oob.data() + at / 2048 * 16;
	if (write)
		memcpy(p, ops->oobbuf, ops->ooblen);
	else
		memcpy(ops->oobbuf, p, ops->ooblen);
	ops->oobretlen = ops->ooblen;
	return 0;
}
int nh_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops) { return nh_oob(mtd, from, ops, false); }
int nh_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *ops) { return nh_oob(mtd, to, ops, true); }
int nh_isbad(mtd_device *mtd, loff_t ofs)
{
	return container_of(container_of(mtd, ramflash, mtd), nandhost, rf)->bad[ofs / mtd->erasesize];
}

TEST(Jffs2Nand, ScanSortsBlocksByTheirOutOfBandBytes)
{
	nandhost n;
	memset((void *)&n.rf.mtd, 0, sizeof(n.rf.mtd));
	n.rf.mem.assign(0x80000, 0xff);
	n.oob.assign(0x80000 / 2048 * 16, 0xff);
	n.bad.assign(8, 0);
	n.rf.mtd.type = MTD_NANDFLASH;
	n.rf.mtd.flags = MTD_WRITEABLE;
	n.rf.mtd.size = 0x80000;
	n.rf.mtd.erasesize = 0x10000;
	n.rf.mtd.writesize = 2048;
	n.rf.mtd.oobsize = 64;
	n.rf.mtd.oobavail = 16;
	n.rf.mtd.read = rf_read;
	n.rf.mtd.write = rf_write;
	n.rf.mtd.erase = rf_erase;
	n.rf.mtd.read_oob = nh_read_oob;
	n.rf.mtd.write_oob = nh_write_oob;
	n.rf.mtd.block_isbad = nh_isbad;
	const u8 marker[8] = {0x85, 0x19, 0x03, 0x20, 0x08, 0x00, 0x00, 0x00};
	// Blocks 0-3 marked, 4 blank, 5 a stray byte after the marker, 6 bad.
	for (u32 blk = 0; blk < 6; blk++)
		if (blk != 4)
			memcpy(n.oob.data() + blk * 32 * 16, marker, 8);
	n.oob[5 * 32 * 16 + 20] = 0x00;
	n.bad[6] = 1;
	// Block 7 holds the file system, without which nothing is erased.
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 100, 'x', 100);
	memcpy(n.rf.mem.data() + 0x70000, b.img.data(), b.img.size());
	jffs2_sb_info c;
	memset((void *)&c, 0, sizeof(c));
	c.mtd = &n.rf.mtd;
	c.flash_size = 0x80000;
	c.sector_size = 0x10000;
	mutex_init(&c.alloc_sem);
	mutex_init(&c.erase_free_sem);
	spin_lock_init(&c.erase_completion_lock);
	spin_lock_init(&c.inocache_lock);
	ASSERT_EQ(jffs2_flash_setup(&c), 0);
	EXPECT_EQ(c.cleanmarker_size, 0u);
	EXPECT_EQ(c.wbuf_pagesize, 2048u);
	ASSERT_EQ(jffs2_do_mount_fs(&c), 0);
	auto on = [](list_head *l, jffs2_eraseblock *jeb) {
		for (list_head *p = l->next; p != l; p = p->next)
			if (p == &jeb->list)
				return true;
		return false;
	};
	const struct {
		u32 blk;
		list_head *list;
	} want[] = {{0, &c.free_list}, {3, &c.free_list}, {4, &c.erase_pending_list},
		    {5, &c.erase_pending_list}, {6, &c.bad_list}};
	for (const auto &t : want)
		EXPECT_TRUE(on(t.list, &c.blocks[t.blk])) << t.blk;
	// Erased, a block gets its marker out of band and nothing in band.
	mutex_lock(&c.alloc_sem);
	EXPECT_EQ(jffs2_erase_pending_blocks(&c, 8), 2);
	mutex_unlock(&c.alloc_sem);
	EXPECT_EQ(0, memcmp(n.oob.data() + 4 * 32 * 16, marker, 8));
	EXPECT_TRUE(std::all_of(n.rf.mem.begin() + 0x40000, n.rf.mem.begin() + 0x50000, [](u8 x) { return x == 0xff; }));
	EXPECT_EQ(c.nr_free_blocks, 6u);
	EXPECT_EQ(c.nextblock, &c.blocks[7]);
	jffs2_free_mount(&c);
	jffs2_flash_cleanup(&c);

	// Nothing but bad blocks: there is nothing to erase, and no file
	// system to mount.
	n.bad.assign(8, 1);
	jffs2_sb_info all_bad;
	memset((void *)&all_bad, 0, sizeof(all_bad));
	all_bad.mtd = &n.rf.mtd;
	all_bad.flash_size = 0x80000;
	all_bad.sector_size = 0x10000;
	mutex_init(&all_bad.alloc_sem);
	mutex_init(&all_bad.erase_free_sem);
	spin_lock_init(&all_bad.erase_completion_lock);
	spin_lock_init(&all_bad.inocache_lock);
	ASSERT_EQ(jffs2_flash_setup(&all_bad), 0);
	EXPECT_EQ(jffs2_do_mount_fs(&all_bad), -EIO);
	EXPECT_EQ(all_bad.blocks, nullptr);
	jffs2_flash_cleanup(&all_bad);
	jffs2_compressors_exit();
}

// A block whose last live node is obsoleted while the newer copy may be
// only in the write buffer waits for the buffer to reach flash before it
// may be erased; with nothing in the buffer it goes to erasure at once.
TEST(Jffs2Wbuf, BlockEmptiedWhileBufferedWaitsForTheFlush)
{
	for (bool buffered : {true, false}) {
		fixture_wbuf w;
		jffs2_eraseblock *old = &w.c.blocks[3];
		list_del(&old->list);
		w.c.nr_erasing_blocks--;
		ASSERT_EQ(jffs2_prealloc_raw_node_refs(&w.c, old, 1), 0);
		jffs2_raw_node_ref *ref = jffs2_link_node_ref(&w.c, old, old->offset | REF_NORMAL, 0x200, nullptr);
		ASSERT_TRUE(ref);
		ASSERT_TRUE(jffs2_scan_dirty_space(&w.c, old, old->free_size) == 0);
		list_add_tail(&old->list, &w.c.dirty_list);
		EXPECT_EQ(w.node(0x200, 4), 0x200);
		if (!buffered) {
			ASSERT_EQ(jffs2_flush_wbuf_pad(&w.c), 0);
		}
		u32 erasing = w.c.nr_erasing_blocks;
		jffs2_mark_node_obsolete(&w.c, ref);
		if (buffered) {
			EXPECT_EQ(w.c.erasable_pending_wbuf_list.next, &old->list);
			EXPECT_EQ(w.c.nr_erasing_blocks, erasing);
			ASSERT_EQ(jffs2_flush_wbuf_pad(&w.c), 0);
		}
		EXPECT_TRUE(list_empty(&w.c.erasable_pending_wbuf_list)) << buffered;
		EXPECT_TRUE(w.c.erase_pending_list.prev == &old->list || w.c.erasable_list.prev == &old->list)
			<< buffered;
	}
}

// NAND blocks that fail to erase get one more try; the second failure
// marks them bad in the device.
namespace {
int nand_erase_failures;
std::vector<u64> nand_marked_bad;
int nh_erase_fails(mtd_device *, erase_info *instr)
{
	nand_erase_failures++;
	instr->state = MTD_ERASE_FAILED;
	instr->fail_addr = instr->addr;
	return -EIO;
}
int nh_markbad(mtd_device *, loff_t ofs)
{
	nand_marked_bad.push_back((u64)ofs);
	return 0;
}
} // namespace

TEST(Jffs2Nand, FailedEraseIsRetriedThenMarkedBad)
{
	ramflash rf;
	memset((void *)&rf.mtd, 0, sizeof(rf.mtd));
	rf.mtd.type = MTD_NANDFLASH;
	rf.mtd.erasesize = 0x10000;
	rf.mtd.erase = nh_erase_fails;
	rf.mtd.block_markbad = nh_markbad;
	jffs2_sb_info c;
	memset((void *)&c, 0, sizeof(c));
	c.mtd = &rf.mtd;
	c.sector_size = 0x10000;
	mutex_init(&c.erase_free_sem);
	spin_lock_init(&c.erase_completion_lock);
	jffs2_eraseblock jeb = {};
	jeb.offset = 0x30000;
	INIT_LIST_HEAD(&c.erase_pending_list);
	INIT_LIST_HEAD(&c.bad_list);
	INIT_LIST_HEAD(&c.erasing_list);
	INIT_LIST_HEAD(&c.free_list);
	list_add(&jeb.list, &c.erase_pending_list);
	c.nr_erasing_blocks = 1;
	nand_erase_failures = 0;
	nand_marked_bad.clear();
	EXPECT_EQ(jffs2_erase_pending_blocks(&c, 1), 0);
	EXPECT_EQ(nand_erase_failures, 1);
	EXPECT_TRUE(nand_marked_bad.empty());
	EXPECT_EQ(c.erase_pending_list.next, &jeb.list);
	EXPECT_EQ(c.nr_erasing_blocks, 1u);
	EXPECT_EQ(c.erasing_size, 0u);
	EXPECT_EQ(c.dirty_size, 0x10000u) << "the block waits for its next erase as dirt";
	EXPECT_EQ(jffs2_erase_pending_blocks(&c, 1), 0);
	EXPECT_EQ(nand_erase_failures, 2);
	EXPECT_EQ(c.dirty_size, 0u);
	EXPECT_EQ(c.erasing_size, 0u);
	EXPECT_EQ(c.bad_size, 0x10000u);
	ASSERT_EQ(nand_marked_bad.size(), 1u);
	EXPECT_EQ(nand_marked_bad[0], 0x30000u);
	EXPECT_EQ(c.bad_list.next, &jeb.list);
	EXPECT_EQ(c.nr_erasing_blocks, 0u);
}

// An erase the driver refuses, and one it reports finished in another
// state than done, both retire the block (not NAND: no second chance), each
// with its own complaint.
namespace {
struct erase_outcome {
	int ret;
	u8 state;
} erase_answer;
int answering_erase(mtd_device *, erase_info *instr)
{
	instr->state = erase_answer.state;
	return erase_answer.ret;
}
} // namespace
TEST(Jffs2Erase, RefusedOrUnfinishedEraseRetiresTheBlock)
{
	struct {
		erase_outcome out;
		const char *says;
	} cases[] = {
		{{-EIO, MTD_ERASE_FAILED}, "Erase at 0x00030000 failed immediately: errno -5\n"},
		{{-EROFS, MTD_ERASE_FAILED}, "Erase at 0x00030000 failed immediately: -EROFS. Is the sector locked?\n"},
		{{0, MTD_ERASE_FAILED}, "Erase at 0x00030000 finished, but state != MTD_ERASE_DONE. State is 0x10 instead.\n"},
	};
	for (auto &cs : cases) {
		ramflash rf;
		memset((void *)&rf.mtd, 0, sizeof(rf.mtd));
		rf.mtd.type = MTD_NORFLASH;
		rf.mtd.erasesize = 0x10000;
		rf.mtd.erase = answering_erase;
		erase_answer = cs.out;
		jffs2_sb_info c;
		memset((void *)&c, 0, sizeof(c));
		c.mtd = &rf.mtd;
		c.sector_size = 0x10000;
		mutex_init(&c.erase_free_sem);
		spin_lock_init(&c.erase_completion_lock);
		jffs2_eraseblock jeb = {};
		jeb.offset = 0x30000;
		INIT_LIST_HEAD(&c.erase_pending_list);
		INIT_LIST_HEAD(&c.bad_list);
		INIT_LIST_HEAD(&c.erasing_list);
		INIT_LIST_HEAD(&c.free_list);
		list_add(&jeb.list, &c.erase_pending_list);
		c.nr_erasing_blocks = 1;
		(void)host_log_take();
		EXPECT_EQ(jffs2_erase_pending_blocks(&c, 1), 0) << cs.says;
		EXPECT_NE(host_log_take().find(cs.says), std::string::npos) << cs.says;
		EXPECT_EQ(c.bad_list.next, &jeb.list) << cs.says;
		EXPECT_EQ(c.bad_size, 0x10000u) << cs.says;
		EXPECT_EQ(c.erasing_size, 0u) << cs.says;
		EXPECT_EQ(c.nr_erasing_blocks, 0u) << cs.says;
	}
}

// Reads the driver corrected, or could not correct, count as done when
// the whole length came back: the node CRCs judge the data. A short one
// stays an error.
namespace {
int ecc_result;
size_t ecc_short;
int ecc_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	int ret = rf_read(mtd, from, len, retlen, buf);
	*retlen -= ecc_short;
	return ret ? ret : ecc_result;
}
} // namespace

TEST(Jffs2Wbuf, EccResultsOfFullReadsAreSuccess)
{
	const struct {
		int driver;
		size_t short_by;
		int want;
	} cases[] = {{-EUCLEAN, 0, 0}, {-EBADMSG, 0, 0}, {-EBADMSG, 4, -EBADMSG}, {-EIO, 0, -EIO}, {0, 0, 0}};
	for (const auto &t : cases) {
		fixture_wbuf w;
		w.pf.rf.mtd.read = ecc_read;
		ecc_result = t.driver;
		ecc_short = t.short_by;
		u8 buf[64];
		size_t retlen;
		EXPECT_EQ(jffs2_flash_read(&w.c, 0x20000, sizeof(buf), &retlen, buf), t.want) << t.driver;
		ecc_result = 0;
		ecc_short = 0;
	}
}

// On flash whose bits clear one by one, a node is obliterated after it is
// marked obsolete. An eraser that runs whenever it can take erase_free_sem
// must not get at the node's emptied block before then: the block, erased
// and written again, would have the accurate bit of a new node cleared.
namespace {
struct eager_eraser {
	jffs2_sb_info *c;
	u32 at;
	std::vector<u8> again; /* the bytes a writer puts at at once erased */
	bool armed, ran;
} eraser;
int read_racing_eraser(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	if (eraser.armed && from == eraser.at) {
		eraser.armed = false;
		if (mutex_trylock(&eraser.c->erase_free_sem)) {
			mutex_unlock(&eraser.c->erase_free_sem);
			eraser.ran = jffs2_erase_pending_blocks(eraser.c, 1) == 1;
			size_t n;
			rf_write(mtd, eraser.at, eraser.again.size(), &n, eraser.again.data());
		}
	}
	return rf_read(mtd, from, len, retlen, buf);
}
} // namespace

TEST(Jffs2Write, ObliterationKeepsTheBlockFromErasure)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	struct compressors_exit {
		~compressors_exit() { jffs2_compressors_exit(); }
	} on_return;
	const u32 S = 0x10000;
	builder b;
	b.dirent(1, 2, "f");
	b.dirent(1, 3, "g");
	b.inode(2, 1, 0, 100, 'x', 100);
	b.img.resize(S, 0xff);
	jffs2_unknown_node marker = {JFFS2_MAGIC_BITMASK, JFFS2_NODETYPE_CLEANMARKER, 12, 0};
	marker.hdr_crc = jffs2_crc(&marker, 8);
	b.img.insert(b.img.end(), (const u8 *)&marker, (const u8 *)&marker + 12);
	// Inode 3's one node fills the second block, which it alone keeps.
	size_t at = b.inode(3, 1, 0, S - 12 - 68, 'z', S - 12 - 68);
	ASSERT_EQ(b.img.size(), 2 * (size_t)S);
	fixture_fs fs(b.img, 0x80000, S);
	fs.c.mount_ro = 0;
	fs.c.flags = 0;
	ASSERT_EQ(jffs2_do_mount_fs(&fs.c), 0);
	EXPECT_GT(jffs2_erase_pending_blocks(&fs.c, 8), 0);
	jffs2_inode_cache *ic = jffs2_get_ino_cache(&fs.c, 3);
	ASSERT_TRUE(ic && ic->nodes);
	jffs2_raw_node_ref *ref = ic->nodes;
	ASSERT_EQ(ref_offset(ref), (u32)at);
	ASSERT_NE(fs.c.nextblock, &fs.c.blocks[1]);
	jffs2_raw_node_ref *cm = fs.c.blocks[1].first_node;
	ASSERT_TRUE(cm && cm != ref);
	mutex_lock(&fs.c.alloc_sem);
	jffs2_mark_node_obsolete(&fs.c, cm);
	mutex_unlock(&fs.c.alloc_sem);
	// Not the tick on which an emptied block is left for later.
	jiffies = 1;

	eraser = {&fs.c, (u32)at, std::vector<u8>(fs.rf.mem.begin() + at, fs.rf.mem.begin() + at + 68), true, false};
	fs.rf.mtd.read = read_racing_eraser;
	mutex_lock(&fs.c.alloc_sem);
	jffs2_mark_node_obsolete(&fs.c, ref);
	mutex_unlock(&fs.c.alloc_sem);
	fs.rf.mtd.read = rf_read;
	jiffies = 0;
	EXPECT_FALSE(eraser.armed) << "the node was not obliterated";
	EXPECT_FALSE(eraser.ran);
	// Whatever the block holds at that offset now, it is the old node,
	// obliterated, or a new one still accurate.
	auto *n = (const jffs2_unknown_node *)(fs.rf.mem.data() + at);
	if (eraser.ran) {
		EXPECT_TRUE(n->nodetype & JFFS2_NODE_ACCURATE) << "a new node lost its accurate bit";
	} else {
		EXPECT_FALSE(n->nodetype & JFFS2_NODE_ACCURATE);
	}
}

// A node the flash takes only part of: those bytes are dirt of the block,
// and the write tried again goes past them, never programming them twice.
namespace {
struct cut_write {
	u32 keep, at, len;
	bool done;
} cut;
int cut_once(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	if (cut.done || len <= cut.keep)
		return rf_write(mtd, to, len, retlen, buf);
	cut = {cut.keep, (u32)to, (u32)len, true};
	int r = rf_write(mtd, to, cut.keep, retlen, buf);
	return r ? r : -EIO;
}
} // namespace

namespace {
// File 2 ("f", 100 bytes of 'x') on a writable volume whose erased blocks
// are ready, its inode read; written to 200 bytes by the test, then read
// back through a fresh mount.
struct one_file_volume {
	static std::vector<u8> image()
	{
		builder b;
		b.dirent(1, 2, "f");
		b.inode(2, 1, 0, 100, 'x', 100);
		return b.img;
	}
	fixture_fs fs{image(), 0x80000, 0x10000};
	jffs2_inode_info f = {};
	jffs2_raw_inode ri;
	bool mount()
	{
		fs.c.mount_ro = 0;
		fs.c.flags = 0;
		if (jffs2_do_mount_fs(&fs.c))
			return false;
		EXPECT_GT(jffs2_erase_pending_blocks(&fs.c, 8), 0);
		mutex_init(&f.sem);
		return jffs2_do_read_inode(&fs.c, &f, 2, &ri) == 0;
	}
	std::vector<u8> read_back()
	{
		fixture_fs again(fs.rf.mem, 0x80000, 0x10000);
		std::vector<u8> got(200);
		if (jffs2_do_mount_fs(&again.c))
			return {};
		reader rd{&again.c, {}};
		jffs2_raw_inode r;
		jffs2_inode_info *g = rd.get(2, &r);
		if (!g || r.isize != 200u || jffs2_read_inode_range(&again.c, g, got.data(), 0, 200))
			return {};
		return got;
	}
};
} // namespace

TEST(Jffs2Write, PartlyWrittenNodeIsDirtAndTheRetryGoesPastIt)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	// A failed assertion still leaves the compressors for the tests after.
	struct compressors_exit {
		~compressors_exit() { jffs2_compressors_exit(); }
	} on_return;
	one_file_volume v;
	ASSERT_TRUE(v.mount());
	fixture_fs &fs = v.fs;
	jffs2_inode_info &f = v.f;
	jffs2_raw_inode &ri = v.ri;
	u32 dirt = fs.c.dirty_size + fs.c.wasted_size;

	cut = {40, 0, 0, false};
	fs.rf.mtd.write = cut_once;
	std::vector<u8> data(200, 'y');
	u32 retlen = 0;
	EXPECT_EQ(jffs2_write_inode_range(&fs.c, &f, &ri, data.data(), 0, 200, &retlen), 0);
	EXPECT_EQ(retlen, 200u);
	ASSERT_TRUE(cut.done);
	// The cut node and the 168-byte node the new one supersedes.
	EXPECT_EQ(fs.c.dirty_size + fs.c.wasted_size, dirt + cut.len + 168);
	jffs2_eraseblock *jeb = &fs.c.blocks[cut.at / fs.c.sector_size];
	EXPECT_EQ(jeb->used_size + jeb->dirty_size + jeb->wasted_size + jeb->free_size + jeb->unchecked_size,
		  fs.c.sector_size);
	ASSERT_TRUE(f.metadata == nullptr);
	jffs2_do_clear_inode(&fs.c, &f);
	EXPECT_EQ(v.read_back(), data);
}

// Memory running out as a node is written: its record was made with the
// reservation, so a node is recorded where it went or never written, and
// the next node never lands on its bytes.
namespace {
bool fail_ref_allocs;
// Node records asked for so far, and the one to refuse (0: none).
long ref_allocs, fail_ref_alloc_at;
}
void *__kmalloc(size_t size, gfp_t flags)
{
	if (size == sizeof(jffs2_raw_node_ref) && (fail_ref_allocs || ++ref_allocs == fail_ref_alloc_at))
		return nullptr;
	return (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

TEST(Jffs2Write, NodeWrittenAsMemoryRunsOutIsRecordedOrNotWritten)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	struct compressors_exit {
		~compressors_exit() { jffs2_compressors_exit(); }
	} on_return;
	one_file_volume v;
	ASSERT_TRUE(v.mount());
	fixture_fs &fs = v.fs;
	jffs2_inode_info &f = v.f;
	jffs2_raw_inode &ri = v.ri;
	// No record is left over from earlier work.
	while (fs.c.refs_pool) {
		jffs2_raw_node_ref *r = fs.c.refs_pool;
		fs.c.refs_pool = r->next_phys;
		fs.c.refs_pooled--;
		kfree(r);
	}
	std::vector<u8> first(200, 'y'), second(200, 'z');
	u32 retlen = 0;
	fail_ref_allocs = true;
	int ret = jffs2_write_inode_range(&fs.c, &f, &ri, first.data(), 0, 200, &retlen);
	fail_ref_allocs = false;
	EXPECT_EQ(ret, -ENOMEM);
	ASSERT_EQ(jffs2_write_inode_range(&fs.c, &f, &ri, second.data(), 0, 200, &retlen), 0);
	jffs2_do_clear_inode(&fs.c, &f);
	EXPECT_EQ(v.read_back(), second);
}

// Memory running out as the scan files a partly written block as dirty
// ends the mount: the block would be on no list, its space neither free
// to write nor ever collected.
TEST(Jffs2Scan, RecordRefusedAsABlockIsFiledDirtyEndsTheMount)
{
	ASSERT_EQ(jffs2_compressors_init(), 0);
	builder b;
	b.dirent(1, 2, "f");
	b.inode(2, 1, 0, 100, 'x', 100);
	b.img.resize(0x10000, 0xff);
	// More data than block 0 holds: this block is filed dirty, the
	// record for its free space the scan's last.
	b.dirent(1, 3, "g");
	b.inode(3, 1, 0, 2000, 'y', 2000);
	auto mount_failing_at = [&](long at) {
		fixture_fs fs(b.img, 0x80000, 0x10000);
		ref_allocs = 0;
		fail_ref_alloc_at = at;
		int ret = jffs2_do_mount_fs(&fs.c);
		fail_ref_alloc_at = 0;
		long seen = ref_allocs;
		if (!ret) {
			EXPECT_EQ(fs.c.nextblock, &fs.c.blocks[0]);
			EXPECT_TRUE(on_list_for_test(&fs.c.blocks[1].list, &fs.c.very_dirty_list));
		}
		return std::make_pair(ret, seen);
	};
	auto clean = mount_failing_at(0);
	ASSERT_EQ(clean.first, 0);
	EXPECT_EQ(mount_failing_at(clean.second).first, -ENOMEM);
	jffs2_compressors_exit();
}

// A name with a zero byte never reaches flash: the entry would read back
// cut short. The refusal names the directory and the entry.
TEST(Jffs2Write, NameWithZeroByteIsRefused)
{
	jffs2_sb_info c;
	memset((void *)&c, 0, sizeof(c));
	jffs2_inode_cache ic = {};
	ic.ino = 7;
	jffs2_inode_info f = {};
	f.inocache = &ic;
	jffs2_raw_dirent rd = {};
	rd.pino = 7;
	rd.ino = 9;
	rd.name_crc = 0x1234abcd;
	(void)host_log_take();
	jffs2_full_dirent *fd = jffs2_write_dirent(&c, &f, &rd, (const unsigned char *)"a\0b", 3, ALLOC_NORMAL);
	EXPECT_EQ(fd, ERR_PTR(-EIO));
	std::string log = host_log_take();
	EXPECT_NE(log.find("Error in jffs2_write_dirent() -- name contains zero bytes!\n"), std::string::npos) << log;
	EXPECT_NE(log.find("Directory inode #7, name at *0x"), std::string::npos) << log;
	EXPECT_NE(log.find(" \"a\"->ino #9, name_crc 0x1234abcd\n"), std::string::npos) << log;
	EXPECT_NE(log.find("<warning>"), std::string::npos) << log;
}
