// Stand-in until core dumps are built: a task killed by a core-dumping
// signal dies without writing a core file, and its status says so (the
// core bit stays clear).
#include "vorix/printk.h"

struct regs_frame;

extern "C" void do_coredump(long signr, int exit_code, regs_frame *regs)
{
	printk(KERN_INFO "core dump for signal %ld not written: core dumps are not built yet\n", signr);
}
