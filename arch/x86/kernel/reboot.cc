// The machine's final operations: restart by the chosen method (keyboard
// controller, triple fault, ACPI or PCI reset register), halt, power-off,
// the orderly shutdown before a restart or a jump into another kernel, and
// the NMI shoot-down that parks the other processors in an emergency.
#include "asm/reboot.h"
#include "asm/apic.h"
#include "asm/desc.h"
#include "asm/hpet.h"
#include "asm/io_apic.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/processor.h"
#include "asm/smp.h"
#include "asm/stacktrace.h"
#include "asm/x86_init.h"
#include "vorix/acpi.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/kexec_image.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/reboot.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

#define KBC_STATUS_PORT 0x64
#define KBC_INPUT_FULL 0x02
#define KBC_PULSE_RESET 0xfe
#define PCI_RESET_PORT 0xcf9
#define BIOS_RESET_FLAG 0x472
#define X86_CR4_VMXE (1UL << 13)


namespace {

int set_pci_reboot(const dmi_system_id *d)
{
	if (reboot_type != 'p') {
		reboot_type = 'p';
		printk(KERN_INFO "%s series board detected. Selecting PCI-method for reboots.\n", d->ident);
	}
	return 0;
}

#define PCI_REBOOT_BOARD(name, vendor, product)                                                   \
	{                                                                                         \
		.callback = set_pci_reboot, .ident = name,                                        \
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)}, \
	}

const dmi_system_id pci_reboot_dmi_table[] = {
	PCI_REBOOT_BOARD("Apple MacBook5", "Apple Inc.", "MacBook5"),
	PCI_REBOOT_BOARD("Apple MacBookPro5", "Apple Inc.", "MacBookPro5"),
	PCI_REBOOT_BOARD("Apple Macmini3,1", "Apple Inc.", "Macmini3,1"),
	PCI_REBOOT_BOARD("Apple iMac9,1", "Apple Inc.", "iMac9,1"),
	PCI_REBOOT_BOARD("Dell Latitude E5420", "Dell Inc.", "Latitude E5420"),
	{},
};

// Runs after the boot options, so a listed board resets through the PCI
// register whatever "reboot=" said.
int __init pci_reboot_init(void)
{
	dmi_check_system(pci_reboot_dmi_table);
	return 0;
}
core_initcall(pci_reboot_init);

void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(KBC_STATUS_PORT) & KBC_INPUT_FULL))
			break;
		udelay(2);
	}
}

bool cpu_vmx_on(void)
{
	unsigned int eax = 1, ebx, ecx, edx;
	__asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
	return (ecx & (1U << 5)) && (read_cr4() & X86_CR4_VMXE);
}

void vmxoff_nmi(int, die_args *) { cpu_emergency_vmxoff(); }

// Shoot-down state: who started it, what the others run, who is left.
int crashing_cpu = -1;
nmi_shootdown_cb shootdown_callback;
int waiting_for_crash_ipi;

int crash_nmi_callback(notifier_block *, unsigned long val, void *data)
{
	if (val != DIE_NMI_IPI)
		return NOTIFY_OK;
	int cpu = (int)smp_processor_id();
	if (cpu == __atomic_load_n(&crashing_cpu, __ATOMIC_ACQUIRE))
		return NOTIFY_STOP;
	local_irq_disable();
	shootdown_callback(cpu, (die_args *)data);
	__atomic_fetch_sub(&waiting_for_crash_ipi, 1, __ATOMIC_RELEASE);
	native_halt();
	for (;;)
		cpu_relax();
	return NOTIFY_STOP;
}

notifier_block crash_nmi_nb = {.notifier_call = crash_nmi_callback, .next = nullptr, .priority = 0};

void native_machine_emergency_restart(void)
{
	dump_stack();
	if (reboot_emergency) {
		local_irq_disable();
		if (cpu_vmx_on()) {
			cpu_emergency_vmxoff();
			nmi_shootdown_cpus(vmxoff_nmi);
		}
	}
	*(volatile u16 *)__va(BIOS_RESET_FLAG) = (u16)reboot_mode;

	// The configured method first, then the keyboard controller and the
	// triple fault in turn.
	for (;;) {
		switch (reboot_type) {
		case 'k':
			for (int i = 0; i < 10; i++) {
				kb_wait();
				udelay(50);
				outb(KBC_PULSE_RESET, KBC_STATUS_PORT);
				udelay(50);
			}
			[[fallthrough]];
		case 't': {
			// An empty IDT turns the breakpoint into a triple fault.
			desc_ptr no_idt = {0, 0};
			native_load_idt(&no_idt);
			__asm__ __volatile__("int3");
			reboot_type = 'k';
			break;
		}
		case 'a':
			acpi_reboot();
			reboot_type = 'k';
			break;
		case 'p': {
			u8 v = inb(PCI_RESET_PORT) & ~6;
			outb(v | 2, PCI_RESET_PORT);
			udelay(50);
			outb(v | 6, PCI_RESET_PORT);
			udelay(50);
			reboot_type = 'k';
			break;
		}
		default:
			reboot_type = 'k';
			break;
		}
	}
}

// Before a restart or a jump into another kernel: this task on the boot
// processor, the others stopped, the interrupt controllers and the timer
// quiet.
void native_machine_shutdown(void)
{
	unsigned int reboot_cpu = cpu_online(0) ? 0 : (unsigned int)smp_processor_id();
	cpumask_t one;
	cpumask_clear(&one);
	cpumask_set_cpu(reboot_cpu, &one);
	(void)set_cpus_allowed_ptr(current, &one);
	smp_ops.stop_other_cpus(1);
	lapic_shutdown();
	disable_IO_APIC();
	hpet_disable();
	// A GART left translating would redirect the next kernel's DMA.
	x86_platform.iommu_shutdown();
}

void native_machine_restart(char *)
{
	if (!reboot_force)
		machine_shutdown();
	reboot_emergency = 0;
	machine_ops.emergency_restart();
}

void native_machine_halt(void)
{
	machine_shutdown();
	stop_this_cpu(nullptr);
}

void native_machine_power_off(void)
{
	if (!pm_power_off)
		return;
	if (!reboot_force)
		machine_shutdown();
	pm_power_off();
}

} // namespace

extern "C" {
void native_machine_crash_shutdown(regs_frame *regs);

struct machine_ops machine_ops = {
	.restart = native_machine_restart,
	.halt = native_machine_halt,
	.power_off = native_machine_power_off,
	.shutdown = native_machine_shutdown,
	.crash_shutdown = native_machine_crash_shutdown,
	.emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd) { machine_ops.restart(cmd); }
void machine_halt(void) { machine_ops.halt(); }
void machine_power_off(void) { machine_ops.power_off(); }
void machine_shutdown(void) { machine_ops.shutdown(); }
void machine_crash_shutdown(regs_frame *regs) { machine_ops.crash_shutdown(regs); }

void machine_emergency_restart(void)
{
	reboot_emergency = 1;
	machine_ops.emergency_restart();
	__builtin_unreachable();
}

void cpu_emergency_vmxoff(void)
{
	if (!cpu_vmx_on())
		return;
	__asm__ volatile("vmxoff" ::: "cc", "memory");
	write_cr4(read_cr4() & ~X86_CR4_VMXE);
}

// Parks every other online processor through an NMI, which also reaches
// one spinning with interrupts off; one that does not answer within a
// second is left behind. The notifier stays: the parked never return.
void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
	local_irq_disable();
	shootdown_callback = callback;
	__atomic_store_n(&crashing_cpu, (int)smp_processor_id(), __ATOMIC_RELEASE);
	__atomic_store_n(&waiting_for_crash_ipi, (int)num_online_cpus() - 1, __ATOMIC_RELEASE);
	if (register_die_notifier(&crash_nmi_nb))
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	apic->send_IPI_allbutself(NMI_VECTOR);
	for (int ms = 0; ms < 1000 && __atomic_load_n(&waiting_for_crash_ipi, __ATOMIC_ACQUIRE) > 0; ms++)
		mdelay(1);
}
}
