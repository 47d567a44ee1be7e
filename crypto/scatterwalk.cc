// Scatter-list walks: map the current page, copy in pieces that never
// cross a page, and step to the next entry (following chain links).
#include "crypto/scatterwalk.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/preempt.h"
#include "vorix/string.h"

extern "C" void scatterwalk_start(scatter_walk *walk, sg_entry *sg)
{
	BUG_ON(!sg->length);
	walk->sg = sg;
	walk->offset = sg->offset;
}
EXPORT_SYMBOL_GPL(scatterwalk_start);

// Pages are mapped with faults off, as an atomic mapping would be.
extern "C" void *scatterwalk_map(scatter_walk *walk, int)
{
	add_preempt_count(1);
	barrier();
	return (char *)page_address(scatterwalk_page(walk)) + (walk->offset & (PAGE_SIZE - 1));
}
EXPORT_SYMBOL_GPL(scatterwalk_map);

extern "C" void scatterwalk_unmap(void *, int)
{
	barrier();
	sub_preempt_count(1);
}
EXPORT_SYMBOL_GPL(scatterwalk_unmap);

static void scatterwalk_pagedone(scatter_walk *walk, int, unsigned int more)
{
	if (more) {
		walk->offset = (walk->offset + (unsigned int)PAGE_SIZE - 1) & ~(unsigned int)(PAGE_SIZE - 1);
		if (walk->offset >= walk->sg->offset + walk->sg->length) {
			sg_entry *next = scatterwalk_sg_next(walk->sg);
			if (next)
				scatterwalk_start(walk, next);
		}
	}
}

extern "C" void scatterwalk_done(scatter_walk *walk, int out, int more)
{
	// At a page boundary, or at the end of an entry that ends inside a
	// page: the next byte is elsewhere.
	if (!more || walk->offset >= walk->sg->offset + walk->sg->length || !(walk->offset & (PAGE_SIZE - 1)))
		scatterwalk_pagedone(walk, out, more);
}
EXPORT_SYMBOL_GPL(scatterwalk_done);

extern "C" void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out)
{
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		u8 *vaddr;

		if (len_this_page > nbytes)
			len_this_page = (unsigned int)nbytes;
		vaddr = (u8 *)scatterwalk_map(walk, out);
		if (out)
			memcpy(vaddr, buf, len_this_page);
		else
			memcpy(buf, vaddr, len_this_page);
		scatterwalk_unmap(vaddr, out);
		scatterwalk_advance(walk, len_this_page);
		if (nbytes == len_this_page)
			break;
		buf = (u8 *)buf + len_this_page;
		nbytes -= len_this_page;
		scatterwalk_pagedone(walk, out, 1);
	}
}
EXPORT_SYMBOL_GPL(scatterwalk_copychunks);

extern "C" void scatterwalk_map_and_copy(void *buf, sg_entry *sg, unsigned int start, unsigned int nbytes, int out)
{
	scatter_walk walk;
	unsigned int offset = 0;

	if (!nbytes)
		return;
	for (;;) {
		scatterwalk_start(&walk, sg);
		if (start < offset + sg->length)
			break;
		offset += sg->length;
		sg = scatterwalk_sg_next(sg);
	}
	scatterwalk_advance(&walk, start - offset);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}
EXPORT_SYMBOL_GPL(scatterwalk_map_and_copy);
