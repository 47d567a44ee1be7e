/* Stand-in for the int $0x80 door until the 32-bit entries are built:
 * with no 32-bit program yet, it answers -ENOSYS (-38) at once. */
#include "vorix/linkage.h"

	.text
ENTRY(ia32_syscall)
	movq	$-38, %rax
	iretq
END(ia32_syscall)
