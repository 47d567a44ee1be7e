// Device-mapper tables as their text and index see them: how a parameter
// string splits into arguments, which target the index finds for a
// sector over tables of every depth, where striping puts a sector, and
// the control interface's bucket hash and record layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorix/dm_calc.h"
#include "vorix/dm_ioctl_abi.h"

namespace {

std::vector<std::string> split(const std::string &in)
{
	std::vector<char> buf(in.begin(), in.end());
	buf.push_back(0);
	char *cur = buf.data();
	std::vector<std::string> out;
	while (char *a = dm_next_arg(&cur))
		out.push_back(a);
	return out;
}

} // namespace

TEST(dm_calc, split_args)
{
	struct {
		const char *in;
		std::vector<std::string> want;
	} cases[] = {
		{"", {}},
		{" \t\n\v\f\r", {}},
		{"a\\ b c", {"a b", "c"}},
		{"8:16 2048", {"8:16", "2048"}},
		{"  lead  and   trail  ", {"lead", "and", "trail"}},
		{"x\\\\y", {"x\\y"}},
		{"end\\", {"end\\"}},
		{"\\\\", {"\\"}},
		{"a\xa0" "b", {"a", "b"}},
		{"one\\\ttab", {"one\ttab"}},
	};
	for (auto &c : cases)
		EXPECT_EQ(split(c.in), c.want) << '"' << c.in << '"';
}

TEST(dm_calc, split_many_args_keeps_order)
{
	std::string in;
	std::vector<std::string> want;
	for (int i = 0; i < 200; i++) {
		in += std::to_string(i) + " ";
		want.push_back(std::to_string(i));
	}
	EXPECT_EQ(split(in), want);
}

// A table of n targets of the given lengths, indexed as the table code does.
struct table {
	std::vector<uint64_t> highs;
	std::vector<uint64_t> upper;
	dm_index ix{};
	unsigned n;

	explicit table(const std::vector<uint64_t> &lens) : n((unsigned)lens.size())
	{
		unsigned alloc = (n + 7) / 8 * 8;
		if (!alloc)
			alloc = 8;
		highs.assign(alloc + 1, DM_HIGH_NONE);
		uint64_t end = 0;
		for (unsigned i = 0; i < n; i++) {
			end += lens[i];
			highs[i] = end - 1;
		}
		unsigned nodes = dm_index_setup(&ix, highs.data(), n);
		upper.assign((size_t)nodes * DM_KEYS_PER_NODE + 1, 0xdeadbeef);
		dm_index_fill(&ix, nodes ? upper.data() : nullptr);
	}
	uint64_t size() const { return n ? highs[n - 1] + 1 : 0; }
};

TEST(dm_calc, index_depth)
{
	struct {
		unsigned targets, depth;
	} cases[] = {{1, 1}, {8, 1}, {9, 2}, {72, 2}, {73, 3}, {648, 3}, {649, 4}};
	for (auto &c : cases) {
		table t(std::vector<uint64_t>(c.targets, 1));
		EXPECT_EQ(t.ix.depth, c.depth) << c.targets;
	}
}

// Every sector of tables of many shapes finds the target that covers it,
// and the first sector past the end finds none of them.
TEST(dm_calc, index_finds_every_sector)
{
	for (unsigned n : {1u, 2u, 7u, 8u, 9u, 17u, 71u, 72u, 73u, 100u, 700u}) {
		std::vector<uint64_t> lens;
		for (unsigned i = 0; i < n; i++)
			lens.push_back(1 + (i * 7) % 5);
		table t(lens);
		uint64_t s = 0;
		for (unsigned i = 0; i < n; i++)
			for (uint64_t k = 0; k < lens[i]; k++, s++)
				ASSERT_EQ(dm_index_lookup(&t.ix, s), i) << "n=" << n << " sector " << s;
		EXPECT_GE(dm_index_lookup(&t.ix, t.size()), n) << "n=" << n;
		EXPECT_GE(dm_index_lookup(&t.ix, ~0ULL - 1), n) << "n=" << n;
	}
}

TEST(dm_calc, ninth_target_through_the_root)
{
	table t(std::vector<uint64_t>(9, 100));
	ASSERT_EQ(t.ix.depth, 2u);
	EXPECT_EQ(t.ix.index[0][0], 799u);
	EXPECT_EQ(dm_index_lookup(&t.ix, 800), 8u);
	EXPECT_EQ(dm_index_lookup(&t.ix, 899), 8u);
	EXPECT_EQ(dm_index_lookup(&t.ix, 799), 7u);
}

TEST(dm_calc, stripe_sector)
{
	struct {
		uint64_t offset;
		unsigned shift;
		uint32_t stripes;
		uint32_t want_stripe;
		uint64_t want;
	} cases[] = {
		{0, 3, 2, 0, 0},     {7, 3, 2, 0, 7},	  {8, 3, 2, 1, 0},    {16, 3, 2, 0, 8},
		{23, 3, 2, 0, 15},   {24, 3, 2, 1, 8},	  {8, 3, 3, 1, 0},    {24, 3, 3, 0, 8},
		{130, 6, 1, 0, 130}, {1000, 7, 5, 2, 232},
	};
	for (auto &c : cases) {
		uint32_t st = 99;
		uint64_t got = dm_stripe_sector(c.offset, c.shift, (1ULL << c.shift) - 1, c.stripes, &st);
		EXPECT_EQ(st, c.want_stripe) << c.offset;
		EXPECT_EQ(got, c.want) << c.offset;
	}
}

TEST(dm_calc, name_hash)
{
	// h = ((h + c) * 59) mod 256 per character, bucket h mod 64.
	auto ref = [](const char *s) {
		unsigned h = 0;
		for (; *s; s++)
			h = ((h + (unsigned char)*s) * 59) % 256;
		return h % 64;
	};
	for (const char *s : {"", "a", "vg-lv", "lin", "a-very-long-device-name-with-many-characters", "\xff\xfe"})
		EXPECT_EQ(dm_name_hash(s), ref(s)) << s;
	EXPECT_EQ(dm_name_hash("a"), (97u * 59 % 256) % 64);
}

TEST(dm_calc, dev_encoding)
{
	struct {
		unsigned major, minor;
		uint64_t enc;
	} cases[] = {{254, 0, 0xfe00}, {8, 16, 0x810}, {254, 0x12345, 0x1230fe45}, {0xfff, 0xfffff, 0xffffffff}};
	for (auto &c : cases) {
		EXPECT_EQ(dm_encode_dev(c.major, c.minor), c.enc & 0xffffffff);
		EXPECT_EQ(dm_decode_major(dm_encode_dev(c.major, c.minor)), c.major);
		EXPECT_EQ(dm_decode_minor(dm_encode_dev(c.major, c.minor)), c.minor);
	}
}

TEST(dm_calc, wire_layouts)
{
	EXPECT_EQ(sizeof(dm_ioctl), 312u);
	EXPECT_EQ(offsetof(dm_ioctl, data_size), 12u);
	EXPECT_EQ(offsetof(dm_ioctl, flags), 28u);
	EXPECT_EQ(offsetof(dm_ioctl, event_nr), 32u);
	EXPECT_EQ(offsetof(dm_ioctl, dev), 40u);
	EXPECT_EQ(offsetof(dm_ioctl, name), 48u);
	EXPECT_EQ(offsetof(dm_ioctl, uuid), 176u);
	EXPECT_EQ(sizeof(dm_target_spec), 40u);
	EXPECT_EQ(offsetof(dm_target_spec, next), 20u);
	EXPECT_EQ(offsetof(dm_target_spec, target_type), 24u);
	EXPECT_EQ(offsetof(dm_target_deps, dev), 8u);
	EXPECT_EQ(offsetof(dm_name_list, next), 8u);
	EXPECT_EQ(offsetof(dm_target_msg, message), 8u);
	EXPECT_EQ(DM_TABLE_LOAD & 0xffff, 0xfd09u);
	EXPECT_EQ(DM_DEV_SUSPEND, 0xc138fd06u);
}

// The persistent store's COW layout.
TEST(dm_pstore, header_round_trip)
{
	unsigned char chunk[4096] = {};
	uint32_t valid = 9, version = 9, cs = 9;
	EXPECT_EQ(dm_pstore_parse_header(chunk, &valid, &version, &cs), 0) << "zero magic is a new store";
	dm_pstore_fill_header(chunk, 1, 1, 8);
	const unsigned char want[16] = {0x53, 0x6e, 0x41, 0x70, 1, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0};
	EXPECT_EQ(memcmp(chunk, want, 16), 0);
	EXPECT_EQ(dm_pstore_parse_header(chunk, &valid, &version, &cs), 1);
	EXPECT_EQ(valid, 1u);
	EXPECT_EQ(version, 1u);
	EXPECT_EQ(cs, 8u);
	dm_pstore_fill_header(chunk, 0, 1, 16);
	EXPECT_EQ(dm_pstore_parse_header(chunk, &valid, &version, &cs), 1);
	EXPECT_EQ(valid, 0u);
	EXPECT_EQ(cs, 16u);
	for (uint32_t magic : {0x70416e54u, 0x536e4170u, 1u}) {
		memcpy(chunk, &magic, 4);
		EXPECT_EQ(dm_pstore_parse_header(chunk, &valid, &version, &cs), -6) << std::hex << magic;
	}
}

TEST(dm_pstore, allocation_skips_metadata_areas)
{
	// Chunk size 8 sectors: 256 records per area, areas at 1, 258, 515.
	const uint32_t e = 8 * 512 / 16;
	ASSERT_EQ(e, 256u);
	EXPECT_EQ(dm_pstore_area_location(0, e), 1u);
	EXPECT_EQ(dm_pstore_area_location(1, e), 258u);
	EXPECT_EQ(dm_pstore_area_location(2, e), 515u);
	std::vector<uint64_t> got;
	uint64_t next = 2;
	for (int i = 0; i < 600; i++) {
		got.push_back(next);
		next = dm_pstore_advance(next, e);
	}
	EXPECT_EQ(got[0], 2u);
	EXPECT_EQ(got[255], 257u);
	EXPECT_EQ(got[256], 259u);
	EXPECT_EQ(got[511], 514u);
	EXPECT_EQ(got[512], 516u);
	for (uint64_t c : got) {
		EXPECT_NE(c % (e + 1), 1u) << c << " is a metadata area";
		EXPECT_NE(c, 0u);
	}
	// Small areas (chunk of one sector: 32 records) follow the same rule.
	EXPECT_EQ(dm_pstore_advance(33, 32), 35u);
	EXPECT_EQ(dm_pstore_area_location(1, 32), 34u);
}

TEST(dm_pstore, scan_area)
{
	struct rec {
		uint64_t old_chunk, new_chunk;
	};
	struct {
		std::vector<rec> area;
		uint32_t want_used;
		int stop_at;	/* callback fails on this record, -1 never */
	} cases[] = {
		{{}, 0, -1},
		{{{0, 2}, {1, 3}, {7, 4}}, 3, -1},
		{{{5, 2}, {6, 0}, {9, 4}}, 1, -1},
		{{{0, 2}, {1, 3}, {2, 4}, {3, 5}}, 4, -1},
		{{{0, 2}, {1, 3}, {2, 4}}, 1, 1},
	};
	for (auto &c : cases) {
		const uint32_t e = 4;
		unsigned char buf[4 * 16] = {};
		for (size_t i = 0; i < c.area.size(); i++) {
			memcpy(buf + 16 * i, &c.area[i].old_chunk, 8);
			memcpy(buf + 16 * i + 8, &c.area[i].new_chunk, 8);
		}
		struct ctx {
			std::vector<rec> seen;
			int stop_at;
		} x{{}, c.stop_at};
		int err = 0;
		uint32_t used = dm_pstore_scan_area(buf, e,
			[](void *p, uint64_t o, uint64_t n) {
				auto *x = (ctx *)p;
				if ((int)x->seen.size() == x->stop_at)
					return -12;
				x->seen.push_back({o, n});
				return 0;
			},
			&x, &err);
		EXPECT_EQ(used, c.want_used);
		EXPECT_EQ(err, c.stop_at >= 0 ? -12 : 0);
		ASSERT_EQ(x.seen.size(), c.stop_at >= 0 ? (size_t)c.stop_at : (size_t)c.want_used);
		for (size_t i = 0; i < x.seen.size(); i++) {
			EXPECT_EQ(x.seen[i].old_chunk, c.area[i].old_chunk);
			EXPECT_EQ(x.seen[i].new_chunk, c.area[i].new_chunk);
		}
	}
}

// Merging takes the newest records first, as long a run as the last one
// ends: both chunks stepping back together, never past the committed ones.
TEST(dm_pstore, last_run_for_merging)
{
	struct rec {
		uint64_t old_chunk, new_chunk;
	};
	struct {
		std::vector<rec> area;
		uint32_t committed;
		uint64_t want_old, want_new;
		uint32_t want_run;
	} cases[] = {
		{{{7, 2}}, 1, 7, 2, 1},
		{{{0, 2}, {1, 3}, {2, 4}}, 3, 2, 4, 3},
		{{{0, 2}, {1, 3}, {2, 4}}, 2, 1, 3, 2},
		// Old chunks consecutive, new ones not.
		{{{0, 2}, {1, 4}, {2, 5}}, 3, 2, 5, 2},
		// New chunks consecutive, old ones not.
		{{{5, 2}, {1, 3}, {2, 4}}, 3, 2, 4, 2},
		// Descending old chunks are no run.
		{{{3, 2}, {2, 3}}, 2, 2, 3, 1},
		{{{9, 2}, {0, 3}, {1, 4}, {2, 5}}, 4, 2, 5, 3},
		// A run that starts at chunk 0 of the origin.
		{{{0, 259}, {1, 260}}, 2, 1, 260, 2},
	};
	for (auto &c : cases) {
		std::vector<unsigned char> buf(16 * c.area.size() + 16, 0xee);
		for (size_t i = 0; i < c.area.size(); i++) {
			memcpy(buf.data() + 16 * i, &c.area[i].old_chunk, 8);
			memcpy(buf.data() + 16 * i + 8, &c.area[i].new_chunk, 8);
		}
		uint64_t o = 0, n = 0;
		EXPECT_EQ(dm_pstore_last_run(buf.data(), c.committed, &o, &n), c.want_run);
		EXPECT_EQ(o, c.want_old);
		EXPECT_EQ(n, c.want_new);
	}
}
