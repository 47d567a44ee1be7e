// The return to user mode found the kernel address limit still in force:
// a path that widened it forgot to narrow it again. The task leaves with
// the user limit, so its next call cannot reach kernel memory.
#include "asm/thread_info.h"
#include "vorix/bug.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

#define USER_ADDR_LIMIT 0x7ffffffff000UL

extern "C" void fix_user_addr_limit(void)
{
	static bool warned;
	if (!warned) {
		warned = true;
		printk(KERN_WARNING "%s[%d]: returning to user mode with address limit %lx\n",
		       current->comm, current->pid, current_thread_info()->addr_limit.seg);
	}
	current_thread_info()->addr_limit.seg = USER_ADDR_LIMIT;
}
