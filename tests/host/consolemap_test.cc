// The console character maps: the built-in byte tables, glyph lookup
// through the default unicode map, sharing and private copies of maps,
// reading pairs back, the user table and the inverse lookups.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorix/consolemap.h"
#include "vorix/errno.h"

namespace {
// A user address that always faults.
char fault_page[16];
bool is_fault(const void *p) { return p >= (const void *)fault_page && p < (const void *)(fault_page + 16); }
} // namespace

extern "C" {
vc_data *vc_cons_data[MAX_NR_CONSOLES];
int fg_console;
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (is_fault(from))
		return n;
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (is_fault(to))
		return n;
	memcpy(to, from, n);
	return 0;
}
// The console mutex as a depth and a count of takings; allocations made
// without it are counted while a test watches.
int console_depth, console_takings, unlocked_allocs;
bool watch_allocs;
void acquire_console_mutex(void)
{
	console_depth++;
	console_takings++;
}
void release_console_mutex(void) { console_depth--; }
void *__kmalloc(size_t size, unsigned flags)
{
	if (watch_allocs && !console_depth)
		unlocked_allocs++;
	return (flags & 0x8000u) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}
}

namespace {

struct Maps : ::testing::Test {
	vc_data vcs[3]{};
	void SetUp() override
	{
		for (int i = 0; i < 3; i++) {
			vcs[i] = vc_data{};
			vcs[i].num = (unsigned short)i;
			vcs[i].unimap_slot = &vcs[i].unimap;
			vc_cons_data[i] = &vcs[i];
		}
		fg_console = 0;
		u16 user[256];
		for (int i = 0; i < 256; i++)
			user[i] = (u16)(0xf000 + i);
		ASSERT_EQ(con_set_trans_new(user), 0);
		console_map_init();
	}
	void TearDown() override
	{
		for (int i = 0; i < 3; i++) {
			con_free_unimap(&vcs[i]);
			vc_cons_data[i] = nullptr;
		}
	}
	std::vector<unipair> pairs(vc_data *vc)
	{
		std::vector<unipair> v(1024);
		unsigned short n = 0;
		EXPECT_EQ(con_get_unimap(vc, 1024, &n, v.data()), 0);
		v.resize(n);
		return v;
	}
};

TEST(Translations, TablesHoldTheirCodePoints)
{
	struct {
		int table;
		unsigned byte;
		u16 code;
	} cases[] = {
		{LAT1_MAP, 0x41, 0x0041}, {LAT1_MAP, 0xe9, 0x00e9},  {GRAF_MAP, 0x41, 0x0041}, {GRAF_MAP, 0x2b, 0x2192},
		{GRAF_MAP, 0x2f, 0x002f}, {GRAF_MAP, 0x30, 0x2588},  {GRAF_MAP, 0x5f, 0x00a0}, {GRAF_MAP, 0x68, 0x2591},
		{GRAF_MAP, 0x71, 0x2500}, {GRAF_MAP, 0x7e, 0x00b7},  {GRAF_MAP, 0x7f, 0x007f}, {IBMPC_MAP, 0x00, 0x0000},
		{IBMPC_MAP, 0x01, 0x263a}, {IBMPC_MAP, 0x1f, 0x25bc}, {IBMPC_MAP, 0x41, 0x0041}, {IBMPC_MAP, 0x7f, 0x2302},
		{IBMPC_MAP, 0x80, 0x00c7}, {IBMPC_MAP, 0x82, 0x00e9}, {IBMPC_MAP, 0xb3, 0x2502}, {IBMPC_MAP, 0xdb, 0x2588},
		{IBMPC_MAP, 0xe1, 0x00df}, {IBMPC_MAP, 0xfe, 0x25a0}, {IBMPC_MAP, 0xff, 0x00a0}, {USER_MAP, 0x41, 0xf041},
	};
	for (auto &c : cases)
		EXPECT_EQ(set_translate(c.table, nullptr)[c.byte], c.code) << c.table << " " << c.byte;
	// 37 bytes of the graphics table differ from Latin-1.
	int differ = 0;
	for (int b = 0; b < 256; b++)
		differ += set_translate(GRAF_MAP, nullptr)[b] != b;
	EXPECT_EQ(differ, 37);
}

TEST_F(Maps, GlyphLookup)
{
	struct {
		long code;
		int glyph;
	} cases[] = {
		{'A', 0x41},	{0x00c0, 0x41}, {0x00c3, 0x41},	 {0x00e9, 0x82}, {0x03b2, 0xe1}, {0x00df, 0xe1},
		{0x263a, 0x01}, {0x2588, 0xdb}, {0xfffd, 0xfe},	 {0xf804, 0x5f}, {0x212b, 0x8f}, {0x00c5, 0x8f},
		{0xf041, 0x41}, {0xf1ff, 0x1ff}, {0x1f, -1},	 {0x200b, -2},	 {0x200f, -2},	 {0xfeff, -2},
		{0x4e00, -4},	{0x10000, -4},	{0x1f600, -4},
	};
	for (auto &c : cases)
		EXPECT_EQ(conv_uni_to_pc(&vcs[0], c.code), c.glyph) << std::hex << c.code;
	vc_data none{};
	EXPECT_EQ(conv_uni_to_pc(&none, 'A'), -3);
	EXPECT_EQ(conv_uni_to_pc(&none, 0xf041), 0x41);
}

TEST_F(Maps, DefaultMapIsSharedAndComplete)
{
	EXPECT_EQ(vcs[0].unimap, vcs[1].unimap);
	EXPECT_EQ(vcs[1].unimap, vcs[2].unimap);
	EXPECT_EQ(pairs(&vcs[0]).size(), 303u);
	unsigned short n = 7;
	unipair one[1];
	EXPECT_EQ(con_get_unimap(&vcs[0], 0, &n, one), -ENOMEM);
	EXPECT_EQ(n, 303);
}

TEST_F(Maps, SettingASharedMapChangesOnlyTheCaller)
{
	unipair p[] = {{0x263a, 0x02}, {0x4e00, 0x100}};
	EXPECT_EQ(con_set_unimap(&vcs[1], 2, p), 0);
	EXPECT_NE(vcs[1].unimap, vcs[0].unimap);
	EXPECT_EQ(conv_uni_to_pc(&vcs[1], 0x263a), 0x02);
	EXPECT_EQ(conv_uni_to_pc(&vcs[1], 0x4e00), 0x100);
	EXPECT_EQ(conv_uni_to_pc(&vcs[1], 0x00e9), 0x82);
	EXPECT_EQ(conv_uni_to_pc(&vcs[0], 0x263a), 0x01);
	EXPECT_EQ(conv_uni_to_pc(&vcs[2], 0x4e00), -4);
	// The same pairs on another console unify with the first copy.
	EXPECT_EQ(con_set_unimap(&vcs[2], 2, p), 0);
	EXPECT_EQ(vcs[2].unimap, vcs[1].unimap);
	// Both hold a reference: clearing one leaves the other's pairs.
	EXPECT_EQ(con_clear_unimap(&vcs[1], nullptr), 0);
	EXPECT_EQ(conv_uni_to_pc(&vcs[2], 0x4e00), 0x100);
	EXPECT_EQ(conv_uni_to_pc(&vcs[1], 0x4e00), -4);
	// A pair that cannot be read counts as U+0000 -> glyph 0; the rest still go in.
	unipair q[] = {{0x4e01, 0x101}};
	EXPECT_EQ(con_set_unimap(&vcs[0], 1, (unipair *)fault_page), 0);
	EXPECT_EQ(con_set_unimap(&vcs[0], 1, q), 0);
	EXPECT_EQ(conv_uni_to_pc(&vcs[0], 0x4e01), 0x101);
}

TEST_F(Maps, ClearCopyProtect)
{
	EXPECT_EQ(con_clear_unimap(&vcs[0], nullptr), 0);
	EXPECT_TRUE(pairs(&vcs[0]).empty());
	EXPECT_EQ(conv_uni_to_pc(&vcs[0], 'A'), -4);
	EXPECT_EQ(pairs(&vcs[1]).size(), 303u);
	EXPECT_EQ(con_copy_unimap(&vcs[0], &vcs[1]), 0);
	EXPECT_EQ(vcs[0].unimap, vcs[1].unimap);
	vc_data none{};
	EXPECT_EQ(con_copy_unimap(&vcs[0], &none), -EINVAL);
	con_protect_unimap(&vcs[0], 1);
	unipair p[] = {{0x263a, 0x02}};
	EXPECT_EQ(con_set_unimap(&vcs[0], 1, p), -EIO);
	EXPECT_EQ(con_clear_unimap(&vcs[0], nullptr), -EIO);
	con_protect_unimap(&vcs[0], 0);
	// Back to the default after a private map.
	EXPECT_EQ(con_set_unimap(&vcs[2], 1, p), 0);
	EXPECT_EQ(con_set_default_unimap(&vcs[2]), 0);
	EXPECT_EQ(vcs[2].unimap, vcs[1].unimap);
}

// The default map emptied in place by its only user is no longer handed
// out as the default; an unreadable pair is stored as U+0000 at glyph 0;
// the old user-table read gives 0 for a glyph beyond the first 256.
TEST_F(Maps, ClearedDefaultAndOddPairs)
{
	con_free_unimap(&vcs[1]);
	con_free_unimap(&vcs[2]);
	EXPECT_EQ(con_clear_unimap(&vcs[0], nullptr), 0);
	EXPECT_EQ(con_set_default_unimap(&vcs[1]), 0);
	EXPECT_EQ(conv_uni_to_pc(&vcs[1], 'A'), 'A');
	EXPECT_EQ(pairs(&vcs[1]).size(), 303u);

	EXPECT_EQ(con_set_unimap(&vcs[0], 1, (const unipair *)fault_page), 0);
	std::vector<unipair> got = pairs(&vcs[0]);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].unicode, 0);
	EXPECT_EQ(got[0].fontpos, 0);

	const unipair high[] = {{0x4e00, 0x141}};
	EXPECT_EQ(con_set_unimap(&vcs[0], 1, high), 0);
	u16 uni[256];
	for (int i = 0; i < 256; i++)
		uni[i] = (u16)(0xf000 + i);
	uni['A'] = 0x4e00;
	EXPECT_EQ(con_set_trans_new(uni), 0);
	unsigned char back[256];
	EXPECT_EQ(con_get_trans_old(back), 0);
	EXPECT_EQ(back['A'], 0);
	EXPECT_EQ(back['B'], 'B');
}

TEST_F(Maps, InverseLookups)
{
	set_translate(LAT1_MAP, &vcs[0]);
	struct {
		int glyph, unicode;
		u16 want;
	} cases[] = {
		{0x41, 1, 'A'}, {0x82, 1, 0xe9}, {0xe1, 1, 0x00df}, {0x01, 1, 0x263a}, {0x41, 0, 'A'}, {0x82, 0, 0xe9},
		{0x8f, 0, 0xc5}, {512, 1, 0},	 {-1, 0, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(inverse_translate(&vcs[0], c.glyph, c.unicode), c.want) << c.glyph << " " << c.unicode;
	set_translate(IBMPC_MAP, &vcs[0]);
	EXPECT_EQ(inverse_translate(&vcs[0], 0x82, 0), 0x82);
	EXPECT_EQ(inverse_translate(&vcs[0], 0xb3, 0), 0xb3);
	vc_data none{};
	EXPECT_EQ(inverse_translate(&none, 0x82, 0), 0x82);
}

TEST_F(Maps, UserTable)
{
	unsigned char old[256];
	for (int i = 0; i < 256; i++)
		old[i] = (unsigned char)i;
	old['x'] = 3;
	EXPECT_EQ(con_set_trans_old(old), 0);
	u16 now[256];
	EXPECT_EQ(con_get_trans_new(now), 0);
	EXPECT_EQ(now['A'], 0xf041);
	EXPECT_EQ(now['x'], 0xf003);
	unsigned char back[256];
	EXPECT_EQ(con_get_trans_old(back), 0);
	EXPECT_EQ(back['x'], 3);
	EXPECT_EQ(back['A'], 'A');
	EXPECT_EQ(conv_8bit_to_uni('A'), 'A');
	EXPECT_EQ(conv_8bit_to_uni('x'), 0xf003u);
	EXPECT_EQ(conv_uni_to_8bit('A'), 'A');
	EXPECT_EQ(conv_uni_to_8bit('x'), -1);
	// Byte 3 comes first with the same value.
	EXPECT_EQ(conv_uni_to_8bit(0xf003), 3);
	u16 uni[256];
	for (int i = 0; i < 256; i++)
		uni[i] = (u16)i;
	uni[0xa4] = 0x20ac;
	EXPECT_EQ(con_set_trans_new(uni), 0);
	EXPECT_EQ(conv_8bit_to_uni(0xa4), 0x20acu);
	EXPECT_EQ(conv_uni_to_8bit(0x20ac), 0xa4);
	EXPECT_EQ(conv_uni_to_8bit(0x1234), -1);
	EXPECT_EQ(con_set_trans_old((unsigned char *)fault_page), -EFAULT);
	EXPECT_EQ(con_get_trans_new((u16 *)fault_page), -EFAULT);
	EXPECT_EQ(conv_8bit_to_uni(0xa4), 0x20acu);
}

// The user table is shared by every console and its inverses live in the
// maps the consoles' requests replace and free: it changes, and is read,
// with the console mutex held, not just under the ioctl's kernel lock.
TEST_F(Maps, UserTableTakesTheConsoleMutex)
{
	// A fresh map has no inverse tables yet: the rebuild allocates them.
	EXPECT_EQ(con_clear_unimap(&vcs[0], nullptr), 0);
	u16 uni[256];
	for (int i = 0; i < 256; i++)
		uni[i] = (u16)(0xf000 + i);
	unsigned char old[256];
	for (int i = 0; i < 256; i++)
		old[i] = (unsigned char)i;
	unlocked_allocs = 0;
	watch_allocs = true;
	int took = console_takings;
	EXPECT_EQ(con_set_trans_new(uni), 0);
	EXPECT_GT(console_takings, took);
	took = console_takings;
	EXPECT_EQ(con_set_trans_old(old), 0);
	EXPECT_GT(console_takings, took);
	watch_allocs = false;
	EXPECT_EQ(unlocked_allocs, 0);
	took = console_takings;
	EXPECT_EQ(con_get_trans_new(uni), 0);
	EXPECT_EQ(con_get_trans_old(old), 0);
	EXPECT_EQ(console_takings, took + 2);
	EXPECT_EQ(console_depth, 0);
	// A fault on the way in takes nothing and changes nothing.
	EXPECT_EQ(con_set_trans_new((const u16 *)fault_page), -EFAULT);
	EXPECT_EQ(console_depth, 0);
	EXPECT_EQ(con_get_trans_new(uni), 0);
	EXPECT_EQ(uni['A'], 0xf041);
}

// With a glyph for every code point the total does not fit the 16-bit
// count: the reader is told there is not room, never that all was given.
TEST_F(Maps, EveryCodePointMappedIsMoreThanAnyRoom)
{
	EXPECT_EQ(con_clear_unimap(&vcs[0], nullptr), 0);
	std::vector<unipair> all(32768);
	for (unsigned half = 0; half < 2; half++) {
		for (unsigned i = 0; i < all.size(); i++)
			all[i] = unipair{(unsigned short)(half * 32768 + i), 'A'};
		ASSERT_EQ(con_set_unimap(&vcs[0], (unsigned short)all.size(), all.data()), 0);
	}
	std::vector<unipair> got(1024);
	unsigned short n = 0;
	EXPECT_EQ(con_get_unimap(&vcs[0], 1024, &n, got.data()), -ENOMEM);
	EXPECT_EQ(n, 0xffff);
	EXPECT_EQ(got[1023].unicode, 1023);
	got.resize(65535);
	EXPECT_EQ(con_get_unimap(&vcs[0], 65535, &n, got.data()), -ENOMEM);
	EXPECT_EQ(got[65534].unicode, 65534);
	EXPECT_EQ(conv_uni_to_pc(&vcs[1], 0x4e00), -4);
}

} // namespace
