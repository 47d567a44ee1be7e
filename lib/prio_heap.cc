// Bounded pointer heap.
#include "vorix/prio_heap.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/types.h"

// Keeps up to max pointers with the greatest, as judged by gt, at the root. Once full, an insert
// drops the greatest of old and new, so the smallest remain, and hands the dropped pointer back to
// the caller.
__BEGIN_C

int heap_init(ptr_heap *heap, size_t size, gfp_t gfp_mask, int (*gt)(void *, void *))
{
	if (size / sizeof(void *) > (size_t)INT_MAX)
		return -ENOMEM;
	heap->ptrs = (void **)kmalloc(size, gfp_mask);
	if (!heap->ptrs)
		return -ENOMEM;
	heap->size = 0;
	heap->max = (int)(size / sizeof(void *));
	heap->gt = gt;
	return 0;
}

void heap_free(ptr_heap *heap) { kfree(heap->ptrs); }

void *heap_insert(ptr_heap *heap, void *p)
{
	void **ptrs = heap->ptrs;
	int pos;

	if (heap->size < heap->max) {
		pos = heap->size++;
		while (pos > 0 && heap->gt(p, ptrs[(pos - 1) / 2])) {
			ptrs[pos] = ptrs[(pos - 1) / 2];
			pos = (pos - 1) / 2;
		}
		ptrs[pos] = p;
		return nullptr;
	}
	// Full (or of capacity 0): something is dropped.
	if (!heap->max || heap->gt(p, ptrs[0]))
		return p;
	// With 5, 3, 1 filling a heap of three, inserting 4 returns 5 and leaves 4 on top.
	void *res = ptrs[0];
	ptrs[0] = p;
	pos = 0;
	for (;;) {
		int left = 2 * pos + 1, right = 2 * pos + 2, largest = pos;
		if (left < heap->size && heap->gt(ptrs[left], p))
			largest = left;
		// If left did not win, ptrs[largest] must be p itself, so p is stored at each step.
		if (right < heap->size && heap->gt(ptrs[right], ptrs[largest]))
			largest = right;
		if (largest == pos)
			break;
		ptrs[pos] = ptrs[largest];
		ptrs[largest] = p;
		pos = largest;
	}
	return res;
}

__END_C
