#pragma once
// Reads of memory that may not be mapped, for the fault and oops paths:
// a fault gives -EFAULT through the exception table instead of an oops.
#include "asm/asm.h"
#include "vorix/errno.h"
#include "vorix/types.h"

static inline int safe_read_u8(const void *addr, u8 *out)
{
	int err = 0;
	u8 v = 0;
	__asm__ __volatile__("1: movb (%2), %1\n"
			     "2:\n"
			     " .pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     " jmp 2b\n"
			     " .popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "+q"(v)
			     : "r"(addr), "i"(-EFAULT));
	*out = v;
	return err;
}

static inline int safe_read_ulong(const void *addr, unsigned long *out)
{
	int err = 0;
	unsigned long v = 0;
	__asm__ __volatile__("1: movq (%2), %1\n"
			     "2:\n"
			     " .pushsection .fixup, \"ax\"\n"
			     "3: movl %3, %0\n"
			     " jmp 2b\n"
			     " .popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "+r"(v)
			     : "r"(addr), "i"(-EFAULT));
	*out = v;
	return err;
}
