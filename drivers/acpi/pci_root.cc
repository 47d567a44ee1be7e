// PCI host bridges in the namespace: the objects with id "PNP0A03" (or a
// PCI Express root, "PNP0A08", that names it as compatible), found by
// their segment and bus number.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_osc.h"
#include "acpi/acpi_pci.h"
#include "acpi/acpi_resource.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/bug.h"
#include "vorix/mutex.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Binds PCI host bridges to their namespace objects and translates between the two worlds. Adding
// a root works out its segment and bus, lists it on acpi_pci_roots, scans the PCI bus and then
// walks the namespace children to attach interrupt routing. That list serves the lookups by handle
// and by number, the _OSC negotiation and the sub-driver calls. A root must be listed before its
// children are bound, since binding resolves each handle to a PCI device through the list. Feature
// control is negotiated per root under osc_lock, with firmware's answers cached in the record.
#define PREFIX "ACPI: "

// A handle that has a device is matched through that device's ids. Otherwise the hardware id and
// then the compatible ids are read from the namespace object, which is how a PNP0A08 root naming
// PNP0A03 as compatible is recognised. Null gives false.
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

// Carries the wanted numbers into match_root and the matching handle back out; found stays null
// without a match.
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
	// A missing _SEG or _BBN counts as 0, so a bridge with neither matches segment 0, bus 0. Any
	// other failure skips this bridge and lets the search go on.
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

struct pci_root_record;
static pci_root_record *root_by_number(unsigned int segment, unsigned int bus);
static acpi_handle root_handle_of(pci_root_record *r);

// Asks the driver's list first and falls back to evaluating _SEG and _BBN across the namespace.
// Returns null if neither knows the pair.
extern "C" acpi_handle acpi_get_pci_rootbridge_handle(unsigned int segment, unsigned int bus)
{
	if (acpi_handle h = root_handle_of(root_by_number(segment, bus)))
		return h;
	// Before the driver has its roots: the namespace itself.
	root_search s = {(u16)segment, (u8)bus, nullptr};
	acpi_get_devices("PNP0A03", match_root, &s, nullptr);
	return s.found;
}

// ---- the host-bridge driver and its _OSC control ----

struct pci_root_record {
	list_head node;
	acpi_device_record *device;
	u16 segment;
	u8 bus_nr;
	// Support bits firmware has accepted so far. They are sent again with each _OSC call.
	u32 osc_support_set;	/* osc_lock */
	// Control bits firmware said it would grant when queried. Meaningful only once osc_queried is
	// set.
	u32 osc_control_qry;
	// Control bits actually granted by a real request.
	u32 osc_control_set;
	unsigned int osc_queried : 1;
	pci_bus *bus;
};

static LIST_HEAD(acpi_pci_roots);
static DEFINE_MUTEX(osc_lock);
static const char pci_osc_uuid_str[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";

// The granted control bits in *control.
static acpi_status acpi_pci_run_osc(acpi_handle handle, const u32 *capbuf, u32 *control)
{
	// The 12 is the size in bytes of the three u32 words every caller passes: query flag, support
	// bits and control bits.
	acpi_osc_context context = {pci_osc_uuid_str, 1, {12, (void *)capbuf}, {0, nullptr}};
	acpi_status st = acpi_run_osc(handle, &context);
	if (st == AE_SUPPORT)
		printk(KERN_DEBUG "Firmware did not grant requested _OSC control\n");
	// The reply buffer becomes ours on success, so the control word is copied out before the
	// buffer is freed. On failure *control is left alone.
	if (ACPI_SUCCESS(st)) {
		*control = ((u32 *)context.ret.pointer)[OSC_CONTROL_TYPE];
		kfree(context.ret.pointer);
	}
	return st;
}

static bool has_osc(acpi_handle h)
{
	acpi_handle osc;
	return ACPI_SUCCESS(acpi_get_handle(h, "_OSC", &osc));
}

// Tells firmware which features the system supports, adding to those reported earlier. It is sent
// as a query for the full control mask, so it takes no control but does fill the cache that
// acpi_pci_osc_control_set relies on. The record changes only if the call succeeds.
static void acpi_pci_osc_support(pci_root_record *root, u32 flags)
{
	if (!has_osc(root->device->handle))
		return;
	mutex_lock(&osc_lock);
	u32 support = root->osc_support_set | (flags & OSC_PCI_SUPPORT_MASKS);
	u32 capbuf[3] = {OSC_QUERY_ENABLE, support, OSC_PCI_CONTROL_MASKS};
	u32 control = 0;
	if (ACPI_SUCCESS(acpi_pci_run_osc(root->device->handle, capbuf, &control))) {
		root->osc_support_set = support;
		root->osc_control_qry = control;
		root->osc_queried = 1;
	}
	mutex_unlock(&osc_lock);
}

extern "C" pci_root_record *acpi_pci_find_root(acpi_handle handle)
{
	pci_root_record *r;
	list_for_each_entry(r, &acpi_pci_roots, node)
		if (r->device->handle == handle)
			return r;
	return nullptr;
}

// Asks firmware to hand over the control bits in flags. Returns AE_TYPE if no known bit is asked
// for, AE_NOT_EXIST for a handle that is not a listed root, and AE_SUPPORT if the query shows
// firmware would refuse. Bits already held succeed without another firmware call.
extern "C" acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 flags)
{
	acpi_handle osc;
	acpi_status st = acpi_get_handle(handle, "_OSC", &osc);
	if (ACPI_FAILURE(st))
		return st;
	u32 control = flags & OSC_PCI_CONTROL_MASKS;
	if (!control)
		return AE_TYPE;
	pci_root_record *root = acpi_pci_find_root(handle);
	if (!root)
		return AE_NOT_EXIST;
	mutex_lock(&osc_lock);
	st = AE_OK;
	if ((root->osc_control_set & control) == control)
		goto out;
	// Needed only if no earlier support report succeeded in filling the cache.
	if (!root->osc_queried) {
		u32 capbuf[3] = {OSC_QUERY_ENABLE, root->osc_support_set, OSC_PCI_CONTROL_MASKS};
		u32 qry = 0;
		st = acpi_pci_run_osc(handle, capbuf, &qry);
		if (ACPI_FAILURE(st))
			goto out;
		root->osc_control_qry = qry;
		root->osc_queried = 1;
	}
	// All or nothing: if one requested bit is not on offer, nothing is requested.
	if ((root->osc_control_qry & control) != control) {
		printk(KERN_DEBUG "Firmware did not grant requested _OSC control\n");
		st = AE_SUPPORT;
		goto out;
	}
	{
		// With the query flag clear this is the real request. It repeats the bits already held, so
		// holding 0x1 and asking for 0x4 sends 0x5, and the reply then replaces osc_control_set as
		// a whole.
		u32 capbuf[3] = {0, root->osc_support_set, root->osc_control_set | control};
		u32 granted = 0;
		st = acpi_pci_run_osc(handle, capbuf, &granted);
		if (ACPI_SUCCESS(st))
			root->osc_control_set = granted;
	}
out:
	mutex_unlock(&osc_lock);
	return st;
}

// The last bus-number range of non-zero length gives the root's bus.
static acpi_status get_root_bridge_busnr_callback(acpi_resource *resource, void *data)
{
	acpi_resource_address64 address;
	if (resource->type != ACPI_RESOURCE_TYPE_ADDRESS16 && resource->type != ACPI_RESOURCE_TYPE_ADDRESS32 &&
	    resource->type != ACPI_RESOURCE_TYPE_ADDRESS64)
		return AE_OK;
	// Brings 16, 32 and 64 bit address records into one form, so the test below is written once.
	if (ACPI_FAILURE(acpi_resource_to_address64(resource, &address)))
		return AE_OK;
	if (address.address_length > 0 && address.resource_type == ACPI_RESOURCE_BUS_NUMBER_RANGE)
		*(int *)data = (int)address.minimum;
	return AE_OK;
}

// Gets the bus number from _CRS. The -1 start value tells "no bus range found" apart from a
// genuine bus 0 and is reported as AE_ERROR. *bus is written only on success.
static acpi_status try_get_root_bridge_busnr(acpi_handle handle, unsigned long long *bus)
{
	int busnum = -1;
	acpi_status st = acpi_walk_resources(handle, "_CRS", get_root_bridge_busnr_callback, &busnum);
	if (ACPI_FAILURE(st))
		return st;
	if (busnum == -1)
		return AE_ERROR;
	*bus = (unsigned long long)busnum;
	return AE_OK;
}

static int acpi_pci_bind(acpi_device_record *device);
static int acpi_pci_unbind(acpi_device_record *device);

static void install_bind_ops(acpi_device_record *device)
{
	device->ops.bind = acpi_pci_bind;
	device->ops.unbind = acpi_pci_unbind;
}

static bool has_prt(acpi_handle h)
{
	acpi_handle prt;
	return ACPI_SUCCESS(acpi_get_handle(h, "_PRT", &prt));
}

// A bridge's children are bound through the operations it is given here.
static int acpi_pci_bind(acpi_device_record *device)
{
	// Returns the device with a reference held, which pci_dev_put drops at the end.
	pci_dev *dev = acpi_get_pci_dev(device->handle);
	if (!dev)
		return 0;
	if (dev->subordinate)
		install_bind_ops(device);
	// Entries for a bridge describe the bus behind it, so that bus is used when there is one, else
	// the bus the device sits on.
	if (has_prt(device->handle))
		(void)acpi_pci_irq_add_prt(device->handle, dev->subordinate ? dev->subordinate : dev->bus);
	pci_dev_put(dev);
	return 0;
}

static int acpi_pci_unbind(acpi_device_record *device)
{
	pci_dev *dev = acpi_get_pci_dev(device->handle);
	if (!dev)
		return 0;
	if (dev->subordinate) {
		acpi_pci_irq_del_prt(dev->subordinate);
		device->ops.bind = nullptr;
		device->ops.unbind = nullptr;
	}
	pci_dev_put(dev);
	return 0;
}

// Binds each child through its parent's bind operation and descends if that returns 0. Binding a
// bridge gives it the operations in turn, so its own children get bound one level down. Below a
// device that is no bridge the operation is absent and the descent ends.
static void acpi_pci_bridge_scan(acpi_device_record *device)
{
	acpi_device_record *child;
	list_for_each_entry(child, &device->children, node)
		if (child->flags.bus_address && child->parent && child->parent->ops.bind &&
		    !child->parent->ops.bind(child))
			acpi_pci_bridge_scan(child);
}

// The root bus is created and walked here, once its bridge is known; its
// functions are added to the device model when the root starts.
static int acpi_pci_root_add(acpi_device_record *device)
{
	unsigned long long segment = 0, bus = 0;
	acpi_status st = acpi_evaluate_integer(device->handle, "_SEG", nullptr, &segment);
	if (ACPI_FAILURE(st) && st != AE_NOT_FOUND) {
		printk(KERN_ERR PREFIX "can't evaluate _SEG\n");
		return -ENODEV;
	}
	// The range in _CRS is preferred, and _BBN is asked only when it gives none. If _BBN does not
	// exist either, the bus is 0.
	if (ACPI_FAILURE(try_get_root_bridge_busnr(device->handle, &bus))) {
		bus = 0;
		st = acpi_evaluate_integer(device->handle, "_BBN", nullptr, &bus);
		if (ACPI_FAILURE(st) && st != AE_NOT_FOUND) {
			printk(KERN_ERR PREFIX "no bus number in _CRS and can't evaluate _BBN\n");
			return -ENODEV;
		}
	}
	auto *root = (pci_root_record *)kzalloc(sizeof(pci_root_record), GFP_KERNEL);
	if (!root)
		return -ENOMEM;
	root->device = device;
	root->segment = (u16)(segment & 0xFFFF);
	root->bus_nr = (u8)(bus & 0xFF);
	strcpy(device->pnp.device_name, "PCI Root Bridge");
	strcpy(device->pnp.device_class, "pci_bridge");
	device->driver_data = root;
	// A first report with the one feature known before the bus exists. The others are added once
	// it has been scanned.
	acpi_pci_osc_support(root, OSC_PCI_SEGMENT_GROUPS_SUPPORT);
	// Listed before the scan and the binding below, because acpi_get_pci_dev and
	// acpi_pci_find_root find a root only through this list.
	list_add_tail(&root->node, &acpi_pci_roots);
	printk(KERN_INFO PREFIX "%s [%s] (%04x:%02x)\n", device->pnp.device_name, device->pnp.bus_id, root->segment,
	       root->bus_nr);
	root->bus = pci_acpi_scan_root(device, root->segment, root->bus_nr);
	if (!root->bus) {
		printk(KERN_ERR PREFIX "Bus %04x:%02x not present in PCI namespace\n", root->segment, root->bus_nr);
		// Undoes the listing and the driver_data link before freeing, so no lookup reaches the
		// dead record.
		list_del(&root->node);
		device->driver_data = nullptr;
		kfree(root);
		return -ENODEV;
	}
	// Has to precede acpi_pci_bridge_scan, which skips children whose parent has no bind
	// operation.
	install_bind_ops(device);
	if (has_prt(device->handle))
		(void)acpi_pci_irq_add_prt(device->handle, root->bus);
	acpi_pci_bridge_scan(device);
	// Extended configuration space can only be judged from the scanned bus, so the fuller report
	// waits until here. It is left out if it would add nothing to the first one.
	u32 flags = OSC_PCI_SEGMENT_GROUPS_SUPPORT;
	if (pci_ext_cfg_avail(root->bus->self))
		flags |= OSC_EXT_PCI_CONFIG_SUPPORT;
	if (pci_msi_enabled())
		flags |= OSC_MSI_SUPPORT;
	if (flags != OSC_PCI_SEGMENT_GROUPS_SUPPORT)
		acpi_pci_osc_support(root, flags);
	return 0;
}

static int acpi_pci_root_start(acpi_device_record *device)
{
	auto *root = (pci_root_record *)device->driver_data;
	if (root && root->bus)
		pci_bus_add_devices(root->bus);
	return 0;
}

static int acpi_pci_root_remove(acpi_device_record *device, int)
{
	auto *root = (pci_root_record *)device->driver_data;
	if (root) {
		list_del(&root->node);
		kfree(root);
	}
	device->driver_data = nullptr;
	return 0;
}

static const acpi_device_id root_device_ids[] = {{"PNP0A03"}, {""}};

static acpi_driver_record acpi_pci_root_driver = {
	.name = "pci_root",
	.class_ = "pci_bridge",
	.ids = root_device_ids,
	.ops = {.add = acpi_pci_root_add, .remove = acpi_pci_root_remove, .start = acpi_pci_root_start},
};

extern "C" int __init acpi_pci_root_init(void)
{
	if (acpi_pci_disabled)
		return 0;
	if (acpi_bus_register_driver(&acpi_pci_root_driver) < 0)
		return -ENODEV;
	return 0;
}
subsys_initcall(acpi_pci_root_init);

static pci_root_record *root_by_number(unsigned int segment, unsigned int bus)
{
	pci_root_record *r;
	list_for_each_entry(r, &acpi_pci_roots, node)
		if (r->segment == segment && r->bus_nr == bus)
			return r;
	return nullptr;
}

// Passes null through, so a failed root_by_number can be fed in directly.
static acpi_handle root_handle_of(pci_root_record *r) { return r ? r->device->handle : nullptr; }

// Climbs from the handle to its root bridge, then walks down the PCI buses
// by each step's _ADR. A non-PCI object below a function has none.
extern "C" pci_dev *acpi_get_pci_dev(acpi_handle handle)
{
	enum { MAX_DEPTH = 16 };
	acpi_handle path[MAX_DEPTH];
	int depth = 0;
	acpi_handle h = handle;
	// Records the way up, the starting object first. For a function behind one bridge, path[0] is
	// the function and path[1] the bridge. More than 16 steps, or running out of parents, gives
	// null.
	while (!acpi_is_root_bridge(h)) {
		if (depth == MAX_DEPTH)
			return nullptr;
		path[depth++] = h;
		acpi_handle parent;
		if (ACPI_FAILURE(acpi_get_parent(h, &parent)))
			return nullptr;
		h = parent;
	}
	mutex_lock(&osc_lock);
	pci_root_record *root = nullptr, *r;
	list_for_each_entry(r, &acpi_pci_roots, node)
		if (r->device->handle == h)
			root = r;
	u16 segment = root ? root->segment : 0;
	u8 busnr = root ? root->bus_nr : 0;
	mutex_unlock(&osc_lock);
	if (!root)
		return nullptr;
	pci_bus *bus = pci_find_bus(segment, busnr);
	pci_dev *dev = nullptr;
	// Consumes the path from the end, so the object nearest the root is looked up first. If handle
	// is itself the root bridge, the path is empty and the result is null.
	while (bus && depth > 0) {
		acpi_handle step = path[--depth];
		unsigned long long adr = 0;
		if (ACPI_FAILURE(acpi_evaluate_integer(step, "_ADR", nullptr, &adr)))
			break;
		// _ADR holds the device number in its high word and the function in the low bits, so
		// 0x001F0002 becomes 0x1F << 3 | 2 = 0xFA.
		unsigned int devfn = (unsigned int)(((adr >> 16) & 0xFFFF) << 3 | (adr & 7));
		dev = pci_get_slot(bus, devfn & 0xFF);
		// At the requested object the reference from pci_get_slot passes to the caller, who must
		// drop it with pci_dev_put.
		if (!dev || step == handle)
			return dev;
		// The subordinate bus is read before the reference is dropped. A device that is no bridge
		// has none, which ends the loop with null.
		bus = dev->subordinate;
		pci_dev_put(dev);
		dev = nullptr;
	}
	return nullptr;
}

// Sub-drivers hear of every root, present and (through their add) to come.
static acpi_pci_root_client *sub_driver;

// Appends the driver to the end of the chain and calls its add for each root listed now. Returns
// the number of those calls, or 0 if it has no add. The structure itself is the chain link, so it
// must stay in place until it is unregistered.
extern "C" int acpi_pci_register_driver(acpi_pci_root_client *driver)
{
	driver->next = nullptr;
	// Walking a pointer to the link, not to the entry, makes an empty chain no special case.
	acpi_pci_root_client **pptr = &sub_driver;
	while (*pptr)
		pptr = &(*pptr)->next;
	*pptr = driver;
	if (!driver->add)
		return 0;
	int n = 0;
	pci_root_record *r;
	list_for_each_entry(r, &acpi_pci_roots, node) {
		driver->add(r->device->handle);
		n++;
	}
	return n;
}

extern "C" void acpi_pci_unregister_driver(acpi_pci_root_client *driver)
{
	acpi_pci_root_client **pptr;
	for (pptr = &sub_driver; *pptr; pptr = &(*pptr)->next)
		if (*pptr == driver)
			break;
	// Unregistering a driver that is not on the chain is a fatal caller error.
	BUG_ON(!*pptr);
	*pptr = (*pptr)->next;
	// The driver is off the chain by now; its remove, if it has one, is called for each listed
	// root.
	if (!driver->remove)
		return;
	pci_root_record *r;
	list_for_each_entry(r, &acpi_pci_roots, node)
		driver->remove(r->device->handle);
}
