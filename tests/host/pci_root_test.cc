// The ACPI host-bridge driver over a small fake namespace: the root's bus
// number from _CRS or _BBN, the binding of the ACPI devices below it to PCI
// functions with their _PRT tables, and the _OSC support it announces.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "acpi/acpi_bus.h"
#include "acpi/acpi_osc.h"
#include "acpi/acpi_pci.h"
#include "acpi/acpi_resource.h"
#include "host_support.h"
#include "vorix/acpi.h"
#include "vorix/errno.h"
#include "vorix/pci.h"
#include "vorix/slab.h"

// Runs the host-bridge driver against linked-in fakes of the ACPI and PCI calls it makes. An
// acpi_handle here is a pointer to a fake_obj, so a test shapes the firmware by filling an
// object's maps, method set and resource list, and the fakes answer from those. Calls leave their
// traces in file-level variables such as prt_calls, osc_calls and scanned_bus, which the tests
// compare. SetUp clears that shared state, links the device tree and registers the driver; add()
// then publishes the buses before it enters the driver, and a successful add is followed by a
// remove before the next one.
struct fake_obj {
	std::string name, hid;
	fake_obj *parent = nullptr;
	std::map<std::string, unsigned long long> ints;
	std::map<std::string, acpi_status> fails;
	std::set<std::string> methods;
	std::vector<acpi_resource> crs;
	acpi_device_record *dev = nullptr;
};

static std::vector<std::string> prt_calls;
static std::vector<std::vector<u32>> osc_calls;
static std::map<int, pci_bus *> buses;
static std::vector<pci_dev *> functions;
static acpi_driver_record *root_driver;
// scanned_bus stays -1 until a scan is requested; dev_refs is lookups minus puts, so it must end
// at zero.
static int scanned_bus = -1, dev_refs;
static bool ext_cfg, msi;

static fake_obj *obj(acpi_handle h) { return (fake_obj *)h; }

extern "C" {
int acpi_pci_disabled;
int acpi_pci_root_init(void);
acpi_status acpi_evaluate_integer(acpi_handle h, const char *name, acpi_object_list *, unsigned long long *out)
{
	auto *o = obj(h);
	// An injected failure wins over a stored value, and *out is untouched on either error path.
	if (o->fails.count(name))
		return o->fails[name];
	if (!o->ints.count(name))
		return AE_NOT_FOUND;
	*out = o->ints[name];
	return AE_OK;
}
// The object's own handle stands for its method's, so a fake later given either one can still read
// the object's name.
acpi_status acpi_get_handle(acpi_handle h, const char *name, acpi_handle *out)
{
	if (!h || !obj(h)->methods.count(name))
		return AE_NOT_FOUND;
	*out = h;
	return AE_OK;
}
acpi_status acpi_walk_resources(acpi_handle h, const char *name, acpi_walk_resource_callback cb, void *context)
{
	auto *o = obj(h);
	if (o->fails.count(name))
		return o->fails[name];
	// Resources filled in without "_CRS" in methods are not walked: presence of the method and its
	// contents are set separately.
	if (!o->methods.count(name))
		return AE_NOT_FOUND;
	// A failing status from the callback ends the walk early, yet the walk itself still reports
	// AE_OK.
	for (auto &r : o->crs)
		if (ACPI_FAILURE(cb(&r, context)))
			break;
	return AE_OK;
}
acpi_status acpi_resource_to_address64(acpi_resource *r, acpi_resource_address64 *out)
{
	*out = r->data.address64;
	return AE_OK;
}
// Firmware grants hot-plug control only.
acpi_status acpi_run_osc(acpi_handle, acpi_osc_context *context)
{
	auto *cap = (u32 *)context->cap.pointer;
	osc_calls.push_back({cap[0], cap[1], cap[2]});
	// Nothing here keeps this pointer, so the three-dword buffer belongs to the caller once it is
	// in context->ret.
	auto *ret = (u32 *)kmalloc(12, GFP_KERNEL);
	ret[0] = 0;
	ret[1] = cap[1];
	// A request for 0x1F comes back as 0x01, the hot-plug bit alone.
	ret[2] = cap[2] & OSC_PCI_EXPRESS_NATIVE_HP_CONTROL;
	context->ret = {12, ret};
	return AE_OK;
}
int acpi_bus_get_device(acpi_handle h, acpi_device_record **d)
{
	if (!h || !obj(h)->dev)
		return -ENODEV;
	*d = obj(h)->dev;
	return 0;
}
// The loop stops at the empty id before comparing, so an object built without a hid matches no
// list.
int acpi_match_device_ids(acpi_device_record *d, const acpi_device_id *ids)
{
	for (; ids->id[0]; ids++)
		if (obj(d->handle)->hid == ids->id)
			return 0;
	return -ENOENT;
}
acpi_status acpi_get_object_info(acpi_handle, acpi_device_info **) { return AE_NOT_FOUND; }
acpi_status acpi_get_devices(const char *, acpi_walk_callback, void *, void **) { return AE_OK; }
acpi_status acpi_get_parent(acpi_handle h, acpi_handle *parent)
{
	if (!obj(h)->parent)
		return AE_NULL_ENTRY;
	*parent = obj(h)->parent;
	return AE_OK;
}
int acpi_bus_register_driver(acpi_driver_record *driver)
{
	root_driver = driver;
	return 0;
}
pci_bus *pci_acpi_scan_root(acpi_device_record *, int, int busnum)
{
	// Recorded before the lookup, so a test sees which number was asked for even when no such bus
	// exists.
	scanned_bus = busnum;
	return buses.count(busnum) ? buses[busnum] : nullptr;
}
void pci_bus_add_devices(pci_bus *) {}
pci_bus *pci_find_bus(int, int busnr) { return buses.count(busnr) ? buses[busnr] : nullptr; }
pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn)
{
	for (auto *d : functions)
		if (d->bus == bus && d->devfn == devfn) {
			// A hit takes a reference that the caller must drop with pci_dev_put; a miss takes
			// none.
			dev_refs++;
			return d;
		}
	return nullptr;
}
void pci_dev_put(pci_dev *d)
{
	if (d)
		dev_refs--;
}
int acpi_pci_irq_add_prt(acpi_handle h, pci_bus *bus)
{
	prt_calls.push_back(obj(h)->name + " bus " + std::to_string(bus->number));
	return 0;
}
void acpi_pci_irq_del_prt(pci_bus *bus) { prt_calls.push_back("del bus " + std::to_string(bus->number)); }
int pci_msi_enabled(void) { return msi; }
bool pci_ext_cfg_avail(pci_dev *) { return ext_cfg; }
}

// The range is inclusive: bus_range(0x20, 0x10) covers 0x20 to 0x2f. A length of 0 gives a maximum
// one below the minimum, which is how the tests make an empty range.
static acpi_resource bus_range(u64 min, u64 len, u8 type = ACPI_RESOURCE_BUS_NUMBER_RANGE)
{
	acpi_resource r = {};
	r.type = ACPI_RESOURCE_TYPE_ADDRESS16;
	r.data.address64.resource_type = type;
	r.data.address64.minimum = min;
	r.data.address64.maximum = min + len - 1;
	r.data.address64.address_length = len;
	return r;
}

// PCI0 with a bridge at 1e.0 (buses 2 below it, a function 00.0 there with
// a child of its own) and a disk function at 1f.2 with a non-PCI child.
class PciRoot : public ::testing::Test {
protected:
	fake_obj root{"PCI0", "PNP0A03"}, bridge{"BR1E"}, behind{"SLT0"}, sata{"SATA"}, disk{"DSK0"};
	acpi_device_record root_dev = {}, bridge_dev = {}, behind_dev = {}, sata_dev = {}, disk_dev = {};
	pci_bus bus0 = {}, bus2 = {};
	pci_dev br = {}, f_behind = {}, f_sata = {};

	// Parents must be linked before their children, because linking initialises the object's own
	// child list and would drop children already on it.
	static void link(fake_obj &o, acpi_device_record &d, fake_obj *parent, acpi_device_record *pd, bool addr)
	{
		o.parent = parent;
		o.dev = &d;
		d.handle = &o;
		d.parent = pd;
		INIT_LIST_HEAD(&d.children);
		d.flags.bus_address = addr;
		if (pd)
			list_add_tail(&d.node, &pd->children);
	}
	void SetUp() override
	{
		prt_calls.clear();
		osc_calls.clear();
		buses.clear();
		functions.clear();
		scanned_bus = -1;
		dev_refs = 0;
		ext_cfg = msi = false;
		link(root, root_dev, nullptr, nullptr, false);
		link(bridge, bridge_dev, &root, &root_dev, true);
		link(behind, behind_dev, &bridge, &bridge_dev, true);
		link(sata, sata_dev, &root, &root_dev, true);
		link(disk, disk_dev, &sata, &sata_dev, true);
		// _ADR holds the device in its high half and the function in its low half: 0x1E0000 is
		// 1e.0, and 0x1F0002 below is 1f.2. The devfn values set further down must agree, or the
		// lookup by slot finds nothing.
		bridge.ints["_ADR"] = 0x1E0000;
		behind.ints["_ADR"] = 0;
		sata.ints["_ADR"] = 0x1F0002;
		disk.ints["_ADR"] = 0;
		bus2.number = 2;
		bus2.self = &br;
		br = {};
		br.bus = &bus0;
		br.devfn = 0x1E << 3;
		br.subordinate = &bus2;
		// devfn stays 0, which matches the _ADR of SLT0 on bus 2.
		f_behind = {};
		f_behind.bus = &bus2;
		f_sata = {};
		f_sata.bus = &bus0;
		f_sata.devfn = 0x1F << 3 | 2;
		functions = {&br, &f_behind, &f_sata};
		host_log_take();
		ASSERT_EQ(acpi_pci_root_init(), 0);
	}
	// busnr is the number the test expects the driver to choose; bus0 is published under it so
	// that the scan can succeed.
	int add(int busnr = 0)
	{
		bus0.number = (unsigned char)busnr;
		buses[busnr] = &bus0;
		buses[2] = &bus2;
		return root_driver->ops.add(&root_dev);
	}
	void TearDown() override
	{
		if (root_dev.driver_data)
			root_driver->ops.remove(&root_dev, 0);
		// Checked after the remove, so references the driver holds until then are counted as
		// returned.
		EXPECT_EQ(dev_refs, 0) << "every PCI device looked up is put back";
	}
};

TEST_F(PciRoot, BusNumberComesFromTheLastBusRangeOfCrsElseBbn)
{
	struct row {
		const char *what;
		std::vector<acpi_resource> crs;
		bool has_crs;
		// AE_OK in these two fields means that no failure is injected.
		acpi_status crs_fails, bbn_fails;
		// A bbn of -1 leaves _BBN out of the object; a want of -1 means add must fail before any
		// scan.
		int bbn, want;
		const char *log;
	} rows[] = {
		{"two ranges: the second's minimum", {bus_range(0x10, 8), bus_range(0x20, 0x10)}, true, AE_OK, AE_OK, 5, 0x20, ""},
		{"an empty range and other windows do not count",
		 {bus_range(0x30, 0), bus_range(0x40, 0x10, ACPI_RESOURCE_IO_RANGE)}, true, AE_OK, AE_OK, 7, 7, ""},
		{"no _CRS: _BBN", {}, false, AE_OK, AE_OK, 0x41, 0x41, ""},
		{"a failing _CRS: _BBN", {bus_range(0x10, 8)}, true, AE_ERROR, AE_OK, 3, 3, ""},
		{"neither: bus 0", {}, false, AE_OK, AE_OK, -1, 0, ""},
		{"_BBN fails", {}, false, AE_OK, AE_ERROR, -1, -1, "ACPI: no bus number in _CRS and can't evaluate _BBN\n"},
	};
	for (auto &r : rows) {
		root.crs = r.crs;
		root.methods.clear();
		root.fails.clear();
		root.ints.clear();
		if (r.has_crs)
			root.methods.insert("_CRS");
		// "_CRS" stays in methods, but the injected error is looked at first, so the 0x10 range of
		// that row is not seen and _BBN's 3 is used.
		if (r.crs_fails != AE_OK)
			root.fails["_CRS"] = r.crs_fails;
		if (r.bbn_fails != AE_OK)
			root.fails["_BBN"] = r.bbn_fails;
		if (r.bbn >= 0)
			root.ints["_BBN"] = (unsigned long long)r.bbn;
		scanned_bus = -1;
		int ret = add(r.want < 0 ? 0 : r.want);
		EXPECT_EQ(ret, r.want < 0 ? -ENODEV : 0) << r.what;
		EXPECT_EQ(scanned_bus, r.want) << r.what;
		std::string log = host_log_take();
		if (r.want >= 0) {
			char line[64];
			snprintf(line, sizeof(line), "ACPI: PCI Root Bridge [] (0000:%02x)\n", r.want);
			EXPECT_NE(log.find(line), std::string::npos) << r.what << ": " << log;
		} else {
			EXPECT_NE(log.find(r.log), std::string::npos) << r.what << ": " << log;
		}
		// The next row adds the same device again, so its root must be gone first; a failed add
		// may have left none.
		if (root_dev.driver_data)
			root_driver->ops.remove(&root_dev, 0);
		prt_calls.clear();
	}
}

TEST_F(PciRoot, ChildrenAreBoundToTheirFunctionsWithTheirPrt)
{
	root.methods = {"_PRT"};
	bridge.methods = {"_PRT"};
	sata.methods = {"_PRT"};
	// DSK0 gets a table too, so its absence from prt_calls shows that it was passed over as a
	// non-PCI device, not for want of a _PRT.
	disk.methods = {"_PRT"};
	ASSERT_EQ(add(), 0);
	EXPECT_EQ(prt_calls, (std::vector<std::string>{"PCI0 bus 0", "BR1E bus 2", "SATA bus 0"}))
		<< "a bridge's table is for the bus below it, a function's for its own, a non-PCI child has none";
	EXPECT_NE(root_dev.ops.bind, nullptr);
	EXPECT_NE(bridge_dev.ops.bind, nullptr) << "a bridge binds its own children";
	EXPECT_EQ(sata_dev.ops.bind, nullptr);
	EXPECT_EQ(behind_dev.ops.bind, nullptr);
	// The disk's parent function has no subordinate bus, so there is no bus on which to look up
	// its _ADR of 0.
	EXPECT_EQ(acpi_get_pci_dev(&disk), nullptr);
	pci_dev *d = acpi_get_pci_dev(&behind);
	EXPECT_EQ(d, &f_behind);
	pci_dev_put(d);

	// A device found later is bound by its parent; unbinding a bridge drops its bus's table.
	prt_calls.clear();
	// SLT0 had no _PRT during add, so its entry below can come only from this later bind.
	behind.methods = {"_PRT"};
	EXPECT_EQ(bridge_dev.ops.bind(&behind_dev), 0);
	EXPECT_EQ(bridge_dev.ops.unbind(&bridge_dev), 0);
	EXPECT_EQ(prt_calls, (std::vector<std::string>{"SLT0 bus 2", "del bus 2"}));
	EXPECT_EQ(bridge_dev.ops.bind, nullptr);
}

TEST_F(PciRoot, SupportIsAnnouncedAgainAfterTheScanOnlyWhenItGrew)
{
	struct row {
		bool ext_cfg, msi;
		// Each inner list is one _OSC evaluation: query flag, support bits, control bits. Extended
		// configuration space adds 0x01 and MSI adds 0x10 to the base 0x08, giving 0x09 and 0x19.
		// With neither, nothing grew and a single evaluation is expected.
		std::vector<std::vector<u32>> want;
	} rows[] = {
		{false, false, {{1, 0x08, 0x1F}}},
		{true, false, {{1, 0x08, 0x1F}, {1, 0x09, 0x1F}}},
		{true, true, {{1, 0x08, 0x1F}, {1, 0x19, 0x1F}}},
	};
	root.methods = {"_OSC"};
	for (auto &r : rows) {
		ext_cfg = r.ext_cfg;
		msi = r.msi;
		osc_calls.clear();
		ASSERT_EQ(add(), 0);
		EXPECT_EQ(osc_calls, r.want) << "ext " << r.ext_cfg << " msi " << r.msi;
		root_driver->ops.remove(&root_dev, 0);
	}
	// Only hot-plug was offered: AER is refused without a second evaluation.
	ext_cfg = msi = false;
	ASSERT_EQ(add(), 0);
	// Drops the announcement made by add, so only evaluations caused by the control requests are
	// counted.
	osc_calls.clear();
	EXPECT_EQ(acpi_pci_osc_control_set(&root, OSC_PCI_EXPRESS_AER_CONTROL), AE_SUPPORT);
	EXPECT_TRUE(osc_calls.empty());
	EXPECT_EQ(acpi_pci_osc_control_set(&root, OSC_PCI_EXPRESS_NATIVE_HP_CONTROL), AE_OK);
	EXPECT_EQ(acpi_pci_osc_control_set(&root, OSC_PCI_EXPRESS_NATIVE_HP_CONTROL), AE_OK);
	// The leading 0 marks a real request instead of a query. Two calls for the same bit leave one
	// entry, because the second is answered from what was already granted.
	EXPECT_EQ(osc_calls, (std::vector<std::vector<u32>>{{0, 0x08, 0x01}})) << "a granted bit is not asked for again";
}
