// The firmware's devices on the PnP bus: each present device of the ACPI
// namespace whose _HID has the PnP form becomes a PnP device, with its
// PnP-form _CID ids and the current resources its _CRS describes.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_resource.h"
#include "acpi/acpixf.h"
#include "asm/io_apic.h"
#include "drivers/pnp/base.h"
#include "vorix/acpi.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Each of these has a driver of its own outside the PnP bus: the embedded
// controller, the interrupt links, the interrupt controller and the timer.
static const char *const excluded_ids[] = {"PNP0C09", "PNP0C0F", "PNP0000", "PNP0100"};

#define PNPACPI_MAX_RES 64

// Scratch space reused for each device of the namespace walk. The ids are pointers into the
// acpi_device_info of the current device and die with it; found alone accumulates over the whole
// walk.
struct pnpacpi_dev {
	const char *ids[1 + 4];
	unsigned nids;
	resource res[PNPACPI_MAX_RES];
	unsigned nres;
	bool overflow;
	bool motherboard;
	unsigned found;
};

// Three upper-case letters and four upper-case hex digits.
static bool pnp_form_id(const char *id)
{
	// "PNP0A08" passes; "ACPI0003" has eight characters and fails, as does any id with lower-case
	// letters.
	if (strlen(id) != 7)
		return false;
	for (int i = 0; i < 3; i++)
		if (id[i] < 'A' || id[i] > 'Z')
			return false;
	for (int i = 3; i < 7; i++)
		if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')))
			return false;
	return true;
}

static bool excluded(const char *id)
{
	for (const char *x : excluded_ids)
		if (!strcmp(id, x))
			return true;
	return false;
}

static resource *next_res(pnpacpi_dev *d)
{
	// A full table only sets overflow. Callers drop the entry and the walk goes on, so the device
	// keeps its first 64 resources and add_device prints the warning.
	if (d->nres == PNPACPI_MAX_RES) {
		d->overflow = true;
		return nullptr;
	}
	resource *r = &d->res[d->nres++];
	memset(r, 0, sizeof(*r));
	return r;
}

// Triggering 1 edge / 0 level, polarity 0 high / 1 low.
static unsigned long irq_flags(u8 triggering, u8 polarity, u8 sharable)
{
	unsigned long f = triggering ? (polarity ? IORESOURCE_IRQ_LOWEDGE : IORESOURCE_IRQ_HIGHEDGE)
				     : (polarity ? IORESOURCE_IRQ_LOWLEVEL : IORESOURCE_IRQ_HIGHLEVEL);
	if (sharable)
		f |= IORESOURCE_IRQ_SHAREABLE;
	return f;
}

// A negative irq stands for an interrupt that is absent or could not be mapped. It is still
// recorded, as a disabled entry with start and end at -1, so the entries after it keep their
// positions.
static void add_irq(pnpacpi_dev *d, long irq, unsigned long flags)
{
	resource *r = next_res(d);
	if (!r)
		return;
	r->flags = IORESOURCE_IRQ | flags;
	if (irq < 0) {
		r->flags |= IORESOURCE_DISABLED;
		irq = -1;
	}
	r->start = r->end = (resource_size_t)irq;
}

static void add_range(pnpacpi_dev *d, unsigned long type, u64 start, u64 len, unsigned long flags)
{
	resource *r = next_res(d);
	if (!r)
		return;
	r->flags = type | flags;
	r->start = start;
	r->end = start + len - 1;
	// For address 0x3f8 and length 8 the end is 0x3ff. A length of 0 would put the end below the
	// start, so the entry is disabled and its end set back to start.
	if (len == 0) {
		r->flags |= IORESOURCE_DISABLED;
		r->end = start;
	}
}

static unsigned long dma_flags(const acpi_resource_dma *p)
{
	unsigned long f = 0;
	if (p->bus_master)
		f |= IORESOURCE_DMA_MASTER;
	switch (p->type) {
	case 1:
		f |= IORESOURCE_DMA_TYPEA;
		break;
	case 2:
		f |= IORESOURCE_DMA_TYPEB;
		break;
	case 3:
		f |= IORESOURCE_DMA_TYPEF;
		break;
	default:
		break;
	}
	switch (p->transfer) {
	case 0:
		f |= IORESOURCE_DMA_8BIT;
		break;
	case 1:
		f |= IORESOURCE_DMA_8AND16BIT;
		break;
	default:
		f |= IORESOURCE_DMA_16BIT;
		break;
	}
	return f;
}

// Called once for each descriptor in _CRS; context is the scratch structure, to which it appends.
// It returns AE_OK even for types it ignores or entries that no longer fit, because any error
// would make add_device throw away all the resources.
static acpi_status crs_entry(acpi_resource *r, void *context)
{
	auto *d = (pnpacpi_dev *)context;
	switch (r->type) {
	case ACPI_RESOURCE_TYPE_IRQ: {
		const acpi_resource_irq *p = &r->data.irq;
		// An empty interrupt list still produces one disabled entry; a list of several produces
		// one resource for each.
		if (!p->interrupt_count)
			add_irq(d, -1, 0);
		for (unsigned i = 0; i < p->interrupt_count; i++)
			add_irq(d, p->interrupts[i], irq_flags(p->triggering, p->polarity, p->sharable));
		break;
	}
	case ACPI_RESOURCE_TYPE_EXTENDED_IRQ: {
		const acpi_resource_extended_irq *p = &r->data.extended_irq;
		// A producer entry describes interrupts the device provides to others, not ones it uses.
		if (p->producer_consumer == ACPI_PRODUCER)
			break;
		if (!p->interrupt_count)
			add_irq(d, -1, 0);
		for (unsigned i = 0; i < p->interrupt_count; i++) {
			unsigned irq;
			// Extended descriptors carry global interrupt numbers, which must be mapped to the
			// kernel's own. A failed mapping gives a disabled entry rather than a gap.
			if (acpi_gsi_to_irq(p->interrupts[i], &irq))
				add_irq(d, -1, 0);
			else
				add_irq(d, irq, irq_flags(p->triggering, p->polarity, p->sharable));
		}
		break;
	}
	case ACPI_RESOURCE_TYPE_DMA: {
		const acpi_resource_dma *p = &r->data.dma;
		resource *res = next_res(d);
		if (!res)
			break;
		res->flags = IORESOURCE_DMA | dma_flags(p);
		// Only the first channel is taken, since a resource holds a single range.
		if (p->channel_count)
			res->start = res->end = p->channels[0];
		else {
			res->flags |= IORESOURCE_DISABLED;
			res->start = res->end = (resource_size_t)-1;
		}
		break;
	}
	case ACPI_RESOURCE_TYPE_IO:
		add_range(d, IORESOURCE_IO, r->data.io.minimum, r->data.io.address_length, 0);
		break;
	case ACPI_RESOURCE_TYPE_FIXED_IO:
		add_range(d, IORESOURCE_IO, r->data.fixed_io.address, r->data.fixed_io.address_length, 0);
		break;
	case ACPI_RESOURCE_TYPE_MEMORY24:
	case ACPI_RESOURCE_TYPE_MEMORY32: {
		const acpi_resource_memory *p = &r->data.memory32;
		// Despite its name, write_protect follows the ACPI encoding, where 1 is read-write and 0
		// is read-only, so zero is what sets the read-only flag.
		add_range(d, IORESOURCE_MEM, p->minimum, p->address_length,
			  p->write_protect ? 0 : IORESOURCE_PNP_READONLY);
		break;
	}
	case ACPI_RESOURCE_TYPE_FIXED_MEMORY32: {
		const acpi_resource_fixed_memory32 *p = &r->data.fixed_memory32;
		add_range(d, IORESOURCE_MEM, p->address, p->address_length,
			  p->write_protect ? 0 : IORESOURCE_PNP_READONLY);
		break;
	}
	case ACPI_RESOURCE_TYPE_ADDRESS16:
	case ACPI_RESOURCE_TYPE_ADDRESS32:
	case ACPI_RESOURCE_TYPE_ADDRESS64: {
		// A producer's range is a window it passes on (a bridge's), not
		// something the device itself decodes; but firmware marks the
		// motherboard's own ranges (the configuration-space window, for
		// one) as produced as often as not.
		const acpi_resource_address *p = &r->data.address64;
		if (p->producer_consumer == ACPI_PRODUCER && !d->motherboard)
			break;
		if (p->resource_type == ACPI_RESOURCE_MEMORY_RANGE)
			add_range(d, IORESOURCE_MEM, p->minimum, p->address_length, 0);
		else if (p->resource_type == ACPI_RESOURCE_IO_RANGE)
			add_range(d, IORESOURCE_IO, p->minimum, p->address_length, 0);
		break;
	}
	default:
		break;
	}
	return AE_OK;
}

static acpi_status add_device(acpi_handle h, u32, void *context, void **)
{
	auto *d = (pnpacpi_dev *)context;
	unsigned long long sta;
	// With neither bit set, or no status at all, AE_CTRL_DEPTH keeps the walk out of the device's
	// children. A device that is functioning but not present is itself skipped, yet its children
	// are still visited.
	if (ACPI_FAILURE(acpi_bus_get_status_handle(h, &sta)) || !(sta & (ACPI_STA_PRESENT | ACPI_STA_FUNCTIONING)))
		return AE_CTRL_DEPTH;
	if (!(sta & ACPI_STA_PRESENT))
		return AE_OK;
	acpi_device_info *info = nullptr;
	if (ACPI_FAILURE(acpi_get_object_info(h, &info)))
		return AE_OK;
	// The _HID alone decides whether a device is taken; a PnP-form _CID does not rescue one whose
	// _HID has another form, and excluded ids are not looked for among the _CIDs.
	if (!(info->valid & ACPI_VALID_HID) || !pnp_form_id(info->hardware_id) || excluded(info->hardware_id)) {
		kfree(info);
		return AE_OK;
	}
	d->nids = 0;
	d->ids[d->nids++] = info->hardware_id;
	// Only the first four _CIDs are examined, which with the _HID fills ids at most exactly.
	for (u32 i = 0; i < info->compat_count && i < 4; i++)
		if (pnp_form_id(info->compat_ids[i]))
			d->ids[d->nids++] = info->compat_ids[i];
	d->nres = 0;
	d->overflow = false;
	d->motherboard = false;
	// Has to be settled before the _CRS walk, where crs_entry uses it to decide about produced
	// address ranges.
	for (u32 i = 0; i < d->nids; i++)
		if (!strcmp(d->ids[i], "PNP0C01") || !strcmp(d->ids[i], "PNP0C02"))
			d->motherboard = true;
	acpi_handle crs;
	// A device without _CRS is still added, with no resources. If the walk fails midway, what it
	// gathered is dropped, so the device never gets a partial list.
	if (ACPI_SUCCESS(acpi_get_handle(h, "_CRS", &crs)) &&
	    ACPI_FAILURE(acpi_walk_resources(h, "_CRS", crs_entry, d)))
		d->nres = 0;
	// An ACPI name segment has four characters, plus the end byte. Should the call fail, the name
	// stays empty.
	char name[5] = "";
	acpi_buffer buf = {sizeof(name), name};
	(void)acpi_get_name(h, ACPI_SINGLE_NAME, &buf);
	if (d->overflow)
		printk(KERN_WARNING "pnp: %s (%s): more than %d resources, the rest ignored\n", name,
		       info->hardware_id, PNPACPI_MAX_RES);
	if (pnp_firmware_add_device(d->ids, d->nids, name, d->res, d->nres) == 0)
		d->found++;
	// Must follow the add call and the warning, since both use strings that live inside info.
	kfree(info);
	return AE_OK;
}

static int __init pnpacpi_init(void)
{
	if (acpi_disabled)
		return 0;
	// Allocated rather than placed on the stack because of the 64-entry resource array; zeroing
	// also starts found at 0.
	auto *d = (pnpacpi_dev *)kzalloc(sizeof(pnpacpi_dev), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, add_device, d, nullptr);
	printk(KERN_INFO "pnp: firmware scan found %u devices\n", d->found);
	kfree(d);
	return 0;
}
fs_initcall(pnpacpi_init);
