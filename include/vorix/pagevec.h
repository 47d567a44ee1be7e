#pragma once
// Small batches of pages handed to the allocator together.
#include "vorix/compiler.h"

#define PAGEVEC_SIZE 14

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

__BEGIN_C
// Frees the pages, last first.
void __pagevec_free(pagevec *pvec);
__END_C
