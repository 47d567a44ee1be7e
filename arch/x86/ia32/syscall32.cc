// The processor side of the 32-bit doors: SYSENTER enters on the kernel
// code selector with no stack of its own (the entry loads the task's), and
// SYSCALL from compatibility mode enters ia32_cstar_target.
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/segment.h"

extern "C" {
void ia32_sysenter_target(void);
void ia32_cstar_target(void);

void syscall32_cpu_init(void)
{
	// Where SYSEXIT cannot return to compatibility mode (AMD in long mode,
	// where SYSENTER is undefined there too), SYSENTER must never enter:
	// a null code selector makes it fault in the program instead.
	if (boot_cpu_has(X86_FEATURE_SYSENTER32)) {
		wrmsrl(MSR_IA32_SYSENTER_CS, __KERNEL_CS);
		wrmsrl(MSR_IA32_SYSENTER_EIP, (unsigned long)ia32_sysenter_target);
	} else {
		wrmsrl(MSR_IA32_SYSENTER_CS, 0);
		wrmsrl(MSR_IA32_SYSENTER_EIP, 0);
	}
	wrmsrl(MSR_IA32_SYSENTER_ESP, 0);
	wrmsrl(MSR_CSTAR, (unsigned long)ia32_cstar_target);
}
}
