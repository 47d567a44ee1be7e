// Scatterlist tables over a small arena of page frames: chunked tables and
// their chain links, a failed chunk releasing every chunk at its allocated
// size, the mapping iterator cutting an entry at page ends, and copies to
// and from flat buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"

namespace {
constexpr unsigned long arena_pages = 8;
alignas(4096) char arena[arena_pages * 4096];
page descriptors[arena_pages];
}  // namespace

extern "C" {
page *pfn_to_page(unsigned long pfn) { return &descriptors[pfn]; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - descriptors); }
void *page_address(const page *p) { return arena + page_to_pfn(p) * 4096; }
page *virt_to_page(const void *addr) { return &descriptors[((const char *)addr - arena) / 4096]; }
int sleep_notes;
void __might_sleep(const char *, int, int) { sleep_notes++; }
// Whole pages for the standard chunk allocator, counted.
int pages_out;
int pages_before_failure = -1;	/* -1: never fail */
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	if (pages_before_failure == 0)
		return 0;
	if (pages_before_failure > 0)
		pages_before_failure--;
	pages_out++;
	return (unsigned long)aligned_alloc(4096, 4096UL << order);
}
void free_pages(unsigned long addr, unsigned int)
{
	pages_out--;
	free((void *)addr);
}
}

namespace {
// Chunk callbacks that record what was asked and can fail the n-th chunk.
struct Chunks {
	std::vector<unsigned int> allocated, freed;
	std::vector<gfp_t> flags;
	int fail_at = -1;
} chunks;
sg_entry *alloc_chunk(unsigned int nents, gfp_t gfp)
{
	chunks.flags.push_back(gfp);
	if ((int)chunks.allocated.size() == chunks.fail_at)
		return nullptr;
	chunks.allocated.push_back(nents);
	return new sg_entry[nents];
}
void free_chunk(sg_entry *sg, unsigned int nents)
{
	chunks.freed.push_back(nents);
	delete[] sg;
}

TEST(Scatterlist, TablesChainChunksOfOnePage)
{
	struct {
		unsigned int nents;
		std::vector<unsigned int> chunk_sizes;
	} cases[] = {
		{1, {1}}, {128, {128}}, {129, {128, 2}}, {300, {128, 128, 46}}, {254, {128, 127}}, {255, {128, 128}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.nents);
		chunks = {};
		sg_entry_table t;
		ASSERT_EQ(__sg_alloc_table(&t, c.nents, SG_MAX_SINGLE_ALLOC, GFP_KERNEL, alloc_chunk), 0);
		EXPECT_EQ(chunks.allocated, c.chunk_sizes);
		EXPECT_EQ(t.entry_count, c.nents);
		EXPECT_EQ(t.mapped_count, c.nents);
		// The walk visits exactly nents data entries, never a link, and
		// the last one carries the end mark.
		unsigned int n = 0;
		sg_entry *last = nullptr;
		for (sg_entry *sg = t.sgl; sg; sg = sg_next(sg)) {
			EXPECT_FALSE(sg_is_chain(sg));
			last = sg;
			n++;
		}
		EXPECT_EQ(n, c.nents);
		EXPECT_TRUE(sg_is_last(last));
		EXPECT_EQ(sg_last(t.sgl, c.nents), last);
		if (c.chunk_sizes.size() > 1) {
			EXPECT_TRUE(sg_is_chain(&t.sgl[127]));
			EXPECT_EQ(sg_next(&t.sgl[126]), sg_chain_ptr(&t.sgl[127]));
		}
		__sg_free_table(&t, SG_MAX_SINGLE_ALLOC, free_chunk);
		EXPECT_EQ(chunks.freed, c.chunk_sizes);
		EXPECT_EQ(t.sgl, nullptr);
	}
}

// The standard allocator: a full chunk is one page, a shorter one comes
// from kmalloc; freeing gives every page back.
TEST(Scatterlist, FullChunksArePages)
{
	sg_entry_table t;
	ASSERT_EQ(sg_alloc_table(&t, 300, GFP_KERNEL), 0);
	EXPECT_EQ(pages_out, 2);
	sg_free_table(&t);
	EXPECT_EQ(pages_out, 0);
	ASSERT_EQ(sg_alloc_table(&t, 127, GFP_KERNEL), 0);
	EXPECT_EQ(pages_out, 0);
	sg_free_table(&t);

	// The second page cannot be had: the first goes back before the error.
	pages_before_failure = 1;
	EXPECT_EQ(sg_alloc_table(&t, 300, GFP_KERNEL), -ENOMEM);
	pages_before_failure = -1;
	EXPECT_EQ(pages_out, 0);
	EXPECT_EQ(t.sgl, nullptr);
}

// Only the first chunk may sleep; the later ones come from reserves.
TEST(Scatterlist, LaterChunksAreTakenWithoutSleeping)
{
	chunks = {};
	sg_entry_table t;
	ASSERT_EQ(__sg_alloc_table(&t, 300, SG_MAX_SINGLE_ALLOC, GFP_KERNEL, alloc_chunk), 0);
	gfp_t later = (GFP_KERNEL & ~__GFP_WAIT) | __GFP_HIGH;
	EXPECT_EQ(chunks.flags, (std::vector<gfp_t>{GFP_KERNEL, later, later}));
	__sg_free_table(&t, SG_MAX_SINGLE_ALLOC, free_chunk);
}

// The third chunk of a 300-entry table cannot be had: both chunks made so
// far go back whole (128 entries each, link slot included).
TEST(Scatterlist, AFailedChunkReleasesTheOthersWhole)
{
	chunks = {};
	chunks.fail_at = 2;
	sg_entry_table t;
	EXPECT_EQ(__sg_alloc_table(&t, 300, SG_MAX_SINGLE_ALLOC, GFP_KERNEL, alloc_chunk), -ENOMEM);
	__sg_free_table(&t, SG_MAX_SINGLE_ALLOC, free_chunk);
	EXPECT_EQ(chunks.freed, (std::vector<unsigned int>{128, 128}));

	chunks = {};
	chunks.fail_at = 0;
	EXPECT_EQ(__sg_alloc_table(&t, 5, SG_MAX_SINGLE_ALLOC, GFP_KERNEL, alloc_chunk), -ENOMEM);
	__sg_free_table(&t, SG_MAX_SINGLE_ALLOC, free_chunk);
	EXPECT_TRUE(chunks.freed.empty());
}

// One entry at offset 4000 of 200 bytes: a 96-byte piece, then 104 bytes
// at the start of the following page.
TEST(Scatterlist, IteratorCutsAtPageEnds)
{
	sg_entry sg;
	sg_init_table(&sg, 1);
	sg_set_page(&sg, &descriptors[2], 200, 4000);
	sg_miter m;
	sg_miter_start(&m, &sg, 1, SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 96u);
	EXPECT_EQ(m.addr, arena + 2 * 4096 + 4000);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 104u);
	EXPECT_EQ(m.addr, arena + 3 * 4096);
	EXPECT_FALSE(sg_miter_next(&m));
	sg_miter_stop(&m);

	// Only an iterator that may sleep says so: with interrupts off, the
	// sleeping kind is reported and the atomic kind is not.
	unsigned long flags;
	local_irq_save(flags);
	sleep_notes = 0;
	sg_miter_start(&m, &sg, 1, SG_MITER_FROM_SG);
	ASSERT_TRUE(sg_miter_next(&m));
	sg_miter_stop(&m);
	EXPECT_EQ(sleep_notes, 1);
	sg_miter_start(&m, &sg, 1, SG_MITER_FROM_SG | SG_MITER_ATOMIC);
	ASSERT_TRUE(sg_miter_next(&m));
	sg_miter_stop(&m);
	EXPECT_EQ(sleep_notes, 1);
	local_irq_restore(flags);
}

// The user may take less than a piece: the next piece starts right after
// what was consumed. An atomic iterator holds page faults off exactly
// while a piece is mapped. Misuse is reported and the walk goes on.
TEST(Scatterlist, IteratorResumesAfterWhatWasConsumed)
{
	sg_entry sg;
	sg_init_table(&sg, 1);
	sg_set_page(&sg, &descriptors[2], 200, 4000);
	unsigned long flags;
	local_irq_save(flags);
	int base = preempt_count();
	sg_miter m;
	sg_miter_start(&m, &sg, 1, SG_MITER_TO_SG | SG_MITER_ATOMIC);
	EXPECT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(preempt_count(), base + 1);
	m.consumed = 40;
	EXPECT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(preempt_count(), base + 1);
	EXPECT_EQ(m.addr, arena + 2 * 4096 + 4040);
	EXPECT_EQ(m.length, 56u);
	m.consumed = 0;
	EXPECT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.addr, arena + 2 * 4096 + 4040);
	EXPECT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.addr, arena + 3 * 4096);
	EXPECT_EQ(m.length, 104u);
	m.consumed = 4;
	sg_miter_stop(&m);
	EXPECT_EQ(preempt_count(), base);
	EXPECT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.addr, arena + 3 * 4096 + 4);
	EXPECT_EQ(m.length, 100u);
	EXPECT_FALSE(sg_miter_next(&m));
	EXPECT_EQ(preempt_count(), base);
	local_irq_restore(flags);
	host_log_take();

	// No direction given; more consumed than was mapped; an atomic piece
	// released with interrupts on.
	sg_miter_start(&m, &sg, 1, 0);
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	ASSERT_TRUE(sg_miter_next(&m));
	m.consumed = m.length + 1;
	sg_miter_stop(&m);
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	sg_miter_start(&m, &sg, 1, SG_MITER_FROM_SG | SG_MITER_ATOMIC);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(host_log_take(), "");
	sg_miter_stop(&m);
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	EXPECT_EQ(preempt_count(), base);
}

TEST(Scatterlist, CopiesStopAtTheShorterSide)
{
	std::memset(arena, 0, sizeof(arena));
	sg_entry sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], &descriptors[0], 100, 4050);	/* crosses into page 1 */
	sg_set_page(&sg[1], &descriptors[5], 50, 0);
	char src[150];
	for (int i = 0; i < 150; i++)
		src[i] = (char)(i + 1);
	EXPECT_EQ(sg_copy_from_buffer(sg, 2, src, sizeof(src)), 150u);
	EXPECT_EQ(std::memcmp(arena + 4050, src, 100), 0);
	EXPECT_EQ(std::memcmp(arena + 5 * 4096, src + 100, 50), 0);

	char dst[120];
	std::memset(dst, 0x7f, sizeof(dst));
	EXPECT_EQ(sg_copy_to_buffer(sg, 2, dst, 110), 110u);
	EXPECT_EQ(std::memcmp(dst, src, 110), 0);
	EXPECT_EQ(dst[110], 0x7f);
	EXPECT_FALSE(irqs_disabled());

	sg_entry one;
	sg_init_one(&one, arena + 3 * 4096 + 0x123, 16);
	EXPECT_EQ(one.offset, 0x123u);
	EXPECT_EQ(sg_page(&one), &descriptors[3]);
	EXPECT_TRUE(sg_is_last(&one));
}
}  // namespace
