#pragma once
// In-place heapsort (lib/sort.cc): not stable, no allocation.
#include "vorix/types.h"
#include "vorix/compiler.h"

__BEGIN_C
// swap may be NULL: 4-byte elements are then swapped as 32-bit words,
// all others byte by byte.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, int size));
__END_C

#ifdef __cplusplus
// The same with a typed comparison: cmp(const T *, const T *).
template <typename T>
static inline void sort_array(T *base, size_t num, int (*cmp)(const T *, const T *))
{
	sort(base, num, sizeof(T), (int (*)(const void *, const void *))cmp, nullptr);
}
#endif
