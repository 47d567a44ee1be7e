// The section table: which sections become present, which frames are
// valid after the descriptor maps are built, and the lookups on it.
#include <gtest/gtest.h>
#include <cstdlib>
#include <set>
#include "host_support.h"
#include "vorix/bootmem.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"

namespace {
std::set<unsigned long> failing_sections;
}

extern "C" {
pglist_data contig_page_data;

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return std::calloc(1, size);
}
void *__alloc_bootmem_node(pglist_data *, unsigned long size, unsigned long align, unsigned long goal)
{
	return std::calloc(1, size);
}
void free_bootmem(unsigned long addr, unsigned long size) { std::free((void *)addr); }

struct page *sparse_mem_map_populate(unsigned long pnum, int nid)
{
	if (failing_sections.count(pnum))
		return nullptr;
	return pfn_to_page(section_nr_to_pfn(pnum));
}
void vmemmap_populate_print_last(void) {}
}

namespace {

TEST(Sparse, PresentThenValid)
{
	host_page_offset = 0;
	// 640 KB of low memory and 1 MB - 2 GB: sections 0 to 15.
	memory_present(0, 0, 0xa0);
	memory_present(0, 0x100, 0x80000);
	for (unsigned long pnum = 0; pnum < 16; pnum++)
		EXPECT_TRUE(present_section_nr(pnum)) << pnum;
	EXPECT_FALSE(present_section_nr(16));
	EXPECT_FALSE(pfn_present(0x80000));
	EXPECT_TRUE(pfn_present(0x7ffff));

	// Nothing has descriptors before sparse_init.
	EXPECT_FALSE(pfn_valid(0));
	EXPECT_EQ(node_memmap_size_bytes(0, 0, PAGES_PER_SECTION), 2u << 20);
	EXPECT_EQ(node_memmap_size_bytes(0, 0, 0x100000), 16u * (2 << 20));

	failing_sections = {5};
	host_log_take();
	sparse_init();
	EXPECT_EQ(host_log_take(), "<3>sparse_early_mem_map_alloc: sparsemem memory map backing failed "
				   "some memory will not be available.\n");

	EXPECT_TRUE(pfn_valid(0));
	EXPECT_TRUE(pfn_valid(0x7ffff));
	EXPECT_FALSE(pfn_valid(0x80000));
	EXPECT_FALSE(pfn_valid(5 * PAGES_PER_SECTION));	/* its section was dropped */
	EXPECT_FALSE(pfn_present(5 * PAGES_PER_SECTION));
	EXPECT_FALSE(pfn_valid(1UL << 34));
	EXPECT_FALSE(pfn_valid(~0UL));

	// The map word decodes to the section's first descriptor, and the
	// pageblock bitmap is the section's own.
	struct mem_section *ms = __nr_to_section(3);
	EXPECT_EQ(sparse_decode_mem_map(ms->section_mem_map, 3), pfn_to_page(3 * PAGES_PER_SECTION));
	EXPECT_EQ(ms->section_mem_map & 3, 3u);
	EXPECT_EQ(pfn_to_pageblock_bitmap(3 * PAGES_PER_SECTION + 5), ms->pageblock_flags);
	EXPECT_NE(__nr_to_section(4)->pageblock_flags, ms->pageblock_flags);
	EXPECT_EQ(usemap_size(), 24u);
}

TEST(Sparse, Conversions)
{
	EXPECT_EQ(page_to_pfn(pfn_to_page(0x12345)), 0x12345u);
	EXPECT_EQ((unsigned long)pfn_to_page(1) - (unsigned long)pfn_to_page(0), 64u);
	EXPECT_EQ((unsigned long)pfn_to_page(0), VMEMMAP_START);
	host_page_offset = __PAGE_OFFSET;
	EXPECT_EQ((unsigned long)page_address(pfn_to_page(0x100)), __PAGE_OFFSET + 0x100000);
	EXPECT_EQ(page_to_pfn(virt_to_page((void *)(__PAGE_OFFSET + 0x100123))), 0x100u);
	host_page_offset = 0;
}

TEST(Sparse, SectionNumberOfARecord)
{
	// Section 200 lives in block 1, slot 72.
	memory_present(0, 200 * PAGES_PER_SECTION, 201 * PAGES_PER_SECTION);
	struct mem_section *ms = __nr_to_section(200);
	ASSERT_NE(ms, nullptr);
	EXPECT_EQ(ms, mem_section[1] + 72);
	EXPECT_EQ(__section_nr(ms), 200u);
	EXPECT_EQ(__section_nr(__nr_to_section(7)), 7u);
	EXPECT_TRUE(present_section_nr(200));
	EXPECT_FALSE(valid_section_nr(200));
}

} // namespace
