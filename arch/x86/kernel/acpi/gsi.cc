// GSI registration: a device's global system interrupt becomes an IRQ of
// the same number, and in IO-APIC mode its pin is programmed; plus the two
// atomic operations on the firmware's global lock word.
#include "asm/acpi.h"
#include "asm/i8259.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/mpspec.h"
#include "vorix/acpi.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" {
extern int acpi_irq_model;
}

// In PIC mode a level line needs its bit in the edge/level control
// registers; other lines' bits stay as they are.
static void eisa_set_level_irq(unsigned int irq)
{
	// The timer, keyboard, cascade, RTC and FPU lines are edge by wiring.
	if (irq >= 16 || !((1u << irq) & 0xdef8))
		return;
	u16 port = irq & 8 ? PIC_ELCR2 : PIC_ELCR1;
	u8 mask = (u8)(1u << (irq & 7));
	u8 val = inb(port);
	if (!(val & mask))
		outb((u8)(val | mask), port);
}

// Device probing may register interrupts on several processors at once:
// the duplicate check and the append must not interleave.
static DEFINE_SPINLOCK(mp_irq_lock);

extern "C" void save_mp_irq(const mpc_intsrc *m)
{
	unsigned long flags;
	spin_lock_irqsave(&mp_irq_lock, flags);
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m))) {
			spin_unlock_irqrestore(&mp_irq_lock, flags);
			return;
		}
	mp_irqs[mp_irq_entries] = *m;
	bool full = ++mp_irq_entries == MAX_IRQ_SOURCES;
	spin_unlock_irqrestore(&mp_irq_lock, flags);
	if (full)
		panic("Max # of irq sources exceeded!!\n");
}

// Trigger 1 is edge, 0 level; polarity 0 active high, 1 active low.
extern "C" int mp_register_gsi(pci_dev *dev, u32 gsi, int trigger, int polarity)
{
	if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC || gsi == acpi_gbl_FADT.sci_interrupt)
		return (int)gsi;
	int ioapic = mp_find_ioapic((int)gsi);
	if (ioapic < 0) {
		printk(KERN_WARNING "No IOAPIC for GSI %u\n", gsi);
		return (int)gsi;
	}
	int pin = (int)gsi - mp_gsi_routing[ioapic].gsi_base;
	if (pin > 127) {
		printk(KERN_ERR "Invalid reference to IOAPIC pin %d-%d\n", mp_ioapics[ioapic].apicid, pin);
		return (int)gsi;
	}
	// The MP-table rewrite learns each PCI interrupt as the firmware
	// routed it.
	if (enable_update_mptable && acpi_ioapic && dev) {
		mpc_intsrc m;
		m.type = MP_INTSRC;
		m.irqtype = mp_INT;
		m.irqflag = (u16)((trigger == 1 ? 4 : 12) | (polarity == 0 ? 1 : 3));
		m.srcbus = (u8)dev->bus->number;
		m.srcbusirq = (u8)((PCI_SLOT(dev->devfn) << 2) | ((dev->pin - 1) & 3));
		m.dstapic = mp_ioapics[ioapic].apicid;
		m.dstirq = (u8)pin;
		save_mp_irq(&m);
	}
	io_apic_irq_attr attr = {ioapic, pin, trigger == 1 ? 0 : 1, polarity == 0 ? 0 : 1};
	(void)io_apic_set_pci_routing(dev, (int)gsi, &attr);
	return (int)gsi;
}

extern "C" int acpi_register_gsi(pci_dev *dev, u32 gsi, int trigger, int polarity)
{
	if (acpi_irq_model == ACPI_IRQ_MODEL_PIC) {
		if (trigger == 0 && gsi < 16)
			eisa_set_level_irq(gsi);
	} else if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC) {
		return mp_register_gsi(dev, gsi, trigger, polarity);
	}
	return (int)gsi;
}
EXPORT_SYMBOL(acpi_register_gsi);

extern "C" int acpi_gsi_to_irq(u32 gsi, unsigned int *irq)
{
	*irq = gsi;
	if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC)
		setup_IO_APIC_irq_extra(gsi);
	return 0;
}

// IO-APICs do not come and go at run time.
extern "C" int acpi_register_ioapic(void *, u64, u32) { return -EINVAL; }
EXPORT_SYMBOL(acpi_register_ioapic);
extern "C" int acpi_unregister_ioapic(void *, u32) { return -EINVAL; }
EXPORT_SYMBOL(acpi_unregister_ioapic);

// Bit 0 pending, bit 1 owned. Taking an owned lock sets pending, so the
// owner signals on release.
extern "C" int __acpi_acquire_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), next;
	do {
		next = ((old & ~3u) + 2) + ((old >> 1) & 1);
	} while (!__atomic_compare_exchange_n(lock, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return next == 2 ? -1 : 0;
}

extern "C" int __acpi_release_global_lock(unsigned int *lock)
{
	unsigned int old = __atomic_load_n(lock, __ATOMIC_RELAXED), next;
	do {
		next = old & ~3u;
	} while (!__atomic_compare_exchange_n(lock, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return (int)(old & 1);
}
