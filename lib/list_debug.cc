// List insertion and removal with checks of the neighbouring links: a
// corrupted list is reported (and the operation still done) rather than
// silently spreading the damage. The checks are inline in vorix/list.h;
// these are the reports they reach by a tail call.
#include "vorix/bug.h"
#include "vorix/list.h"

#define LIST_DEBUG_FILE "lib/list_debug.cc"

static inline void link_between(list_head *n, list_head *prev, list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	WRITE_ONCE(prev->next, n);
}

static inline void unlink_and_poison(list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

extern "C" void list_add_corrupt(list_head *n, list_head *prev, list_head *next)
{
	WARN_AT(next->prev != prev, LIST_DEBUG_FILE, __LINE__,
		"list_add corruption. next->prev should be prev (%p), but was %p. (next=%p).\n",
		(void *)prev, (void *)next->prev, (void *)next);
	WARN_AT(prev->next != next, LIST_DEBUG_FILE, __LINE__,
		"list_add corruption. prev->next should be next (%p), but was %p. (prev=%p).\n",
		(void *)next, (void *)prev->next, (void *)prev);
	link_between(n, prev, next);
}

extern "C" void list_del_corrupt(list_head *entry)
{
	WARN_AT(entry->prev->next != entry, LIST_DEBUG_FILE, __LINE__,
		"list_del corruption. prev->next should be %p, but was %p\n", (void *)entry,
		(void *)entry->prev->next);
	WARN_AT(entry->next->prev != entry, LIST_DEBUG_FILE, __LINE__,
		"list_del corruption. next->prev should be %p, but was %p\n", (void *)entry,
		(void *)entry->next->prev);
	unlink_and_poison(entry);
}
