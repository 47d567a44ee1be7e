// Root buses of the ACPI host bridges: created and walked when the bridge
// is found, with the bridge's _CRS windows as the bus's resources when
// "pci=use_crs" asks for them.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_resource.h"
#include "arch/x86/pci/pci_x86.h"
#include "vorix/device.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// The motherboard-resource check of the MMCONFIG windows.
struct mcfg_range {
	u64 start, end;
	bool found;
};

static acpi_status check_mcfg_resource(acpi_resource *res, void *data)
{
	auto *r = (mcfg_range *)data;
	if (r->found)
		return AE_OK;
	if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
		const acpi_resource_fixed_memory32 &m = res->data.fixed_memory32;
		// The end is summed in 32 bits: a range up to 4 GiB holds nothing.
		u32 limit = m.address + m.address_length;
		if (r->start >= m.address && r->end - 1 < limit)
			r->found = true;
		return AE_OK;
	}
	if (res->type != ACPI_RESOURCE_TYPE_ADDRESS32 && res->type != ACPI_RESOURCE_TYPE_ADDRESS64)
		return AE_OK;
	acpi_resource_address64 a;
	if (ACPI_FAILURE(acpi_resource_to_address64(res, &a)) || !a.address_length ||
	    a.resource_type != ACPI_RESOURCE_MEMORY_RANGE)
		return AE_OK;
	if (r->start >= a.minimum && r->end - 1 < a.minimum + a.address_length)
		r->found = true;
	return AE_OK;
}

static acpi_status find_mboard_resource(acpi_handle handle, u32, void *context, void **)
{
	auto *r = (mcfg_range *)context;
	(void)acpi_walk_resources(handle, "_CRS", check_mcfg_resource, r);
	return r->found ? AE_CTRL_TERMINATE : AE_OK;
}

extern "C" int pci_mmcfg_acpi_reserved(u64 start, u64 end)
{
	mcfg_range r = {start, end, false};
	(void)acpi_get_devices("PNP0C01", find_mboard_resource, &r, nullptr);
	if (!r.found)
		(void)acpi_get_devices("PNP0C02", find_mboard_resource, &r, nullptr);
	return r.found;
}

#define PCI_CRS_WINDOWS_MAX 16
#define PCI_CRS_WINDOWS_TRANSPARENT 13	/* the bridge's forwarded windows take the other slots */

struct crs_window_info {
	char *name;
	unsigned int res_num;
	unsigned int res_cap;	/* records allocated after the count */
	resource *res;
	pci_bus *bus;
};

// A window is a producer's memory or I/O range of non-zero length.
static acpi_status resource_to_addr(acpi_resource *resource, acpi_resource_address64 *addr)
{
	if (ACPI_FAILURE(acpi_resource_to_address64(resource, addr)))
		return AE_ERROR;
	if ((addr->resource_type == ACPI_RESOURCE_MEMORY_RANGE || addr->resource_type == ACPI_RESOURCE_IO_RANGE) &&
	    addr->address_length > 0 && addr->producer_consumer == ACPI_PRODUCER)
		return AE_OK;
	return AE_ERROR;
}

static acpi_status count_resource(acpi_resource *resource, void *data)
{
	auto *info = (crs_window_info *)data;
	acpi_resource_address64 addr;
	if (ACPI_SUCCESS(resource_to_addr(resource, &addr)))
		info->res_num++;
	return AE_OK;
}

static acpi_status setup_resource(acpi_resource *acpi_res, void *data)
{
	auto *info = (crs_window_info *)data;
	acpi_resource_address64 addr;
	if (ACPI_FAILURE(resource_to_addr(acpi_res, &addr)))
		return AE_OK;
	unsigned long flags;
	resource *root;
	if (addr.resource_type == ACPI_RESOURCE_MEMORY_RANGE) {
		root = &iomem_resource;
		flags = IORESOURCE_MEM;
		// Memory attribute bits 1-2: 3 is prefetchable.
		if (((addr.info >> 1) & 3) == 3)
			flags |= IORESOURCE_PREFETCH;
	} else {
		root = &ioport_resource;
		flags = IORESOURCE_IO;
	}
	// The second walk may not take more than the first counted.
	if (info->res_num >= info->res_cap)
		return AE_OK;
	u64 start = addr.minimum + addr.translation_offset;
	u64 end = start + addr.address_length - 1;
	resource *res = &info->res[info->res_num];
	res->name = info->name;
	res->flags = flags;
	res->start = start;
	res->end = end;
	res->child = nullptr;
	pci_bus *bus = info->bus;
	unsigned int max = bus->self && bus->self->transparent ? PCI_CRS_WINDOWS_TRANSPARENT : PCI_CRS_WINDOWS_MAX;
	if (info->res_num >= max) {
		printk(KERN_WARNING "PCI: Failed to allocate 0x%lx-0x%lx from %s for %s due to _CRS returning more "
				    "than %d resource descriptors\n",
		       (unsigned long)res->start, (unsigned long)res->end, root->name, info->name, max);
		return AE_OK;
	}
	if (insert_resource(root, res)) {
		printk(KERN_ERR "PCI: Failed to allocate 0x%lx-0x%lx from %s for %s\n", (unsigned long)res->start,
		       (unsigned long)res->end, root->name, info->name);
		return AE_OK;
	}
	bus->resource[info->res_num] = res;
	info->res_num++;
	return AE_OK;
}

// Two walks: the first counts the windows, the second takes them. Without
// a window, or without memory for them, the bus keeps the whole trees.
static void get_current_resources(acpi_device_record *device, int busnum, int domain, pci_bus *bus)
{
	crs_window_info info = {};
	info.bus = bus;
	if (ACPI_FAILURE(acpi_walk_resources(device->handle, "_CRS", count_resource, &info)) || !info.res_num)
		return;
	info.res = (resource *)kcalloc(info.res_num, sizeof(resource), GFP_KERNEL);
	if (!info.res)
		return;
	info.name = (char *)kmalloc(16, GFP_KERNEL);
	if (!info.name) {
		kfree(info.res);
		return;
	}
	snprintf(info.name, 16, "PCI Bus %04x:%02x", domain, busnum);
	info.res_cap = info.res_num;
	info.res_num = 0;
	(void)acpi_walk_resources(device->handle, "_CRS", setup_resource, &info);
	if (!info.res_num) {
		kfree(info.name);
		kfree(info.res);
	}
}

extern "C" pci_bus *pci_acpi_scan_root(acpi_device_record *device, int domain, int busnum)
{
	auto *sd = (pci_sysdata *)kzalloc(sizeof(pci_sysdata), GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, not probing PCI bus %02x\n", busnum);
		return nullptr;
	}
	sd->domain = domain;
	sd->node = 0;
	pci_bus *bus = pci_find_bus(domain, busnum);
	if (bus) {
		// A bus found before its bridge was: the bridge's record serves.
		memcpy(bus->sysdata, sd, sizeof(*sd));
		kfree(sd);
	} else {
		bus = pci_create_bus(nullptr, busnum, &pci_root_ops, sd);
		if (!bus) {
			kfree(sd);
			return nullptr;
		}
		if (pci_probe & PCI_USE__CRS)
			get_current_resources(device, busnum, domain, bus);
		bus->subordinate = (unsigned char)pci_scan_child_bus(bus);
	}
	printk(KERN_DEBUG "pci_bus %s: on NUMA node %d\n", dev_name(&bus->dev), 0);
	return bus;
}
