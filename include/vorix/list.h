/*
 * Links records through nodes they embed, so linking allocates nothing and the walks recover each
 * record from its node's address. The head is itself a node of the ring: an empty list points at
 * itself, and insertion and removal have no null case. Hash chains end in null instead, and each
 * node stores the address of the pointer leading to it. Nothing here takes a lock, so callers must
 * keep writers apart.
 */
#pragma once
// Circular doubly linked lists through an embedded node. Insertion and
// removal check the neighbouring links.
#include "vorix/compiler.h"

// These addresses are non-canonical on x86-64, so following a link of a removed entry faults at
// once instead of wandering into another list.
#define LIST_POISON1 ((list_head *)0xdead000000100100UL)
#define LIST_POISON2 ((list_head *)0xdead000000200200UL)

struct list_head {
	list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

// The reports of a corrupted neighbour (lib/list_debug.cc), which still
// do the operation. The checks are inline and reach them by a tail call,
// so a list operation costs no call and no saved registers.
__BEGIN_C
noinline __cold void list_add_corrupt(list_head *n, list_head *prev, list_head *next);
noinline __cold void list_del_corrupt(list_head *entry);
__END_C

static inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
	// For an empty list prev and next are both the head, which passes because it points at itself.
	// The head must therefore be initialised before the first insertion.
	if (unlikely(next->prev != prev || prev->next != next))
		return list_add_corrupt(n, prev, next);
	next->prev = n;
	n->next = next;
	n->prev = prev;
	// Stored last, so that n's own links are set before the forward walk can reach it. WRITE_ONCE
	// makes this a single store but is no barrier between processors.
	WRITE_ONCE(prev->next, n);
}

static inline void INIT_LIST_HEAD(list_head *list)
{
	WRITE_ONCE(list->next, list);
	list->prev = list;
}
static inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
// The head's prev is the last entry, so adding n to head, a, b gives head, a, b, n.
static inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }
// Only the neighbours change. The entry between them still points into the list until the caller
// resets, poisons or relinks it.
static inline void __list_del(list_head *prev, list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}
static inline void list_del(list_head *entry)
{
	if (unlikely(entry->prev->next != entry || entry->next->prev != entry))
		return list_del_corrupt(entry);
	__list_del(entry->prev, entry->next);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}
// The entry ends up pointing at itself, so list_empty(entry) is true and removing it again is
// harmless. Unlike list_del, this does not check the neighbours.
static inline void list_del_init(list_head *entry)
{
	__list_del(entry->prev, entry->next);
	INIT_LIST_HEAD(entry);
}
static inline void list_move(list_head *list, list_head *head)
{
	__list_del(list->prev, list->next);
	list_add(list, head);
}
static inline void list_move_tail(list_head *list, list_head *head)
{
	__list_del(list->prev, list->next);
	list_add_tail(list, head);
}
// The order matters when old is an empty head: old->prev becomes n first, so n->prev and then
// n->next end up as n, a proper empty list. The links in old are left stale.
static inline void list_replace(list_head *old, list_head *n)
{
	n->next = old->next;
	n->next->prev = n;
	n->prev = old->prev;
	n->prev->next = n;
}
static inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
static inline bool list_is_last(const list_head *list, const list_head *head) { return list->next == head; }
// next equals prev in an empty list too, hence the first test.
static inline bool list_is_singular(const list_head *head) { return !list_empty(head) && head->next == head->prev; }
// The list must not be empty, or its own head would be linked in as an entry. Splicing a, b after
// head in head, x, y gives head, a, b, x, y.
static inline void __list_splice(const list_head *list, list_head *prev, list_head *next)
{
	list_head *first = list->next, *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}
// The emptied head still points at the moved entries. Use list_splice_init if it will be used
// again.
static inline void list_splice(const list_head *list, list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head, head->next);
}
static inline void list_splice_tail(list_head *list, list_head *head)
{
	if (!list_empty(list))
		__list_splice(list, head->prev, head);
}
static inline void list_splice_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}
static inline void list_splice_tail_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
// n is fetched before the body runs, so the body may remove pos, but not n.
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
// The link inside an entry, by address arithmetic alone: the walks below
// form an entry at the list head, which is no object of that type (and
// may not be aligned as one), so they never access a member through it.
#define __list_link(pos, member) \
	((list_head *)((char *)(pos) + __builtin_offsetof(__typeof__(*(pos)), member)))
#define list_entry_is_head(pos, head, member) (__list_link(pos, member) == (head))
// After a walk that runs to its end, pos is computed from the head and is no real entry; do not
// use it then.
#define list_for_each_entry(pos, head, member)                                  \
	for (pos = list_entry((head)->next, __typeof__(*pos), member);          \
	     !list_entry_is_head(pos, head, member);                            \
	     pos = list_entry(__list_link(pos, member)->next, __typeof__(*pos), member))
#define list_for_each_entry_reverse(pos, head, member)                          \
	for (pos = list_entry((head)->prev, __typeof__(*pos), member);          \
	     !list_entry_is_head(pos, head, member);                            \
	     pos = list_entry(__list_link(pos, member)->prev, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                          \
	for (pos = list_entry((head)->next, __typeof__(*pos), member),          \
	    n = list_entry(__list_link(pos, member)->next, __typeof__(*pos), member); \
	     !list_entry_is_head(pos, head, member);                            \
	     pos = n, n = list_entry(__list_link(n, member)->next, __typeof__(*n), member))

// Hash lists: a single-pointer head.
struct hlist_node {
	// pprev holds the address of the head's first or of the previous node's next, so unlinking
	// needs neither the head nor a case for the first node.
	hlist_node *next, **pprev;
};
struct hlist_head {
	hlist_node *first;
};
#define HLIST_HEAD_INIT {nullptr}
static inline void INIT_HLIST_NODE(hlist_node *h)
{
	h->next = nullptr;
	h->pprev = nullptr;
}
static inline bool hlist_unhashed(const hlist_node *h) { return !h->pprev; }
static inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }
static inline void __hlist_del(hlist_node *n)
{
	hlist_node *next = n->next, **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}
// The poisoned pprev is not null, so hlist_unhashed reports false afterwards. Use hlist_del_init
// where the node's state will be tested again.
static inline void hlist_del(hlist_node *n)
{
	__hlist_del(n);
	n->next = (hlist_node *)LIST_POISON1;
	n->pprev = (hlist_node **)LIST_POISON2;
}
static inline void hlist_del_init(hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}
static inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
	hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	WRITE_ONCE(h->first, n);
	n->pprev = &h->first;
}
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
