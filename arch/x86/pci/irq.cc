// PCI interrupt routing without ACPI: the firmware's routing table and the
// chipset's router steer each link to a legacy line; under the I/O APIC the
// MP table's entries decide instead.
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/i8259.h"
#include "asm/mpspec.h"
#include "asm/page.h"
#include "acpi/acpi_link.h"
#include "vorix/acpi.h"
#include "vorix/dmi.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "arch/x86/pci/pci_x86.h"
#include "arch/x86/pci/pirq_table.h"

// Fills in the interrupt line of PCI devices and, where needed, programs the chipset to match.
// pcibios_irq_init finds the table, scans root buses that it names, picks the router callbacks and
// sets the penalties, then installs pirq_enable_irq as the hook for enabling devices. Lookup and
// enable both rely on that shared state. Under the I/O APIC the table pointer is cleared again,
// which turns the lookup off and leaves pirq_enable_irq to ask the MP table. Each device placed on
// a line raises its penalty, so later choices lean towards less shared lines.
static const irq_routing_table *pirq_table;

// Its get and set stay null when no known router is found, so each is tested before use.
static irq_router pirq_router;

// Laptops whose routing table names a link or line the chipset does not use.
static bool broken_hp_bios_irq9, acer_tm360_irqrouting;

static int fix_broken_hp_bios_irq9(const dmi_system_id *d)
{
	if (!broken_hp_bios_irq9) {
		broken_hp_bios_irq9 = true;
		printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
	}
	// Returning 0 lets the DMI walk go on to the remaining entries.
	return 0;
}

static int fix_acer_tm360_irqrouting(const dmi_system_id *d)
{
	if (!acer_tm360_irqrouting) {
		acer_tm360_irqrouting = true;
		printk(KERN_INFO "%s detected - fixing broken IRQ routing\n", d->ident);
	}
	return 0;
}

static const dmi_system_id pciirq_dmi_table[] = {
	{fix_broken_hp_bios_irq9,
	 "HP Pavilion N5400 Series Laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_BIOS_VERSION, "GE.M1.03"),
	  DMI_MATCH(DMI_PRODUCT_VERSION, "HP Pavilion Notebook Model GE"),
	  DMI_MATCH(DMI_BOARD_VERSION, "OmniBook N32N-736")},
	 nullptr},
	{fix_acer_tm360_irqrouting,
	 "Acer TravelMate 36x Laptop",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360")},
	 nullptr},
	{},
};
static pci_dev *pirq_router_dev;

static int pirq_penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
			       0, 0, 0, 0, 1000, 100000, 100000, 100000};
unsigned int pcibios_irq_mask = 0xfff8;
static u16 eisa_irq_mask;

static bool io_apic_assign_pci_irqs(void) { return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs; }

extern "C" void eisa_set_level_irq(unsigned int irq)
{
	// The mask remembers lines already handled, so each is programmed and logged once.
	if (irq >= 16 || (eisa_irq_mask & (1u << irq)))
		return;
	eisa_irq_mask |= (u16)(1u << irq);
	printk(KERN_DEBUG "PCI: setting IRQ %u as level-triggered\n", irq);
	u16 port = (u16)(0x4d0 + (irq >> 3));
	u8 val = inb(port);
	u8 mask = (u8)(1u << (irq & 7));
	if (!(val & mask))
		outb(val | mask, port);
}

static void pirq_find_router(irq_router *r)
{
	const irq_routing_table *rt = pirq_table;
	// The defaults are set first, so they stand if the router device is absent or unknown.
	r->name = "default";
	r->get = nullptr;
	r->set = nullptr;
	pirq_router_dev = pci_get_bus_and_slot(rt->rtr_bus, rt->rtr_devfn);
	if (!pirq_router_dev)
		return;
	(void)pirq_router_probe(r, pirq_router_dev, rt->rtr_vendor, rt->rtr_device);
	printk(KERN_INFO "pci %s: %s IRQ router [%04x:%04x]\n", pci_name(pirq_router_dev), r->name,
	       pirq_router_dev->vendor, pirq_router_dev->device);
}

static const irq_info *pirq_get_info(pci_dev *dev)
{
	const irq_routing_table *rt = pirq_table;
	int entries = pirq_table_slots(rt);
	for (int i = 0; i < entries; i++) {
		const irq_info *info = &rt->slots[i];
		// Equal slot bits cancel in the XOR, and the function number is ignored: 0x18 and 0x1a
		// differ by 0x02, which is still slot 0, so both use one entry.
		if (info->bus == dev->bus->number && PCI_SLOT(info->devfn ^ dev->devfn) == 0)
			return info;
	}
	return nullptr;
}

static void pirq_peer_trick(void)
{
	const irq_routing_table *rt = pirq_table;
	u8 busmap[256] = {};
	for (int i = 0; i < pirq_table_slots(rt); i++)
		busmap[rt->slots[i].bus] = 1;
	for (int i = 1; i < 256; i++) {
		// What passes this test is a bus that the table names but enumeration has not reached,
		// hence a further root.
		if (!busmap[i] || pci_find_bus(0, i))
			continue;
		if (pcibios_scan_root(i)) {
			pci_bus_add_devices(pci_find_bus(0, i));
			printk(KERN_INFO "PCI: Discovered primary peer bus %02x [IRQ]\n", i);
		}
	}
	pcibios_last_bus = -1;
}

extern "C" int pcibios_lookup_irq(pci_dev *dev, int assign)
{
	u8 pin;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	// Pin 0 means the device raises no interrupt. Pins 1 to 4 are INTA to INTD, hence the pin - 1
	// index below.
	if (!pin)
		return 0;
	if (io_apic_assign_pci_irqs() || !pirq_table)
		return 0;
	const irq_info *info = pirq_get_info(dev);
	if (!info)
		return 0;
	int pirq = info->irq[pin - 1].link;
	unsigned int mask = info->irq[pin - 1].bitmap;
	if (!pirq)
		return 0;
	mask &= pcibios_irq_mask;
	const irq_router *r = &pirq_router;
	// The HP's table puts this link on line 9, where nothing hears it.
	if (broken_hp_bios_irq9 && pirq == 0x59 && dev->irq == 9) {
		dev->irq = 11;
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 11);
		if (r->set)
			(void)r->set(pirq_router_dev, dev, pirq, 11);
	}
	// The Acer's CardBus bridge is wired to link 0x68, line 10 only.
	if (acer_tm360_irqrouting && dev->irq == 11 && dev->vendor == 0x1217) {
		pirq = 0x68;
		mask = 0x400;
		dev->irq = r->get ? (unsigned)r->get(pirq_router_dev, dev, pirq) : 0;
		pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)dev->irq);
	}
	int newirq = (int)dev->irq;
	// Firmware's line is kept even outside the mask, with a warning, unless PCI_USE_PIRQ_MASK is
	// set; then it is dropped and may be chosen afresh.
	if (newirq && !((1u << newirq) & mask)) {
		if (pci_probe & PCI_USE_PIRQ_MASK)
			newirq = 0;
		else
			printk(KERN_WARNING "pci %s: IRQ %d doesn't match PIRQ mask %#x; try pci=usepirqmask\n",
			       pci_name(dev), newirq, mask);
	}
	if (!newirq && assign) {
		for (int i = 0; i < 16; i++) {
			if (!(mask & (1u << i)))
				continue;
			if (pirq_penalty[i] < pirq_penalty[newirq] && can_request_irq((unsigned)i, IRQF_SHARED_LINE))
				newirq = i;
		}
	}
	const char *msg = nullptr;
	int irq = 0;
	if ((pirq & 0xf0) == 0xf0) {
		irq = pirq & 0xf;
		msg = "hardcoded";
	} else if (r->get && (irq = r->get(pirq_router_dev, dev, pirq)) &&
		   (!(pci_probe & PCI_USE_PIRQ_MASK) || ((1u << irq) & mask))) {
		msg = "found";
		eisa_set_level_irq((unsigned)irq);
	} else if (newirq && r->set && (dev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA) {
		if (r->set(pirq_router_dev, dev, pirq, newirq)) {
			eisa_set_level_irq((unsigned)newirq);
			msg = "assigned";
			irq = newirq;
		}
	}
	if (!irq) {
		if (newirq && mask == (1u << newirq)) {
			msg = "guessed";
			irq = newirq;
		} else {
			return 0;
		}
	}
	printk(KERN_INFO "pci %s: %s PCI INT %c -> IRQ %d\n", pci_name(dev), msg, 'A' + pin - 1, irq);
	pci_dev *dev2 = nullptr;
	// Devices on one link share one wire and so need the same line. The walk also meets dev
	// itself, which is how its own irq gets set. A device holding another line is skipped, unless
	// mask mode is on and that line is outside the mask.
	while ((dev2 = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev2)) != nullptr) {
		pci_read_config_byte(dev2, PCI_INTERRUPT_PIN, &pin);
		if (!pin)
			continue;
		info = pirq_get_info(dev2);
		if (!info || info->irq[pin - 1].link != pirq)
			continue;
		if (dev2->irq && dev2->irq != (unsigned)irq &&
		    (!(pci_probe & PCI_USE_PIRQ_MASK) || ((1u << dev2->irq) & mask))) {
			continue;
		}
		dev2->irq = (unsigned)irq;
		pirq_penalty[irq]++;
		if (dev != dev2)
			printk(KERN_INFO "pci %s: sharing IRQ %d with %s\n", pci_name(dev), irq, pci_name(dev2));
	}
	return 1;
}

// Every path returns 0: a device without a route is reported, not refused.
extern "C" int pirq_enable_irq(pci_dev *dev)
{
	u8 pin;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin || pcibios_lookup_irq(dev, 1))
		return 0;
	const char *msg = "";
	if (!io_apic_assign_pci_irqs()) {
		if (dev->irq)
			return 0;
		msg = "; please try using pci=biosirq";
	} else {
		pci_dev *temp_dev = dev;
		io_apic_irq_attr irq_attr;
		int irq = IO_APIC_get_PCI_irq_vector(dev->bus->number, PCI_SLOT(dev->devfn), pin - 1, &irq_attr);
		// A device behind a bridge may have no MP entry of its own. Its pin is then rotated by its
		// slot number and looked up at the bridge's slot, one level up each time: slot 5, INTA
		// becomes INTB.
		while (irq < 0 && dev->bus->parent) {
			pci_dev *bridge = dev->bus->self;
			pin = pci_swizzle_interrupt_pin(dev, pin);
			irq = IO_APIC_get_PCI_irq_vector(bridge->bus->number, PCI_SLOT(bridge->devfn), pin - 1, &irq_attr);
			if (irq >= 0)
				printk(KERN_WARNING "pci %s: using bridge %s INT %c to get IRQ %d\n", pci_name(dev),
				       pci_name(bridge), 'A' + pin - 1, irq);
			dev = bridge;
		}
		dev = temp_dev;
		if (irq >= 0) {
			(void)io_apic_set_pci_routing(dev, irq, &irq_attr);
			dev->irq = (unsigned)irq;
			printk(KERN_INFO "pci %s: PCI->APIC IRQ transform: INT %c -> IRQ %d\n", pci_name(dev),
			       'A' + pin - 1, irq);
			return 0;
		}
		msg = "; probably buggy MP table";
	}
	// Bits 0 and 2 are the native-mode flags of the two IDE channels. With both clear the
	// controller uses the fixed legacy lines, so a missing PCI route needs no warning.
	if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5))
		return 0;
	printk(KERN_WARNING "pci %s: can't find IRQ for PCI INT %c%s\n", pci_name(dev), 'A' + pin - 1, msg);
	return 0;
}

extern "C" void pcibios_irq_init(void)
{
	// A hook already in place means another routing method has taken the job.
	if (pcibios_enable_irq || !raw_pci_ops)
		return;
	(void)dmi_check_system(pciirq_dmi_table);
	// The system BIOS area holds the table, on a 16-byte boundary.
	pirq_table = pirq_find_in((const u8 *)__va(0xf0000), 0x10000);
	if (pirq_table) {
		printk(KERN_DEBUG "PCI: IRQ routing table found at %p\n", (const void *)pirq_table);
		// Runs before the router search and the device walks, so that they can see devices on the
		// buses it adds.
		pirq_peer_trick();
		pirq_find_router(&pirq_router);
		if (pirq_table->exclusive_irqs) {
			for (int i = 0; i < 16; i++)
				if (!(pirq_table->exclusive_irqs & (1 << i)))
					pirq_penalty[i] += 100;
		}
		if (io_apic_assign_pci_irqs())
			pirq_table = nullptr;
	}
	pcibios_enable_irq = pirq_enable_irq;
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		// Higher numbers are not legacy lines and would index past the penalty table.
		if (dev->irq >= 16)
			dev->irq = 0;
		if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
			pirq_penalty[dev->irq] = 0;
		pirq_penalty[dev->irq]++;
	}
	// With assign at 0 the lookup runs no search for a new line; that waits until a device is
	// enabled.
	if (!io_apic_assign_pci_irqs()) {
		dev = nullptr;
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
			if (dev->pin && !dev->irq)
				pcibios_lookup_irq(dev, 0);
	} else if (pci_routeirq) {
		printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
		dev = nullptr;
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
			pirq_enable_irq(dev);
	}
}

extern "C" void pcibios_penalize_isa_irq(int irq, int active)
{
	// Under ACPI routing the link driver chooses the lines and keeps the
	// penalties that count.
	if (!acpi_noirq) {
		acpi_penalize_isa_irq(irq, active);
		return;
	}
	if (irq >= 0 && irq < 16)
		pirq_penalty[irq] += active ? 1000 : 100;
}
