#pragma once
// Scatter-gather entries: page, offset and length, with the chain and end
// markers in the low bits of the page link.
#include "vorix/compiler.h"
#include "vorix/string.h"

struct page;

struct scatterlist {
	unsigned long page_link;	/* bit 0 chain, bit 1 end */
	unsigned int offset;
	unsigned int length;
};

static inline page *sg_page(const scatterlist *sg) { return (page *)(sg->page_link & ~3UL); }
static inline void sg_set_page(scatterlist *sg, page *pg, unsigned int len, unsigned int offset)
{
	sg->page_link = (sg->page_link & 3UL) | (unsigned long)pg;
	sg->offset = offset;
	sg->length = len;
}
static inline bool sg_is_last(const scatterlist *sg) { return sg->page_link & 2UL; }
static inline void sg_mark_end(scatterlist *sg) { sg->page_link = (sg->page_link | 2UL) & ~1UL; }
static inline void sg_unmark_end(scatterlist *sg) { sg->page_link &= ~2UL; }
static inline void sg_init_table(scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}
static inline scatterlist *sg_next(scatterlist *sg) { return sg_is_last(sg) ? nullptr : sg + 1; }
