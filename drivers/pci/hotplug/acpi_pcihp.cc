// What the firmware says about hot-plug: who controls the hardware
// (_OSC on the root bridge, else OSHP up the tree), which settings an
// added function should get (_HPX, _HPP), and whether an object is an
// ejectable slot, all read through the ACPI interpreter.
#include "acpi/acpi_glue.h"
#include "acpi/acpi_pci.h"
#include "acpi/acpi_types.h"
#include "acpi/acpi_utils.h"
#include "acpi/acpixf.h"
#include "vorix/acpi.h"
#include "vorix/ata_acpi.h"
#include "vorix/compiler.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define MY_NAME "acpi_pcihp"

#define dbg(fmt, ...)                                                                   \
	do {                                                                            \
		if (pci_hotplug_debug_acpi)                                             \
			printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__); \
	} while (0)

// The interpreter's side of these services.
static char pcihp_path[128];

// An object's full path, for messages only (one buffer: the last call's).
extern "C" const char *acpi_pcihp_object_path(void *handle)
{
	acpi_buffer path = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &path)) || !path.pointer)
		return "?";
	strlcpy(pcihp_path, (const char *)path.pointer, sizeof(pcihp_path));
	kfree(path.pointer);
	return pcihp_path;
}

extern "C" acpi_status acpi_pcihp_run_method(void *handle, const char *method)
{
	return acpi_evaluate_object(handle, method, nullptr, nullptr);
}

static bool all_integers(const acpi_object *fields, u32 from, u32 to)
{
	for (u32 i = from; i < to; i++)
		if (fields[i].type != ACPI_TYPE_INTEGER)
			return false;
	return true;
}

// One _HPX record; false (the whole _HPX refused) on any mismatch.
static bool decode_hpx_record(const acpi_object *record, hotplug_params *hpp)
{
	if (record->type != ACPI_TYPE_PACKAGE || record->package.count < 2)
		return false;
	const acpi_object *f = record->package.elements;
	if (f[0].type != ACPI_TYPE_INTEGER || f[1].type != ACPI_TYPE_INTEGER)
		return false;
	u32 count = record->package.count, type = (u32)f[0].integer.value, rev = (u32)f[1].integer.value;
	switch (type) {
	case 0:
		if (rev != 1) {
			printk(KERN_WARNING "%s: Type 0 Revision %d record not supported\n", "decode_type0_hpx_record", rev);
			return false;
		}
		if (count != 6 || !all_integers(f, 2, 6))
			return false;
		hpp->t0 = &hpp->type0_data;
		hpp->t0->revision = 1;
		hpp->t0->cache_line_size = (u8)f[2].integer.value;
		hpp->t0->latency_timer = (u8)f[3].integer.value;
		hpp->t0->enable_serr = (u8)f[4].integer.value;
		hpp->t0->enable_perr = (u8)f[5].integer.value;
		return true;
	case 1:
		if (rev != 1) {
			printk(KERN_WARNING "%s: Type 1 Revision %d record not supported\n", "decode_type1_hpx_record", rev);
			return false;
		}
		if (count != 5 || !all_integers(f, 2, 5))
			return false;
		hpp->t1 = &hpp->type1_data;
		hpp->t1->revision = 1;
		hpp->t1->max_mem_read = (u8)f[2].integer.value;
		hpp->t1->avg_max_split = (u8)f[3].integer.value;
		hpp->t1->tot_max_split = (u16)f[4].integer.value;
		return true;
	case 2: {
		if (rev != 1) {
			printk(KERN_WARNING "%s: Type 2 Revision %d record not supported\n", "decode_type2_hpx_record", rev);
			return false;
		}
		if (count != 18 || !all_integers(f, 2, 18))
			return false;
		hpp_type2 *t = hpp->t2 = &hpp->type2_data;
		t->revision = 1;
		t->unc_err_mask_and = (u32)f[2].integer.value;
		t->unc_err_mask_or = (u32)f[3].integer.value;
		t->unc_err_sever_and = (u32)f[4].integer.value;
		t->unc_err_sever_or = (u32)f[5].integer.value;
		t->cor_err_mask_and = (u32)f[6].integer.value;
		t->cor_err_mask_or = (u32)f[7].integer.value;
		t->adv_err_cap_and = (u32)f[8].integer.value;
		t->adv_err_cap_or = (u32)f[9].integer.value;
		t->pci_exp_devctl_and = (u16)f[10].integer.value;
		t->pci_exp_devctl_or = (u16)f[11].integer.value;
		t->pci_exp_lnkctl_and = (u16)f[12].integer.value;
		t->pci_exp_lnkctl_or = (u16)f[13].integer.value;
		t->sec_unc_err_sever_and = (u32)f[14].integer.value;
		t->sec_unc_err_sever_or = (u32)f[15].integer.value;
		t->sec_unc_err_mask_and = (u32)f[16].integer.value;
		t->sec_unc_err_mask_or = (u32)f[17].integer.value;
		return true;
	}
	default:
		printk(KERN_ERR "%s: Type %d record not supported\n", "acpi_run_hpx", type);
		return false;
	}
}

static bool run_hpx(void *handle, hotplug_params *hpp)
{
	memset(hpp, 0, sizeof(*hpp));
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_evaluate_object(handle, "_HPX", nullptr, &buf)))
		return false;
	auto *pkg = (acpi_object *)buf.pointer;
	bool ok = pkg && pkg->type == ACPI_TYPE_PACKAGE;
	for (u32 i = 0; ok && i < pkg->package.count; i++)
		ok = decode_hpx_record(&pkg->package.elements[i], hpp);
	kfree(buf.pointer);
	return ok;
}

static bool run_hpp(void *handle, hotplug_params *hpp)
{
	memset(hpp, 0, sizeof(*hpp));
	acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
	if (ACPI_FAILURE(acpi_evaluate_object(handle, "_HPP", nullptr, &buf)))
		return false;
	auto *pkg = (acpi_object *)buf.pointer;
	bool ok = pkg && pkg->type == ACPI_TYPE_PACKAGE && pkg->package.count == 4 &&
		  all_integers(pkg->package.elements, 0, 4);
	if (ok) {
		const acpi_object *f = pkg->package.elements;
		hpp->t0 = &hpp->type0_data;
		hpp->t0->revision = 1;
		hpp->t0->cache_line_size = (u8)f[0].integer.value;
		hpp->t0->latency_timer = (u8)f[1].integer.value;
		hpp->t0->enable_serr = (u8)f[2].integer.value;
		hpp->t0->enable_perr = (u8)f[3].integer.value;
	}
	kfree(buf.pointer);
	return ok;
}

// _HPX, then _HPP of one object into the record: 0 when one of them gave
// settings.
extern "C" int acpi_pcihp_read_settings(void *handle, hotplug_params *hpp)
{
	if (run_hpx(handle, hpp) || run_hpp(handle, hpp))
		return 0;
	memset(hpp, 0, sizeof(*hpp));
	return -ENODEV;
}

// A slot the firmware can eject: it has an address and _EJ0, or _RMV
// says it is removable.
extern "C" int acpi_pcihp_is_ejectable(void *handle)
{
	acpi_handle tmp;
	if (ACPI_FAILURE(acpi_get_handle(handle, "_ADR", &tmp)))
		return 0;
	if (ACPI_SUCCESS(acpi_get_handle(handle, "_EJ0", &tmp)))
		return 1;
	unsigned long long removable = 0;
	return ACPI_SUCCESS(acpi_evaluate_integer(handle, "_RMV", nullptr, &removable)) && removable;
}

extern "C" void *acpi_pcihp_next_child_device(void *parent, void *child)
{
	acpi_handle next = nullptr;
	return ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_DEVICE, parent, child, &next)) ? next : nullptr;
}

// The firmware object of a function's position: its bridge's, else the
// root bridge's.
static void *position_handle(pci_bus *pbus, bool *is_root)
{
	for (; pbus; pbus = pbus->parent) {
		void *h;
		if (pbus->self) {
			h = acpi_device_handle(&pbus->self->dev);
			*is_root = false;
		} else {
			h = acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(pbus), pbus->number);
			*is_root = true;
		}
		if (h)
			return h;
	}
	return nullptr;
}

static pci_bus *root_bus(pci_bus *b)
{
	while (b->parent)
		b = b->parent;
	return b;
}

extern "C" int acpi_get_hp_hw_control_from_firmware(pci_dev *pdev, u32 flags)
{
	flags &= (OSC_PCI_EXPRESS_NATIVE_HP_CONTROL | OSC_SHPC_NATIVE_HP_CONTROL |
		  OSC_PCI_EXPRESS_CAP_STRUCTURE_CONTROL);
	if (!flags) {
		printk(KERN_ERR "%s: Invalid flags %u specified!\n", MY_NAME, flags);
		return -EINVAL;
	}
	pci_bus *rb = root_bus(pdev->bus);
	void *root = acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(rb), rb->number);
	void *handle = nullptr;
	if (root) {
		dbg("Trying to get hotplug control for %s\n", acpi_pcihp_object_path(root));
		if (ACPI_SUCCESS(acpi_pci_osc_control_set(root, flags))) {
			handle = root;
			goto got_one;
		}
	}
	handle = acpi_device_handle(&pdev->dev);
	if (!handle) {
		bool is_root = false;
		handle = position_handle(pdev->bus, &is_root);
	}
	while (handle) {
		const char *path = acpi_pcihp_object_path(handle);
		dbg("Trying to get hotplug control for %s \n", path);
		acpi_status status = acpi_pcihp_run_method(handle, "OSHP");
		if (ACPI_SUCCESS(status))
			goto got_one;
		if (status == AE_NOT_FOUND)
			dbg("%s:%s OSHP not found\n", MY_NAME, path);
		else
			printk(KERN_ERR "%s:%s OSHP fails=0x%x\n", "acpi_run_oshp", path, status);
		if (handle == root)
			break;
		void *parent = nullptr;
		if (ACPI_FAILURE(acpi_get_parent(handle, &parent)))
			break;
		handle = parent;
	}
	dbg("Cannot get control of hotplug hardware for pci %s\n", pci_name(pdev));
	return -ENODEV;
got_one:
	dbg("Gained control for hotplug HW for pci %s (%s)\n", pci_name(pdev), acpi_pcihp_object_path(handle));
	return 0;
}
EXPORT_SYMBOL(acpi_get_hp_hw_control_from_firmware);

extern "C" int pci_get_hp_params(pci_dev *dev, hotplug_params *hpp)
{
	bool is_root = false;
	void *handle = position_handle(dev->bus, &is_root);
	while (handle) {
		if (!acpi_pcihp_read_settings(handle, hpp))
			return 0;
		if (is_root)
			break;
		void *parent = nullptr;
		if (ACPI_FAILURE(acpi_get_parent(handle, &parent)))
			break;
		handle = parent;
		pci_bus *rb = root_bus(dev->bus);
		is_root = handle == acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(rb), rb->number);
	}
	return -ENODEV;
}
EXPORT_SYMBOL(pci_get_hp_params);

extern "C" int acpi_pci_detect_ejectable(void *handle)
{
	if (!handle)
		return 0;
	for (void *child = acpi_pcihp_next_child_device(handle, nullptr); child;
	     child = acpi_pcihp_next_child_device(handle, child))
		if (acpi_pcihp_is_ejectable(child))
			return 1;
	return 0;
}
EXPORT_SYMBOL(acpi_pci_detect_ejectable);

extern "C" int acpi_pci_check_ejectable(pci_bus *pbus, void *handle)
{
	void *bridge_handle = pbus->self ? acpi_device_handle(&pbus->self->dev)
					 : acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(pbus),
									  pbus->number);
	void *parent_handle = nullptr;
	if (!bridge_handle || ACPI_FAILURE(acpi_get_parent(handle, &parent_handle)))
		return 0;
	if (bridge_handle != parent_handle)
		return 0;
	return acpi_pcihp_is_ejectable(handle);
}
EXPORT_SYMBOL(acpi_pci_check_ejectable);
