// How init_memory_mapping cuts a physical range into pieces of one page
// size each, and how much page-table memory it sets aside first.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "arch/x86/mm/mm_internal.h"

namespace {

// Feeds physical byte ranges to split_mem_range and direct_map_table_bytes and compares the
// answers with literal tables. The split helper copies the filled direct_map_range entries into
// pieces, whose equality and print operators let gtest compare whole vectors and show both sides
// of a mismatch. No state is shared between the tests.
constexpr u64 K = 1024, M = K * K, G = M * K;

struct piece {
	u64 start, end;
	std::string size;
	// The size text takes part, so a piece with the right bounds but the wrong page size still
	// fails.
	bool operator==(const piece &o) const { return start == o.start && end == o.end && size == o.size; }
};

std::ostream &operator<<(std::ostream &os, const piece &p)
{
	return os << std::hex << "[" << p.start << "-" << p.end << " " << p.size << "]";
}

std::vector<piece> split(u64 start, u64 end, bool gbpages)
{
	// NR_RANGE_MR bounds the pieces one call may write; only the first n entries are read, so an
	// empty range must give n = 0.
	direct_map_range mr[NR_RANGE_MR];
	int n = split_mem_range(mr, start, end, gbpages);
	std::vector<piece> out;
	for (int i = 0; i < n; i++)
		out.push_back({mr[i].start, mr[i].end, direct_map_range_size(&mr[i])});
	return out;
}

struct split_case {
	const char *what;
	u64 start, end;
	bool gbpages;
	std::vector<piece> want;
};

TEST(DirectMapSplit, PiecesAndPageSizes)
{
	// Ends are exclusive, so each piece starts where the one before it ends. For 0 to 0xbffdf000
	// with 1 GB pages, the last whole gigabyte ends at 2 GB, the last whole 2 MB page at
	// 0xbfe00000, and 4k pages cover the rest.
	const split_case cases[] = {
		{"3 GB from 0 with 1 GB pages is one 1G piece", 0, 3 * G, true, {{0, 3 * G, "1G"}}},
		{"3 GB from 0 without them is one 2M piece", 0, 3 * G, false, {{0, 3 * G, "2M"}}},
		{"a start at 1 MB gets a 4k head", 1 * M, 128 * M, false,
		 {{1 * M, 2 * M, "4k"}, {2 * M, 128 * M, "2M"}}},
		{"128 MB machine", 0, 128 * M, true, {{0, 128 * M, "2M"}}},
		{"RAM ending below 3 GB with 1 GB pages", 0, 0xbffdf000, true,
		 {{0, 2 * G, "1G"}, {2 * G, 0xbfe00000, "2M"}, {0xbfe00000, 0xbffdf000, "4k"}}},
		{"a start inside the first gigabyte", 512 * M, 3 * G, true,
		 {{512 * M, 1 * G, "2M"}, {1 * G, 3 * G, "1G"}}},
		{"the same without: neighbours merge", 0, 0xbffdf000, false,
		 {{0, 0xbfe00000, "2M"}, {0xbfe00000, 0xbffdf000, "4k"}}},
		{"memory above 4 GB", 4 * G, 5 * G, true, {{4 * G, 5 * G, "1G"}}},
		{"above 4 GB with a ragged end", 4 * G, 5 * G + 3 * M + 4 * K, true,
		 {{4 * G, 5 * G, "1G"}, {5 * G, 5 * G + 2 * M, "2M"}, {5 * G + 2 * M, 5 * G + 3 * M + 4 * K, "4k"}}},
		{"all five kinds", 3 * M, 3 * G + 5 * M, true,
		 {{3 * M, 4 * M, "4k"}, {4 * M, 1 * G, "2M"}, {1 * G, 3 * G, "1G"}, {3 * G, 3 * G + 4 * M, "2M"},
		  {3 * G + 4 * M, 3 * G + 5 * M, "4k"}}},
		{"inside one 2 MB page", 1 * M, 1 * M + 8 * K, true, {{1 * M, 1 * M + 8 * K, "4k"}}},
		{"ending inside the first 2 MB page", 3 * M, 3 * M + 512 * K, true, {{3 * M, 3 * M + 512 * K, "4k"}}},
		{"empty", 2 * M, 2 * M, true, {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(split(c.start, c.end, c.gbpages), c.want) << c.what;
}

TEST(DirectMapSplit, MasksCarryBothLargeSizesInTheMiddleOnly)
{
	direct_map_range mr[NR_RANGE_MR];
	ASSERT_EQ(split_mem_range(mr, 3 * M, 3 * G + 5 * M, true), 5);
	// Bit 2 allows 2 MB pages and bit 3 allows 1 GB pages. The 1G piece carries both bits, while
	// the 4k head and tail carry none.
	const u32 want[] = {0, 1u << 2, (1u << 2) | (1u << 3), 1u << 2, 0};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(mr[i].page_size_mask, want[i]) << i;
}

TEST(DirectMapTables, PoolSize)
{
	// The bytes are whole 4096-byte pages per table level. From 1 MB to 128 MB that is one PUD
	// page, one PMD page and one PTE page for the 4k head, so 3 * 4096.
	struct {
		const char *what;
		u64 start, end;
		bool gbpages;
		u64 bytes;
	} cases[] = {
		// One page of PUD entries, 64 PMD entries, no PTEs.
		{"128 MB", 0, 128 * M, false, 2 * 4096},
		{"128 MB with 1 GB pages: PMDs only for the tail", 0, 128 * M, true, 2 * 4096},
		// 4 GB: 4 PUD entries; 2048 PMD entries = 4 pages.
		{"4 GB without 1 GB pages", 0, 4 * G, false, 4096 + 4 * 4096},
		{"4 GB with them", 0, 4 * G, true, 4096},
		{"a ragged end needs a PTE page", 0, 128 * M + 4 * K, false, 3 * 4096},
		{"so does a ragged start", 1 * M, 128 * M, false, 3 * 4096},
	};
	for (const auto &c : cases)
		EXPECT_EQ(direct_map_table_bytes(c.start, c.end, c.gbpages), c.bytes) << c.what;
}

} // namespace
