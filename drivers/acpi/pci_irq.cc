// PCI interrupts routed by the firmware's _PRT: a device's pin goes to a
// GSI directly or through an interrupt link device whose _CRS gives it.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_link.h"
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
		char *name = nullptr;
		if (ACPI_SUCCESS(acpi_get_handle(nullptr, e->source, &link)))
			gsi = acpi_pci_link_allocate_irq(link, (int)e->source_index, &trigger, &polarity, &name);
		const char *dot = strrchr(e->source, '.');
		snprintf(link_text, sizeof(link_text), " -> Link[%s]", name ? name : dot ? dot + 1 : e->source);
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
