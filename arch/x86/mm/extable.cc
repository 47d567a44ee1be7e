// Resuming after a kernel-mode fault that the exception table expects.
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/extable.h"

extern "C" int fixup_exception(regs_frame *regs)
{
	const ex_table_record *fixup = search_exception_tables(regs->ip);
	if (!fixup)
		return 0;

	// The skip form continues right after the faulting instruction and
	// leaves the error for a test at the end of a run of accesses.
	if (fixup->fixup_target < EXTABLE_SKIP_LIMIT) {
		current_thread_info()->uaccess_err = -EFAULT;
		regs->ip += fixup->fixup_target;
		return 1;
	}
	regs->ip = fixup->fixup_target;
	return 1;
}
