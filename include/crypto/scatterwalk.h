#pragma once
// Walking a scatter list a page at a time, for the kinds that process
// data held in pages.
#include "crypto/algapi.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"

struct scatter_walk {
	sg_entry *sg;
	unsigned int offset;
};

static inline sg_entry *scatterwalk_sg_next(sg_entry *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	return (sg + 1)->length ? sg + 1 : sg_chain_ptr(sg + 1);
}

// Links the last entry of sg1 (num entries) to sg2 as a zero-length
// chain entry.
static inline void scatterwalk_sg_chain(sg_entry *sg1, int num, sg_entry *sg2)
{
	sg_entry *link = &sg1[num - 1];

	link->page_and_marks = (unsigned long)sg2 | SG_CHAIN_MARK;
	link->offset = 0;
	link->length = 0;
}

static inline unsigned int scatterwalk_pagelen(scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = (unsigned int)(PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1)));
	return len_this_page > len ? len : len_this_page;
}

static inline unsigned int scatterwalk_clamp(scatter_walk *walk, unsigned int nbytes)
{
	unsigned int len = scatterwalk_pagelen(walk);
	return nbytes > len ? len : nbytes;
}

static inline void scatterwalk_advance(scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }

static inline page *scatterwalk_page(scatter_walk *walk)
{
	return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

__BEGIN_C
void scatterwalk_start(scatter_walk *walk, sg_entry *sg);
void *scatterwalk_map(scatter_walk *walk, int out);
void scatterwalk_unmap(void *vaddr, int out);
void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_done(scatter_walk *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, sg_entry *sg, unsigned int start, unsigned int nbytes, int out);
__END_C
