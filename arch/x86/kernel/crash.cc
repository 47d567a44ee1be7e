// Stopping the dead kernel before its crash kernel starts: every other
// processor is stopped by an NMI, which also reaches one that spins with
// interrupts off, and saves its registers into its crash note on the way.
#include "asm/apic.h"
#include "asm/hpet.h"
#include "asm/io_apic.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/kexec.h"
#include "vorix/kexec_image.h"
#include "vorix/notifier.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

extern "C" unsigned long phys_base;

namespace {
int crashing_cpu = -1;
int cpus_waiting;

int crash_nmi_callback(notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_NMI_IPI && val != DIE_NMI)
		return NOTIFY_OK;
	int cpu = (int)smp_processor_id();
	if (cpu == __atomic_load_n(&crashing_cpu, __ATOMIC_ACQUIRE))
		return NOTIFY_STOP;
	local_irq_disable();
	crash_save_cpu(((die_args *)data)->regs, cpu);
	disable_local_APIC();
	__atomic_fetch_sub(&cpus_waiting, 1, __ATOMIC_RELEASE);
	for (;;)
		__asm__ volatile("hlt");
	return NOTIFY_STOP;
}

notifier_block crash_nmi_nb = {.notifier_call = crash_nmi_callback, .next = nullptr, .priority = 0};
} // namespace

extern "C" {
void machine_crash_shutdown(regs_frame *regs)
{
	local_irq_disable();
	int me = (int)smp_processor_id();
	__atomic_store_n(&crashing_cpu, me, __ATOMIC_RELEASE);
	unsigned others = num_online_cpus() - 1;
	if (others) {
		__atomic_store_n(&cpus_waiting, (int)others, __ATOMIC_RELEASE);
		if (!register_die_notifier(&crash_nmi_nb)) {
			apic->send_IPI_allbutself(NMI_VECTOR);
			// A processor that cannot take the NMI is left behind after a second.
			for (int ms = 0; ms < 1000 && __atomic_load_n(&cpus_waiting, __ATOMIC_ACQUIRE) > 0; ms++)
				mdelay(1);
		}
	}
	crash_save_cpu(regs, me);
	lapic_shutdown();
	disable_IO_APIC();
	hpet_disable();
}

void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "phys_base", (unsigned long)&phys_base);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "init_level4_pgt", (unsigned long)init_level4_pgt);
}
}
