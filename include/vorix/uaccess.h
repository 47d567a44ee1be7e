#pragma once
// Copies between kernel and user memory (arch/x86/lib/usercopy_64.cc).
// The copies return the number of bytes NOT copied; callers turn anything
// but 0 into -EFAULT. The current thread's address limit bounds every
// checked access.
#include "asm/asm.h"
#include "vorix/compiler.h"
#include "vorix/preempt.h"

#define VERIFY_READ 0
#define VERIFY_WRITE 1

__BEGIN_C
// Nonzero when [addr, addr + size) may be accessed for the given type.
int access_ok(int type, const void *addr, unsigned long size);
[[nodiscard]] unsigned long copy_to_user(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long copy_from_user(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long copy_in_user(void *to, const void *from, unsigned long n);
// No range check: the caller has made it.
[[nodiscard]] unsigned long copy_user_generic(void *to, const void *from, unsigned long n);
// The two engines behind it, both with fault fix-ups and the zeroing tail.
[[nodiscard]] unsigned long copy_user_generic_unrolled(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long copy_user_generic_string(void *to, const void *from, unsigned long n);
// The unrolled engine with non-temporal stores, fenced before it returns.
[[nodiscard]] unsigned long __copy_user_nocache(void *to, const void *from, unsigned long n);
[[nodiscard]] unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n);
unsigned long copy_user_handle_tail(char *to, const char *from, unsigned long len, unsigned zerorest);
// Single values: 0 or -EFAULT; a load gives 0 on error.
[[nodiscard]] int __get_user_1(const void *addr, unsigned long *val);
[[nodiscard]] int __get_user_2(const void *addr, unsigned long *val);
[[nodiscard]] int __get_user_4(const void *addr, unsigned long *val);
[[nodiscard]] int __get_user_8(const void *addr, unsigned long *val);
[[nodiscard]] int __put_user_1(unsigned long val, void *addr);
[[nodiscard]] int __put_user_2(unsigned long val, void *addr);
[[nodiscard]] int __put_user_4(unsigned long val, void *addr);
[[nodiscard]] int __put_user_8(unsigned long val, void *addr);
// Length without the NUL, count when there is none, or -EFAULT.
[[nodiscard]] long strncpy_from_user(char *dst, const char *src, long count);
[[nodiscard]] long __strncpy_from_user(char *dst, const char *src, long count);
// Length with the NUL, n + 1 when it is past n, 0 on a fault.
long strnlen_user(const char *s, long n);
long __strnlen_user(const char *s, long n);
long strlen_user(const char *s);
// Bytes not cleared.
[[nodiscard]] unsigned long clear_user(void *addr, unsigned long size);
[[nodiscard]] unsigned long __clear_user(void *addr, unsigned long size);

// Kernel memory that may not be mapped, with page faults disabled; 0 or
// -EFAULT. Never sleep; any context.
[[nodiscard]] long probe_kernel_read(void *dst, const void *src, size_t size);
[[nodiscard]] long probe_kernel_write(void *dst, const void *src, size_t size);
__END_C

// One value of 1, 2, 4 or 8 bytes stored at a user address whose range
// the caller has checked (access_ok): 0, or -EFAULT from the fix-up. No
// call, for loops that fill many small records.
template <typename T>
static __always_inline int __put_user_checked_range(T v, T *p)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	int err = 0;

	// -14 is -EFAULT; errno.h stays out of this header, which host
	// programs include beside the C library's.
	__asm__ __volatile__("1: mov %2, %1\n"
			     "2:\n"
			     " .pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     " jmp 2b\n"
			     " .popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=m"(*p)
			     : "r"(v), "i"(-14)
			     : "memory");
	return err;
}

// While disabled, a fault in a user access goes straight to its fix-up
// instead of being served.
static inline void pagefault_disable(void)
{
	add_preempt_count(1);
	barrier();
}
static inline void pagefault_enable(void)
{
	barrier();
	sub_preempt_count(1);
}

#define get_user(x, ptr)                                                          \
	({                                                                        \
		unsigned long __gu_val;                                           \
		int __gu_err;                                                     \
		static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||       \
			      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8);        \
		switch (sizeof(*(ptr))) {                                         \
		case 1: __gu_err = __get_user_1((ptr), &__gu_val); break;         \
		case 2: __gu_err = __get_user_2((ptr), &__gu_val); break;         \
		case 4: __gu_err = __get_user_4((ptr), &__gu_val); break;         \
		default: __gu_err = __get_user_8((ptr), &__gu_val); break;        \
		}                                                                 \
		(x) = (__typeof__(*(ptr)))__gu_val;                               \
		__gu_err;                                                         \
	})

#define put_user(x, ptr)                                                          \
	({                                                                        \
		__typeof__(*(ptr)) __pu_x = (x);                                  \
		unsigned long __pu_val = 0;                                       \
		int __pu_err;                                                     \
		static_assert(sizeof(*(ptr)) == 1 || sizeof(*(ptr)) == 2 ||       \
			      sizeof(*(ptr)) == 4 || sizeof(*(ptr)) == 8);        \
		__builtin_memcpy(&__pu_val, &__pu_x, sizeof(__pu_x));             \
		switch (sizeof(*(ptr))) {                                         \
		case 1: __pu_err = __put_user_1(__pu_val, (ptr)); break;          \
		case 2: __pu_err = __put_user_2(__pu_val, (ptr)); break;          \
		case 4: __pu_err = __put_user_4(__pu_val, (ptr)); break;          \
		default: __pu_err = __put_user_8(__pu_val, (ptr)); break;         \
		}                                                                 \
		__pu_err;                                                         \
	})
