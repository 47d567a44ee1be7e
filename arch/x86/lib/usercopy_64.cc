// Access to memory named by a user-supplied address. Every instruction
// that touches such memory has an exception-table entry, so a fault comes
// back as a short count or -EFAULT instead of an oops.
//
// Lengths are full 64-bit counts: the engine moves the whole range, so a
// length of 4 GiB or more is never cut down to its low 32 bits.
#include "asm/asm.h"
#include "asm/cpuinfo.h"
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

static inline unsigned long user_limit(void) { return current_thread_info()->addr_limit.seg; }

// A range ending exactly at the limit is acceptable; one that wraps is not.
static inline bool range_ok(const void *addr, unsigned long size)
{
	unsigned long end;

	if (__builtin_add_overflow((unsigned long)addr, size, &end))
		return false;
	return end <= user_limit();
}

// The single-value rule: the last byte lies below the limit.
static inline bool value_ok(const void *addr, unsigned long n)
{
	unsigned long last;

	if (__builtin_add_overflow((unsigned long)addr, n - 1, &last))
		return false;
	return last < user_limit();
}

// One byte each way; 0 or -EFAULT.
static inline int load_byte(const void *p, u8 *v)
{
	int err = 0;
	unsigned val;

	__asm__ __volatile__("1: movzbl (%2), %1\n"
			     "2:\n"
			     " .pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     " xorl %1, %1\n"
			     " jmp 2b\n"
			     " .popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=&r"(val)
			     : "r"(p), "i"(-EFAULT)
			     : "memory");
	*v = (u8)val;
	return err;
}

static inline int store_byte(void *p, u8 v)
{
	int err = 0;

	__asm__ __volatile__("1: movb %b2, (%1)\n"
			     "2:\n"
			     " .pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     " jmp 2b\n"
			     " .popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err)
			     : "r"(p), "q"(v), "i"(-EFAULT)
			     : "memory");
	return err;
}

extern "C" unsigned long copy_user_handle_tail(char *to, const char *from, unsigned long len,
					       unsigned zerorest)
{
	u8 c;

	for (; len; len--, to++, from++) {
		if (load_byte(from, &c) || store_byte(to, c))
			break;
	}
	if (zerorest) {
		for (unsigned long i = 0; i < len; i++)
			if (store_byte(to + i, 0))
				break;
	}
	return len;
}

// The engine is the processor's: string moves where they are fast, the
// unrolled loop elsewhere (arch/x86/lib/copy_user_64.S).
extern "C" unsigned long copy_user_generic(void *to, const void *from, unsigned long len)
{
	if (boot_cpu_has(X86_FEATURE_REP_GOOD))
		return copy_user_generic_string(to, from, len);
	return copy_user_generic_unrolled(to, from, len);
}

extern "C" unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n)
{
	return copy_user_generic(to, from, n);
}

extern "C" int access_ok(int type, const void *addr, unsigned long size) { return range_ok(addr, size); }

extern "C" unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (!range_ok(to, n))
		return n;
	return copy_user_generic(to, from, n);
}

// The kernel buffer is always fully defined afterwards: copied bytes,
// then zeros.
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (!range_ok(from, n)) {
		memset(to, 0, n);
		return n;
	}
	return copy_user_generic(to, from, n);
}

extern "C" unsigned long copy_in_user(void *to, const void *from, unsigned long n)
{
	if (!range_ok(to, n) || !range_ok(from, n))
		return n;
	return copy_user_generic(to, from, n);
}

#define GET_USER(n)                                                                  \
	extern "C" int __get_user_##n(const void *addr, unsigned long *val)          \
	{                                                                            \
		unsigned long v = 0;                                                 \
		*val = 0;                                                            \
		if (!value_ok(addr, n) || copy_user_generic(&v, addr, n))            \
			return -EFAULT;                                              \
		*val = v;                                                            \
		return 0;                                                            \
	}
// One store with its fix-up: the string engine's set-up is many times
// the store itself.
#define PUT_USER(n, T)                                                               \
	extern "C" int __put_user_##n(unsigned long val, void *addr)                 \
	{                                                                            \
		if (!value_ok(addr, n))                                              \
			return -EFAULT;                                              \
		return __put_user_checked_range((T)val, (T *)addr);                  \
	}
GET_USER(1)
GET_USER(2)
GET_USER(4)
GET_USER(8)
PUT_USER(1, u8)
PUT_USER(2, u16)
PUT_USER(4, u32)
PUT_USER(8, u64)

// Each byte, the NUL too, is stored before it is tested.
extern "C" long __strncpy_from_user(char *dst, const char *src, long count)
{
	long i;
	u8 c;

	might_sleep();
	for (i = 0; i < count; i++) {
		if (load_byte(src + i, &c))
			return -EFAULT;
		dst[i] = (char)c;
		if (!c)
			return i;
	}
	return count;
}

// The string is read only up to the limit: below a kernel limit the next
// bytes may be mapped kernel memory. One that runs into the limit is a fault.
extern "C" long strncpy_from_user(char *dst, const char *src, long count)
{
	if (!value_ok(src, 1))
		return -EFAULT;
	if (count <= 0)
		return 0;
	unsigned long room = user_limit() - (unsigned long)src;
	if ((unsigned long)count <= room)
		return __strncpy_from_user(dst, src, count);
	long got = __strncpy_from_user(dst, src, (long)room);
	return got == (long)room ? -EFAULT : got;
}

extern "C" long __strnlen_user(const char *s, long n)
{
	u8 c;

	for (long i = 0;; i++) {
		if (i > n)
			return n + 1;
		if (load_byte(s + i, &c))
			return 0;
		if (!c)
			return i + 1;
	}
}

// As above: no byte at or past the limit is read.
extern "C" long strnlen_user(const char *s, long n)
{
	if (!value_ok(s, 1))
		return 0;
	unsigned long room = user_limit() - (unsigned long)s;
	u8 c;

	for (long i = 0;; i++) {
		if (i > n)
			return n + 1;
		if ((unsigned long)i >= room || load_byte(s + i, &c))
			return 0;
		if (!c)
			return i + 1;
	}
}

extern "C" long strlen_user(const char *s)
{
	unsigned long c;

	might_sleep();
	for (long i = 0;; i++) {
		if (__get_user_1(s + i, &c))
			return 0;
		if (!c)
			return i + 1;
	}
}

extern "C" unsigned long __clear_user(void *addr, unsigned long size)
{
	might_sleep();
	__asm__ __volatile__("1: rep stosb\n"
			     "2:\n"
			     _ASM_EXTABLE(1b, 2b)
			     : "+c"(size), "+D"(addr)
			     : "a"(0)
			     : "memory");
	return size;
}

extern "C" unsigned long clear_user(void *addr, unsigned long size)
{
	if (!range_ok(addr, size))
		return size;
	return __clear_user(addr, size);
}
