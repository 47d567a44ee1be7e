#pragma once
// Small batches of pages handed to the LRU lists and the allocator
// together: eight pages, so a zone lock is held for a short batch.
#include "vorix/compiler.h"

#define PAGEVEC_SIZE 8

struct page;

struct pagevec {
	unsigned long nr;
	unsigned long cold;
	page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(pagevec *pvec, int cold)
{
	pvec->nr = 0;
	pvec->cold = cold;
}
static inline unsigned pagevec_count(pagevec *pvec) { return (unsigned)pvec->nr; }
// Adds a page; the room left afterwards.
static inline unsigned pagevec_add(pagevec *pvec, page *page)
{
	pvec->pages[pvec->nr++] = page;
	return PAGEVEC_SIZE - (unsigned)pvec->nr;
}

static inline unsigned pagevec_space(pagevec *pvec) { return PAGEVEC_SIZE - (unsigned)pvec->nr; }
static inline void pagevec_reinit(pagevec *pvec) { pvec->nr = 0; }

__BEGIN_C
// Frees the pages, last first.
void __pagevec_free(pagevec *pvec);
// Drains this processor's LRU vectors, then drops the vector's references.
void __pagevec_release(pagevec *pvec);
__END_C

static inline void pagevec_release(pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_release(pvec);
}
static inline void pagevec_free(pagevec *pvec)
{
	if (pagevec_count(pvec))
		__pagevec_free(pvec);
}
