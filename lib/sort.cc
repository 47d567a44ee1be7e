// Heapsort with caller-supplied comparison and swap. Offsets are byte
// offsets in size_t, so arrays of any size sort.
#include "vorix/sort.h"

// 4-byte elements need not be 4-byte aligned.
typedef u32 __attribute__((may_alias, aligned(1))) u32_any;

static void u32_swap(void *a, void *b, int size)
{
	u32 t = *(u32_any *)a;
	*(u32_any *)a = *(u32_any *)b;
	*(u32_any *)b = t;
}

static void generic_swap(void *a, void *b, int size)
{
	char *p = (char *)a, *q = (char *)b;

	do {
		char t = *p;
		*p++ = *q;
		*q++ = t;
	} while (--size > 0);
}

// Sifts the element at byte offset r down a heap of n bytes.
static void sift_down(char *base, size_t r, size_t n, size_t size, int (*cmp)(const void *, const void *),
		      void (*swap)(void *, void *, int))
{
	for (size_t c; r * 2 + size < n; r = c) {
		c = r * 2 + size;
		if (c < n - size && cmp(base + c, base + c + size) < 0)
			c += size;
		if (cmp(base + r, base + c) >= 0)
			break;
		swap(base + r, base + c, (int)size);
	}
}

__BEGIN_C

void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, int size))
{
	char *b = (char *)base;

	if (num < 2 || !size)
		return;
	if (!swap)
		swap = size == 4 ? u32_swap : generic_swap;
	size_t n = num * size;
	for (size_t k = num / 2; k-- > 0;)
		sift_down(b, k * size, n, size, cmp, swap);
	for (size_t i = n - size; i > 0; i -= size) {
		swap(b, b + i, (int)size);
		sift_down(b, 0, i, size, cmp, swap);
	}
}

__END_C
