// PCI interrupts routed by the firmware's _PRT: a device's pin goes to a
// GSI directly or through an interrupt link device whose _CRS gives it.
#include "acpi/acpi_bus.h"
#include "asm/acpi.h"
#include "asm/io_apic.h"
#include "drivers/acpi/internal.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define PREFIX "ACPI: "

__BEGIN_C
extern int (*pcibios_enable_irq)(pci_dev *dev);
__END_C

static acpi_pci_routing_table *root_prt;	// the host bridge's, bus 0

static const acpi_pci_routing_table *lookup(u32 slot, u32 pin)
{
	if (!root_prt)
		return nullptr;
	for (const acpi_pci_routing_table *e = root_prt; e->length; e++)
		if ((e->address >> 16) == slot && e->pin + 1 == pin)
			return e;
	return nullptr;
}

// The first interrupt of a resource template: the small IRQ descriptor
// or the extended one.
static int first_irq(const u8 *p, u32 len, int *trigger, int *polarity)
{
	for (u32 i = 0; i < len;) {
		u8 tag = p[i];
		if (!(tag & 0x80)) {
			u32 n = tag & 7;
			if ((tag >> 3) == 0x04 && n >= 2 && i + 2 < len) {	/* IRQ */
				u16 mask = (u16)(p[i + 1] | p[i + 2] << 8);
				if (n >= 3) {
					*trigger = (p[i + 3] & 1) ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
					*polarity = (p[i + 3] & 8) ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
				}
				return mask ? __builtin_ctz(mask) : 0;
			}
			if ((tag >> 3) == 0x0F)
				return -1;
			i += 1 + n;
			continue;
		}
		if (i + 2 >= len)
			return -1;
		u32 n = (u32)(p[i + 1] | p[i + 2] << 8);
		if (tag == 0x89 && n >= 6 && i + 3 + n <= len) {	/* extended interrupt */
			u8 flags = p[i + 3];
			*trigger = (flags & 2) ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
			*polarity = (flags & 4) ? ACPI_ACTIVE_LOW : ACPI_ACTIVE_HIGH;
			u32 irq;
			memcpy(&irq, p + i + 5, 4);
			return (int)irq;
		}
		i += 3 + n;
	}
	return -1;
}

extern "C" int acpi_pci_link_allocate_irq(acpi_handle link, int, int *trigger, int *polarity, char **)
{
	union {
		acpi_object o;
		u8 room[sizeof(acpi_object) + 64];
	} out;
	acpi_buffer buf = {sizeof(out), &out};
	if (ACPI_FAILURE(acpi_evaluate_object(link, "_CRS", nullptr, &buf)) || out.o.type != ACPI_TYPE_BUFFER)
		return -1;
	int irq = first_irq(out.o.buffer.pointer, out.o.buffer.length, trigger, polarity);
	return irq > 0 ? irq : -1;
}

static int acpi_pci_irq_enable(pci_dev *dev)
{
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin)
		return 0;
	// Behind bridges the pin rotates by slot on the way up to bus 0.
	pci_dev *top = dev;
	u32 p = pin;
	while (top->bus->parent && top->bus->self) {
		p = ((p - 1 + PCI_SLOT(top->devfn)) % 4) + 1;
		top = top->bus->self;
	}
	const acpi_pci_routing_table *e = lookup(PCI_SLOT(top->devfn), p);
	int trigger = ACPI_LEVEL_SENSITIVE, polarity = ACPI_ACTIVE_LOW;
	int gsi = -1;
	char link_text[24] = "";
	if (e && e->source[0]) {
		acpi_handle link;
		if (ACPI_SUCCESS(acpi_get_handle(nullptr, e->source, &link)))
			gsi = acpi_pci_link_allocate_irq(link, (int)e->source_index, &trigger, &polarity, nullptr);
		const char *dot = strrchr(e->source, '.');
		snprintf(link_text, sizeof(link_text), " -> Link[%.4s]", dot ? dot + 1 : e->source);
	} else if (e) {
		gsi = (int)e->source_index;
	} else if ((dev->class_ >> 8) == 0x0101 && !(dev->class_ & 5)) {
		return 0;
	}
	if (gsi < 0) {
		printk(KERN_WARNING "%s %s: PCI INT %c: no GSI", "pci", pci_name(dev), 'A' + pin - 1);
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
	dev->irq = (unsigned)irq;
	printk(KERN_INFO "%s %s: PCI INT %c%s -> GSI %u (%s, %s) -> IRQ %d\n", "pci", pci_name(dev), 'A' + pin - 1,
	       link_text, (unsigned)gsi, trigger == ACPI_LEVEL_SENSITIVE ? "level" : "edge",
	       polarity == ACPI_ACTIVE_LOW ? "low" : "high", irq);
	return 0;
}

// Tells the firmware the interrupt model, reads the host bridge's _PRT and
// takes over PCI interrupt routing unless acpi=noirq leaves it to the MP
// table.
extern "C" int acpi_pci_irq_init(void)
{
	static const char *const models[] = {"PIC", "IOAPIC", "IOSAPIC"};
	if (acpi_disabled)
		return 0;
	if (acpi_irq_model >= 0 && acpi_irq_model <= 2)
		printk(KERN_INFO PREFIX "Using %s for interrupt routing\n", models[acpi_irq_model]);
	acpi_object arg = {};
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = (u64)acpi_irq_model;
	acpi_object_list args = {1, &arg};
	(void)acpi_evaluate_object(nullptr, "\\_PIC", &args, nullptr);
	if (acpi_noirq)
		return 0;
	acpi_handle root;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB_.PCI0", &root)))
		return 0;
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	acpi_status st = acpi_get_irq_routing_table(root, &buf);
	if (ACPI_FAILURE(st)) {
		printk(KERN_ERR PREFIX "Evaluating _PRT [%s]\n", acpi_format_exception(st));
		return -ENODEV;
	}
	root_prt = (acpi_pci_routing_table *)buf.pointer;
	pcibios_enable_irq = acpi_pci_irq_enable;
	return 0;
}
