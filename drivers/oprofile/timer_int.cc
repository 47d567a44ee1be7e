// The timer sample source: one sample (counter 0) at every profiling tick.
#include "asm/ptrace.h"
#include "drivers/oprofile/oprof.h"
#include "vorix/profile.h"

namespace {

int timer_notify(regs_frame *regs)
{
	oprofile_add_sample(regs, 0);
	return 0;
}

int timer_start(void) { return register_timer_hook(timer_notify); }

void timer_stop(void) { unregister_timer_hook(timer_notify); }

}  // namespace

extern "C" int oprofile_timer_init(oprofile_operations *ops)
{
	ops->create_files = nullptr;
	ops->setup = nullptr;
	ops->shutdown = nullptr;
	ops->start = timer_start;
	ops->stop = timer_stop;
	ops->cpu_type = "timer";
	return 0;
}
