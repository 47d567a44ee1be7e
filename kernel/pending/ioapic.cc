// Stand-ins until the IO-APIC driver is built: the tables the firmware
// parsers fill, the registration of an IO-APIC (its register page mapped
// and its version read, so that its GSI range is known), the GSI lookups
// and the interrupt-source table. Nothing programs an IO-APIC yet.
#include "asm/io_apic.h"
#include "vorix/bug.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
// Collects what the firmware tables say about IO-APICs and interrupt sources. Registration maps a
// chip, reads its version register and records the GSI range that the two lookups later search.
// The tables are filled from index 0, and their counts bound every search.
mpc_ioapic mp_ioapics[MAX_IO_APICS];
int nr_ioapics;
mp_ioapic_gsi mp_gsi_routing[MAX_IO_APICS];
int skip_ioapic_setup;
mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / 64];
}

static u32 io_apic_read(int idx, unsigned reg)
{
	// The fixmap maps a whole page, so the address's offset within it is added back: 0xfec01400
	// gives 0x400.
	volatile u32 *base = (volatile u32 *)(__fix_to_virt(FIX_IO_APIC_BASE_0 + idx) +
					      (mp_ioapics[idx].apicaddr & ~PAGE_MASK));
	// Indirect access: the first word selects the register, and the word 16 bytes on returns its
	// value.
	base[0] = reg;
	return base[4];
}

static int unique_id(int id)
{
	auto used = [](int v) {
		for (int i = 0; i < nr_ioapics; i++)
			if (mp_ioapics[i].apicid == v)
				return true;
		return false;
	};
	if (!used(id))
		return id;
	for (int v = 0; v < 256; v++)
		if (!used(v))
			return v;
	// With all 256 ids taken, the duplicate is kept.
	return id;
}

extern "C" void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
	if (nr_ioapics >= MAX_IO_APICS) {
		printk(KERN_WARNING "WARING: Max # of I/O APICs (%d) exceeded (found %d), skipping\n",
		       MAX_IO_APICS, nr_ioapics);
		return;
	}
	if (!address) {
		printk(KERN_WARNING "WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
		return;
	}
	int idx = nr_ioapics;
	mp_ioapics[idx].type = MP_IOAPIC;
	mp_ioapics[idx].flags = MPC_APIC_USABLE;
	mp_ioapics[idx].apicaddr = address;
	// Must precede the version read, which goes through this mapping.
	set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address);
	mp_ioapics[idx].apicid = (u8)unique_id(id);
	u32 ver = io_apic_read(idx, 1);
	mp_ioapics[idx].apicver = (u8)ver;
	mp_gsi_routing[idx].gsi_base = (int)gsi_base;
	// Bits 16-23 hold the highest pin number, not the pin count. With base 24 and version word
	// 0x00170020, the range is 24 + 23, so GSI 24-47.
	mp_gsi_routing[idx].gsi_end = (int)gsi_base + (int)((ver >> 16) & 0xff);
	printk(KERN_INFO "IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
	       mp_ioapics[idx].apicid, mp_ioapics[idx].apicver, address, mp_gsi_routing[idx].gsi_base,
	       mp_gsi_routing[idx].gsi_end);
	// Counted last, so the id search above skips the entry still being filled.
	nr_ioapics++;
}

extern "C" int mp_find_ioapic(int gsi)
{
	for (int i = 0; i < nr_ioapics; i++)
		if (gsi >= mp_gsi_routing[i].gsi_base && gsi <= mp_gsi_routing[i].gsi_end)
			return i;
	printk(KERN_ERR "ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

extern "C" int mp_find_ioapic_pin(int ioapic, int gsi)
{
	if (ioapic < 0 || ioapic >= nr_ioapics || gsi > mp_gsi_routing[ioapic].gsi_end) {
		WARN_ON_AT(1, "kernel/pending/ioapic.cc", __LINE__);
		return -1;
	}
	// With base 24, GSI 30 is pin 6.
	return gsi - mp_gsi_routing[ioapic].gsi_base;
}

extern "C" void save_mp_irq(const mpc_intsrc *m)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	mp_irqs[mp_irq_entries] = *m;
	// Filling the last slot already panics, so the store above stays in bounds.
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

// Nothing programs the IO-APICs yet.
extern "C" {
void enable_IO_APIC(void) {}
void setup_IO_APIC(void) {}
}
