// What the per-processor set-up left in the processor: its own GDT and
// per-CPU segment, the TSS with the exception stacks and a closed I/O
// bitmap, the system-call MSRs, and the FPU and extended-state controls
// that match what the processor offers.
#include "asm/cpuinfo.h"
#include "asm/desc.h"
#include "asm/i387.h"
#include "asm/msr.h"
#include "asm/percpu.h"
#include "asm/processor.h"
#include "asm/segment.h"
#include "asm/tss.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"

extern "C" {
void system_call(void);
void ia32_sysenter_target(void);
void ia32_cstar_target(void);
}

static u64 read_xcr0(void)
{
	u32 lo, hi;
	__asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	return ((u64)hi << 32) | lo;
}

KTEST(cpu_init_state)
{
	int cpu = smp_processor_id();

	desc_ptr gdt;
	__asm__ __volatile__("sgdt %0" : "=m"(gdt));
	KEXPECT(gdt.address == (unsigned long)&per_cpu(gdt_page, cpu));
	KEXPECT(gdt.size == GDT_ENTRIES * 8 - 1);
	u16 tr;
	__asm__ __volatile__("str %0" : "=r"(tr));
	KEXPECT(tr == GDT_ENTRY_TSS * 8);
	KEXPECT(native_read_msr(MSR_GS_BASE) == __per_cpu_offset[cpu]);

	// Each IST entry is the top of its own exception stack, in order.
	tss_struct *t = &per_cpu(init_tss, cpu);
	unsigned long top = (unsigned long)&per_cpu(exception_stacks, cpu)[0];
	for (int v = 0; v < N_EXCEPTION_STACKS; v++) {
		top += exception_stack_sizes[v];
		KEXPECT(t->x86_tss.ist[v] == top && per_cpu(orig_ist, cpu).ist[v] == top);
	}
	KEXPECT(t->x86_tss.io_bitmap_base == TSS_IO_BITMAP_OFFSET);
	bool closed = true;
	for (unsigned i = 0; i <= IO_BITMAP_LONGS; i++)
		closed &= t->io_bitmap[i] == ~0UL;
	KEXPECT(closed);

	KEXPECT(native_read_msr(MSR_LSTAR) == (unsigned long)system_call);
	KEXPECT(native_read_msr(MSR_STAR) ==
		(((u64)__USER32_CS << 48) | ((u64)__KERNEL_CS << 32)));
	KEXPECT(native_read_msr(MSR_SYSCALL_MASK) == 0x47700);	/* TF IF DF IOPL NT AC */
	// The 32-bit doors: SYSENTER on the kernel code selector with the
	// entry loading its own stack where SYSEXIT can return to 32-bit code
	// (a null selector elsewhere, so SYSENTER faults in the program), and
	// SYSCALL from compatibility mode.
	bool sysenter = boot_cpu_has(X86_FEATURE_SYSENTER32);
	KEXPECT(native_read_msr(MSR_IA32_SYSENTER_CS) == (sysenter ? __KERNEL_CS : 0));
	KEXPECT(native_read_msr(MSR_IA32_SYSENTER_ESP) == 0);
	KEXPECT(native_read_msr(MSR_IA32_SYSENTER_EIP) ==
		(sysenter ? (unsigned long)ia32_sysenter_target : 0));
	KEXPECT(native_read_msr(MSR_CSTAR) == (unsigned long)ia32_cstar_target);

	unsigned long cr4 = read_cr4();
	KEXPECT((cr4 & (X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT)) ==
		(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT));
	KEXPECT(!(read_cr0() & X86_CR0_EM));
	bool xsave = boot_cpu_has(X86_FEATURE_XSAVE);
	KEXPECT(!!(cr4 & X86_CR4_OSXSAVE) == xsave);
	if (xsave)
		KEXPECT(read_xcr0() == pcntxt_mask);
}
