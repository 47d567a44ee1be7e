// Stand-ins until tracing of system calls is built: no tracer can attach,
// so the entry report runs the call as asked and the exit report is empty.
#include "asm/ptrace.h"
#include "vorix/syscalls.h"

extern "C" {
long syscall_trace_enter(regs_frame *regs) { return (long)regs->orig_ax; }
void syscall_trace_leave(regs_frame *regs) {}
}
