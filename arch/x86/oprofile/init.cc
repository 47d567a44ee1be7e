// The profiler's x86 sample sources, tried at boot in order: counter
// NMIs, then the watchdog's NMI as a timer; the profiler core falls back
// to the timer tick when both fail.
#include "vorix/errno.h"
#include "vorix/oprofile.h"

extern "C" {
int op_nmi_init(oprofile_operations *ops);
void op_nmi_exit(void);
int op_nmi_timer_init(oprofile_operations *ops);
void x86_backtrace(regs_frame *regs, unsigned int depth);
}

namespace {
bool using_nmi;
}

extern "C" int oprofile_arch_init(oprofile_operations *ops)
{
	int ret = op_nmi_init(ops);
	using_nmi = ret == 0;
	if (ret < 0)
		ret = op_nmi_timer_init(ops);
	ops->backtrace = x86_backtrace;
	return ret;
}

extern "C" void oprofile_arch_exit(void)
{
	if (using_nmi)
		op_nmi_exit();
}
