#pragma once
// List updates that lock-free readers may walk concurrently: the writer
// publishes with release order, and an unlinked entry keeps its forward
// pointer so that a reader standing on it can move on.
#include "vorix/list.h"
#include "vorix/rcupdate.h"

static inline void hlist_add_head_rcu(hlist_node *n, hlist_head *h)
{
	hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	rcu_assign_pointer(h->first, n);
}

static inline void hlist_add_after_rcu(hlist_node *prev, hlist_node *n)
{
	n->next = prev->next;
	n->pprev = &prev->next;
	if (n->next)
		n->next->pprev = &n->next;
	rcu_assign_pointer(prev->next, n);
}

// The next link stays, so that a reader standing on the node goes on.
static inline void hlist_del_rcu(hlist_node *n)
{
	__hlist_del(n);
	n->pprev = (hlist_node **)LIST_POISON2;
}

static inline void hlist_del_init_rcu(hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		n->pprev = nullptr;
	}
}

static inline void list_add_rcu(list_head *n, list_head *head)
{
	list_head *next = head->next;
	n->next = next;
	n->prev = head;
	next->prev = n;
	rcu_assign_pointer(head->next, n);
}

static inline void list_add_tail_rcu(list_head *n, list_head *head)
{
	list_head *prev = head->prev;
	n->next = head;
	n->prev = prev;
	rcu_assign_pointer(prev->next, n);
	head->prev = n;
}

static inline void list_del_rcu(list_head *entry)
{
	entry->next->prev = entry->prev;
	WRITE_ONCE(entry->prev->next, entry->next);
	entry->prev = LIST_POISON2;
}

// A walk under rcu_read_lock beside writers using the calls above.
#define list_for_each_entry_rcu(pos, head, member)                               \
	for (pos = list_entry(READ_ONCE((head)->next), __typeof__(*pos), member);   \
	     !list_entry_is_head(pos, head, member);                                \
	     pos = list_entry(READ_ONCE(__list_link(pos, member)->next), __typeof__(*pos), member))
