// The machine's final operations: the emergency restart of the panic path
// (the keyboard controller's reset line, then a triple fault if the
// controller did not answer), restart, halt, and power-off through the
// ACPI sleep control register. (The choice of reboot methods and their
// options come with the full reboot code.)
#include "asm/apic.h"
#include "asm/desc.h"
#include "asm/hpet.h"
#include "asm/io_apic.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "asm/smp.h"
#include "vorix/acpi.h"
#include "vorix/delay.h"
#include "vorix/init.h"
#include "vorix/cpumask.h"
#include "vorix/kexec_image.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/reboot.h"

#define KBC_STATUS_PORT 0x64
#define KBC_INPUT_FULL 0x02
#define KBC_PULSE_RESET 0xfe

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if (!(inb(KBC_STATUS_PORT) & KBC_INPUT_FULL))
			break;
		udelay(2);
	}
}

extern "C" void machine_emergency_restart(void)
{
	local_irq_disable();
	for (int i = 0; i < 10; i++) {
		kb_wait();
		udelay(50);
		outb(KBC_PULSE_RESET, KBC_STATUS_PORT);
		udelay(50);
	}

	// An empty IDT turns the next exception into a triple fault.
	desc_ptr no_idt = {0, 0};
	native_load_idt(&no_idt);
	__asm__ __volatile__("int3");
	halt_forever();
}

extern "C" void machine_restart(char *cmd)
{
	smp_send_stop();
	machine_emergency_restart();
}

extern "C" void machine_halt(void)
{
	smp_send_stop();
	local_irq_disable();
	halt_forever();
}

extern "C" void machine_power_off(void)
{
	smp_send_stop();
	if (pm_power_off)
		pm_power_off();
	local_irq_disable();
	halt_forever();
}

// Soft-off: SLP_EN with the S5 sleep type. Without an AML interpreter the
// \_S5 package cannot be read; the emulated chipsets here answer type 0.
#define ACPI_SLP_TYP_S5 0
#define ACPI_SLP_TYP_SHIFT 10
#define ACPI_SLP_EN 0x2000

static void acpi_power_off(void)
{
	u16 val = (ACPI_SLP_TYP_S5 << ACPI_SLP_TYP_SHIFT) | ACPI_SLP_EN;

	local_irq_disable();
	if (acpi_gbl_FADT.pm1b_control_block)
		outw(val, (u16)acpi_gbl_FADT.pm1b_control_block);
	outw(val, (u16)acpi_gbl_FADT.pm1a_control_block);
}

static int acpi_poweroff_init(void)
{
	if (!acpi_disabled && acpi_gbl_FADT.pm1a_control_block && !pm_power_off)
		pm_power_off = acpi_power_off;
	return 0;
}
late_initcall(acpi_poweroff_init);

// Before a jump into another kernel: this task on the boot processor,
// the others stopped, the interrupt controllers and the timer quiet.
extern "C" void machine_shutdown(void)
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
}

