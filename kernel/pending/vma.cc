// Stand-in until the memory manager is built: no memory mapping can be in
// a priority search tree yet, so nothing may ask for a mapping's interval.
#include "vorix/bug.h"
#include "vorix/prio_tree.h"

extern "C" void vma_prio_tree_index(const raw_prio_tree_node *node, unsigned long *radix, unsigned long *heap)
{
	BUG();
}
