#pragma once
// The crash kernel: a second kernel loaded to take over after a panic or
// an oops.
#include "vorix/compiler.h"

struct regs_frame;
struct task_struct;

__BEGIN_C
// Starts the loaded crash kernel, if any; returns only when none is.
void crash_kexec(regs_frame *regs);
// True when an oops in this task should start the crash kernel.
int kexec_should_crash(task_struct *p);
__END_C

#include "vorix/types.h"
#define VMCOREINFO_BYTES 4096

__BEGIN_C
// What /sys/kernel and the processor directories show of kexec.
bool kexec_image_loaded(void);
bool kexec_crash_image_loaded(void);
unsigned long paddr_vmcoreinfo_note(void);
phys_addr_t crash_notes_paddr(int cpu);
// "crashkernel=" of the command line: the size and base to reserve for
// the crash kernel on a machine of system_ram bytes; 0 or -EINVAL.
int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
		      unsigned long long *crash_base);
__END_C
