#pragma once
// Ranges the kernel-core file shows besides RAM and vmalloc.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

enum kcore_type { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_VMEMMAP, KCORE_OTHER };

struct kcore_list {
	list_head list;
	unsigned long addr;
	size_t size;
	int type;
};

__BEGIN_C
void kclist_add(kcore_list *entry, void *addr, size_t size, int type);
__END_C
