// PCI interrupts routed by the firmware's _PRT: a device's pin goes to a
// GSI directly or through an interrupt link device whose _CRS gives it.
// The entries of every bridge's _PRT are kept by segment and bus.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_link.h"
#include "acpi/acpi_pci.h"
#include "asm/acpi.h"
#include "asm/io_apic.h"
#include "drivers/acpi/internal.h"
#include "acpi/acpi_utils.h"
#include "vorix/dmi.h"
#include "vorix/errno.h"
#include "vorix/list.h"
#include "vorix/spinlock.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Routes PCI interrupt pins to IRQs from the firmware's _PRT tables. acpi_pci_irq_add_prt turns a
// bridge's table into entries on acpi_prt_list, and acpi_pci_irq_del_prt takes them off again by
// segment and bus. acpi_pci_irq_init installs the enable and disable hooks; enabling a device
// looks up its pin, climbing the bridges if needed, gets a GSI and registers it to obtain
// dev->irq. Disabling repeats the lookup, so a bus's entries have to outlive the use of its
// devices' interrupts.
#define PREFIX "ACPI: "

__BEGIN_C
extern int (*pcibios_enable_irq)(pci_dev *dev);
extern void (*pcibios_disable_irq)(pci_dev *dev);
__END_C

struct prt_route_entry {
	// Links the entry into acpi_prt_list or, while it is being deleted, into prt_del's private
	// list.
	list_head node;
	struct {
		u16 segment;
		u16 bus;
		u16 device;
	} id;
	u8 pin;			/* 1 = INTA .. 4 = INTD */
	acpi_handle link;	/* null: index is the GSI */
	// With a link, this is handed to acpi_pci_link_allocate_irq along with it.
	u32 index;
};

static LIST_HEAD(acpi_prt_list);
// A bus without sysdata counts as segment 0.
static u16 segment_of(const pci_bus *bus) { return bus->sysdata ? (u16)pci_domain_nr(bus) : 0; }
static DEFINE_SPINLOCK(acpi_prt_lock);

// Firmware that names the wrong link for one slot.
struct prt_quirk {
	const dmi_system_id *system;
	u16 segment, bus, device;
	u8 pin;
	const char *source, *actual_source;
};

// These tables are only asked whether they match, so they have no callback; the empty entry ends
// each.
static const dmi_system_id medion_md9580[] = {
	{nullptr, "Medion MD9580-F laptop", {DMI_MATCH(DMI_SYS_VENDOR, "MEDIONNB"), DMI_MATCH(DMI_PRODUCT_NAME, "A555")},
	 nullptr},
	{}};
static const dmi_system_id dell_optiplex[] = {
	{nullptr, "Dell Optiplex GX1",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"), DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex GX1 600S+")},
	 nullptr},
	{}};
static const dmi_system_id hp_t5710[] = {
	{nullptr, "HP t5710",
	 {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "hp t5000 series"),
	  DMI_MATCH(DMI_BOARD_NAME, "098Ch")},
	 nullptr},
	{}};

// Each replacement path must be no longer than the one it replaces, because do_prt_fixups
// overwrites it in place. The first row moves INTA of device 9 on bus 0 from LNKA to LNKB.
static const prt_quirk prt_quirks[] = {
	{medion_md9580, 0, 0, 9, 1, "\\_SB_.PCI0.ISA_.LNKA", "\\_SB_.PCI0.ISA_.LNKB"},
	{dell_optiplex, 0, 0, 13, 1, "\\_SB_.LNKB", "\\_SB_.LNKA"},
	{hp_t5710, 0, 0, 1, 1, "\\_SB_.PCI0.LNK1", "\\_SB_.PCI0.LNK3"},
};

static void do_prt_fixups(prt_route_entry *entry, acpi_pci_routing_table *prt)
{
	for (const prt_quirk &q : prt_quirks) {
		if (!dmi_check_system(q.system))
			continue;
		// Reads the id and pin from the entry, so prt_add must fill those in before calling. The
		// length test keeps the strcpy within the space of the old name.
		if (entry->id.segment == q.segment && entry->id.bus == q.bus && entry->id.device == q.device &&
		    entry->pin == q.pin && !strcmp(prt->source, q.source) && strlen(prt->source) >= strlen(q.actual_source)) {
			printk(KERN_WARNING PREFIX "firmware reports %04x:%02x:%02x PCI INT %c connected to %s; changing to %s\n",
			       entry->id.segment, entry->id.bus, entry->id.device, 'A' + entry->pin - 1, prt->source,
			       q.actual_source);
			strcpy(prt->source, q.actual_source);
		}
	}
}

static int prt_add(acpi_handle handle, u16 segment, u16 bus)
{
	char path[64] = "";
	acpi_buffer name = {sizeof(path), path};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &name)))
		path[0] = 0;
	printk(KERN_DEBUG PREFIX "PCI Interrupt Routing Table [%s._PRT]\n", path);
	// The callee allocates the table, and it is freed here on the failing path as well as at the
	// end.
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status st = acpi_get_irq_routing_table(handle, &buf);
	if (ACPI_FAILURE(st)) {
		acpi_exception("pci_irq", 0, st, "Evaluating _PRT [%s]", acpi_format_exception(st));
		kfree(buf.pointer);
		return -ENODEV;
	}
	// An entry of length zero ends the table.
	for (auto *prt = (acpi_pci_routing_table *)buf.pointer; prt && prt->length; prt++) {
		auto *entry = (prt_route_entry *)kzalloc(sizeof(prt_route_entry), GFP_KERNEL);
		// Running out of memory loses this one route, not the rest of the table.
		if (!entry)
			continue;
		entry->id.segment = segment;
		entry->id.bus = bus;
		// The device is in the high word, and the function in the low word is ignored: 0x0009FFFF
		// gives device 9.
		entry->id.device = (u16)((prt->address >> 16) & 0xFFFF);
		// _PRT counts pins from 0, the PCI interrupt pin register from 1; the stored value follows
		// the register, where 0 means no pin.
		entry->pin = (u8)(prt->pin + 1);
		// Has to come before the name is resolved below, or the handle would still be that of the
		// wrong link.
		do_prt_fixups(entry, prt);
		entry->index = prt->source_index;
		if (prt->source[0] && ACPI_FAILURE(acpi_get_handle(handle, prt->source, &entry->link)))
			entry->link = nullptr;
		unsigned long flags;
		// Taken only around the list update: the allocation and the name lookup above stay outside
		// it because they may sleep.
		spin_lock_irqsave(&acpi_prt_lock, flags);
		list_add_tail(&entry->node, &acpi_prt_list);
		spin_unlock_irqrestore(&acpi_prt_lock, flags);
	}
	kfree(buf.pointer);
	return 0;
}

extern "C" int acpi_pci_irq_add_prt(acpi_handle handle, pci_bus *bus)
{
	if (!handle || !bus)
		return -ENODEV;
	return prt_add(handle, segment_of(bus), (u16)bus->number);
}

static void prt_del(u16 segment, u16 bus)
{
	printk(KERN_DEBUG PREFIX "Delete PCI Interrupt Routing Table for %04x:%02x\n", segment, bus);
	// Matching entries are moved here under the lock and freed after it is dropped, which keeps
	// the time with interrupts off short. Once moved, no lookup can reach them.
	LIST_HEAD(gone);
	unsigned long flags;
	spin_lock_irqsave(&acpi_prt_lock, flags);
	prt_route_entry *e, *n;
	list_for_each_entry_safe(e, n, &acpi_prt_list, node)
		if (e->id.segment == segment && e->id.bus == bus)
			list_move(&e->node, &gone);
	spin_unlock_irqrestore(&acpi_prt_lock, flags);
	list_for_each_entry_safe(e, n, &gone, node) {
		list_del(&e->node);
		kfree(e);
	}
}

extern "C" void acpi_pci_irq_del_prt(pci_bus *bus)
{
	if (bus)
		prt_del(segment_of(bus), (u16)bus->number);
}

// The entry is copied out: the list may change once the lock is dropped.
static bool prt_find(pci_dev *dev, u8 pin, prt_route_entry *out)
{
	// The function number is dropped, as _PRT routes by slot: devfn 0x4A is slot 9, function 2,
	// and is looked up as slot 9.
	u16 segment = segment_of(dev->bus), bus = (u16)dev->bus->number, slot = (u16)PCI_SLOT(dev->devfn);
	bool found = false;
	unsigned long flags;
	spin_lock_irqsave(&acpi_prt_lock, flags);
	prt_route_entry *e;
	list_for_each_entry(e, &acpi_prt_list, node)
		if (e->id.segment == segment && e->id.bus == bus && e->id.device == slot && e->pin == pin) {
			*out = *e;
			found = true;
			break;
		}
	spin_unlock_irqrestore(&acpi_prt_lock, flags);
	return found;
}

// A device's own entry, or its bridges' with the pin swizzled on the way up.
static bool acpi_pci_irq_lookup(pci_dev *dev, u8 pin, prt_route_entry *out)
{
	if (prt_find(dev, pin, out))
		return true;
	pci_dev *top = dev;
	u8 p = pin;
	// Ends at a root bus, which has no bridge device above it.
	while (top->bus->self) {
		pci_dev *bridge = top->bus->self;
		// The usual swizzle for a bridge, using the slot of the device below it: INTA in slot 9
		// becomes (0 + 9) % 4 + 1 = 2, which is INTB on the bridge's side.
		p = (u8)(((p - 1 + PCI_SLOT(top->devfn)) % 4) + 1);
		// A CardBus bridge signals through its own interrupt pin, so that pin replaces the
		// swizzled one; if it has none, the search ends without a warning.
		if ((bridge->class_ >> 8) == 0x0607) {
			u8 bpin = 0;
			pci_read_config_byte(bridge, PCI_INTERRUPT_PIN, &bpin);
			if (!bpin)
				return false;
			p = bpin;
		}
		// Moved up only after the swizzle, which needs the slot of the lower device; the next
		// round then uses this bridge's slot.
		top = bridge;
		if (prt_find(bridge, p, out))
			return true;
	}
	// Names the topmost bridge reached, but the pin the device itself uses.
	printk(KERN_WARNING "%s %s: can't derive routing for PCI INT %c\n", "pci", pci_name(top), 'A' + pin - 1);
	return false;
}

static int acpi_pci_irq_enable(pci_dev *dev)
{
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin)
		return 0;
	prt_route_entry e;
	bool found = acpi_pci_irq_lookup(dev, pin, &e);
	// An IDE controller with both channels in compatibility mode uses the legacy IRQs, so a
	// missing route is no error. Programming interface 0x80 has bits 0 and 2 clear and returns
	// here; 0x85 goes on to the warning.
	if (!found && (dev->class_ >> 8) == 0x0101 && !(dev->class_ & 5))
		return 0;
	// PCI's normal signalling; a link device may replace both through the pointers passed below.
	int trigger = ACPI_LEVEL_SENSITIVE, polarity = ACPI_ACTIVE_LOW;
	int gsi = -1;
	char *link = nullptr;
	if (found && e.link)
		gsi = acpi_pci_link_allocate_irq(e.link, (int)e.index, &trigger, &polarity, &link);
	else if (found)
		gsi = (int)e.index;
	if (gsi < 0) {
		printk(KERN_WARNING "%s %s: PCI INT %c: no GSI", "pci", pci_name(dev), 'A' + pin - 1);
		// Without a route, an IRQ from 1 to 15 already set in the device is kept and registered as
		// level, low. Enabling succeeds either way, so a driver that needs no interrupt can still
		// run.
		if (dev->irq > 0 && dev->irq < 16) {
			printk(KERN_CONT " - using IRQ %d\n", dev->irq);
			(void)acpi_register_gsi(dev, dev->irq, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
		} else {
			printk(KERN_CONT "\n");
		}
		return 0;
	}
	int irq = acpi_register_gsi(dev, (u32)gsi, trigger, polarity);
	if (irq < 0) {
		printk(KERN_WARNING "%s %s: PCI INT %c: failed to register GSI\n", "pci", pci_name(dev), 'A' + pin - 1);
		return irq;
	}
	// Changed only once registration has worked; on failure the device keeps its earlier value.
	dev->irq = (unsigned)irq;
	// Room for a four-letter link name: " -> Link[LNKA]" takes 14 characters and the terminator.
	char link_text[16] = "";
	if (link)
		snprintf(link_text, sizeof(link_text), " -> Link[%s]", link);
	printk(KERN_INFO "%s %s: PCI INT %c%s -> GSI %u (%s, %s) -> IRQ %d\n", "pci", pci_name(dev), 'A' + pin - 1,
	       link_text, (unsigned)gsi, trigger == ACPI_LEVEL_SENSITIVE ? "level" : "edge",
	       polarity == ACPI_ACTIVE_LOW ? "low" : "high", irq);
	return 0;
}

extern "C" void acpi_pci_irq_disable(pci_dev *dev)
{
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin)
		return;
	prt_route_entry e;
	if (!acpi_pci_irq_lookup(dev, pin, &e))
		return;
	// Gives back the link use that acpi_pci_irq_enable took and learns the GSI from it; a direct
	// route has the GSI in its index.
	int gsi = e.link ? acpi_pci_link_free_irq(e.link) : (int)e.index;
	printk(KERN_INFO "%s %s: PCI INT %c disabled\n", "pci", pci_name(dev), 'A' + pin - 1);
	acpi_unregister_gsi((u32)gsi);
}

// Takes over PCI interrupt routing unless acpi=noirq leaves it to the MP
// table; the bridges' _PRT entries come as the root driver binds them.
extern "C" int acpi_pci_irq_init(void)
{
	if (acpi_disabled)
		return 0;
	if (acpi_noirq)
		return 0;
	// Both hooks are replaced together, so whatever is enabled through ACPI routing is also
	// released through it. On the early returns above they keep their previous values.
	pcibios_enable_irq = acpi_pci_irq_enable;
	pcibios_disable_irq = acpi_pci_irq_disable;
	return 0;
}
