// A host bridge's _CRS windows as its root bus's resources under
// "pci=use_crs": which descriptors count, their flags and offsets, the
// window limit and conflicts in the resource trees.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "acpi/acpi_bus.h"
#include "acpi/acpi_resource.h"
#include "arch/x86/pci/pci_x86.h"
#include "host_support.h"
#include "vorix/ioport.h"
#include "vorix/pci.h"
#include "vorix/slab.h"

// The stubs replace the ACPI walker and the bus code, so that pci_acpi_scan_root and
// pci_mmcfg_acpi_reserved run on descriptors written by each test. A test fills crs, scans, and
// reads the windows from test_bus; acpi_walk_resources hands the callback whatever crs holds at
// that moment. For searches by identifier, acpi_get_devices first loads each device's descriptors
// into crs, so a walk made from its callback sees that device's own. Between scans
// release_test_bus frees what the last scan attached to the bus.
static std::vector<acpi_resource> crs;
// Devices by hardware identifier, each with its _CRS, and the identifiers
// searched.
static std::map<std::string, std::vector<std::vector<acpi_resource>>> devices_by_hid;
// Repeated searches are kept, so its size tells how many lookups a query made.
static std::vector<std::string> searched;
static pci_bus test_bus;
static int scans;

extern "C" {
unsigned int pci_probe;
const pci_ops pci_root_ops = {};
pci_bus *pci_find_bus(int, int) { return nullptr; }
// The root bus lives for ever in the kernel; here each scan replaces it.
static void release_test_bus()
{
	kfree(test_bus.sysdata);
	// A bus that kept the whole trees points at the global ioport_resource, which must not be
	// freed. Otherwise slot 0 stands for the allocation: its name and then the resource are freed
	// once, and the other slots are left alone.
	if (test_bus.resource[0] && test_bus.resource[0] != &ioport_resource) {
		kfree(test_bus.resource[0]->name);
		kfree(test_bus.resource[0]);
	}
	test_bus = {};
}
pci_bus *pci_create_bus(device *, int bus, const pci_ops *, void *sysdata)
{
	// Has to come before the fields are overwritten, or the pointers to the previous scan's
	// allocations would be lost.
	release_test_bus();
	test_bus.number = (unsigned char)bus;
	test_bus.sysdata = sysdata;
	// A new bus starts with the whole I/O and memory trees; finding them still there later means
	// that no window replaced them.
	test_bus.resource[0] = &ioport_resource;
	test_bus.resource[1] = &iomem_resource;
	return &test_bus;
}
unsigned int pci_scan_child_bus(pci_bus *bus)
{
	scans++;
	return bus->number;
}
const char *dev_name(const device *) { return "0000:00"; }
acpi_status acpi_walk_resources(acpi_handle, const char *name, acpi_walk_resource_callback cb, void *context)
{
	EXPECT_STREQ(name, "_CRS");
	// A failing callback ends the walk, yet the walk itself still reports AE_OK.
	for (auto &r : crs)
		if (ACPI_FAILURE(cb(&r, context)))
			break;
	return AE_OK;
}
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback cb, void *context, void **ret)
{
	searched.push_back(hid);
	// Looking up an unknown identifier creates an empty list, so the callback is not run for it.
	for (auto &d : devices_by_hid[hid]) {
		crs = d;
		if (cb(&d, 0, context, ret) == AE_CTRL_TERMINATE)
			break;
	}
	return AE_OK;
}
acpi_status acpi_resource_to_address64(acpi_resource *r, acpi_resource_address64 *out)
{
	// Interrupt and fixed-memory descriptors are no address ranges and give AE_TYPE. The three
	// address widths share one plain copy, because window() fills the 64-bit member whatever the
	// type says.
	if (r->type != ACPI_RESOURCE_TYPE_ADDRESS16 && r->type != ACPI_RESOURCE_TYPE_ADDRESS32 &&
	    r->type != ACPI_RESOURCE_TYPE_ADDRESS64)
		return AE_TYPE;
	*out = r->data.address64;
	return AE_OK;
}
}

static acpi_resource window(u8 type, u64 min, u64 len, u8 info = 0, u64 offset = 0, u8 producer = ACPI_PRODUCER)
{
	acpi_resource r = {};
	r.type = ACPI_RESOURCE_TYPE_ADDRESS32;
	r.data.address64.resource_type = type;
	r.data.address64.producer_consumer = producer;
	r.data.address64.info = info;
	r.data.address64.minimum = min;
	// The end is inclusive. A length of 0 puts the maximum one below the minimum, for example
	// 0xDFFFFFFF for a start of 0xE0000000.
	r.data.address64.maximum = min + len - 1;
	r.data.address64.address_length = len;
	r.data.address64.translation_offset = offset;
	return r;
}

class PciCrs : public ::testing::Test {
protected:
	void SetUp() override
	{
		crs.clear();
		scans = 0;
		// Earlier windows were freed without being released from the trees, so the child links are
		// dropped here before anything follows them.
		ioport_resource.child = nullptr;
		iomem_resource.child = nullptr;
		pci_probe = PCI_USE__CRS;
		host_log_take();
	}
	void TearDown() override { release_test_bus(); }
	pci_bus *scan()
	{
		static acpi_device_record dev;
		return pci_acpi_scan_root(&dev, 0, 0);
	}
	static std::string span(const resource *r)
	{
		char buf[64];
		snprintf(buf, sizeof(buf), "%llx-%llx %s%s", (unsigned long long)r->start, (unsigned long long)r->end,
			 r->flags & IORESOURCE_IO ? "io" : "mem", r->flags & IORESOURCE_PREFETCH ? " pref" : "");
		return buf;
	}
};

TEST_F(PciCrs, ProducerRangesBecomeTheRootBusWindows)
{
	acpi_resource bus_range = window(ACPI_RESOURCE_BUS_NUMBER_RANGE, 0, 0x100);
	acpi_resource irq = {};
	irq.type = ACPI_RESOURCE_TYPE_IRQ;
	// The second I/O range ends at 0xD00 + 0xF300 - 1 = 0xFFFF. Of the info values, 3 << 1 makes a
	// window prefetchable and 1 << 1 does not. The translation offset moves 0x1000 to 0x80001000.
	crs = {bus_range,
	       irq,
	       window(ACPI_RESOURCE_IO_RANGE, 0, 0xCF8),
	       window(ACPI_RESOURCE_IO_RANGE, 0xD00, 0xF300),
	       window(ACPI_RESOURCE_MEMORY_RANGE, 0xA0000, 0x20000, 1 << 1),
	       window(ACPI_RESOURCE_MEMORY_RANGE, 0xC0000000, 0x10000000, 3 << 1),
	       window(ACPI_RESOURCE_MEMORY_RANGE, 0x1000, 0x1000, 0, 0x80000000),
	       window(ACPI_RESOURCE_MEMORY_RANGE, 0xE0000000, 0, 0),
	       window(ACPI_RESOURCE_MEMORY_RANGE, 0xE0000000, 0x1000, 0, 0, ACPI_CONSUMER)};
	pci_bus *bus = scan();
	ASSERT_EQ(bus, &test_bus);
	EXPECT_EQ(scans, 1) << "the bus is walked after its windows are set";
	std::vector<std::string> got;
	for (auto *r : bus->resource)
		if (r)
			got.push_back(span(r));
	EXPECT_EQ(got, (std::vector<std::string>{"0-cf7 io", "d00-ffff io", "a0000-bffff mem", "c0000000-cfffffff mem pref",
						  "80001000-80001fff mem"}))
		<< "bus numbers, interrupts, empty ranges and consumers are no windows; the offset moves the window";
	EXPECT_STREQ(bus->resource[0]->name, "PCI Bus 0000:00");
	// A parent shows that the window was really entered into the tree, not just attached to the
	// bus.
	EXPECT_EQ(bus->resource[0]->parent, &ioport_resource);
	EXPECT_EQ(bus->resource[2]->parent, &iomem_resource);
}

TEST_F(PciCrs, WithoutTheOptionOrAnyWindowTheBusKeepsTheWholeTrees)
{
	crs = {window(ACPI_RESOURCE_IO_RANGE, 0, 0xCF8)};
	pci_probe = 0;
	pci_bus *bus = scan();
	EXPECT_EQ(bus->resource[0], &ioport_resource);
	EXPECT_EQ(bus->resource[1], &iomem_resource);
	pci_probe = PCI_USE__CRS;
	// With the option on, a bus number range alone yields no window, so the result is the same as
	// with the option off.
	crs = {window(ACPI_RESOURCE_BUS_NUMBER_RANGE, 0, 0x100)};
	bus = scan();
	EXPECT_EQ(bus->resource[0], &ioport_resource);
	EXPECT_EQ(bus->resource[1], &iomem_resource);
}

TEST_F(PciCrs, ConflictsAndWindowsPastTheLimitAreSkipped)
{
	// Static because the I/O tree still points at it after the test returns, until SetUp clears
	// the tree.
	static resource taken = {0x2000, 0x2fff, "taken", IORESOURCE_IO};
	ASSERT_EQ(request_resource(&ioport_resource, &taken), 0);
	// 0x2800-0x37ff overlaps the upper half of the taken range, so the request fails and is
	// logged.
	crs = {window(ACPI_RESOURCE_IO_RANGE, 0x2800, 0x1000)};
	// The windows lie 1 MiB apart and do not overlap, so only the limit can stop one: sixteen fit,
	// and the seventeenth, at 0x1100000, is refused.
	for (int i = 0; i < 17; i++)
		crs.push_back(window(ACPI_RESOURCE_MEMORY_RANGE, 0x100000ull * (i + 1), 0x1000));
	pci_bus *bus = scan();
	int n = 0;
	for (auto *r : bus->resource)
		if (r && r != &iomem_resource && r != &ioport_resource)
			n++;
	EXPECT_EQ(n, 16);
	EXPECT_EQ(span(bus->resource[0]), "100000-100fff mem") << "the conflicting window takes no slot";
	std::string log = host_log_take();
	EXPECT_NE(log.find("PCI: Failed to allocate 0x2800-0x37ff from PCI IO for PCI Bus 0000:00\n"), std::string::npos)
		<< log;
	EXPECT_NE(log.find("PCI: Failed to allocate 0x1100000-0x1100fff from PCI mem for PCI Bus 0000:00 due to _CRS "
			   "returning more than 16 resource descriptors\n"),
		  std::string::npos)
		<< log;
}

static acpi_resource fixed32(u32 base, u32 len)
{
	acpi_resource r = {};
	r.type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
	r.data.fixed_memory32.address = base;
	r.data.fixed_memory32.address_length = len;
	return r;
}

// An MMCONFIG window counts as reserved by the motherboard when one memory
// descriptor of a PNP0C01 device (else of a PNP0C02 one) holds all of it.
TEST(McfgMotherboard, OneMemoryDescriptorMustHoldTheWholeWindow)
{
	// The end is exclusive: 0xb0000000 + 0x10000000 covers an end of 0xc0000000 but not one byte
	// more, and two adjoining halves are not added up. One search means that PNP0C01 settled it,
	// two that PNP0C02 was tried as well. Unlike the root bus windows, a consumer range counts
	// here.
	struct {
		std::vector<acpi_resource> c01, c02;
		u64 start, end;
		int reserved;
		size_t searches;
	} rows[] = {
		{{fixed32(0xb0000000, 0x10000000)}, {}, 0xb0000000, 0xc0000000, 1, 1},
		{{fixed32(0xb0000000, 0x10000000)}, {}, 0xb0000000, 0xc0000001, 0, 2},
		{{fixed32(0xb0000000, 0x08000000), fixed32(0xb8000000, 0x08000000)}, {}, 0xb0000000, 0xc0000000, 0, 2},
		// A descriptor reaching 4 GiB sums to 0 in 32 bits.
		{{fixed32(0xf0000000, 0x10000000)}, {}, 0xf0000000, 0xf1000000, 0, 2},
		{{fixed32(0xa0000000, 0x1000)}, {window(ACPI_RESOURCE_MEMORY_RANGE, 0xe0000000, 0x10000000)}, 0xe0000000,
		 0xf0000000, 1, 2},
		{{}, {window(ACPI_RESOURCE_IO_RANGE, 0xe0000000, 0x10000000)}, 0xe0000000, 0xf0000000, 0, 2},
		{{}, {window(ACPI_RESOURCE_MEMORY_RANGE, 0xe0000000, 0x10000000, 0, 0, ACPI_CONSUMER)}, 0xe0000000, 0xe1000000,
		 1, 2},
	};
	int i = 0;
	for (auto &r : rows) {
		devices_by_hid.clear();
		searched.clear();
		// An identifier without descriptors gets no device at all, rather than a device with an
		// empty list.
		if (!r.c01.empty())
			devices_by_hid["PNP0C01"] = {r.c01};
		if (!r.c02.empty())
			devices_by_hid["PNP0C02"] = {r.c02};
		EXPECT_EQ(pci_mmcfg_acpi_reserved(r.start, r.end), r.reserved) << "row " << i;
		EXPECT_EQ(searched.size(), r.searches) << "row " << i;
		i++;
	}
	// This test has no fixture to reset the shared tables, so it empties them itself.
	devices_by_hid.clear();
	crs.clear();
}
