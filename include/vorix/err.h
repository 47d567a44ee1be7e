#pragma once
// Error pointers: the top 4095 values of the address space carry an errno.
#include "vorix/compiler.h"

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *ERR_PTR(long error) { return (void *)error; }
static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

// Propagate a negative errno from an expression: `TRY(expr);`.
#define TRY(expr)                               \
	({                                      \
		auto __r = (expr);              \
		if (unlikely(__r < 0))          \
			return __r;             \
		__r;                            \
	})
