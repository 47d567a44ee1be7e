#pragma once
// A bounded max-heap of pointers (lib/prio_heap.cc): keeps the `max`
// smallest pointers of a stream under the caller's ordering; ptrs[0] is
// the greatest held. Callers serialise access.
#include "vorix/types.h"
#include "vorix/compiler.h"

struct ptr_heap {
	void **ptrs;
	int max;
	int size;
	int (*gt)(void *, void *);
};

__BEGIN_C
// Capacity size / sizeof(void *) pointers. 0 or -ENOMEM.
[[nodiscard]] int heap_init(ptr_heap *heap, size_t size, gfp_t gfp_mask, int (*gt)(void *, void *));
void heap_free(ptr_heap *heap);
// NULL when p was stored without dropping anything; otherwise the pointer
// dropped: p itself or the greatest held before.
void *heap_insert(ptr_heap *heap, void *p);
__END_C
