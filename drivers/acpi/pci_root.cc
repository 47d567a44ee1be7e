// PCI host bridges in the namespace: the objects with id "PNP0A03" (or a
// PCI Express root, "PNP0A08", that names it as compatible), found by
// their segment and bus number.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_pci.h"
#include "vorix/slab.h"
#include "vorix/string.h"

extern "C" bool acpi_is_root_bridge(acpi_handle handle)
{
	acpi_device_record *d = nullptr;
	static const acpi_device_id root_ids[] = {{"PNP0A03"}, {""}};
	if (handle && !acpi_bus_get_device(handle, &d))
		return !acpi_match_device_ids(d, root_ids);
	// Before the scan, or for an object it left out: the object's own ids.
	acpi_device_info *info = nullptr;
	if (!handle || ACPI_FAILURE(acpi_get_object_info(handle, &info)))
		return false;
	bool hit = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id, "PNP0A03");
	for (u32 i = 0; !hit && i < info->compat_count; i++)
		hit = !strcmp(info->compat_ids[i], "PNP0A03");
	kfree(info);
	return hit;
}

struct root_search {
	u16 segment;
	u8 bus;
	acpi_handle found;
};

static acpi_status match_root(acpi_handle h, u32, void *context, void **)
{
	auto *s = (root_search *)context;
	unsigned long long seg = 0, bbn = 0;
	acpi_status st = acpi_evaluate_integer(h, "_SEG", nullptr, &seg);
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
		return AE_OK;
	st = acpi_evaluate_integer(h, "_BBN", nullptr, &bbn);
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND)
		return AE_OK;
	if ((seg & 0xFFFF) == s->segment && (bbn & 0xFF) == s->bus) {
		s->found = h;
		return AE_CTRL_TERMINATE;
	}
	return AE_OK;
}

extern "C" acpi_handle acpi_get_pci_rootbridge_handle(unsigned int segment, unsigned int bus)
{
	root_search s = {(u16)segment, (u8)bus, nullptr};
	acpi_get_devices("PNP0A03", match_root, &s, nullptr);
	return s.found;
}
