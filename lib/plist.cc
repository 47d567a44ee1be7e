// Priority-sorted lists.
#include "vorix/plist.h"
#include "vorix/bug.h"

// node_list holds every node in ascending prio, while prio_list links just the first node of each
// priority, so an insert steps over whole groups. Adding and deleting must keep both lists in
// step.
static inline plist_node *prio_entry(list_head *p) { return list_entry(p, plist_node, prio_list); }

__BEGIN_C

void plist_add(plist_node *node, plist_head *head)
{
	list_head *prio_pos = &head->prio_list, *node_pos = &head->node_list;
	plist_node *iter;

	WARN_ON_AT(!plist_node_empty(node), "lib/plist.cc", __LINE__);
	list_for_each_entry(iter, &head->prio_list, prio_list) {
		if (node->prio < iter->prio) {
			prio_pos = &iter->prio_list;
			node_pos = &iter->node_list;
			break;
		}
		if (node->prio == iter->prio) {
			// After every node of this priority: before the next group.
			list_head *next = iter->prio_list.next;
			node_pos = next == &head->prio_list ? &head->node_list : &prio_entry(next)->node_list;
			// With 1, 1, 3 queued, another 1 goes just before the 3; its prio_list stays empty
			// because its group already has a leader.
			list_add_tail(&node->node_list, node_pos);
			return;
		}
	}
	list_add_tail(&node->prio_list, prio_pos);
	list_add_tail(&node->node_list, node_pos);
}

void plist_del(plist_node *node, plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		// A node of the same priority behind this one takes over.
		list_head *next = node->node_list.next;
		if (next != &head->node_list) {
			plist_node *n = list_entry(next, plist_node, node_list);
			// An empty prio_list means n shares this priority; otherwise n already leads the next
			// group.
			if (list_empty(&n->prio_list))
				list_add(&n->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

__END_C
