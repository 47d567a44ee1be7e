// Call chains for the profiler: the kernel stack through the stack
// walker, the user stack by its frame pointers, read without faulting.
#include "asm/ptrace.h"
#include "asm/stacktrace.h"
#include "vorix/mm.h"
#include "vorix/swap.h"
#include "vorix/oprofile.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {

void backtrace_warning(void *, const char *) {}
void backtrace_warning_symbol(void *, const char *, unsigned long) {}
int backtrace_stack(void *, const char *) { return 0; }

void backtrace_address(void *data, unsigned long addr, int)
{
	unsigned int *depth = (unsigned int *)data;
	// The walker keeps reporting after the depth is used up.
	if (!*depth)
		return;
	(*depth)--;
	oprofile_add_trace(addr);
}

const stacktrace_ops backtrace_ops = {
	.warning = backtrace_warning,
	.warning_symbol = backtrace_warning_symbol,
	.address = backtrace_address,
	.stack = backtrace_stack,
};

struct stack_frame {
	stack_frame *next_frame;
	unsigned long return_address;
};

// Copies user memory one pinned page at a time; never faults, so it is
// safe in an NMI. The number of bytes copied.
unsigned long copy_from_user_nofault(void *to, const void *from, unsigned long n)
{
	unsigned long done = 0;
	while (done < n) {
		unsigned long addr = (unsigned long)from + done;
		page *pg;
		if (__get_user_pages_fast(addr, 1, 0, &pg) != 1)
			break;
		unsigned long off = addr & (PAGE_SIZE - 1);
		unsigned long len = PAGE_SIZE - off;
		if (len > n - done)
			len = n - done;
		memcpy((char *)to + done, (char *)page_address(pg) + off, len);
		put_page(pg);
		done += len;
	}
	return done;
}

stack_frame *dump_user_backtrace(stack_frame *head)
{
	stack_frame bufhead[2];
	if (copy_from_user_nofault(bufhead, head, sizeof(bufhead)) != sizeof(bufhead))
		return nullptr;
	oprofile_add_trace(bufhead[0].return_address);
	// Frames go up the stack; anything else is a loop or garbage.
	if (head >= bufhead[0].next_frame)
		return nullptr;
	return bufhead[0].next_frame;
}

}  // namespace

extern "C" void x86_backtrace(regs_frame *regs, unsigned int depth)
{
	if (!user_mode(regs)) {
		if (depth)
			dump_trace(nullptr, regs, (unsigned long *)regs->sp, 0, &backtrace_ops, &depth);
		return;
	}
	stack_frame *head = (stack_frame *)regs->bp;
	while (depth-- && head)
		head = dump_user_backtrace(head);
}
