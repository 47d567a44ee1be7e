#pragma once
// Error pointers: the top 4095 values of the address space carry an errno.
#include "vorix/compiler.h"

#define MAX_ERRNO 4095
#define IS_ERR_VALUE(x) unlikely((unsigned long)(x) >= (unsigned long)-MAX_ERRNO)

// An errno on its way to becoming a pointer: it converts to whatever
// object or function pointer the caller returns or stores, so no call
// site names the type twice.
struct [[nodiscard]] err_ptr {
	long error;

	template <typename T> operator T *() const { return reinterpret_cast<T *>(error); }

	// Spelled out so a comparison needs no conversion to pick a type.
	template <typename T> friend bool operator==(T *p, err_ptr e) { return p == static_cast<T *>(e); }
};

static inline err_ptr ERR_PTR(long error) { return err_ptr{error}; }
[[nodiscard]] static inline long PTR_ERR(const void *ptr) { return (long)ptr; }
[[nodiscard]] static inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
[[nodiscard]] static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

// Passes one type's error pointer on as another's.
static inline err_ptr ERR_CAST(const void *ptr) { return err_ptr{(long)ptr}; }

// Propagate a negative errno from an expression: `TRY(expr);`.
#define TRY(expr)                               \
	({                                      \
		auto __r = (expr);              \
		if (unlikely(__r < 0))          \
			return __r;             \
		__r;                            \
	})
