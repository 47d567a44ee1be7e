// Stopping the dead kernel before its crash kernel starts: every other
// processor is parked by the NMI shoot-down and saves its registers into
// its crash note on the way; virtualisation is switched off everywhere.
#include "asm/apic.h"
#include "asm/hpet.h"
#include "asm/io_apic.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "asm/reboot.h"
#include "asm/msr.h"
#include "asm/cpuinfo.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/kexec.h"
#include "vorix/kexec_image.h"
#include "vorix/notifier.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

extern "C" unsigned long phys_base;

namespace {

// SVM off: the VM host save area cleared and EFER.SVME off, on AMD
// processors that have it.
void cpu_emergency_svm_disable(void)
{
	if (boot_cpu_data.vendor != X86_VENDOR_AMD)
		return;
	unsigned int eax = 0x80000000, ebx, ecx, edx;
	__asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
	if (eax <= 0x80000009)
		return;
	eax = 0x80000001;
	__asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
	if (!(ecx & (1U << 2)))
		return;
	wrmsrl(MSR_VM_HSAVE_PA, 0);
	u64 efer;
	rdmsrl(MSR_EFER, efer);
	wrmsrl(MSR_EFER, efer & ~(1ULL << 12));
}

void kdump_nmi_callback(int cpu, die_args *args)
{
	crash_save_cpu(args->regs, cpu);
	cpu_emergency_vmxoff();
	cpu_emergency_svm_disable();
	disable_local_APIC();
}
} // namespace

extern "C" {
void native_machine_crash_shutdown(regs_frame *regs)
{
	local_irq_disable();
	nmi_shootdown_cpus(kdump_nmi_callback);
	disable_local_APIC();
	cpu_emergency_vmxoff();
	cpu_emergency_svm_disable();
	lapic_shutdown();
	disable_IO_APIC();
	hpet_disable();
	crash_save_cpu(regs, (int)smp_processor_id());
}

void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "phys_base", (unsigned long)&phys_base);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "init_level4_pgt", (unsigned long)init_level4_pgt);
}
}
