/*
 * Describes memory scattered over pages as entries of page, offset and length, and declares the
 * calls that build, walk and copy such lists. Each entry packs its page pointer and two marks into
 * one word, so the inline helpers mask the marks off on reading and keep them on writing. A table
 * is set up first, its entries are then filled with sg_set_page or sg_set_buf, and walks step with
 * sg_next rather than sg + 1, since the next entry may lie in another array.
 */
#pragma once
// Scatterlists: a buffer made of pieces of pages, in arrays of entries
// that chain to the next array through a marked last slot.
#include "asm/page.h"
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/types.h"

struct sg_entry {
	unsigned long page_and_marks;	/* bit 0: chain link, bit 1: end */
	unsigned int offset;
	unsigned int length;
	dma_addr_t dma_addr;
	unsigned int dma_len;
};
// With 4 KiB pages, 128 entries of 32 bytes fill exactly one page, which is where
// SG_MAX_SINGLE_ALLOC fits.
static_assert(sizeof(sg_entry) == 32);

struct sg_entry_table {
	sg_entry *sgl;
	unsigned int mapped_count;
	unsigned int entry_count;
};

#define SG_CHAIN_MARK 0x01UL
#define SG_END_MARK 0x02UL
#define SG_MAX_SINGLE_ALLOC 128

#define SG_MITER_ATOMIC (1 << 0)
#define SG_MITER_TO_SG (1 << 1)
#define SG_MITER_FROM_SG (1 << 2)

struct sg_miter {
	page *page_;
	void *addr;
	size_t length;
	size_t consumed;
	sg_entry *cur_entry;
	unsigned int left;
	unsigned int entry_offset;
	unsigned int flags;
};

static inline bool sg_is_chain(const sg_entry *sg) { return sg->page_and_marks & SG_CHAIN_MARK; }
static inline bool sg_is_last(const sg_entry *sg) { return sg->page_and_marks & SG_END_MARK; }
static inline sg_entry *sg_chain_ptr(const sg_entry *sg)
{
	return (sg_entry *)(sg->page_and_marks & ~(SG_CHAIN_MARK | SG_END_MARK));
}
// Meaningful on a buffer entry only: on a chain link the same bits are the address of the next
// array.
static inline page *sg_page(const sg_entry *sg) { return (page *)(sg->page_and_marks & ~(SG_CHAIN_MARK | SG_END_MARK)); }
static inline void sg_assign_page(sg_entry *sg, page *p)
{
	// The old marks survive, so filling the last entry leaves it the last. The low two bits of p
	// must be zero, or they would be taken for marks.
	sg->page_and_marks = (sg->page_and_marks & (SG_CHAIN_MARK | SG_END_MARK)) | (unsigned long)p;
}
static inline void sg_set_page(sg_entry *sg, page *p, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, p);
	sg->offset = offset;
	sg->length = len;
}
static inline void sg_mark_end(sg_entry *sg)
{
	sg->page_and_marks |= SG_END_MARK;
	// An entry cannot both end the list and link onward.
	sg->page_and_marks &= ~SG_CHAIN_MARK;
}
static inline void sg_set_buf(sg_entry *sg, const void *buf, unsigned int buflen)
{
	// For a buffer at page offset 0xff0 and length 0x20, offset plus length passes the page end,
	// so the memory must be physically contiguous.
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((unsigned long)buf & (PAGE_SIZE - 1)));
}
static inline void *sg_virt(const sg_entry *sg) { return (char *)page_address(sg_page(sg)) + sg->offset; }

// The step also runs after the last round, so sg is no entry to use once the loop is done.
#define for_each_sg(sglist, sg, nr, __i) for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

__BEGIN_C
sg_entry *sg_next(sg_entry *sg);
sg_entry *sg_last(sg_entry *sgl, unsigned int nents);
void sg_init_table(sg_entry *sgl, unsigned int nents);
void sg_init_one(sg_entry *sg, const void *buf, unsigned int buflen);
[[nodiscard]] int __sg_alloc_table(sg_entry_table *table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask,
				   sg_entry *(*alloc_fn)(unsigned int, gfp_t));
[[nodiscard]] int sg_alloc_table(sg_entry_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(sg_entry_table *table, unsigned int max_ents, void (*free_fn)(sg_entry *, unsigned int));
void sg_free_table(sg_entry_table *table);
// The standard chunk allocator: a whole page for a full chunk, else kmalloc.
sg_entry *sg_kmalloc(unsigned int nents, gfp_t gfp_mask);
// nents must be the count given to sg_kmalloc, as it tells a whole page from a kmalloc chunk.
void sg_kfree(sg_entry *sg, unsigned int nents);
void sg_miter_start(sg_miter *miter, sg_entry *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_next(sg_miter *miter);
void sg_miter_stop(sg_miter *miter);
size_t sg_copy_from_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_copy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen);
__END_C
