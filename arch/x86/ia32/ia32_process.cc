// The first frame of a new 32-bit program: flat 32-bit code and data
// selectors, no FS or GS, interrupts on.
#include "arch/x86/ia32/ia32.h"
#include "asm/i387.h"
#include "asm/percpu.h"
#include "asm/ptrace.h"
#include "asm/segment.h"
#include "asm/traps.h"
#include "vorix/sched.h"

extern "C" {
DECLARE_PER_CPU(unsigned long, old_rsp);

void start_thread_ia32(regs_frame *regs, unsigned long new_ip, unsigned long new_sp)
{
	__asm__ __volatile__("movl %k0, %%ds\n\tmovl %k0, %%es" ::"r"(__USER_DS) : "memory");
	__asm__ __volatile__("movl %k0, %%fs" ::"r"(0) : "memory");
	native_load_gs_index(0);
	current->thread.fs_base = 0;
	current->thread.gs_base = 0;
	current->thread.fs_sel = 0;
	current->thread.gs_sel = 0;
	regs->ip = new_ip;
	regs->sp = new_sp;
	percpu_write(old_rsp, new_sp);
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
	regs->flags = 0x200;
	free_thread_xstate(current);
}
}
