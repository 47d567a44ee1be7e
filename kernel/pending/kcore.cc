// Stand-in until the kernel-core file exists: ranges are kept on a list
// that nothing reads yet.
#include "vorix/kcore.h"

static LIST_HEAD(kclist_head);

extern "C" void kclist_add(kcore_list *new_entry, void *addr, size_t size, int type)
{
	new_entry->addr = (unsigned long)addr;
	new_entry->size = size;
	new_entry->type = type;
	list_add_tail(&new_entry->list, &kclist_head);
}
