// Scatterlist tables longer than one page of entries, their walk, the
// page-by-page mapping iterator and copies to and from flat buffers.
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/scatterlist.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {
// Steps to the following data entry, or gives nullptr after the one marked last. The end mark is
// tested before advancing, so nothing past the table is read. A link slot is followed at once, so
// callers see data entries, not links.
sg_entry *sg_next(sg_entry *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

// Walks from the front, because entries in chained chunks cannot be reached by indexing. A list
// that ends before nents entries gives nullptr.
sg_entry *sg_last(sg_entry *sgl, unsigned int nents)
{
	sg_entry *ret = sgl;
	for (unsigned int i = 1; i < nents && ret; i++)
		ret = sg_next(ret);
	return ret;
}

// nents must be at least 1, since the end mark goes on entry nents - 1.
void sg_init_table(sg_entry *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(sg_entry *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_buf(sg, buf, buflen);
}

sg_entry *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
	// A full chunk is taken as a whole page; sg_kfree makes the same test on the same count, so a
	// chunk must be freed with the count it was allocated with.
	if (nents == SG_MAX_SINGLE_ALLOC)
		return (sg_entry *)__get_free_page(gfp_mask);
	return (sg_entry *)kmalloc(nents * sizeof(sg_entry), gfp_mask);
}

void sg_kfree(sg_entry *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page((unsigned long)sg);
	else
		kfree(sg);
}

// Frees chunk by chunk, recomputing the sizes __sg_alloc_table used, so max_ents must be the same
// in both. A table without a first chunk is left alone, and sgl is cleared at the end, so a second
// call does nothing.
void __sg_free_table(sg_entry_table *table, unsigned int max_ents, void (*free_fn)(sg_entry *, unsigned int))
{
	if (unlikely(!table->sgl))
		return;
	sg_entry *sgl = table->sgl;
	while (table->entry_count) {
		unsigned int alloc_size = table->entry_count, sg_size;
		sg_entry *next = nullptr;
		if (alloc_size > max_ents) {
			// The link must be read before free_fn releases the chunk that holds it.
			next = sg_chain_ptr(&sgl[max_ents - 1]);
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		table->entry_count -= sg_size;
		free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}

void sg_free_table(sg_entry_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree); }

// Builds the table from chunks of at most max_ents entries; in each chunk but the last, the final
// slot is a link. With nents 300 and max_ents 128 the chunks hold 127, 127 and 46 data entries,
// allocated as 128, 128 and 46. On failure the chunks already built stay in the table for the
// caller to free.
int __sg_alloc_table(sg_entry_table *table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask,
		     sg_entry *(*alloc_fn)(unsigned int, gfp_t))
{
	memset(table, 0, sizeof(*table));
	unsigned int left = nents;
	sg_entry *prv = nullptr;
	do {
		unsigned int sg_size, alloc_size = left;
		if (alloc_size > max_ents) {
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;
		sg_entry *sg = alloc_fn(alloc_size, gfp_mask);
		if (unlikely(!sg)) {
			// The previous chunk's link slot counts, so that the release
			// frees every chunk at its allocated size.
			if (prv) {
				table->mapped_count++;
				table->entry_count++;
			}
			return -ENOMEM;
		}
		sg_init_table(sg, alloc_size);
		table->mapped_count += sg_size;
		table->entry_count += sg_size;
		if (prv) {
			// The link overwrites the slot that sg_init_table marked as the end, so the walk
			// carries on into the new chunk.
			sg_entry *link = &prv[max_ents - 1];
			link->offset = 0;
			link->length = 0;
			link->page_and_marks = ((unsigned long)sg | SG_CHAIN_MARK) & ~SG_END_MARK;
		} else {
			table->sgl = sg;
		}
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		// Only the first chunk may use the caller's permission to wait; later ones are requested
		// without it and with high priority.
		gfp_mask &= ~__GFP_WAIT;
		gfp_mask |= __GFP_HIGH;
		prv = sg;
	} while (left);
	return 0;
}

int sg_alloc_table(sg_entry_table *table, unsigned int nents, gfp_t gfp_mask)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp_mask, sg_kmalloc);
	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
	return ret;
}

void sg_miter_start(sg_miter *miter, sg_entry *sgl, unsigned int nents, unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	miter->cur_entry = sgl;
	miter->left = nents;
	WARN_ON_AT(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)), "lib/scatterlist", 302);
	miter->flags = flags;
}

// Ends the current window and advances by consumed, which a caller may lower beforehand to see the
// rest again. With no window open it changes nothing, so calling it twice is harmless.
void sg_miter_stop(sg_miter *miter)
{
	WARN_ON_AT(miter->consumed > miter->length, "lib/scatterlist", 397);
	if (miter->addr) {
		miter->entry_offset += (unsigned int)miter->consumed;
		if (miter->flags & SG_MITER_ATOMIC) {
			WARN_ON_AT(!irqs_disabled(), "lib/scatterlist", 404);
			pagefault_enable();
		}
		miter->page_ = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}

bool sg_miter_next(sg_miter *miter)
{
	if (!miter->left)
		return false;
	sg_miter_stop(miter);
	// A loop, not a single test, so that entries of length zero are skipped as well.
	while (miter->entry_offset == miter->cur_entry->length) {
		if (--miter->left == 0)
			return false;
		miter->cur_entry = sg_next(miter->cur_entry);
		miter->entry_offset = 0;
	}
	// The offset may lie beyond the entry's first page, so whole pages move the frame number and
	// the remainder stays as the offset. With 4096-byte pages, an entry at offset 100 of length
	// 5000 gives windows of 3996 and 1004 bytes.
	unsigned int off = miter->cur_entry->offset + miter->entry_offset;
	miter->page_ = pfn_to_page(page_to_pfn(sg_page(miter->cur_entry)) + (off >> PAGE_SHIFT));
	off &= ~PAGE_MASK;
	miter->length = miter->cur_entry->length - miter->entry_offset;
	if (miter->length > PAGE_SIZE - off)
		miter->length = PAGE_SIZE - off;
	miter->consumed = miter->length;
	if (miter->flags & SG_MITER_ATOMIC)
		pagefault_disable();
	else
		might_sleep_at("lib/scatterlist", __LINE__, 0);
	miter->addr = (char *)page_address(miter->page_) + off;
	return true;
}

static size_t sg_copy_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, int to_buffer)
{
	unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
	sg_miter miter;
	sg_miter_start(&miter, sgl, nents, sg_flags);
	unsigned long flags;
	// Atomic windows need interrupts off until sg_miter_stop has run, which warns otherwise.
	local_irq_save(flags);
	size_t offset = 0;
	while (sg_miter_next(&miter) && offset < buflen) {
		size_t len = miter.length < buflen - offset ? miter.length : buflen - offset;
		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);
		offset += len;
	}
	// When the buffer runs out first, the loop ends with a window still open; this closes it
	// before interrupts come back.
	sg_miter_stop(&miter);
	local_irq_restore(flags);
	return offset;
}

size_t sg_copy_from_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0);
}

size_t sg_copy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 1);
}
}
