/* Stand-in system-call doors until the system-call entry is built: with
 * no user program yet, both answer -ENOSYS (-38) at once. */
#include "vorix/linkage.h"

	.text
ENTRY(system_call)
	movq	$-38, %rax
	sysretq
END(system_call)

ENTRY(ia32_syscall)
	movq	$-38, %rax
	iretq
END(ia32_syscall)
