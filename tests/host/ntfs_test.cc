// NTFS's portable core against tables: multi-sector fix-ups, mapping pairs
// decoding, sizing and encoding, runlist merge, truncate and punch, name
// collation and the default upcase table, view-index collation, the
// compressed stream decoder and the attribute search within a record.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "fs/ntfs/attrib.h"
#include "fs/ntfs/bootsect.h"
#include "fs/ntfs/compress.h"
#include "host_support.h"
#include "tests/host/ntfs_host_env.h"
#include "vorix/err.h"
#include "vorix/errno.h"

namespace {

using RL = std::vector<runlist_element>;

RL to_vec(const runlist_element *rl)
{
	RL v;
	if (!rl)
		return v;
	for (;; rl++) {
		v.push_back(*rl);
		if (!rl->length)
			break;
	}
	return v;
}

runlist_element *from_vec(const RL &v)
{
	auto *rl = (runlist_element *)ntfs_malloc_nofs(v.size() * sizeof(runlist_element));
	memcpy(rl, v.data(), v.size() * sizeof(runlist_element));
	return rl;
}

std::string show(const RL &v)
{
	std::string s;
	for (auto &e : v)
		s += "[" + std::to_string(e.vcn) + "," + std::to_string(e.lcn) + "," + std::to_string(e.length) + "]";
	return s;
}

ntfs_volume vol3()
{
	ntfs_volume v{};
	v.cluster_size = 4096;
	v.cluster_size_bits = 12;
	v.major_ver = 3;
	v.minor_ver = 1;
	return v;
}

// A non-resident attribute record holding the given mapping pairs.
std::vector<u8> nonres_attr(std::vector<u8> pairs, VCN lowest, VCN highest, s64 alloc_clusters)
{
	std::vector<u8> a(0x48 + ((pairs.size() + 7) & ~size_t(7)), 0);
	auto *r = (ATTR_RECORD *)a.data();
	r->type = AT_DATA;
	r->length = a.size();
	r->non_resident = 1;
	r->data.non_resident.lowest_vcn = lowest;
	r->data.non_resident.highest_vcn = highest;
	r->data.non_resident.mapping_pairs_offset = 0x48;
	r->data.non_resident.allocated_size = alloc_clusters * 4096;
	memcpy(a.data() + 0x48, pairs.data(), pairs.size());
	return a;
}

} // namespace

// A 1024-byte record protected in two blocks.
static std::vector<u8> protected_record(u16 usn, u16 usa_count = 3)
{
	std::vector<u8> r(1024);
	for (size_t i = 0; i < r.size(); i++)
		r[i] = (u8)(i * 7);
	auto *h = (NTFS_RECORD *)r.data();
	h->magic = magic_FILE;
	h->usa_ofs = 0x30;
	h->usa_count = usa_count;
	u16 *usa = (u16 *)(r.data() + 0x30);
	usa[0] = (u16)(usn - 1);
	return r;
}

TEST(NtfsMst, WriteThenReadRestoresTheRecord)
{
	auto r = protected_record(5);
	auto orig = r;
	ASSERT_EQ(pre_write_mst_fixup((NTFS_RECORD *)r.data(), 1024), 0);
	u16 *usa = (u16 *)(r.data() + 0x30);
	EXPECT_EQ(usa[0], 5);
	EXPECT_EQ(*(u16 *)(r.data() + 510), 5);
	EXPECT_EQ(*(u16 *)(r.data() + 1022), 5);
	auto on_disk = r;
	post_write_mst_fixup((NTFS_RECORD *)r.data());
	EXPECT_EQ(memcmp(r.data() + 0x36, orig.data() + 0x36, 1024 - 0x36), 0);
	ASSERT_EQ(post_read_mst_fixup((NTFS_RECORD *)on_disk.data(), 1024), 0);
	EXPECT_EQ(memcmp(on_disk.data() + 0x36, orig.data() + 0x36, 1024 - 0x36), 0);
	EXPECT_EQ(((NTFS_RECORD *)on_disk.data())->magic, magic_FILE);
}

TEST(NtfsMst, TornSecondBlockMarksTheRecordBad)
{
	auto r = protected_record(9);
	ASSERT_EQ(pre_write_mst_fixup((NTFS_RECORD *)r.data(), 1024), 0);
	*(u16 *)(r.data() + 1022) = 0x1234;
	EXPECT_EQ(post_read_mst_fixup((NTFS_RECORD *)r.data(), 1024), -EINVAL);
	EXPECT_EQ(((NTFS_RECORD *)r.data())->magic, magic_BAAD);
	// Nothing else was changed: the first block still carries its USN.
	EXPECT_EQ(*(u16 *)(r.data() + 510), 9);
	EXPECT_EQ(pre_write_mst_fixup((NTFS_RECORD *)r.data(), 1024), -EINVAL);
}

TEST(NtfsMst, HeadersThatDescribeNoProtection)
{
	struct {
		u16 usa_ofs, usa_count;
		u32 size;
	} cases[] = {
		{0x30, 2, 1024},   // count does not match the size
		{0x31, 3, 1024},   // odd offset
		{0x3fe, 3, 1024},  // array past the record
		{0x30, 3, 1000},   // size not a multiple of 512
	};
	for (auto &c : cases) {
		auto r = protected_record(3);
		auto *h = (NTFS_RECORD *)r.data();
		h->usa_ofs = c.usa_ofs;
		h->usa_count = c.usa_count;
		*(u16 *)(r.data() + 510) = 0xbeef;	// would not match any USN
		auto before = r;
		EXPECT_EQ(post_read_mst_fixup(h, c.size), 0) << c.usa_ofs << " " << c.usa_count;
		EXPECT_EQ(r, before);
		EXPECT_EQ(pre_write_mst_fixup(h, c.size), -EINVAL);
	}
	auto r = protected_record(3);
	((NTFS_RECORD *)r.data())->magic = magic_HOLE;
	EXPECT_EQ(pre_write_mst_fixup((NTFS_RECORD *)r.data(), 1024), -EINVAL);
	EXPECT_EQ(pre_write_mst_fixup(nullptr, 1024), -EINVAL);
}

// An array whose last word would lie just past the record: neither routine
// may read or write outside the record's bytes.
TEST(NtfsMst, ArrayEndingPastTheRecordIsNotProtection)
{
	std::vector<u8> buf(1024 + 16, 0x5a);
	auto *h = (NTFS_RECORD *)buf.data();
	h->magic = magic_FILE;
	h->usa_ofs = 0x3fc;
	h->usa_count = 3;
	*(u16 *)(buf.data() + 0x3fc) = 7;	// USN, the same word as the tails would need
	*(u16 *)(buf.data() + 510) = 7;
	*(u16 *)(buf.data() + 1022) = 7;
	auto before = buf;
	EXPECT_EQ(post_read_mst_fixup(h, 1024), 0);
	EXPECT_EQ(buf, before);
	EXPECT_EQ(pre_write_mst_fixup(h, 1024), -EINVAL);
	EXPECT_EQ(buf, before);
}

TEST(NtfsMst, UsnSkipsZeroAndAllOnes)
{
	struct {
		u16 old_usn, new_usn;
	} cases[] = {{0, 1}, {1, 2}, {0xfffd, 0xfffe}, {0xfffe, 1}, {0xffff, 1}};
	for (auto &c : cases) {
		auto r = protected_record(0);
		*(u16 *)(r.data() + 0x30) = c.old_usn;
		ASSERT_EQ(pre_write_mst_fixup((NTFS_RECORD *)r.data(), 1024), 0);
		EXPECT_EQ(*(u16 *)(r.data() + 0x30), c.new_usn) << c.old_usn;
	}
}

TEST(NtfsMappingPairs, Decode)
{
	ntfs_volume v = vol3();
	struct {
		std::vector<u8> pairs;
		VCN lowest, highest;
		s64 alloc;
		RL want;
	} cases[] = {
		{{0x21, 0x18, 0x34, 0x56, 0}, 0, 0x17, 0x18, {{0, 0x5634, 0x18}, {0x18, LCN_ENOENT, 0}}},
		// A hole, then 5 clusters at the previous LCN minus one.
		{{0x11, 0x04, 0x20, 0x01, 0x10, 0x11, 0x05, 0xff, 0},
		 0,
		 0,
		 25,
		 {{0, 0x20, 4}, {4, LCN_HOLE, 16}, {20, 0x1f, 5}, {25, LCN_ENOENT, 0}}},
		// A later extent: unmapped before it and after it.
		{{0x11, 0x10, 0x40, 0}, 0x100, 0x10f, 0, {{0, LCN_RL_NOT_MAPPED, 0x100}, {0x100, 0x40, 0x10}, {0x110, LCN_RL_NOT_MAPPED, 0}}},
		// A first extent of a 20-cluster attribute that covers 10 clusters.
		{{0x11, 0x0a, 0x30, 0}, 0, 9, 20, {{0, 0x30, 10}, {10, LCN_RL_NOT_MAPPED, 10}, {20, LCN_ENOENT, 0}}},
	};
	for (auto &c : cases) {
		auto a = nonres_attr(c.pairs, c.lowest, c.highest, c.alloc);
		runlist_element *rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a.data(), nullptr);
		ASSERT_FALSE(IS_ERR(rl));
		EXPECT_EQ(show(to_vec(rl)), show(c.want));
		ntfs_free(rl);
	}
}

// Arrays of more runs than a page of elements holds: the array grows
// before the runs, the unmapped tail and the terminator can overrun it.
TEST(NtfsMappingPairs, DecodeGrowsTheArray)
{
	ntfs_volume v = vol3();
	for (int runs : {167, 168, 169, 170, 400}) {
		std::vector<u8> pairs;
		RL want;
		for (int i = 0; i < runs; i++) {
			pairs.insert(pairs.end(), {0x11, 0x01, 0x02});	// 1 cluster, 2 past the last
			want.push_back({i, 2 * (i + 1), 1});
		}
		pairs.push_back(0);
		want.push_back({runs, LCN_RL_NOT_MAPPED, 31});
		want.push_back({runs + 31, LCN_ENOENT, 0});
		auto a = nonres_attr(pairs, 0, runs - 1, runs + 31);
		runlist_element *rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a.data(), nullptr);
		ASSERT_FALSE(IS_ERR(rl)) << runs;
		EXPECT_EQ(show(to_vec(rl)), show(want)) << runs;
		ntfs_free(rl);
	}
}

TEST(NtfsMappingPairs, CorruptArraysAreRefused)
{
	ntfs_volume v = vol3();
	v.nr_clusters = 0x1000;
	struct {
		const char *what;
		std::vector<u8> pairs;
		VCN highest;
		s64 alloc;
		size_t truncate_to;	// 0: keep the record's length
	} cases[] = {
		{"negative length", {0x11, 0xf0, 0x20, 0}, 0, 16, 0},
		{"missing length", {0x10, 0x20, 0}, 0, 16, 0},
		{"LCN below -1", {0x11, 0x04, 0x20, 0x11, 0x04, 0xc0, 0}, 0, 8, 0},
		{"past the volume", {0x21, 0x10, 0xf8, 0x0f, 0}, 0, 16, 0},
		{"highest VCN disagrees", {0x11, 0x04, 0x20, 0}, 7, 8, 0},
		{"highest VCN past the allocation", {0x11, 0x10, 0x20, 0}, 15, 4, 0},
		{"no terminator", {0x11, 0x04, 0x20, 0x11, 0x04, 0x20, 0x11, 0x04}, 0, 16, 0x50},
		// The record's last byte a header whose length byte would follow
		// it (a sanitizer build sees any read past the record).
		{"length past the record", {0x21, 0x04, 0x20, 0x00, 0x11, 0x04, 0x20, 0x01}, 0, 16, 0},
		// Two holes of 2^63 - 1 clusters: the VCN would wrap negative.
		{"VCN past 2^63",
		 {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0},
		 0, 16, 0},
		// An LCN so large that its end wraps below the volume size.
		{"run end wraps", {0x81, 0x20, 0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0}, 0, 0x20, 0},
	};
	for (auto &c : cases) {
		auto a = nonres_attr(c.pairs, 0, c.highest, c.alloc);
		if (c.truncate_to)
			((ATTR_RECORD *)a.data())->length = c.truncate_to;
		runlist_element *rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a.data(), nullptr);
		EXPECT_TRUE(IS_ERR(rl)) << c.what;
		if (IS_ERR(rl)) {
			EXPECT_EQ(PTR_ERR(rl), -EIO) << c.what;
		}
	}
	// A mapping pairs offset outside the record.
	auto a = nonres_attr({0}, 0, 0, 0);
	((ATTR_RECORD *)a.data())->data.non_resident.mapping_pairs_offset = 0x200;
	EXPECT_EQ(PTR_ERR(ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a.data(), nullptr)), -EIO);
}

TEST(NtfsMappingPairs, SizeAndBuildRoundTrip)
{
	ntfs_volume v3 = vol3(), v2 = vol3();
	v2.major_ver = 1;
	struct {
		RL rl;
		int size3, size2;
	} cases[] = {
		{{{0, 0x80, 0x80}, {0x80, LCN_ENOENT, 0}}, 1 + 2 + 2 + 1, 1 + 2 + 2 + 1},
		{{{0, 0x5634, 0x18}, {0x18, LCN_ENOENT, 0}}, 1 + 1 + 2 + 1, 1 + 1 + 2 + 1},
		{{{0, 10, 4}, {4, LCN_HOLE, 16}, {20, 9, 5}, {25, LCN_ENOENT, 0}}, 3 + 2 + 3 + 1, 3 + 3 + 3 + 1},
		{{{0, 0x123456, 0x1000}, {0x1000, 0x20, 0x7f}, {0x107f, LCN_ENOENT, 0}}, 1 + 2 + 3 + 1 + 1 + 3 + 1,
		 1 + 2 + 3 + 1 + 1 + 3 + 1},
	};
	for (auto &c : cases) {
		runlist_element *rl = from_vec(c.rl);
		EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v3, rl, 0, -1), c.size3) << show(c.rl);
		EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v2, rl, 0, -1), c.size2) << show(c.rl);
		s8 buf[64];
		VCN stop = -7;
		ASSERT_EQ(ntfs_mapping_pairs_build(&v3, buf, c.size3, rl, 0, -1, &stop), 0);
		EXPECT_EQ(stop, c.rl.back().vcn);
		std::vector<u8> pairs(buf, buf + c.size3);
		auto a = nonres_attr(pairs, 0, c.rl.back().vcn - 1, c.rl.back().vcn);
		runlist_element *back = ntfs_mapping_pairs_decompress(&v3, (ATTR_RECORD *)a.data(), nullptr);
		ASSERT_FALSE(IS_ERR(back));
		EXPECT_EQ(show(to_vec(back)), show(c.rl));
		ntfs_free(back);
		// One byte short: the last run is left out, the rest still ends
		// with a terminator.
		memset(buf, 0x55, sizeof(buf));
		ASSERT_EQ(ntfs_mapping_pairs_build(&v3, buf, c.size3 - 1, rl, 0, -1, &stop), -ENOSPC);
		EXPECT_EQ(stop, c.rl[c.rl.size() - 2].vcn);
		int prefix = stop ? ntfs_get_size_for_mapping_pairs(&v3, rl, 0, stop - 1) : 1;
		EXPECT_EQ(buf[prefix - 1], 0);
		EXPECT_EQ(buf[c.size3 - 1], 0x55);
		ntfs_free(rl);
	}
	// Part of a runlist, and runs that are not mapped.
	runlist_element *rl = from_vec({{0, 100, 10}, {10, 200, 10}, {20, LCN_RL_NOT_MAPPED, 5}, {25, LCN_ENOENT, 0}});
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v3, rl, 5, 12), 1 + 1 + 1 + 1 + 1 + 1 + 1);
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v3, rl, 0, -1), -EINVAL);
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v3, rl, 30, -1), -EINVAL);
	rl[2].lcn = LCN_EIO;
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v3, rl, 0, -1), -EIO);
	ntfs_free(rl);
	EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v3, nullptr, 0, -1), 1);
}

TEST(NtfsRunlist, Lookups)
{
	runlist_element *rl =
		from_vec({{0, 100, 10}, {10, LCN_HOLE, 5}, {15, LCN_RL_NOT_MAPPED, 5}, {20, LCN_ENOENT, 0}});
	struct {
		VCN vcn;
		LCN lcn;
		bool found;
	} cases[] = {{0, 100, true}, {9, 109, true}, {10, LCN_HOLE, true}, {14, LCN_HOLE, true},
		     {15, LCN_RL_NOT_MAPPED, false}, {20, LCN_ENOENT, true}, {25, LCN_ENOENT, true}};
	for (auto &c : cases) {
		EXPECT_EQ(ntfs_rl_vcn_to_lcn(rl, c.vcn), c.lcn) << c.vcn;
		EXPECT_EQ(ntfs_rl_find_vcn_nolock(rl, c.vcn) != nullptr, c.found) << c.vcn;
	}
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(nullptr, 3), LCN_RL_NOT_MAPPED);
	rl[3].lcn = LCN_RL_NOT_MAPPED;
	EXPECT_EQ(ntfs_rl_vcn_to_lcn(rl, 25), LCN_RL_NOT_MAPPED);
	EXPECT_EQ(ntfs_rl_find_vcn_nolock(rl, 25), nullptr);
	ntfs_free(rl);
}

TEST(NtfsRunlist, MergeExtents)
{
	ntfs_volume v = vol3();
	// The first extent of a 20-cluster attribute, then the second.
	auto a1 = nonres_attr({0x11, 0x0a, 0x30, 0}, 0, 9, 20);
	auto a2 = nonres_attr({0x11, 0x0a, 0x3a, 0}, 10, 19, 20);
	runlist_element *rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a1.data(), nullptr);
	ASSERT_FALSE(IS_ERR(rl));
	rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a2.data(), rl);
	ASSERT_FALSE(IS_ERR(rl));
	// Contiguous clusters join into one run.
	EXPECT_EQ(show(to_vec(rl)), show({{0, 0x30, 20}, {20, LCN_ENOENT, 0}}));
	ntfs_free(rl);

	// The second extent first, then the first.
	auto b2 = nonres_attr({0x11, 0x0a, 0x70, 0}, 10, 19, 20);
	rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)b2.data(), nullptr);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(show(to_vec(rl)), show({{0, LCN_RL_NOT_MAPPED, 10}, {10, 0x70, 10}, {20, LCN_RL_NOT_MAPPED, 0}}));
	rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a1.data(), rl);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(show(to_vec(rl)), show({{0, 0x30, 10}, {10, 0x70, 10}, {20, LCN_ENOENT, 0}}));

	// Mapping the same extent again overlaps.
	runlist_element *again = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)a1.data(), rl);
	ASSERT_TRUE(IS_ERR(again));
	EXPECT_EQ(PTR_ERR(again), -ERANGE);
	EXPECT_EQ(show(to_vec(rl)), show({{0, 0x30, 10}, {10, 0x70, 10}, {20, LCN_ENOENT, 0}}));
	ntfs_free(rl);

	// A hole that ends the first extent and one that starts the second
	// become one hole.
	auto h1 = nonres_attr({0x11, 0x05, 0x30, 0x01, 0x05, 0}, 0, 9, 20);
	auto h2 = nonres_attr({0x01, 0x05, 0x11, 0x05, 0x40, 0}, 10, 19, 20);
	rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)h1.data(), nullptr);
	ASSERT_FALSE(IS_ERR(rl));
	rl = ntfs_mapping_pairs_decompress(&v, (ATTR_RECORD *)h2.data(), rl);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(show(to_vec(rl)), show({{0, 0x30, 5}, {5, LCN_HOLE, 10}, {15, 0x40, 5}, {20, LCN_ENOENT, 0}}));
	ntfs_free(rl);

	// A middle extent splits an unmapped region.
	runlist_element *d = from_vec({{0, LCN_RL_NOT_MAPPED, 30}, {30, LCN_ENOENT, 0}});
	runlist_element *s = from_vec({{0, LCN_RL_NOT_MAPPED, 10}, {10, 500, 5}, {15, LCN_RL_NOT_MAPPED, 0}});
	runlist_element *m = ntfs_runlists_merge(d, s);
	ASSERT_FALSE(IS_ERR(m));
	EXPECT_EQ(show(to_vec(m)),
		  show({{0, LCN_RL_NOT_MAPPED, 10}, {10, 500, 5}, {15, LCN_RL_NOT_MAPPED, 15}, {30, LCN_ENOENT, 0}}));
	ntfs_free(m);
	// A source without a real run is corruption, not a crash.
	d = from_vec({{0, LCN_RL_NOT_MAPPED, 30}, {30, LCN_ENOENT, 0}});
	s = from_vec({{0, LCN_RL_NOT_MAPPED, 10}, {10, LCN_RL_NOT_MAPPED, 0}});
	EXPECT_EQ(PTR_ERR(ntfs_runlists_merge(d, s)), -EIO);
	ntfs_free(d);
	ntfs_free(s);
}

TEST(NtfsRunlist, Truncate)
{
	ntfs_volume v = vol3();
	struct {
		RL rl;
		s64 len;
		RL want;
	} cases[] = {
		{{{0, 1000, 100}, {100, LCN_ENOENT, 0}}, 50, {{0, 1000, 50}, {50, LCN_ENOENT, 0}}},
		{{{0, 1000, 100}, {100, LCN_ENOENT, 0}}, 150, {{0, 1000, 100}, {100, LCN_HOLE, 50}, {150, LCN_ENOENT, 0}}},
		{{{0, 1000, 100}, {100, LCN_HOLE, 10}, {110, LCN_ENOENT, 0}}, 150,
		 {{0, 1000, 100}, {100, LCN_HOLE, 50}, {150, LCN_ENOENT, 0}}},
		{{{0, 1000, 100}, {100, 5, 10}, {110, LCN_ENOENT, 0}}, 100, {{0, 1000, 100}, {100, LCN_ENOENT, 0}}},
		{{{0, 1000, 100}, {100, LCN_RL_NOT_MAPPED, 0}}, 100, {{0, 1000, 100}, {100, LCN_ENOENT, 0}}},
		{{}, 40, {{0, LCN_HOLE, 40}, {40, LCN_ENOENT, 0}}},
	};
	for (auto &c : cases) {
		runlist r{c.rl.empty() ? nullptr : from_vec(c.rl), {}};
		ASSERT_EQ(ntfs_rl_truncate_nolock(&v, &r, c.len), 0);
		EXPECT_EQ(show(to_vec(r.rl)), show(c.want)) << show(c.rl) << " to " << c.len;
		ntfs_free(r.rl);
	}
	runlist r{from_vec({{0, 1000, 100}, {100, LCN_ENOENT, 0}}), {}};
	ASSERT_EQ(ntfs_rl_truncate_nolock(&v, &r, 0), 0);
	EXPECT_EQ(r.rl, nullptr);
}

TEST(NtfsRunlist, Punch)
{
	ntfs_volume v = vol3();
	const RL base = {{0, 1000, 30}, {30, LCN_HOLE, 10}, {40, 2000, 20}, {60, LCN_ENOENT, 0}};
	struct {
		VCN start;
		s64 len;
		int err;
		RL want;
	} cases[] = {
		{10, 10, 0, {{0, 1000, 10}, {10, LCN_HOLE, 10}, {20, 1020, 10}, {30, LCN_HOLE, 10}, {40, 2000, 20}, {60, LCN_ENOENT, 0}}},
		{0, 10, 0, {{0, LCN_HOLE, 10}, {10, 1010, 20}, {30, LCN_HOLE, 10}, {40, 2000, 20}, {60, LCN_ENOENT, 0}}},
		// Joins the hole that follows.
		{20, 10, 0, {{0, 1000, 20}, {20, LCN_HOLE, 20}, {40, 2000, 20}, {60, LCN_ENOENT, 0}}},
		// Across a hole into the next run.
		{25, 20, 0, {{0, 1000, 25}, {25, LCN_HOLE, 20}, {45, 2005, 15}, {60, LCN_ENOENT, 0}}},
		// Inside the hole: nothing changes.
		{32, 5, 0, base},
		// From the hole's start to part of the next run.
		{30, 15, 0, {{0, 1000, 30}, {30, LCN_HOLE, 15}, {45, 2005, 15}, {60, LCN_ENOENT, 0}}},
		{0, 60, 0, {{0, LCN_HOLE, 60}, {60, LCN_ENOENT, 0}}},
		{50, 20, -ENOENT, base},
		{60, 0, 0, base},
		{5, 0, 0, base},
	};
	for (auto &c : cases) {
		runlist r{from_vec(base), {}};
		EXPECT_EQ(ntfs_rl_punch_nolock(&v, &r, c.start, c.len), c.err) << c.start << "+" << c.len;
		EXPECT_EQ(show(to_vec(r.rl)), show(c.want)) << c.start << "+" << c.len;
		ntfs_free(r.rl);
	}
	runlist r{from_vec({{0, 1000, 30}, {30, LCN_RL_NOT_MAPPED, 10}, {40, LCN_ENOENT, 0}}), {}};
	EXPECT_EQ(ntfs_rl_punch_nolock(&v, &r, 20, 15), -EINVAL);
	ntfs_free(r.rl);
	runlist none{nullptr, {}};
	EXPECT_EQ(ntfs_rl_punch_nolock(&v, &none, 0, 0), 0);
	EXPECT_EQ(ntfs_rl_punch_nolock(&v, &none, 0, 1), -ENOENT);
}

// A runlist filling its page exactly (169 runs and the terminator):
// the elements a punch or a truncate adds need a larger array.
TEST(NtfsRunlist, GrowingPastAFullPage)
{
	ntfs_volume v = vol3();
	RL full;
	for (int i = 0; i < 169; i++)
		full.push_back({10 * i, 1000 + 20 * i, 10});
	full.push_back({1690, LCN_ENOENT, 0});
	ASSERT_EQ(full.size() * sizeof(runlist_element), 4080u);

	runlist r{from_vec(full), {}};
	ASSERT_EQ(ntfs_rl_punch_nolock(&v, &r, 1602, 3), 0);	// inside run 160
	RL want = full;
	want[160].length = 2;
	want.insert(want.begin() + 161, {{1602, LCN_HOLE, 3}, {1605, 1000 + 20 * 160 + 5, 5}});
	EXPECT_EQ(show(to_vec(r.rl)), show(want));
	ntfs_free(r.rl);

	r = {from_vec(full), {}};
	ASSERT_EQ(ntfs_rl_truncate_nolock(&v, &r, 1700), 0);
	want = full;
	want.back() = {1690, LCN_HOLE, 10};
	want.push_back({1700, LCN_ENOENT, 0});
	EXPECT_EQ(show(to_vec(r.rl)), show(want));
	ntfs_free(r.rl);
}

static std::vector<ntfschar> u(const char *s)
{
	std::vector<ntfschar> v;
	for (; *s; s++)
		v.push_back((u8)*s);
	return v;
}

TEST(NtfsNames, Collation)
{
	ntfschar *uc = generate_default_upcase();
	ASSERT_NE(uc, nullptr);
	struct {
		const char *a, *b;
		IGNORE_CASE_BOOL ic;
		int want;
	} cases[] = {
		{"abc", "ABC", IGNORE_CASE, 0},	   {"abc", "ABC", CASE_SENSITIVE, 1}, {"ABC", "abd", IGNORE_CASE, -1},
		{"ab", "abc", IGNORE_CASE, -1},	   {"abcd", "abc", IGNORE_CASE, 1},   {"A*", "AB", IGNORE_CASE, 1},
		{"A?", "A", CASE_SENSITIVE, 1},	   {"A", "A?", IGNORE_CASE, -1},      {"<", "a", CASE_SENSITIVE, 1},
		{"_", "a", IGNORE_CASE, 1},	   {"_", "a", CASE_SENSITIVE, -1},    {"Z", "a", CASE_SENSITIVE, -1},
		{"z", "_", CASE_SENSITIVE, 1},	   {"z", "_", IGNORE_CASE, -1},
	};
	for (auto &c : cases) {
		auto a = u(c.a), b = u(c.b);
		EXPECT_EQ(ntfs_collate_names(a.data(), a.size(), b.data(), b.size(), 1, c.ic, uc, 65536), c.want)
			<< c.a << " " << c.b;
	}
	// The error value is what a wildcard answers.
	auto a = u("A*"), b = u("AB");
	EXPECT_EQ(ntfs_collate_names(a.data(), 2, b.data(), 2, 7, IGNORE_CASE, uc, 65536), 7);
	auto x = u("abc"), y = u("ABC");
	EXPECT_TRUE(ntfs_are_names_equal(x.data(), 3, y.data(), 3, IGNORE_CASE, uc, 65536));
	EXPECT_FALSE(ntfs_are_names_equal(x.data(), 3, y.data(), 3, CASE_SENSITIVE, uc, 65536));
	EXPECT_FALSE(ntfs_are_names_equal(x.data(), 3, y.data(), 2, IGNORE_CASE, uc, 65536));
	int wild = 0;
	for (int i = 0; i < 0x40; i++)
		if (legal_ansi_char_array[i] & 8) {
			wild++;
			EXPECT_TRUE(strchr("\"*<>?", i)) << i;
		}
	EXPECT_EQ(wild, 5);
	ntfs_free(uc);
}

TEST(NtfsNames, DefaultUpcase)
{
	ntfschar *uc = generate_default_upcase();
	ASSERT_NE(uc, nullptr);
	struct {
		ntfschar in, out;
	} cases[] = {{'a', 'A'},	 {'z', 'Z'},	   {'A', 'A'},	     {0xe9, 0xc9},     {0xf7, 0xf7},
		     {0xff, 0x178},	 {0x101, 0x100},   {0x100, 0x100},   {0x12f, 0x12e},   {0x3c2, 0x3a3},
		     {0x3b1, 0x391},	 {0x430, 0x410},   {0x451, 0x401},   {0x1f70, 0x1fba}, {0x24d0, 0x24b6},
		     {0xff41, 0xff21}, {0x1e01, 0x1e00}, {0x1e95, 0x1e94}, {0x1e96, 0x1e96}, {0x01dd, 0x018e}, {0xffff, 0xffff}};
	for (auto &c : cases)
		EXPECT_EQ(uc[c.in], c.out) << std::hex << c.in;
	std::vector<ntfschar> n = {'m', 0xe9, 'X', 0x3b1};
	ntfs_upcase_name(n.data(), n.size(), uc, 65536);
	EXPECT_EQ(n, (std::vector<ntfschar>{'M', 0xc9, 'X', 0x391}));
	// Units past a short table stay as they are.
	std::vector<ntfschar> m = {'a', 0x100};
	ntfs_upcase_name(m.data(), m.size(), uc, 0x80);
	EXPECT_EQ(m, (std::vector<ntfschar>{'A', 0x100}));
	ntfs_free(uc);
}

TEST(NtfsCollate, ViewIndexRules)
{
	struct {
		std::vector<u8> a, b;
		int want;
	} bin[] = {{{0x61, 0x62}, {0x61, 0x62, 0x63}, -1}, {{0x61, 0x62, 0x63}, {0x61, 0x62}, 1},
		   {{0x61, 0x62}, {0x61, 0x62}, 0},	      {{0x80}, {0x7f, 0xff}, 1},
		   {{}, {0}, -1}};
	for (auto &c : bin)
		EXPECT_EQ(ntfs_collate(nullptr, COLLATION_BINARY, c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.want);
	struct {
		u32 a, b;
		int want;
	} ul[] = {{5, 7, -1}, {7, 5, 1}, {5, 5, 0}, {0x80000000u, 1, 1}, {0x100, 0xff, 1}};
	for (auto &c : ul)
		EXPECT_EQ(ntfs_collate(nullptr, COLLATION_NTOFS_ULONG, &c.a, 4, &c.b, 4), c.want) << c.a << " " << c.b;
	EXPECT_TRUE(ntfs_is_collation_rule_supported(COLLATION_BINARY));
	EXPECT_TRUE(ntfs_is_collation_rule_supported(COLLATION_NTOFS_ULONG));
	for (COLLATION_RULE r : {COLLATION_FILE_NAME, COLLATION_UNICODE_STRING, COLLATION_NTOFS_SID,
				 COLLATION_NTOFS_SECURITY_HASH, COLLATION_NTOFS_ULONGS})
		EXPECT_FALSE(ntfs_is_collation_rule_supported(r)) << r;
}

TEST(NtfsLznt1, PhraseSplitByPosition)
{
	struct {
		u32 pos, token, distance, length;
	} cases[] = {{1, 0x0000, 1, 3},	     {16, 0xf000, 16, 3},    {16, 0x0fff, 1, 0xfff + 3}, {17, 0x0800, 2, 3},
		     {17, 0x07ff, 1, 0x7ff + 3}, {32, 0xf800, 32, 3}, {33, 0x0400, 2, 3},	   {2049, 0xfff0, 0x1000, 3},
		     {4095, 0x000f, 1, 18}};
	for (auto &c : cases) {
		u32 d, l;
		ntfs_lznt1_phrase_split(c.pos, c.token, &d, &l);
		EXPECT_EQ(d, c.distance) << c.pos << " " << std::hex << c.token;
		EXPECT_EQ(l, c.length) << c.pos << " " << std::hex << c.token;
	}
}

TEST(NtfsLznt1, Streams)
{
	std::vector<u8> out(8192, 0xee);
	// "abc" and a phrase 3 back, 9 long; zero-filled to 4096 bytes.
	std::vector<u8> cb = {0x05, 0xb0, 0x08, 'a', 'b', 'c', 0x06, 0x20, 0, 0};
	cb.resize(64, 0);
	ASSERT_EQ(ntfs_lznt1_decompress(out.data(), 8192, cb.data(), cb.size()), 4096);
	EXPECT_EQ(std::string((char *)out.data(), 12), "abcabcabcabc");
	EXPECT_EQ(out[12], 0);
	EXPECT_EQ(out[4095], 0);
	EXPECT_EQ(out[4096], 0xee);
	// A stored sub-block then a compressed one.
	std::vector<u8> st = {0xff, 0x3f};
	for (int i = 0; i < 4096; i++)
		st.push_back((u8)(i * 13));
	for (u8 b : std::initializer_list<u8>{0x03, 0xb0, 0x02, 'x', 0x00, 0x00})
		st.push_back(b);
	st.resize(8200, 0);
	std::fill(out.begin(), out.end(), 0xee);
	ASSERT_EQ(ntfs_lznt1_decompress(out.data(), 8192, st.data(), st.size()), 8192);
	EXPECT_EQ(out[4095], (u8)(4095 * 13));
	EXPECT_EQ(out[4096], 'x');
	EXPECT_EQ(out[4097], 'x');	// a 3-byte run of distance 1
	EXPECT_EQ(out[4099], 'x');
	EXPECT_EQ(out[4100], 0);
	struct {
		const char *what;
		std::vector<u8> cb;
	} bad[] = {
		{"phrase first", {0x03, 0xb0, 0x01, 0x00, 0x00, 0, 0, 0}},
		{"distance before the start", {0x04, 0xb0, 0x02, 'a', 0x00, 0x10, 0, 0}},
		{"header past the block", {0xff, 0xbf, 0x00, 'a', 0, 0, 0, 0}},
		{"stored sub-block too short", {0x10, 0x30, 'a', 'b', 0, 0, 0, 0}},
		{"length past 4096", {0x04, 0xb0, 0x02, 'a', 0xff, 0x0f, 0, 0}},
	};
	for (auto &c : bad) {
		auto v = c.cb;
		v.resize(64, 0);
		EXPECT_EQ(ntfs_lznt1_decompress(out.data(), 8192, v.data(), v.size()), -EOVERFLOW) << c.what;
	}
}

// An MFT record with the given attributes (type, name, resident value).
struct rec_attr {
	ATTR_TYPE type;
	const char *name;
	std::vector<u8> value;
};

static std::vector<u8> mft_with(std::initializer_list<rec_attr> attrs)
{
	std::vector<u8> m(1024, 0);
	auto *h = (MFT_RECORD *)m.data();
	h->magic = magic_FILE;
	h->attrs_offset = 0x38;
	h->bytes_allocated = 1024;
	size_t at = 0x38;
	for (auto &a : attrs) {
		size_t nl = strlen(a.name);
		size_t vo = (0x18 + nl * 2 + 7) & ~size_t(7);
		size_t len = (vo + a.value.size() + 7) & ~size_t(7);
		auto *r = (ATTR_RECORD *)(m.data() + at);
		r->type = a.type;
		r->length = len;
		r->name_length = nl;
		r->name_offset = 0x18;
		for (size_t i = 0; i < nl; i++)
			((ntfschar *)(m.data() + at + 0x18))[i] = (u8)a.name[i];
		r->data.resident.value_offset = vo;
		r->data.resident.value_length = a.value.size();
		memcpy(m.data() + at + vo, a.value.data(), a.value.size());
		at += len;
	}
	*(u32 *)(m.data() + at) = AT_END;
	h->bytes_in_use = at + 8;
	return m;
}

TEST(NtfsAttrFind, WithinOneRecord)
{
	ntfschar *uc = generate_default_upcase();
	ntfs_volume vol = vol3();
	vol.upcase = uc;
	vol.upcase_len = 65536;
	ntfs_inode ni{};
	ni.vol = &vol;
	auto m = mft_with({{AT_STANDARD_INFORMATION, "", {1, 2}},
			   {AT_FILE_NAME, "", {3}},
			   {AT_DATA, "", {'u'}},
			   {AT_DATA, "alpha", {'a'}},
			   {AT_DATA, "Beta", {'b'}},
			   {AT_INDEX_ROOT, "$I30", {'i'}}});
	struct {
		ATTR_TYPE type;
		const char *name;	// null: unnamed
		IGNORE_CASE_BOOL ic;
		int err;
		u8 value;		// first byte of the found value, or the type at the insertion point
	} cases[] = {
		{AT_DATA, nullptr, CASE_SENSITIVE, 0, 'u'},
		{AT_DATA, "alpha", CASE_SENSITIVE, 0, 'a'},
		{AT_DATA, "ALPHA", IGNORE_CASE, 0, 'a'},
		{AT_DATA, "ALPHA", CASE_SENSITIVE, -ENOENT, 0x80},
		{AT_DATA, "beta", IGNORE_CASE, 0, 'b'},
		{AT_DATA, "aaa", CASE_SENSITIVE, -ENOENT, 0x80},
		{AT_DATA, "gamma", CASE_SENSITIVE, -ENOENT, 0x90},
		{AT_ATTRIBUTE_LIST, nullptr, CASE_SENSITIVE, -ENOENT, 0x30},
		{AT_BITMAP, nullptr, CASE_SENSITIVE, -ENOENT, 0xff},
		{AT_INDEX_ROOT, nullptr, CASE_SENSITIVE, -ENOENT, 0x90},
	};
	for (auto &c : cases) {
		ntfs_attr_search_ctx ctx;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)m.data());
		std::vector<ntfschar> name;
		if (c.name)
			name = u(c.name);
		int err = ntfs_attr_find(c.type, c.name ? name.data() : nullptr, name.size(), c.ic, nullptr, 0, &ctx);
		EXPECT_EQ(err, c.err) << c.type << " " << (c.name ? c.name : "-");
		if (!err)
			EXPECT_EQ(*((u8 *)ctx.attr + ctx.attr->data.resident.value_offset), c.value);
		else
			EXPECT_EQ(ctx.attr->type & 0xff, c.value) << c.type << " " << (c.name ? c.name : "-");
	}
	// A search by value, and successive finds of one type.
	ntfs_attr_search_ctx ctx;
	ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)m.data());
	u8 three = 3, four = 4;
	EXPECT_EQ(ntfs_attr_find(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, &three, 1, &ctx), 0);
	ntfs_attr_reinit_search_ctx(&ctx);
	EXPECT_EQ(ntfs_attr_find(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, &four, 1, &ctx), -ENOENT);
	// Corruption: a zero length, and a length past the record.
	for (u32 bad_len : {0u, 4096u}) {
		auto c = m;
		auto *second = (ATTR_RECORD *)(c.data() + 0x38 + ((ATTR_RECORD *)(c.data() + 0x38))->length);
		second->length = bad_len;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)c.data());
		EXPECT_EQ(ntfs_attr_find(AT_DATA, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx), -EIO) << bad_len;
		EXPECT_TRUE(NVolErrors(&vol));
		vol.flags = 0;
	}
	// A name, a value or a header that would be read from past the
	// record (a sanitizer build sees any such read).
	{
		auto c = m;
		auto *first = (ATTR_RECORD *)(c.data() + 0x38);
		auto *fname = (ATTR_RECORD *)(c.data() + 0x38 + first->length);
		auto *data = (ATTR_RECORD *)((u8 *)fname + fname->length);
		auto *alpha = (ATTR_RECORD *)((u8 *)data + data->length);
		alpha->name_length = 255;
		alpha->name_offset = 0x300;
		std::vector<ntfschar> name = u("alpha");
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)c.data());
		EXPECT_EQ(ntfs_attr_find(AT_DATA, name.data(), name.size(), CASE_SENSITIVE, nullptr, 0, &ctx), -EIO);
		c = m;
		fname = (ATTR_RECORD *)(c.data() + 0x38 + first->length);
		fname->data.resident.value_length = 0x1000;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)c.data());
		EXPECT_EQ(ntfs_attr_find(AT_FILE_NAME, nullptr, 0, CASE_SENSITIVE, &three, 1, &ctx), -EIO);
		c = m;
		fname = (ATTR_RECORD *)(c.data() + 0x38 + first->length);
		fname->length = 1020 - (0x38 + first->length);
		*(u32 *)(c.data() + 1020) = AT_DATA;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)c.data());
		EXPECT_EQ(ntfs_attr_find(AT_DATA, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx), -EIO);
		vol.flags = 0;
	}
	// A record of 8 bytes in the record's last 8: its name and value
	// fields would lie past the record, here in padding that reads as
	// an unnamed match.
	{
		auto c = m;
		c.resize(1024 + 32, 0);
		auto *first = (ATTR_RECORD *)(c.data() + 0x38);
		auto *second = (ATTR_RECORD *)(c.data() + 0x38 + first->length);
		second->length = 1016 - (0x38 + first->length);
		auto *tail = (ATTR_RECORD *)(c.data() + 1016);
		tail->type = AT_DATA;
		tail->length = 8;
		ntfs_attr_init_search_ctx(&ctx, &ni, (MFT_RECORD *)c.data());
		EXPECT_EQ(ntfs_attr_find(AT_DATA, nullptr, 0, CASE_SENSITIVE, nullptr, 0, &ctx), -EIO);
		vol.flags = 0;
	}
	ntfs_free(uc);
}

// The runs of an attribute list on a disk where every byte says where it
// lies: byte (lcn * 4096 + offset) % 251.
static u8 disk_byte(s64 pos) { return (u8)(pos % 251); }

static int al_read_runs(ntfs_volume *, const runlist_element *rl, u64 off, u32 len, u8 *dst)
{
	for (u32 i = 0; i < len; i++) {
		VCN vcn = (off + i) >> 12;
		const runlist_element *r = rl;
		while (r->length && !(vcn >= r->vcn && vcn < r->vcn + r->length))
			r++;
		if (!r->length || r->lcn < 0)
			return -EIO;
		dst[i] = disk_byte((r->lcn + vcn - r->vcn) * 4096 + ((off + i) & 4095));
	}
	return 0;
}

// Both readers of attribute lists, a base inode's and $MFT's bootstrap,
// load one the same way and refuse the same faults, each in its own words.
TEST(NtfsAttrList, LoadedOrRefusedInEachReadersWords)
{
	std::vector<u8> list(0x60);
	for (size_t i = 0; i < list.size(); i++)
		list[i] = (u8)(i * 3 + 1);
	// Two runs, clusters 10 and 15, hold a list of one cluster and 100 bytes.
	auto nonres = [](s64 size, VCN lowest = 0, std::vector<u8> pairs = {0x11, 1, 10, 0x11, 1, 5, 0}) {
		std::vector<u8> m(1024, 0);
		auto *h = (MFT_RECORD *)m.data();
		h->magic = magic_FILE;
		h->attrs_offset = 0x38;
		h->bytes_allocated = 1024;
		auto a = nonres_attr(pairs, lowest, 1, 2);
		auto *r = (ATTR_RECORD *)a.data();
		r->type = AT_ATTRIBUTE_LIST;
		r->data.non_resident.data_size = r->data.non_resident.initialized_size = size;
		memcpy(m.data() + 0x38, a.data(), a.size());
		*(u32 *)(m.data() + 0x38 + a.size()) = AT_END;
		return m;
	};
	const s64 big = 4096 + 100;
	std::vector<u8> on_disk(big);
	for (s64 i = 0; i < big; i++)
		on_disk[i] = disk_byte((i < 4096 ? 10 * 4096 : 15 * 4096 - 4096) + i);
	const std::string mft_corrupt = "  Not allowed.  $MFT is corrupt.  You should run chkdsk.";
	struct Case {
		const char *what;
		u16 flags;
		bool non_resident;
		s64 size;	// the data size, or a resident value's length (0: the list's own)
		int err;
		std::string base_msg, mft_msg;	// the text after "func(): "; empty: none
		VCN lowest = 0;
		std::vector<u8> pairs = {0x11, 1, 10, 0x11, 1, 5, 0};
	} cases[] = {
		{"resident", 0, false, 0, 0, "", ""},
		{"resident flagged sparse", ATTR_IS_SPARSE, false, 0, 0,
		 "Resident attribute list attribute in inode 0x2a is marked encrypted/sparse which is not true.  However, "
		 "Windows allows this and chkdsk does not detect or correct it so we will just ignore the invalid flags "
		 "and pretend they are not set.",
		 "Resident attribute list attribute in $MFT system file is marked encrypted/sparse which is not true.  "
		 "However, Windows allows this and chkdsk does not detect or correct it so we will just ignore the "
		 "invalid flags and pretend they are not set."},
		{"compressed", 0x0001, false, 0, -EIO,
		 "Attribute list attribute is compressed.", "Attribute list attribute is compressed." + mft_corrupt},
		{"empty", 0, false, -1, -EIO, "Attribute list attribute is corrupt or unsupported in inode 0x2a.",
		 "Corrupt attribute list attribute."},
		{"value past the record", 0, false, 1024 - 0x38 - 0x18 + 1, -EIO, "Corrupt attribute list in inode.",
		 "Corrupt attribute list attribute."},
		{"non-resident in two runs", 0, true, big, 0, "", ""},
		{"non-resident flagged encrypted", ATTR_IS_ENCRYPTED, true, big, -EIO,
		 "Non-resident attribute list attribute is encrypted/sparse.",
		 "Non-resident attribute list attribute is encrypted/sparse." + mft_corrupt},
		{"non-resident off VCN 0", 0, true, big, -EIO, "Attribute list has non zero lowest_vcn.",
		 "Attribute list has non zero lowest_vcn. $MFT is corrupt. You should run chkdsk.", 1},
		{"too long", 0, true, 0x40001, -EIO,
		 "Attribute list attribute is corrupt or unsupported in inode 0x2a.", "Corrupt attribute list attribute."},
		{"mapping pairs past the end", 0, true, big, -EIO, "Mapping pairs decompression failed.",
		 "Mapping pairs decompression failed with error code 5.", 0, {0x11, 1, 10, 0x41, 1}},
		{"a run not on disk", 0, true, big, -EIO, "Failed to load attribute list attribute.",
		 "Failed to load attribute list attribute with error code 5.", 0, {0x11, 1, 10, 0x01, 1, 0}},
	};
	ntfs_host_read_runs = al_read_runs;
	for (const Case &c : cases) {
		for (bool mft : {false, true}) {
			const ntfs_attr_list_msgs *msgs = mft ? &ntfs_mft_al_msgs : &ntfs_inode_al_msgs;
			std::string label = std::string(c.what) + (mft ? " ($MFT)" : " (inode)");
			ntfs_volume vol = vol3();
			vol.mft_record_size = 1024;
			ntfs_inode ni{};
			ni.vol = &vol;
			ni.mft_no = mft ? 0 : 0x2a;
			std::vector<u8> m = c.non_resident ? nonres(c.size, c.lowest, c.pairs)
							   : mft_with({{AT_ATTRIBUTE_LIST, "", list}});
			auto *a = (ATTR_RECORD *)(m.data() + 0x38);
			a->flags = c.flags;
			if (!c.non_resident && c.size)
				a->data.resident.value_length = c.size < 0 ? 0 : c.size;
			host_log_take();
			EXPECT_EQ(read_attr_list(&ni, (MFT_RECORD *)m.data(), a, msgs), c.err) << label;
			std::string log = host_log_take();
			const std::string &want = mft ? c.mft_msg : c.base_msg;
			if (want.empty())
				EXPECT_EQ(log, "") << label;
			else
				EXPECT_NE(log.find(std::string(msgs->func) + "(): " + want + "\n"), std::string::npos)
					<< label << ": " << log;
			if (c.err) {
				EXPECT_EQ(ni.attr_list, nullptr) << label;
				EXPECT_FALSE(NInoTest(&ni, NI_AttrList)) << label;
				continue;
			}
			const std::vector<u8> &expect = c.non_resident ? on_disk : list;
			ASSERT_TRUE(NInoTest(&ni, NI_AttrList)) << label;
			ASSERT_EQ(ni.attr_list_size, expect.size()) << label;
			EXPECT_EQ(std::vector<u8>(ni.attr_list, ni.attr_list + ni.attr_list_size), expect) << label;
			ntfs_free(ni.attr_list);
		}
	}
	ntfs_host_read_runs = nullptr;
	EXPECT_STREQ(ntfs_inode_al_msgs.func, "read_attr_list");
	EXPECT_STREQ(ntfs_mft_al_msgs.func, "ntfs_read_inode_mount");
}

TEST(NtfsBootSector, Validation)
{
	NTFS_BOOT_SECTOR good{};
	good.oem_id = NTFS_OEM_ID;
	good.bpb.bytes_per_sector = 512;
	good.bpb.sectors_per_cluster = 8;
	good.number_of_sectors = 8 * 1000;
	good.mft_lcn = 4;
	good.mftmirr_lcn = 500;
	good.clusters_per_mft_record = (s8)0xf6;
	good.clusters_per_index_record = 1;
	good.end_of_sector_marker = 0xaa55;
	struct {
		const char *what;
		void (*mutate)(NTFS_BOOT_SECTOR &);
		bool valid, parses;
	} cases[] = {
		{"good", [](NTFS_BOOT_SECTOR &) {}, true, true},
		{"oem", [](NTFS_BOOT_SECTOR &b) { b.oem_id ^= 1; }, false, false},
		{"sector 128", [](NTFS_BOOT_SECTOR &b) { b.bpb.bytes_per_sector = 128; }, false, false},
		{"sector 8192", [](NTFS_BOOT_SECTOR &b) { b.bpb.bytes_per_sector = 8192; }, false, false},
		{"spc 3", [](NTFS_BOOT_SECTOR &b) { b.bpb.sectors_per_cluster = 3; }, false, false},
		{"cluster 128K", [](NTFS_BOOT_SECTOR &b) { b.bpb.bytes_per_sector = 1024; b.bpb.sectors_per_cluster = 128; }, false, false},
		{"fats", [](NTFS_BOOT_SECTOR &b) { b.bpb.fats = 2; }, false, false},
		{"large sectors", [](NTFS_BOOT_SECTOR &b) { b.bpb.large_sectors = 1; }, false, false},
		{"mft 0x03", [](NTFS_BOOT_SECTOR &b) { b.clusters_per_mft_record = 3; }, false, false},
		{"mft 0x00", [](NTFS_BOOT_SECTOR &b) { b.clusters_per_mft_record = 0; }, false, false},
		{"mft 0xe0", [](NTFS_BOOT_SECTOR &b) { b.clusters_per_mft_record = (s8)0xe0; }, false, false},
		{"mft 8K", [](NTFS_BOOT_SECTOR &b) { b.clusters_per_mft_record = 2; }, true, false},
		{"bad checksum warns only", [](NTFS_BOOT_SECTOR &b) { b.checksum = 1; }, true, true},
		{"no marker warns only", [](NTFS_BOOT_SECTOR &b) { b.end_of_sector_marker = 0; }, true, true},
		{"mft past the end", [](NTFS_BOOT_SECTOR &b) { b.mft_lcn = 1000; }, true, false},
		{"mirror negative", [](NTFS_BOOT_SECTOR &b) { b.mftmirr_lcn = -1; }, true, false},
		{"64-bit clusters", [](NTFS_BOOT_SECTOR &b) { b.number_of_sectors = 8LL << 32; }, true, false},
	};
	for (auto &c : cases) {
		NTFS_BOOT_SECTOR b = good;
		c.mutate(b);
		EXPECT_EQ(is_boot_sector_ntfs(nullptr, &b, false), c.valid) << c.what;
		if (!c.valid)
			continue;
		ntfs_volume v{};
		EXPECT_EQ(parse_ntfs_boot_sector(&v, &b), c.parses) << c.what;
		if (c.parses) {
			EXPECT_EQ(v.cluster_size, 4096u);
			EXPECT_EQ(v.mft_record_size, 1024u);
			EXPECT_EQ(v.index_record_size, 4096u);
			EXPECT_EQ(v.nr_clusters, 1000);
			EXPECT_EQ(v.mftmirr_size, 4);
		}
	}
}

// Cluster allocation over an in-memory $Bitmap.
#include "fs/ntfs/lcnalloc.h"
#include "tests/host/ntfs_host_env.h"

namespace {

struct alloc_volume {
	ntfs_volume vol{};
	std::vector<u8> bits;
	explicit alloc_volume(s64 clusters, LCN mft_lcn = 4)
	{
		vol.cluster_size = 4096;
		vol.cluster_size_bits = 12;
		vol.cluster_size_mask = 4095;
		vol.major_ver = 3;
		vol.nr_clusters = clusters;
		vol.mft_lcn = mft_lcn;
		vol.free_clusters = clusters;
		bits.assign((clusters + 7) / 8, 0);
		vol.lcnbmp.size = bits.size();
		init_rwsem(&vol.lcnbmp_lock);
		init_rwsem(&vol.mftbmp_lock);
		ntfs_setup_allocator(&vol);
		ntfs_host_bitmap = &bits;
		ntfs_host_bitmap_fail_from = -1;
	}
	~alloc_volume() { ntfs_host_bitmap = nullptr; }
	bool used(LCN c) const { return bits[c >> 3] & (1 << (c & 7)); }
	s64 used_count() const
	{
		s64 n = 0;
		for (LCN c = 0; c < vol.nr_clusters; c++)
			n += used(c);
		return n;
	}
	void fill(LCN from, LCN to)
	{
		for (LCN c = from; c < to; c++)
			bits[c >> 3] |= 1 << (c & 7);
	}
};

} // namespace

TEST(NtfsBitmap, SetBitsInRun)
{
	// 20 bits from bit 5: bits 5-7 of byte 0, bytes 1 and 2, bit 0 of byte 3.
	alloc_volume v(128 * 1024);
	ASSERT_EQ(ntfs_bitmap_set_run(&v.vol, &v.vol.lcnbmp, 5, 20), 0);
	EXPECT_EQ(v.bits[0], 0xe0);
	EXPECT_EQ(v.bits[1], 0xff);
	EXPECT_EQ(v.bits[2], 0xff);
	EXPECT_EQ(v.bits[3], 0x01);
	EXPECT_EQ(v.bits[4], 0x00);
	ASSERT_EQ(ntfs_bitmap_clear_run(&v.vol, &v.vol.lcnbmp, 6, 2), 0);
	EXPECT_EQ(v.bits[0], 0x20);
	// Within one byte, and across a page boundary.
	ASSERT_EQ(ntfs_bitmap_set_run(&v.vol, &v.vol.lcnbmp, 33, 3), 0);
	EXPECT_EQ(v.bits[4], 0x0e);
	ASSERT_EQ(ntfs_bitmap_set_run(&v.vol, &v.vol.lcnbmp, 32768 - 3, 10), 0);
	EXPECT_EQ(v.bits[4095], 0xe0);
	EXPECT_EQ(v.bits[4096], 0x7f);
	EXPECT_EQ(v.used_count(), 18 + 3 + 10);
	// Whole pages between, and a run that ends on a byte boundary.
	ASSERT_EQ(ntfs_bitmap_set_run(&v.vol, &v.vol.lcnbmp, 40000, 32768 + 8), 0);
	EXPECT_EQ(v.used_count(), 18 + 3 + 10 + 32768 + 8);
	EXPECT_EQ(v.bits[(40000 + 32768 + 8) / 8], 0);
	ASSERT_EQ(ntfs_bitmap_clear_run(&v.vol, &v.vol.lcnbmp, 40000, 32768 + 8), 0);
	// A page that cannot be read half-way leaves the pages before it as
	// they were.
	std::vector<u8> before = v.bits;
	ntfs_host_bitmap_fail_from = 3;
	EXPECT_EQ(ntfs_bitmap_set_run(&v.vol, &v.vol.lcnbmp, 3 * 32768 - 1000, 2000), -EIO);
	EXPECT_EQ(v.bits, before);
	EXPECT_FALSE(NVolErrors(&v.vol));
}

TEST(NtfsClusterAlloc, ZonesAndPositions)
{
	alloc_volume v(8192, 4);
	// mft_lcn 4 is where a fresh format puts $MFT: the zone starts at 0.
	EXPECT_EQ(v.vol.mft_zone_start, 0);
	EXPECT_EQ(v.vol.mft_zone_end, 4 + 8192 / 8);
	LCN d1 = v.vol.data1_zone_pos;
	EXPECT_EQ(d1, v.vol.mft_zone_end);
	runlist_element *rl = ntfs_cluster_alloc(&v.vol, 0, 1, -1, DATA_ZONE, true);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(show(to_vec(rl)), "[0," + std::to_string(d1) + ",1][1,-3,0]");
	EXPECT_EQ(v.vol.data1_zone_pos, d1 + 1);
	EXPECT_TRUE(v.used(d1));
	EXPECT_EQ(v.vol.free_clusters, 8191);
	ntfs_free(rl);
	// The next allocation follows on; used clusters in between are skipped
	// and the runs get consecutive VCNs.
	v.fill(d1 + 3, d1 + 5);
	rl = ntfs_cluster_alloc(&v.vol, 10, 4, -1, DATA_ZONE, false);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(show(to_vec(rl)), "[10," + std::to_string(d1 + 1) + ",2][12," + std::to_string(d1 + 5) + ",2][14,-2,0]");
	ntfs_free(rl);
	// A data hint inside the MFT zone starts at its end.
	rl = ntfs_cluster_alloc(&v.vol, 0, 1, 100, DATA_ZONE, true);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(rl[0].lcn, v.vol.mft_zone_end + 7);
	ntfs_free(rl);
	// An MFT allocation stays in the MFT zone, from mft_lcn.
	rl = ntfs_cluster_alloc(&v.vol, 0, 2, -1, MFT_ZONE, true);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(rl[0].lcn, 4);
	EXPECT_EQ(v.vol.mft_zone_pos, 6);
	ntfs_free(rl);
	EXPECT_EQ(ntfs_cluster_alloc(&v.vol, 0, 0, -1, DATA_ZONE, true), nullptr);
}

TEST(NtfsClusterAlloc, FullDataZonesHalveTheMftZone)
{
	alloc_volume v(8192, 1000);
	ASSERT_EQ(v.vol.mft_zone_start, 1000);
	LCN end = v.vol.mft_zone_end;
	ASSERT_EQ(end, 2024);
	v.fill(0, 1000);
	v.fill(end, 8192);
	runlist_element *rl = ntfs_cluster_alloc(&v.vol, 0, 3, -1, DATA_ZONE, true);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(v.vol.mft_zone_end, 1000 + 512);
	EXPECT_EQ(show(to_vec(rl)), "[0,1512,3][3,-3,0]");
	ntfs_free(rl);
	// A one-cluster MFT zone disappears with data zone 2.
	v.fill(1001, 8192);
	v.vol.mft_zone_end = 1001;
	v.vol.data1_zone_pos = 1001;
	rl = ntfs_cluster_alloc(&v.vol, 0, 1, -1, DATA_ZONE, true);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(rl[0].lcn, 1000);
	EXPECT_EQ(v.vol.mft_zone_start, 0);
	EXPECT_EQ(v.vol.mft_zone_end, 0);
	ntfs_free(rl);
	// Now the volume is full: no space, and nothing changed.
	std::vector<u8> before = v.bits;
	EXPECT_EQ(PTR_ERR(ntfs_cluster_alloc(&v.vol, 0, 1, -1, DATA_ZONE, true)), -ENOSPC);
	EXPECT_EQ(v.bits, before);
}

TEST(NtfsClusterAlloc, PartialAllocationIsUndone)
{
	alloc_volume v(4096, 4);
	v.fill(0, 4096);
	for (LCN c : {7, 600, 2000, 3000})
		v.bits[c >> 3] &= ~(1 << (c & 7));
	std::vector<u8> before = v.bits;
	EXPECT_EQ(PTR_ERR(ntfs_cluster_alloc(&v.vol, 0, 5, -1, DATA_ZONE, true)), -ENOSPC);
	EXPECT_EQ(v.bits, before);
	EXPECT_EQ(v.vol.free_clusters, 4096);
	// Exactly what is free succeeds, from wherever it lies.
	runlist_element *rl = ntfs_cluster_alloc(&v.vol, 0, 4, -1, DATA_ZONE, true);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_EQ(v.used_count(), 4096);
	ntfs_free(rl);
}

TEST(NtfsClusterFree, RangesHolesAndRollback)
{
	alloc_volume v(65536 + 1024, 4);
	ntfs_inode ni{};
	ni.vol = &v.vol;
	// [0-9 at 100] [10-19 hole] [20-29 at 32760] (crossing into page 1)
	RL r = {{0, 100, 10}, {10, LCN_HOLE, 10}, {20, 32760, 10}, {30, LCN_ENOENT, 0}};
	ni.runlist.rl = from_vec(r);
	v.fill(100, 110);
	v.fill(32760, 32770);
	EXPECT_EQ(ntfs_cluster_free(&ni, 5, 20, nullptr), 5 + 5);
	EXPECT_TRUE(v.used(104));
	EXPECT_FALSE(v.used(105));
	EXPECT_FALSE(v.used(109));
	EXPECT_FALSE(v.used(32764));
	EXPECT_TRUE(v.used(32765));
	// To the end.
	EXPECT_EQ(ntfs_cluster_free(&ni, 0, -1, nullptr), 10 + 10);
	EXPECT_EQ(v.used_count(), 0);
	EXPECT_EQ(PTR_ERR(ntfs_attr_find_vcn_nolock(&ni, 30, nullptr)), -ENOENT);
	EXPECT_EQ(ntfs_cluster_free(&ni, 30, 1, nullptr), -ENOENT);
	// A run that cannot be cleared puts back the ones already cleared.
	v.fill(100, 110);
	v.fill(32760, 32770);
	ntfs_host_bitmap_fail_from = 1;
	EXPECT_EQ(ntfs_cluster_free(&ni, 0, -1, nullptr), -EIO);
	EXPECT_EQ(v.used_count(), 20);
	EXPECT_FALSE(NVolErrors(&v.vol));
	ntfs_host_bitmap_fail_from = -1;
	// An unmapped element inside the range is corruption.
	ntfs_free(ni.runlist.rl);
	r = {{0, 100, 10}, {10, LCN_RL_NOT_MAPPED, 10}, {20, LCN_ENOENT, 0}};
	ni.runlist.rl = from_vec(r);
	EXPECT_EQ(ntfs_cluster_free(&ni, 0, -1, nullptr), -EIO);
	EXPECT_TRUE(v.used(100));
	ntfs_free(ni.runlist.rl);
	// Freeing a runlist returned by an allocation clears its runs.
	runlist_element *rl = ntfs_cluster_alloc(&v.vol, 0, 3, 20000, DATA_ZONE, true);
	ASSERT_FALSE(IS_ERR(rl));
	EXPECT_TRUE(v.used(20000));
	down_write(&v.vol.lcnbmp_lock);
	EXPECT_EQ(ntfs_cluster_free_from_rl_nolock(&v.vol, rl), 0);
	up_write(&v.vol.lcnbmp_lock);
	EXPECT_FALSE(v.used(20000));
	ntfs_free(rl);
}

TEST(NtfsAttrResize, RecordAndValue)
{
	auto m = mft_with({{AT_STANDARD_INFORMATION, "", std::vector<u8>(0x30, 1)},
			   {AT_DATA, "", std::vector<u8>(100, 7)},
			   {AT_BITMAP, "", {9, 9, 9}}});
	auto *h = (MFT_RECORD *)m.data();
	auto attr_at = [&](int i) {
		auto *a = (ATTR_RECORD *)(m.data() + h->attrs_offset);
		while (i--)
			a = (ATTR_RECORD *)((u8 *)a + a->length);
		return a;
	};
	ATTR_RECORD *d = attr_at(1);
	u32 used = h->bytes_in_use, dlen = d->length;
	// Shrinking the value to 50 keeps an 8-byte aligned record and moves
	// the next record up behind it.
	ASSERT_EQ(ntfs_resident_attr_value_resize(h, d, 50), 0);
	EXPECT_EQ(d->length, (0x18u + 50 + 7) & ~7u);
	EXPECT_EQ(d->data.resident.value_length, 50u);
	EXPECT_EQ(h->bytes_in_use, used - dlen + d->length);
	EXPECT_EQ(attr_at(2)->type, AT_BITMAP);
	EXPECT_EQ(((u8 *)attr_at(2))[attr_at(2)->data.resident.value_offset], 9);
	// Growing zeroes the new bytes.
	ASSERT_EQ(ntfs_resident_attr_value_resize(h, d, 60), 0);
	u8 *v = (u8 *)d + d->data.resident.value_offset;
	EXPECT_EQ(v[49], 7);
	EXPECT_EQ(v[50], 0);
	EXPECT_EQ(v[59], 0);
	// A length of 1 to 7 makes an 8-byte record; more than the record
	// holds is refused untouched.
	ATTR_RECORD *b = attr_at(2);
	u32 blen = b->length;
	std::vector<u8> before = m;
	EXPECT_EQ(ntfs_attr_record_resize(h, d, 2000), -ENOSPC);
	EXPECT_EQ(m, before);
	ASSERT_EQ(ntfs_attr_record_resize(h, attr_at(0), 3), 0);
	EXPECT_EQ(attr_at(0)->length, 8u);
	// Length 0 removes the record: the next one takes its place and keeps
	// its own length.
	used = h->bytes_in_use;
	ASSERT_EQ(ntfs_attr_record_resize(h, attr_at(0), 0), 0);
	EXPECT_EQ(h->bytes_in_use, used - 8);
	EXPECT_EQ(attr_at(0)->type, AT_DATA);
	EXPECT_EQ(attr_at(1)->type, AT_BITMAP);
	EXPECT_EQ(attr_at(1)->length, blen);
	// A record whose used size ends inside the attribute is corrupt.
	h->bytes_in_use = h->attrs_offset + 4;
	EXPECT_EQ(ntfs_attr_record_resize(h, attr_at(0), 16), -EIO);
}

TEST(NtfsAttrDef, BoundsAndResidency)
{
	std::vector<ATTR_DEF> defs(4);
	memset(defs.data(), 0, defs.size() * sizeof(ATTR_DEF));
	defs[0].type = AT_STANDARD_INFORMATION;
	defs[0].min_size = 0x30;
	defs[0].max_size = 0x48;
	defs[0].flags = ATTR_DEF_RESIDENT;
	defs[1].type = AT_DATA;
	defs[2].type = AT_INDEX_ALLOCATION;
	ntfs_volume vol = vol3();
	vol.attrdef = defs.data();
	vol.attrdef_size = 3 * sizeof(ATTR_DEF);
	EXPECT_EQ(ntfs_attr_size_bounds_check(&vol, AT_STANDARD_INFORMATION, 0x30), 0);
	EXPECT_EQ(ntfs_attr_size_bounds_check(&vol, AT_STANDARD_INFORMATION, 0x2f), -ERANGE);
	EXPECT_EQ(ntfs_attr_size_bounds_check(&vol, AT_STANDARD_INFORMATION, 0x49), -ERANGE);
	EXPECT_EQ(ntfs_attr_size_bounds_check(&vol, AT_DATA, 1LL << 40), 0);
	EXPECT_EQ(ntfs_attr_size_bounds_check(&vol, AT_FILE_NAME, 10), -ENOENT);
	// An attribute list is bounded whatever $AttrDef says.
	EXPECT_EQ(ntfs_attr_size_bounds_check(&vol, AT_ATTRIBUTE_LIST, 0x40001), -ERANGE);
	EXPECT_EQ(ntfs_attr_can_be_non_resident(&vol, AT_STANDARD_INFORMATION), -EPERM);
	EXPECT_EQ(ntfs_attr_can_be_non_resident(&vol, AT_DATA), 0);
	EXPECT_EQ(ntfs_attr_can_be_non_resident(&vol, AT_BITMAP), -ENOENT);
	EXPECT_EQ(ntfs_attr_can_be_resident(&vol, AT_INDEX_ALLOCATION), -EPERM);
	EXPECT_EQ(ntfs_attr_can_be_resident(&vol, AT_DATA), 0);
	// The table's end is its size, not a zero entry past it.
	vol.attrdef_size = 1 * sizeof(ATTR_DEF);
	EXPECT_EQ(ntfs_attr_size_bounds_check(&vol, AT_DATA, 1), -ENOENT);
}

// View index lookups over a root in a record and blocks the host serves.
#include "fs/ntfs/index.h"

namespace {

// A view index entry: a 32-bit key and 4 bytes of data, or the end entry;
// a child VCN when given.
std::vector<u8> view_entry(u32 key, u32 data, bool end = false, VCN child = -1)
{
	size_t len = end ? 16 : 24;
	if (child >= 0)
		len += 8;
	std::vector<u8> e(len, 0);
	auto *ie = (INDEX_ENTRY *)e.data();
	ie->length = len;
	ie->flags = (end ? INDEX_ENTRY_END : 0) | (child >= 0 ? INDEX_ENTRY_NODE : 0);
	if (!end) {
		ie->key_length = 4;
		ie->data.vi.data_offset = 20;
		ie->data.vi.data_length = 4;
		memcpy(e.data() + 16, &key, 4);
		memcpy(e.data() + 20, &data, 4);
	}
	if (child >= 0)
		memcpy(e.data() + len - 8, &child, 8);
	return e;
}

std::vector<u8> entries(std::initializer_list<std::vector<u8>> es)
{
	std::vector<u8> v;
	for (auto &e : es)
		v.insert(v.end(), e.begin(), e.end());
	return v;
}

std::vector<u8> view_root(const std::vector<u8> &es, COLLATION_RULE rule, bool large)
{
	std::vector<u8> v(sizeof(INDEX_ROOT), 0);
	auto *ir = (INDEX_ROOT *)v.data();
	ir->collation_rule = rule;
	ir->index_block_size = 4096;
	ir->index.entries_offset = 16;
	ir->index.index_length = 16 + es.size();
	ir->index.allocated_size = ir->index.index_length;
	ir->index.flags = large ? LARGE_INDEX : 0;
	v.insert(v.end(), es.begin(), es.end());
	return v;
}

std::vector<u8> idx_record;
std::vector<std::vector<u8>> idx_blocks;

int idx_read_record(ntfs_volume *, unsigned long, u8 *rec)
{
	memcpy(rec, idx_record.data(), idx_record.size());
	return 0;
}

int idx_read_runs(ntfs_volume *, const runlist_element *, u64 offset, u32 len, u8 *dst)
{
	size_t i = offset / 4096;
	if (i >= idx_blocks.size() || len != 4096)
		return -EIO;
	memcpy(dst, idx_blocks[i].data(), len);
	return 0;
}

// An index block at vcn holding the entries, protected for the read.
std::vector<u8> view_block(VCN vcn, const std::vector<u8> &es, bool node)
{
	std::vector<u8> b(4096, 0);
	auto *ib = (INDEX_BLOCK *)b.data();
	ib->magic = magic_INDX;
	ib->usa_ofs = 0x28;
	ib->usa_count = 9;
	ib->index_block_vcn = vcn;
	ib->index.entries_offset = 0x40;
	ib->index.index_length = 0x40 + es.size();
	ib->index.allocated_size = 4096 - 0x18;
	ib->index.flags = node ? INDEX_NODE : LEAF_NODE;
	memcpy(b.data() + 0x18 + 0x40, es.data(), es.size());
	EXPECT_EQ(pre_write_mst_fixup((NTFS_RECORD *)b.data(), 4096), 0);
	return b;
}

} // namespace

TEST(NtfsIndexLookup, RootBlocksAndDamage)
{
	ntfs_volume vol = vol3();
	vol.mft_record_size = 1024;
	ntfs_host_read_record = idx_read_record;
	ntfs_host_read_runs = idx_read_runs;
	static const ntfschar q[] = {'$', 'Q'};
	ntfs_inode qi{};
	qi.vol = &vol;
	qi.mft_no = 24;
	qi.name = (ntfschar *)q;
	qi.name_len = 2;
	qi.collation_rule = COLLATION_NTOFS_ULONG;
	qi.index_block_size = 4096;
	qi.index_vcn_size_bits = 12;
	auto set_root = [&](const std::vector<u8> &es, COLLATION_RULE rule = COLLATION_NTOFS_ULONG, bool large = false) {
		idx_record = mft_with({{AT_INDEX_ROOT, "$Q", view_root(es, rule, large)}});
	};
	auto lookup = [&](u32 key, ntfs_index_context **out) {
		*out = ntfs_index_ctx_get(&qi);
		return ntfs_index_lookup(&key, 4, *out);
	};
	auto key_of = [](ntfs_index_context *c) {
		u32 k = 0;
		memcpy(&k, (u8 *)c->entry + 16, 4);
		return c->entry->flags & INDEX_ENTRY_END ? 0 : k;
	};
	ntfs_index_context *c;
	// Keys 1, 3, 7 in the root.
	set_root(entries({view_entry(1, 0x11), view_entry(3, 0x33), view_entry(7, 0x77), view_entry(0, 0, true)}));
	ASSERT_EQ(lookup(3, &c), 0);
	EXPECT_TRUE(c->is_in_root);
	EXPECT_EQ(c->data_len, 4);
	EXPECT_EQ(c->data[0], 0x33);
	ntfs_index_ctx_put(c);
	// 5 is not there: the context points at 7, where it would go.
	EXPECT_EQ(lookup(5, &c), -ENOENT);
	EXPECT_EQ(key_of(c), 7u);
	ntfs_index_ctx_put(c);
	EXPECT_EQ(lookup(9, &c), -ENOENT);
	EXPECT_TRUE(c->entry->flags & INDEX_ENTRY_END);
	ntfs_index_ctx_put(c);
	// Rules not supported are refused before the disk is read.
	qi.collation_rule = COLLATION_FILE_NAME;
	idx_record.clear();
	EXPECT_EQ(lookup(1, &c), -EOPNOTSUPP);
	ntfs_index_ctx_put(c);
	qi.collation_rule = COLLATION_NTOFS_ULONG;
	// Data reaching past the entry, and a child without an allocation.
	auto bad = view_entry(3, 0x33);
	((INDEX_ENTRY *)bad.data())->data.vi.data_length = 8;
	set_root(entries({view_entry(1, 0x11), bad, view_entry(0, 0, true)}));
	EXPECT_EQ(lookup(7, &c), -EIO);
	ntfs_index_ctx_put(c);
	// A 32-bit key of another length on disk is damage, not a crash.
	auto short_key = view_entry(3, 0x33);
	((INDEX_ENTRY *)short_key.data())->key_length = 2;
	set_root(entries({view_entry(1, 0x11), short_key, view_entry(0, 0, true)}));
	EXPECT_EQ(lookup(7, &c), -EIO);
	ntfs_index_ctx_put(c);
	set_root(entries({view_entry(1, 0x11), view_entry(0, 0, true, 0)}), COLLATION_NTOFS_ULONG, true);
	EXPECT_EQ(lookup(5, &c), -EIO);
	ntfs_index_ctx_put(c);
	// Down through a node block to a leaf.
	runlist_element rl[2] = {{0, 100, 2}, {2, LCN_ENOENT, 0}};
	qi.ia_rl = rl;
	qi.initialized_size = 2 * 4096;
	idx_blocks = {view_block(0, entries({view_entry(10, 0xa0, false, 1), view_entry(0, 0, true, 1)}), true),
		      view_block(1, entries({view_entry(4, 0x40), view_entry(8, 0x80), view_entry(0, 0, true)}), false)};
	ASSERT_EQ(lookup(8, &c), 0);
	EXPECT_FALSE(c->is_in_root);
	EXPECT_EQ(c->vcn, 1);
	EXPECT_EQ(c->data[0], 0x80);
	ntfs_index_ctx_put(c);
	ASSERT_EQ(lookup(10, &c), 0);
	EXPECT_EQ(c->vcn, 0);
	ntfs_index_ctx_put(c);
	EXPECT_EQ(lookup(6, &c), -ENOENT);
	EXPECT_EQ(key_of(c), 8u);
	ntfs_index_ctx_put(c);
	// A block whose end entry leads back to itself is a loop, not a hang.
	idx_blocks[1] = view_block(1, entries({view_entry(4, 0x40), view_entry(0, 0, true, 1)}), true);
	EXPECT_EQ(lookup(6, &c), -EIO);
	ntfs_index_ctx_put(c);
	// A block whose VCN field disagrees, and one torn between sectors.
	idx_blocks[1] = view_block(5, entries({view_entry(0, 0, true)}), false);
	EXPECT_EQ(lookup(6, &c), -EIO);
	ntfs_index_ctx_put(c);
	idx_blocks[1] = view_block(1, entries({view_entry(0, 0, true)}), false);
	idx_blocks[1][1022] ^= 0xff;
	EXPECT_EQ(lookup(6, &c), -EIO);
	ntfs_index_ctx_put(c);
	ntfs_host_read_record = nullptr;
	ntfs_host_read_runs = nullptr;
}

// A fresh record: header where the volume's version puts it, one fix-up
// slot per 512-byte block, and an attribute list holding only the end
// marker; it survives a write and a read through its fix-ups.
TEST(NtfsMftRecord, Layout)
{
	struct Case {
		u32 size;
		u8 major, minor;
		s64 mft_no;
		u16 usa_ofs, usa_count, attrs_offset;
		u32 number;
	} cases[] = {
		{1024, 3, 1, 30, 0x30, 3, 0x38, 30},
		{1024, 3, 0, 30, 0x2a, 3, 0x30, 0},
		{1024, 1, 2, 30, 0x2a, 3, 0x30, 0},
		{4096, 3, 1, 0x12345678, 0x30, 9, 0x48, 0x12345678},
		{4096, 3, 0, 7, 0x2a, 9, 0x40, 0},
		{2048, 3, 1, 0xffffffffLL, 0x30, 5, 0x40, 0xffffffffu},
		{256, 3, 1, 5, 0x30, 1, 0x38, 5},
	};
	for (const Case &c : cases) {
		ntfs_volume v = vol3();
		v.major_ver = c.major;
		v.minor_ver = c.minor;
		v.mft_record_size = c.size;
		std::vector<u8> r(c.size, 0xee);
		auto *m = (MFT_RECORD *)r.data();
		ASSERT_EQ(ntfs_mft_record_layout(&v, c.mft_no, m), 0) << c.size;
		EXPECT_EQ(m->magic, (u32)magic_FILE);
		EXPECT_EQ(m->usa_ofs, c.usa_ofs) << c.size << " " << int(c.major) << "." << int(c.minor);
		EXPECT_EQ(m->usa_count, c.usa_count) << c.size;
		EXPECT_EQ(m->attrs_offset, c.attrs_offset) << c.size;
		EXPECT_EQ(m->mft_record_number, c.number);
		EXPECT_EQ(*(u16 *)(r.data() + c.usa_ofs), 1);
		EXPECT_EQ(m->sequence_number, 1);
		EXPECT_EQ(m->link_count, 0);
		EXPECT_EQ(m->flags, 0);
		EXPECT_EQ(m->lsn, 0);
		EXPECT_EQ(m->base_mft_record, 0u);
		EXPECT_EQ(m->next_attr_instance, 0);
		EXPECT_EQ(m->bytes_in_use, c.attrs_offset + 8u);
		EXPECT_EQ(m->bytes_allocated, c.size);
		EXPECT_EQ(*(u32 *)(r.data() + c.attrs_offset), (u32)AT_END);
		EXPECT_EQ(*(u32 *)(r.data() + c.attrs_offset + 4), 0u);
		for (u32 i = c.attrs_offset + 8; i < c.size; i++)
			ASSERT_EQ(r[i], 0) << "byte " << i << " of " << c.size;
		if (c.size < 512)
			continue;
		ASSERT_EQ(pre_write_mst_fixup((NTFS_RECORD *)r.data(), c.size), 0) << c.size;
		EXPECT_EQ(post_read_mst_fixup((NTFS_RECORD *)r.data(), c.size), 0) << c.size;
		EXPECT_EQ(m->bytes_in_use, c.attrs_offset + 8u);
	}
	ntfs_volume v = vol3();
	v.mft_record_size = 1024;
	std::vector<u8> r(1024, 0xee);
	EXPECT_EQ(ntfs_mft_record_layout(&v, 1LL << 32, (MFT_RECORD *)r.data()), -ERANGE);
	EXPECT_EQ(r[0], 0xee);
}

// A hole filled with one cluster, its mapping pairs sized and built, then
// undone: the runlist and the pairs come back exactly as they were.
TEST(NtfsRunlist, FillHoleAndUndo)
{
	ntfs_volume v = vol3();
	struct {
		RL before;
		VCN vcn;
		LCN lcn;
		RL filled;
	} cases[] = {
		// In the middle of a hole.
		{{{0, 100, 3}, {3, LCN_HOLE, 45}, {48, LCN_ENOENT, 0}},
		 10,
		 500,
		 {{0, 100, 3}, {3, LCN_HOLE, 7}, {10, 500, 1}, {11, LCN_HOLE, 37}, {48, LCN_ENOENT, 0}}},
		// Right after a run, on the cluster that continues it.
		{{{0, 100, 3}, {3, LCN_HOLE, 45}, {48, LCN_ENOENT, 0}},
		 3,
		 103,
		 {{0, 100, 4}, {4, LCN_HOLE, 44}, {48, LCN_ENOENT, 0}}},
		// The last cluster of a file that is all hole.
		{{{0, LCN_HOLE, 16}, {16, LCN_ENOENT, 0}}, 15, 7, {{0, LCN_HOLE, 15}, {15, 7, 1}, {16, LCN_ENOENT, 0}}},
	};
	for (auto &c : cases) {
		std::string at = show(c.before) + " vcn " + std::to_string(c.vcn);
		runlist r{from_vec(c.before), {}};
		std::vector<s8> pairs_before(64);
		int size_before = ntfs_get_size_for_mapping_pairs(&v, r.rl, 0, -1);
		ASSERT_GT(size_before, 0) << at;
		ASSERT_EQ(ntfs_mapping_pairs_build(&v, pairs_before.data(), 64, r.rl, 0, -1, nullptr), 0) << at;
		runlist_element *one = from_vec({{c.vcn, c.lcn, 1}, {c.vcn + 1, LCN_RL_NOT_MAPPED, 0}});
		runlist_element *m = ntfs_runlists_merge(r.rl, one);
		ASSERT_FALSE(IS_ERR(m)) << at;
		r.rl = m;
		EXPECT_EQ(show(to_vec(r.rl)), show(c.filled)) << at;
		// The pairs of the filled list decode back to it.
		int size = ntfs_get_size_for_mapping_pairs(&v, r.rl, 0, -1);
		ASSERT_GT(size, 0) << at;
		VCN end = c.filled.back().vcn;
		auto a = nonres_attr(std::vector<u8>(size), 0, end - 1, end);
		auto *ar = (ATTR_RECORD *)a.data();
		ASSERT_EQ(ntfs_mapping_pairs_build(&v, (s8 *)a.data() + 0x48, size, r.rl, 0, -1, nullptr), 0) << at;
		runlist_element *dec = ntfs_mapping_pairs_decompress(&v, ar, nullptr);
		ASSERT_FALSE(IS_ERR(dec)) << at;
		RL got = to_vec(dec), want = c.filled;
		got.pop_back();
		want.pop_back();
		EXPECT_EQ(show(got), show(want)) << at;
		ntfs_free(dec);
		ASSERT_EQ(ntfs_rl_punch_nolock(&v, &r, c.vcn, 1), 0) << at;
		// A run the cluster had joined keeps its other clusters.
		EXPECT_EQ(show(to_vec(r.rl)), show(c.before)) << at;
		std::vector<s8> pairs_after(64);
		EXPECT_EQ(ntfs_get_size_for_mapping_pairs(&v, r.rl, 0, -1), size_before) << at;
		ASSERT_EQ(ntfs_mapping_pairs_build(&v, pairs_after.data(), 64, r.rl, 0, -1, nullptr), 0) << at;
		EXPECT_EQ(pairs_after, pairs_before) << at;
		ntfs_free(r.rl);
	}
}
