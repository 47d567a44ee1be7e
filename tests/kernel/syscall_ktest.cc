// The 64-bit call table as linked into the image: numbers without a call,
// the reserved ones and the last slot answer -ENOSYS; the built calls sit
// at their own numbers.
#include "asm/unistd_64.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/syscalls.h"

typedef long (*six_args_fn)(long, long, long, long, long, long);

static long call_slot(unsigned long nr)
{
	return ((six_args_fn)(void *)sys_call_table[nr])(1, 2, 3, 4, 5, 6);
}

KTEST(syscall_table_reserved_and_gaps)
{
	static const unsigned long enosys[] = {
		__NR_msa, __NR_setvrf, __NR_getvrf, NR_syscalls - 1, 134, 236, 279,
	};
	for (unsigned long nr : enosys)
		KEXPECT(call_slot(nr) == -ENOSYS);
	KEXPECT(sys_call_table[__NR_sched_yield] == (sys_call_ptr_t)sys_sched_yield);
	KEXPECT(sys_call_table[__NR_syslog] == (sys_call_ptr_t)sys_syslog);
}
