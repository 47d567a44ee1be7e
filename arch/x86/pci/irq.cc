// PCI interrupt routing without ACPI: the firmware's routing table and the
// chipset's router steer each link to a legacy line; under the I/O APIC the
// MP table's entries decide instead.
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/i8259.h"
#include "asm/mpspec.h"
#include "asm/page.h"
#include "vorix/init.h"
#include "vorix/irq.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "arch/x86/pci/pci_x86.h"
#include "arch/x86/pci/pirq_table.h"

static const irq_routing_table *pirq_table;

struct irq_router {
	const char *name;
	u16 vendor, device;
	int (*get)(pci_dev *router, pci_dev *dev, int pirq);
	int (*set)(pci_dev *router, pci_dev *dev, int pirq, int new_);
};

static irq_router pirq_router;
static pci_dev *pirq_router_dev;

static int pirq_penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
			       0, 0, 0, 0, 1000, 100000, 100000, 100000};
unsigned int pcibios_irq_mask = 0xfff8;
static u16 eisa_irq_mask;

static bool io_apic_assign_pci_irqs(void) { return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs; }

extern "C" void eisa_set_level_irq(unsigned int irq)
{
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

// ---- Routers ----

static int pirq_piix_get(pci_dev *router, pci_dev *, int pirq)
{
	u8 x;
	pci_read_config_byte(router, pirq, &x);
	return (x < 16) ? x : 0;
}

static int pirq_piix_set(pci_dev *router, pci_dev *, int pirq, int irq)
{
	pci_write_config_byte(router, pirq, (u8)irq);
	return 1;
}

static bool piix_accepts(u16 device)
{
	static constexpr u16 single[] = {0x122e, 0x1234, 0x2410, 0x2420, 0x2440, 0x244c, 0x2450, 0x2480, 0x248c,
					 0x24c0, 0x24d0, 0x25a1, 0x2670, 0x27b0, 0x2910, 0x2917, 0x2919, 0x3a14,
					 0x3a16, 0x3a18, 0x3a1a, 0x5031, 0x7000, 0x7110, 0x7198};
	static constexpr struct {
		u16 lo, hi;
	} ranges[] = {{0x1c42, 0x1c43}, {0x1d40, 0x1d41}, {0x2310, 0x231f}, {0x2640, 0x2641}, {0x27b8, 0x27b9},
		      {0x27bc, 0x27bd}, {0x2810, 0x2812}, {0x2814, 0x2815}, {0x2912, 0x2914}, {0x3b00, 0x3b1f}};
	for (u16 d : single)
		if (d == device)
			return true;
	for (auto r : ranges)
		if (device >= r.lo && device <= r.hi)
			return true;
	return false;
}

static int intel_router_probe(irq_router *r, pci_dev *, u16 device)
{
	// 450NX host bridges route through their own chip, not the PIIX.
	pci_dev *nx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a0, nullptr);
	if (!nx)
		nx = pci_get_device(PCI_VENDOR_ID_INTEL, 0x71a2, nullptr);
	if (nx) {
		pci_dev_put(nx);
		return 0;
	}
	if (!piix_accepts(device))
		return 0;
	r->name = "PIIX/ICH";
	r->get = pirq_piix_get;
	r->set = pirq_piix_set;
	return 1;
}

struct irq_router_handler {
	u16 vendor;
	int (*probe)(irq_router *r, pci_dev *router, u16 device);
};

static constexpr irq_router_handler pirq_routers[] = {
	{PCI_VENDOR_ID_INTEL, intel_router_probe},
	{0, nullptr},
};

static void pirq_find_router(irq_router *r)
{
	const irq_routing_table *rt = pirq_table;
	r->name = "default";
	r->get = nullptr;
	r->set = nullptr;
	pirq_router_dev = pci_get_bus_and_slot(rt->rtr_bus, rt->rtr_devfn);
	if (!pirq_router_dev)
		return;
	for (const irq_router_handler *h = pirq_routers; h->vendor; h++) {
		if (rt->rtr_vendor == h->vendor && h->probe(r, pirq_router_dev, rt->rtr_device))
			break;
		if (pirq_router_dev->vendor == h->vendor && h->probe(r, pirq_router_dev, pirq_router_dev->device))
			break;
	}
	printk(KERN_INFO "pci %s: %s IRQ router [%04x:%04x]\n", pci_name(pirq_router_dev), r->name,
	       pirq_router_dev->vendor, pirq_router_dev->device);
}

static const irq_info *pirq_get_info(pci_dev *dev)
{
	const irq_routing_table *rt = pirq_table;
	int entries = pirq_table_slots(rt);
	for (int i = 0; i < entries; i++) {
		const irq_info *info = &rt->slots[i];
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
	int newirq = (int)dev->irq;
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
		if (dev2->irq != (unsigned)irq || dev2 == dev) {
			dev2->irq = (unsigned)irq;
			pirq_penalty[irq]++;
			if (dev != dev2)
				printk(KERN_INFO "pci %s: sharing IRQ %d with %s\n", pci_name(dev), irq, pci_name(dev2));
		}
	}
	return 1;
}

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
	if ((dev->class_ >> 8) == PCI_CLASS_STORAGE_IDE && !(dev->class_ & 0x5))
		return 0;
	printk(KERN_WARNING "pci %s: can't find IRQ for PCI INT %c%s\n", pci_name(dev), 'A' + pin - 1, msg);
	return 0;
}

extern "C" void pcibios_irq_init(void)
{
	if (pcibios_enable_irq || !raw_pci_ops)
		return;
	// The system BIOS area holds the table, on a 16-byte boundary.
	pirq_table = pirq_find_in((const u8 *)__va(0xf0000), 0x10000);
	if (pirq_table) {
		printk(KERN_DEBUG "PCI: IRQ routing table found at %p\n", (const void *)pirq_table);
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
		if (dev->irq >= 16)
			dev->irq = 0;
		if (pirq_penalty[dev->irq] >= 100 && pirq_penalty[dev->irq] < 100000)
			pirq_penalty[dev->irq] = 0;
		pirq_penalty[dev->irq]++;
	}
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
	if (irq >= 0 && irq < 16)
		pirq_penalty[irq] += active ? 1000 : 100;
}
