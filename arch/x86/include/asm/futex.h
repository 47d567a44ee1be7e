#pragma once
// Atomic operations on a user futex word. Callers disable page faults, so
// a fault goes straight to the fix-up and the operation answers -EFAULT.
#include "asm/asm.h"
#include "vorix/errno.h"
#include "vorix/types.h"
#include "vorix/uaccess.h"

// Load the word; 0 or -EFAULT.
[[nodiscard]] static inline int futex_get_user_inatomic(u32 *val, const u32 *uaddr)
{
	int err = 0;
	u32 v;
	if (!access_ok(VERIFY_READ, uaddr, sizeof(u32)))
		return -EFAULT;
	__asm__ __volatile__("1: movl (%2), %1\n"
			     "2:\n"
			     " .pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     " xorl %1, %1\n"
			     " jmp 2b\n"
			     " .popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=&r"(v)
			     : "r"(uaddr), "i"(-EFAULT)
			     : "memory");
	*val = v;
	return err;
}

// Compare-and-exchange the word: *cur gets the value found. 0 or -EFAULT.
[[nodiscard]] static inline int futex_atomic_cmpxchg_inatomic(u32 *cur, u32 *uaddr, u32 oldval, u32 newval)
{
	int err = 0;
	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;
	__asm__ __volatile__("1: lock; cmpxchgl %3, (%2)\n"
			     "2:\n"
			     " .pushsection .fixup, \"ax\"\n"
			     "3: movl %4, %0\n"
			     " jmp 2b\n"
			     " .popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "+a"(oldval)
			     : "r"(uaddr), "r"(newval), "i"(-EFAULT)
			     : "memory");
	*cur = oldval;
	return err;
}
