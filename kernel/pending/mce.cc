// Stand-ins until machine-check handling is built: no processor enables
// machine checks, so one that arrives anyway is fatal.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/traps.h"
#include "vorix/panic.h"

static void unexpected_machine_check(regs_frame *regs, long error_code)
{
	panic("machine check with no machine-check handling yet");
}

extern "C" {
void (*machine_check_vector)(regs_frame *regs, long error_code) = unexpected_machine_check;
void mcheck_init(x86_cpuinfo *c) {}
void cmci_recheck(void) {}
}

// Nothing raises the machine-check notice for a task until the
// machine-check handler is built.
extern "C" void mce_notify_process(void) {}
