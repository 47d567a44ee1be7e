#pragma once
// Priority-sorted lists (lib/plist.cc): node_list holds every node in
// ascending priority, equal priorities in insertion order; prio_list
// links only the first node of each distinct priority. Insertion costs
// O(distinct priorities), removal O(1). Callers serialise access.
#include "vorix/list.h"

struct plist_head {
	list_head prio_list;
	list_head node_list;
};

struct plist_node {
	int prio;
	list_head prio_list;
	list_head node_list;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).prio_list), LIST_HEAD_INIT((head).node_list)}
#define PLIST_NODE_INIT(node, __prio) \
	{(__prio), LIST_HEAD_INIT((node).prio_list), LIST_HEAD_INIT((node).node_list)}

static inline void plist_head_init(plist_head *head)
{
	INIT_LIST_HEAD(&head->prio_list);
	INIT_LIST_HEAD(&head->node_list);
}
static inline void plist_node_init(plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}
static inline bool plist_head_empty(const plist_head *head) { return list_empty(&head->node_list); }
static inline bool plist_node_empty(const plist_node *node) { return list_empty(&node->node_list); }
// The first (lowest priority value) node; the list must not be empty.
static inline plist_node *plist_first(const plist_head *head)
{
	return list_entry(head->node_list.next, plist_node, node_list);
}
static inline plist_node *plist_last(const plist_head *head)
{
	return list_entry(head->node_list.prev, plist_node, node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_first_entry(head, type, member) container_of(plist_first(head), type, member)
#define plist_last_entry(head, type, member) container_of(plist_last(head), type, member)

__BEGIN_C
void plist_add(plist_node *node, plist_head *head);
void plist_del(plist_node *node, plist_head *head);
__END_C
