// Bitmaps, bit searches, population counts and CPU masks, checked against
// tables and against std::bitset models.
#include <gtest/gtest.h>
#include <algorithm>
#include <bitset>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "vorix/bitmap.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"

// Processor state the CPU-mask routines read.
static unsigned online_bits = 0x01;
extern "C" {
// CpuMask.Searches raises this to 8 while processor 5 has to count as in use, and sets it back to
// 4 at its end.
unsigned int nr_cpu_ids = 4;
bool cpu_online(unsigned cpu) { return cpu < NR_CPUS && ((online_bits >> cpu) & 1); }
}

namespace {

constexpr int MAXBITS = 200;
using Model = std::bitset<MAXBITS>;

// A bitmap of n bits whose words beyond n hold junk, as callers may leave
// them.
struct Map {
	unsigned long w[BITS_TO_LONGS(MAXBITS) + 1];
	explicit Map(int n = 0, unsigned long junk = 0xa5a5a5a5a5a5a5a5UL)
	{
		// Junk fills the whole array before the first n bits are cleared. With n = 0 nothing is
		// cleared, which gives a destination of pure junk that an operation has to overwrite.
		for (auto &x : w)
			x = junk;
		for (int i = 0; i < n; i++)
			__clear_bit(i, w);
	}
	Map(int n, const Model &m, unsigned long junk = 0xa5a5a5a5a5a5a5a5UL) : Map(n, junk)
	{
		for (int i = 0; i < n; i++)
			if (m[i])
				__set_bit(i, w);
	}
	Model model(int n) const
	{
		// Bits from n up stay 0 whatever junk the words hold there, as random_model and mask_of
		// leave theirs, so whole models can be compared with ==.
		Model m;
		for (int i = 0; i < n; i++)
			m[i] = test_bit(i, w);
		return m;
	}
	bool tail_clear(int n) const
	{
		// A size that ends on a word boundary has no partly used word. For n = 70 the check below
		// wants bits 6 to 63 of word 1 to be 0.
		if (n % BITS_PER_LONG == 0)
			return true;
		return !(w[n / BITS_PER_LONG] & ~BITMAP_LAST_WORD_MASK(n));
	}
};

Model random_model(std::mt19937_64 &rng, int n)
{
	Model m;
	// About a quarter of the maps come out empty, which reaches the nothing-found results; another
	// quarter are about seven-eighths full, the rest about half.
	int density = rng() % 4;
	for (int i = 0; i < n; i++)
		m[i] = density == 0 ? false : density == 3 ? rng() % 8 != 0 : rng() % 2;
	return m;
}

Model mask_of(int n)
{
	Model m;
	for (int i = 0; i < n; i++)
		m[i] = true;
	return m;
}

TEST(Bitmap, EdgeCases)
{
	// 70 bits: full ignores bits 70-127.
	Map full(70, mask_of(70), 0);
	full.w[1] |= 0xff00;
	EXPECT_TRUE(bitmap_full(full.w, 70));
	__clear_bit(69, full.w);
	EXPECT_FALSE(bitmap_full(full.w, 70));

	// The source's junk past bit 69 would invert to more junk, so a clear tail shows that the
	// result's last word is masked.
	Map empty(70), dst(0, ~0UL);
	bitmap_complement(dst.w, empty.w, 70);
	EXPECT_EQ(bitmap_weight(dst.w, 70), 70);
	EXPECT_TRUE(dst.tail_clear(70));

	Map a(70, 0), b(70, 0), r(0, ~0UL);
	__set_bit(3, a.w);
	__set_bit(4, b.w);
	EXPECT_EQ(bitmap_and(r.w, a.w, b.w, 70), 0);
	EXPECT_TRUE(bitmap_empty(r.w, 70));

	// A search that finds nothing returns the size, even from a start at or past it: 500 gives 70,
	// not 500.
	EXPECT_EQ(find_next_bit(full.w, 70, 70), 70u);
	EXPECT_EQ(find_next_bit(full.w, 70, 500), 70u);
	EXPECT_EQ(find_first_bit(empty.w, 70), 70u);
	EXPECT_EQ(find_last_bit(empty.w, 70), 70u);
	EXPECT_EQ(find_first_bit(empty.w, 0), 0u);
	EXPECT_EQ(find_last_bit(full.w, 0), 0u);

	unsigned long le[3] = {0x0102030405060708UL, 0x1112131415161718UL, 0};
	unsigned char out[16];
	memset(out, 0xee, sizeof(out));
	bitmap_copy_le(out, le, 70);
	// The low byte of the word comes first, 0x08, and 0x01 is eighth. out[8] keeps its 0xee fill:
	// 70 bits hold one whole word, and only that is copied.
	EXPECT_EQ(out[0], 0x08);
	EXPECT_EQ(out[7], 0x01);
	EXPECT_EQ(out[8], 0xee);
}

// Every operation against std::bitset, with junk beyond n in the inputs.
TEST(Bitmap, OperationsMatchBitsetModel)
{
	std::mt19937_64 rng(5);
	for (int iter = 0; iter < 4000; iter++) {
		int n = 1 + rng() % MAXBITS;
		Model ma = random_model(rng, n), mb = random_model(rng, n), all = mask_of(n);
		Map a(n, ma, rng()), b(n, mb, rng());

		ASSERT_EQ(bitmap_empty(a.w, n), ma.none());
		ASSERT_EQ(bitmap_full(a.w, n), ma == all);
		ASSERT_EQ(bitmap_equal(a.w, b.w, n), ma == mb);
		// Two random maps seldom match unless short or empty, so the equal case is built on
		// purpose: same bits, different junk past n.
		Map a2(n, ma, rng());
		ASSERT_TRUE(bitmap_equal(a.w, a2.w, n));
		ASSERT_EQ(bitmap_subset(a.w, b.w, n), (ma & ~mb).none());
		ASSERT_EQ(bitmap_intersects(a.w, b.w, n), (ma & mb).any());
		ASSERT_EQ(bitmap_weight(a.w, n), (int)ma.count());

		Map r(0, rng());
		ASSERT_EQ(bitmap_and(r.w, a.w, b.w, n), (ma & mb).any());
		ASSERT_EQ(r.model(n), ma & mb);
		ASSERT_EQ(bitmap_andnot(r.w, a.w, b.w, n), (ma & ~mb).any());
		ASSERT_EQ(r.model(n), ma & ~mb);
		bitmap_or(r.w, a.w, b.w, n);
		ASSERT_EQ(r.model(n), ma | mb);
		bitmap_xor(r.w, a.w, b.w, n);
		ASSERT_EQ(r.model(n), ma ^ mb);
		bitmap_complement(r.w, a.w, n);
		ASSERT_EQ(r.model(n), ~ma & all);
		ASSERT_TRUE(r.tail_clear(n));

		// Runs from 0 to n + 69, so some shifts exceed the map's size and must leave it empty,
		// with no junk moved in.
		int shift = rng() % (n + 70);
		Map s(0, rng());
		bitmap_shift_right(s.w, a.w, shift, n);
		ASSERT_EQ(s.model(n), shift >= MAXBITS ? Model() : (ma >> shift)) << n << " >> " << shift;
		ASSERT_TRUE(s.tail_clear(n));
		bitmap_shift_left(s.w, a.w, shift, n);
		// A left shift can carry bits past n, hence the trim: with n = 70 and a shift of 10, bit
		// 65 goes to 75 and is lost. A right shift brings in only zeroes from the model.
		ASSERT_EQ(s.model(n), shift >= MAXBITS ? Model() : ((ma << shift) & all)) << n << " << " << shift;
		ASSERT_TRUE(s.tail_clear(n));
		// Source and destination are the same array here, so a word has to be read before the
		// shift overwrites it.
		Map inplace(n, ma, rng());
		bitmap_shift_left(inplace.w, inplace.w, shift, n);
		ASSERT_EQ(inplace.model(n), shift >= MAXBITS ? Model() : ((ma << shift) & all));
		Map inplace2(n, ma, rng());
		bitmap_shift_right(inplace2.w, inplace2.w, shift, n);
		ASSERT_EQ(inplace2.model(n), shift >= MAXBITS ? Model() : (ma >> shift));

		// off reaches n + 2. From n on, the two forward loops do not run and the expected answer
		// stays n.
		unsigned long off = rng() % (n + 3);
		unsigned long want = n, want0 = n, last = n;
		for (int i = off; i < n; i++)
			if (ma[i]) {
				want = i;
				break;
			}
		for (int i = off; i < n; i++)
			if (!ma[i]) {
				want0 = i;
				break;
			}
		for (int i = n - 1; i >= 0; i--)
			if (ma[i]) {
				last = i;
				break;
			}
		ASSERT_EQ(find_next_bit(a.w, n, off), want);
		ASSERT_EQ(find_next_zero_bit(a.w, n, off), want0);
		ASSERT_EQ(find_last_bit(a.w, n), last);
		if (off == 0) {
			ASSERT_EQ(find_first_bit(a.w, n), want);
			ASSERT_EQ(find_first_zero_bit(a.w, n), want0);
		}
	}
}

TEST(Bitmap, PopulationCounts)
{
	std::mt19937_64 rng(6);
	for (int i = 0; i < 1000; i++) {
		unsigned long long v = rng();
		ASSERT_EQ(hweight64(v), (unsigned long)__builtin_popcountll(v));
		ASSERT_EQ(hweight32(v), (unsigned)__builtin_popcount((unsigned)v));
		ASSERT_EQ(hweight16(v), (unsigned)__builtin_popcount(v & 0xffff));
		ASSERT_EQ(hweight8(v), (unsigned)__builtin_popcount(v & 0xff));
	}
	EXPECT_EQ(hweight64(~0ULL), 64u);
	EXPECT_EQ(hweight32(~0U), 32u);
}

TEST(Bitmap, Regions)
{
	// An order k region is 2^k bits starting at a multiple of 2^k, so order 2 in 10 bits fits only
	// at 0 or 4.
	unsigned long map[4] = {};
	__set_bit(1, map);
	__set_bit(5, map);
	EXPECT_EQ(bitmap_find_free_region(map, 10, 2), -ENOMEM);  // 0 and 4 taken, 8 ends at 12
	__clear_bit(5, map);
	EXPECT_EQ(bitmap_find_free_region(map, 10, 2), 4);
	// Bits 4 to 7 (0xf0) have joined bit 1 (0x02). The busy request changes nothing, order 3 at 8
	// then adds 0xff00, and the release at 4 takes 0xf0 away.
	EXPECT_EQ(map[0], 0xf2UL);
	EXPECT_EQ(bitmap_allocate_region(map, 4, 1), -EBUSY);
	EXPECT_EQ(map[0], 0xf2UL);
	EXPECT_EQ(bitmap_allocate_region(map, 8, 3), 0);
	EXPECT_EQ(map[0], 0xfff2UL);
	bitmap_release_region(map, 4, 2);
	EXPECT_EQ(map[0], 0xff02UL);
	// Orders of 6 and more cover whole words.
	EXPECT_EQ(bitmap_find_free_region(map, 256, 7), 128);
	EXPECT_EQ(map[2], ~0UL);
	EXPECT_EQ(map[3], ~0UL);
	EXPECT_EQ(bitmap_allocate_region(map, 64, 6), 0);
	EXPECT_EQ(bitmap_find_free_region(map, 256, 6), -ENOMEM);
	bitmap_release_region(map, 128, 7);
	EXPECT_EQ(map[2] | map[3], 0UL);
	// Bits 128 to 255 are free again, so the size itself is refused: 2^40 bits exceed the map, and
	// 1 << 40 would not fit an int.
	EXPECT_EQ(bitmap_find_free_region(map, 256, 40), -ENOMEM);
	// A multi-word region is busy when a bit of any of its words is set.
	unsigned long wide[4] = {0, 0, 0, 1UL << 36};
	EXPECT_EQ(bitmap_allocate_region(wide, 128, 7), -EBUSY);
	EXPECT_EQ(wide[2], 0UL);
	EXPECT_EQ(bitmap_find_free_region(wide, 256, 7), 0);
	EXPECT_EQ(bitmap_find_free_region(wide, 256, 7), -ENOMEM);
	// Misaligned regions are refused, not partly allocated.
	EXPECT_EQ(bitmap_allocate_region(map, 62, 2), -EINVAL);
	EXPECT_EQ(map[1], ~0UL);
	EXPECT_EQ(map[0], 0xff02UL);
}

// Allocation never hands out overlapping regions and finds the first fit.
TEST(Bitmap, RegionsMatchModel)
{
	std::mt19937_64 rng(7);
	for (int iter = 0; iter < 200; iter++) {
		int n = 1 + rng() % MAXBITS;
		Map m(n, 0);
		Model model;
		std::vector<std::pair<int, int>> held;
		for (int op = 0; op < 60; op++) {
			int order = rng() % 5;
			// Allocates when nothing is held and otherwise two times in three, so maps fill up and
			// searches fail too.
			if (held.empty() || rng() % 3) {
				int size = 1 << order, want = -ENOMEM;
				// Steps by the region's own size, so aligned starts that fit are tried, lowest
				// first: n = 10 and size 4 give 0 and 4.
				for (int pos = 0; pos + size <= n; pos += size) {
					bool free = true;
					for (int i = 0; i < size; i++)
						free &= !model[pos + i];
					if (free) {
						want = pos;
						break;
					}
				}
				int got = bitmap_find_free_region(m.w, n, order);
				ASSERT_EQ(got, want);
				if (got >= 0) {
					for (int i = 0; i < size; i++)
						model[got + i] = true;
					held.push_back({got, order});
				}
			} else {
				auto it = held.begin() + rng() % held.size();
				bitmap_release_region(m.w, it->first, it->second);
				for (int i = 0; i < (1 << it->second); i++)
					model[it->first + i] = false;
				held.erase(it);
			}
			ASSERT_EQ(m.model(n), model);
		}
	}
}

Map from_list(int n, std::initializer_list<int> bits)
{
	Map m(n, 0);
	for (int b : bits)
		__set_bit(b, m.w);
	return m;
}

TEST(Bitmap, Remapping)
{
	Map src = from_list(16, {1, 5}), old = from_list(16, {4, 5, 6}), nw = from_list(16, {0, 1});
	Map dst(16, ~0UL);
	// Bit 5 is the second bit of old and goes to the second bit of nw, 1. Bit 1 is not in old and
	// stays, so both land on 1.
	bitmap_remap(dst.w, src.w, old.w, nw.w, 16);
	EXPECT_EQ(dst.model(16), from_list(16, {1}).model(16));
	EXPECT_EQ(bitmap_bitremap(5, old.w, nw.w, 16), 1);
	EXPECT_EQ(bitmap_bitremap(6, old.w, nw.w, 16), 0);  // ordinal 2 mod weight 2
	EXPECT_EQ(bitmap_bitremap(3, old.w, nw.w, 16), 3);
	Map none(16, 0);
	EXPECT_EQ(bitmap_bitremap(5, old.w, none.w, 16), 5);

	Map orig = from_list(16, {3, 9}), fold(16, ~0UL);
	bitmap_fold(fold.w, orig.w, 4, 16);
	EXPECT_EQ(fold.model(16), from_list(16, {1, 3}).model(16));
	bitmap_fold(fold.w, orig.w, 0, 16);
	EXPECT_TRUE(bitmap_empty(fold.w, 16));

	Map rel = from_list(16, {2, 4, 8, 10}), o2 = from_list(16, {1, 3}), onto(16, ~0UL);
	// Each bit number in o2 picks a set bit of rel, counting from 0: 1 picks 4 and 3 picks 10.
	bitmap_onto(onto.w, o2.w, rel.w, 16);
	EXPECT_EQ(onto.model(16), from_list(16, {4, 10}).model(16));

	// In place: nothing is done.
	Map same = from_list(16, {7});
	bitmap_remap(same.w, same.w, old.w, nw.w, 16);
	bitmap_fold(same.w, same.w, 4, 16);
	bitmap_onto(same.w, same.w, rel.w, 16);
	EXPECT_EQ(same.model(16), from_list(16, {7}).model(16));
}

TEST(Bitmap, RemapMatchesModel)
{
	std::mt19937_64 rng(8);
	for (int iter = 0; iter < 500; iter++) {
		int n = 1 + rng() % 130;
		Model ms = random_model(rng, n), mo = random_model(rng, n), mn = random_model(rng, n);
		Map s(n, ms), o(n, mo), nw(n, mn), d(0, rng());
		std::vector<int> old_bits, new_bits;
		for (int i = 0; i < n; i++) {
			if (mo[i])
				old_bits.push_back(i);
			if (mn[i])
				new_bits.push_back(i);
		}
		Model want;
		for (int b = 0; b < n; b++) {
			if (!ms[b])
				continue;
			auto it = std::find(old_bits.begin(), old_bits.end(), b);
			// The bit's ordinal in old picks the new bit, wrapping when old has more bits than
			// new. A bit outside old stays put, and an empty new_bits is caught before the modulo
			// could divide by 0.
			int mapped = it == old_bits.end() || new_bits.empty()
					     ? b
					     : new_bits[(it - old_bits.begin()) % new_bits.size()];
			want[mapped] = true;
			ASSERT_EQ(bitmap_bitremap(b, o.w, nw.w, n), mapped);
		}
		bitmap_remap(d.w, s.w, o.w, nw.w, n);
		ASSERT_EQ(d.model(n), want);
	}
}

std::string hexform(const Map &m, int n, unsigned buflen = 128)
{
	// buf starts full of '#' with no NUL, so strlen() stops inside it only if the call ended its
	// text; buflen must be 1 to 129. The returned length counts the characters stored, even when
	// the text was cut short.
	char buf[129];
	memset(buf, '#', sizeof(buf));
	int len = bitmap_scnprintf(buf, buflen, m.w, n);
	EXPECT_EQ(len, (int)strlen(buf));
	return buf;
}

std::string listform(const Map &m, int n, unsigned buflen = 128)
{
	char buf[129];
	memset(buf, '#', sizeof(buf));
	int len = bitmap_scnlistprintf(buf, buflen, m.w, n);
	EXPECT_EQ(len, (int)strlen(buf));
	return buf;
}

TEST(BitmapText, Printing)
{
	EXPECT_EQ(hexform(from_list(8, {0, 1}), 8), "03");
	EXPECT_EQ(hexform(from_list(64, {0}), 64), "00000000,00000001");
	// Commas separate groups of 32 bits, and the leading group has just the digits it needs: 40
	// bits leave 8, so two digits, with bit 39 as 0x80.
	EXPECT_EQ(hexform(from_list(40, {39}), 40), "80,00000000");
	EXPECT_EQ(hexform(from_list(33, {32, 0}), 33), "1,00000001");
	EXPECT_EQ(hexform(from_list(64, {0}), 64, 6), "00000");
	EXPECT_EQ(listform(from_list(16, {0, 1, 2, 5, 7, 8, 9}), 16), "0-2,5,7-9");
	EXPECT_EQ(listform(from_list(16, {3, 4}), 16), "3-4");
	EXPECT_EQ(listform(from_list(16, {}), 16), "");
	EXPECT_EQ(listform(from_list(16, {0, 1, 2, 5}), 16, 4), "0-2");
	char stale[4] = "zz";
	EXPECT_EQ(bitmap_scnprintf(stale, sizeof(stale), from_list(8, {1}).w, 0), 0);
	EXPECT_STREQ(stale, "");  // no bits: an empty string, not the old contents
	char untouched = '#';
	EXPECT_EQ(bitmap_scnlistprintf(&untouched, 0, from_list(8, {1}).w, 8), 0);
	EXPECT_EQ(untouched, '#');
}

TEST(BitmapText, ParseHexWords)
{
	// A group holds at most 32 bits, so nine digits overflow even with 64 bits to fill. Zero
	// groups past the size are accepted, but a set bit there is -EOVERFLOW. One trailing comma is
	// accepted; an empty group in the middle is not.
	struct {
		const char *text;
		int n, ret;
		std::initializer_list<int> bits;
	} cases[] = {
		{"00000000,00000003", 8, 0, {0, 1}},
		{"1,00000000", 32, -EOVERFLOW, {}},
		{"1,00000000", 33, 0, {32}},
		{"1 2", 32, -EINVAL, {}},
		{" 3 ", 32, 0, {0, 1}},
		{"123456789", 64, -EOVERFLOW, {}},
		{"", 32, -EINVAL, {}},
		{",", 32, -EINVAL, {}},
		{"1,", 32, 0, {0}},
		{"1,,2", 32, -EINVAL, {}},
		{"fF", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
		{"1ff", 8, -EOVERFLOW, {}},
		{"g", 8, -EINVAL, {}},
		{"80,00000000", 40, 0, {39}},
	};
	for (auto &c : cases) {
		Map m(c.n, ~0UL);
		EXPECT_EQ(bitmap_parse(c.text, strlen(c.text), m.w, c.n), c.ret) << c.text;
		if (c.ret == 0) {
			EXPECT_EQ(m.model(c.n), from_list(c.n, c.bits).model(c.n)) << c.text;
		}
	}
	// The given length ends the text, as does a NUL.
	Map m(32, 0);
	EXPECT_EQ(bitmap_parse("12ff", 2, m.w, 32), 0);
	EXPECT_EQ(m.w[0], 0x12UL);
	EXPECT_EQ(bitmap_parse("5\0ff", 4, m.w, 32), 0);
	EXPECT_EQ(m.w[0], 0x5UL);
	// A space before the NUL that ends the text is trailing, not splitting.
	EXPECT_EQ(bitmap_parse("6 \0", 3, m.w, 32), 0);
	EXPECT_EQ(m.w[0], 0x6UL);
}

TEST(BitmapText, RoundTrips)
{
	std::mt19937_64 rng(9);
	for (int iter = 0; iter < 1000; iter++) {
		int n = 1 + rng() % MAXBITS;
		Model mm = random_model(rng, n);
		Map m(n, mm);
		// Must hold the longest list of MAXBITS bits: with 200, pairs of set bits one clear bit
		// apart take about 460 characters. A larger MAXBITS needs more room.
		char buf[512];
		bitmap_scnprintf(buf, sizeof(buf), m.w, n);
		Map back(n, ~0UL);
		ASSERT_EQ(bitmap_parse(buf, strlen(buf), back.w, n), 0) << buf;
		ASSERT_EQ(back.model(n), mm) << buf;
		ASSERT_TRUE(back.tail_clear(n));
		bitmap_scnlistprintf(buf, sizeof(buf), m.w, n);
		if (!*buf)
			continue;  // an empty list is not valid list text
		Map back2(n, ~0UL);
		ASSERT_EQ(bitmap_parselist(buf, back2.w, n), 0) << buf;
		ASSERT_EQ(back2.model(n), mm) << buf;
	}
}

TEST(BitmapText, ParseList)
{
	// Large numbers must not wrap into range: 4294967296 is 2^32 and would become 0 in 32 bits,
	// and 18446744073709551617 is 2^64 + 1 and would turn its range into 0-1. A newline may end
	// the text, but a space inside it is refused.
	struct {
		const char *text;
		int n, ret;
		std::initializer_list<int> bits;
	} cases[] = {
		{"0-3,8", 16, 0, {0, 1, 2, 3, 8}},
		{"3-1", 16, -EINVAL, {}},
		{"16", 16, -ERANGE, {}},
		{"15", 16, 0, {15}},
		{"1, 2", 16, -EINVAL, {}},
		{"1,2\n", 16, 0, {1, 2}},
		{"1-", 16, -EINVAL, {}},
		{"0-", 16, -EINVAL, {}},
		{"0-,1", 16, -EINVAL, {}},
		{"", 16, -EINVAL, {}},
		{"a", 16, -EINVAL, {}},
		{"1,", 16, 0, {1}},
		{"99999999999999999999", 16, -ERANGE, {}},
		{"4294967296", 16, -ERANGE, {}},
		{"18446744073709551615", 16, -ERANGE, {}},  // all ones in 64 bits
		{"0-18446744073709551617", 16, -ERANGE, {}},
	};
	for (auto &c : cases) {
		Map m(c.n, ~0UL);
		EXPECT_EQ(bitmap_parselist(c.text, m.w, c.n), c.ret) << c.text;
		if (c.ret == 0) {
			EXPECT_EQ(m.model(c.n), from_list(c.n, c.bits).model(c.n)) << c.text;
		}
	}
}

// Reads past fault_at fail (a page taken away after the range check);
// range checks fail past user_end.
static const char *fault_at, *user_end;
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	// A copy that would cross fault_at copies nothing and returns n, the count left; one that ends
	// exactly there succeeds.
	if (fault_at && (const char *)from + n > fault_at)
		return n;
	memcpy(to, from, n);
	return 0;
}
extern "C" int access_ok(int, const void *addr, unsigned long size)
{
	const char *p = (const char *)addr;
	// The first comparison refuses a range that wraps round the address space: -8 plus 16 gives 8,
	// below the start.
	return (unsigned long)p + size >= (unsigned long)p && !(user_end && p + size > user_end);
}

TEST(BitmapText, ParseUser)
{
	const char text[] = "ff,00000001";
	Map m(64, 0);
	fault_at = nullptr;
	EXPECT_EQ(bitmap_parse_user(text, strlen(text), m.w, 64), 0);
	EXPECT_EQ(m.w[0], 0xff00000001UL);
	// The first five characters stay readable, so the fault comes part-way through the text and
	// must still give -EFAULT.
	fault_at = text + 5;
	EXPECT_EQ(bitmap_parse_user(text, strlen(text), m.w, 64), -EFAULT);
	EXPECT_EQ(bitmap_parse_user((const char *)-8L, 16, m.w, 64), -EFAULT);
	fault_at = nullptr;
	// The whole given range must be readable, even when the text ends at
	// a NUL before the unreadable part.
	const char early_nul[] = "3\0ffff";
	user_end = early_nul + 4;
	EXPECT_EQ(bitmap_parse_user(early_nul, 4, m.w, 64), 0);
	EXPECT_EQ(m.w[0], 0x3UL);
	EXPECT_EQ(bitmap_parse_user(early_nul, 6, m.w, 64), -EFAULT);
	user_end = nullptr;
}

TEST(CpuMask, Searches)
{
	cpumask_t m = CPU_MASK_NONE;
	EXPECT_EQ(__first_cpu(&m), NR_CPUS);
	cpumask_set_cpu(2, &m);
	cpumask_set_cpu(5, &m);
	EXPECT_EQ(__first_cpu(&m), 2);
	EXPECT_EQ(__next_cpu(2, &m), 5);
	EXPECT_EQ(__next_cpu(5, &m), NR_CPUS);
	EXPECT_EQ(__next_cpu(7, &m), NR_CPUS);

	// 0x21 puts processors 0 and 5 online, and m holds 2 and 5, so 5 is the only match.
	online_bits = 0x21;
	EXPECT_EQ(__any_online_cpu(&m), 5);
	online_bits = 0x01;
	EXPECT_GE(__any_online_cpu(&m), NR_CPUS);

	nr_cpu_ids = 8;
	cpumask_t b = CPU_MASK_NONE;
	cpumask_set_cpu(5, &b);
	EXPECT_EQ(cpumask_next_and(-1, &m, &b), 5);
	EXPECT_GE(cpumask_next_and(5, &m, &b), (int)nr_cpu_ids);
	EXPECT_EQ(cpumask_any_but(&m, 2), 5);
	EXPECT_EQ(cpumask_any_but(&m, 5), 2);
	cpumask_t one = CPU_MASK_NONE;
	cpumask_set_cpu(3, &one);
	EXPECT_GE(cpumask_any_but(&one, 3), (int)nr_cpu_ids);
	nr_cpu_ids = 4;
	EXPECT_GE(cpumask_any_but(&m, 2), (int)nr_cpu_ids);  // 5 is beyond the processors in use

	char buf[16];
	cpumask_t two = CPU_MASK_NONE;
	cpumask_set_cpu(0, &two);
	cpumask_set_cpu(1, &two);
	cpumask_scnprintf(buf, sizeof(buf), &two);
	EXPECT_STREQ(buf, "03");
	cpumask_t all = CPU_MASK_ALL;
	EXPECT_EQ(cpumask_weight(&all), NR_CPUS);
	unsigned cpu, seen = 0;
	nr_cpu_ids = 8;
	for_each_cpu(cpu, &m)
		seen |= 1u << cpu;
	EXPECT_EQ(seen, 0x24u);
	nr_cpu_ids = 4;
}

}  // namespace
