// The IO-APIC system devices: each IO-APIC is "ioapic<N>" of the class
// "ioapic"; suspend saves every routing entry and resume writes them back,
// after restoring an IO-APIC ID that changed in between.
#include "arch/x86/kernel/apic/io_apic_sysfs.h"
#include "asm/io_apic.h"
#include "asm/irqflags.h"
#include "vorix/ktest.h"
#include "vorix/kobject.h"
#include "vorix/string.h"

extern "C" {
u32 io_apic_read_locked(int apic, unsigned int reg);
void io_apic_write_locked(int apic, unsigned int reg, u32 value);
}

static bool same_entry(ioapic_route_entry a, ioapic_route_entry b) { return !memcmp(&a, &b, sizeof(a)); }

KTEST(ioapic_sysdev_saves_and_restores_every_pin)
{
	if (!nr_ioapics)
		KTEST_SKIP("no IO-APIC");
	sysdev_ioapic *d = mp_ioapic_data[0];
	KEXPECT(d != nullptr);
	if (!d)
		return;
	KEXPECT(!strcmp(kobject_name(&d->dev.kobj), "ioapic0"));
	KEXPECT(!strcmp(kobject_name(&d->dev.cls->kset.kobj), "ioapic"));

	// The last pin is wired to nothing on either machine: give it an
	// entry of its own, masked so that it never fires.
	int pin = nr_ioapic_registers[0] - 1;
	unsigned long flags;
	local_irq_save(flags);
	ioapic_route_entry keep = ioapic_read_entry(0, pin);
	ioapic_route_entry probe = {};
	probe.vector = 0xee;
	probe.trigger = 1;
	probe.mask = 1;
	probe.dest = 0x3;
	ioapic_write_entry(0, pin, probe);
	ioapic_route_entry before[128];
	int pins = nr_ioapic_registers[0] < 128 ? nr_ioapic_registers[0] : 128;
	for (int p = 0; p < pins; p++)
		before[p] = ioapic_read_entry(0, p);

	KEXPECT(d->dev.cls->suspend(&d->dev, 0) == 0);
	// Lost across the sleep: the pin's entry and the IO-APIC's ID.
	clear_IO_APIC_pin(0, pin);
	KEXPECT(!same_entry(ioapic_read_entry(0, pin), probe));
	u32 id_reg = io_apic_read_locked(0, 0);
	u32 other_id = ((id_reg >> 24) + 1) & 0xf;
	io_apic_write_locked(0, 0, (id_reg & 0x00ffffffu) | other_id << 24);
	KEXPECT(io_apic_read_locked(0, 0) >> 24 == other_id);

	KEXPECT(d->dev.cls->resume(&d->dev) == 0);
	KEXPECT(io_apic_read_locked(0, 0) >> 24 == mp_ioapics[0].apicid);
	for (int p = 0; p < pins; p++)
		KEXPECT(same_entry(ioapic_read_entry(0, p), before[p]));

	ioapic_write_entry(0, pin, keep);
	local_irq_restore(flags);
}
