// The chipset interrupt routers over a fixture router function: which
// driver takes which chipset, where each keeps a link's line (nybbles of
// its configuration space or an index port) and the links they refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"
#include "vorix/pci.h"
#include "arch/x86/pci/pci_x86.h"

namespace {
u8 space[256];
u8 ports[0x1000];	/* data behind the index ports */
u8 index_24, index_c00;
int fx_read(pci_bus *, unsigned int, int where, int size, u32 *val)
{
	u32 v = 0;
	std::memcpy(&v, &space[where], (size_t)size);
	*val = v;
	return 0;
}
int fx_write(pci_bus *, unsigned int, int where, int size, u32 val)
{
	std::memcpy(&space[where], &val, (size_t)size);
	return 0;
}
const pci_ops fx_ops = {.read = fx_read, .write = fx_write};
}  // namespace

extern "C" {
extern u8 (*host_inb)(u16 port);
extern void (*host_outb)(u8 v, u16 port);
int host_warnings;
void warn_slowpath_null(const char *, int) { host_warnings++; }
const char *dev_name(const device *dev) { return dev->kobj.name; }
pci_dev *pci_get_device(unsigned int, unsigned int, pci_dev *) { return nullptr; }
void pci_dev_put(pci_dev *) {}
}

TEST(PirqRouters, EachChipsetKeepsItsLinksWhereItsDriverLooks)
{
	struct {
		u16 vendor, device, own_device;	/* the table's router, the function's own */
		const char *name;
		int link, reg;
		u8 before;
		int got, line;
		u8 after;
	} rows[] = {
		{0x8086, 0x7000, 0x7000, "PIIX/ICH", 0x61, 0x61, 0x0b, 11, 10, 0x0a},
		{0x8086, 0x7000, 0x7000, "PIIX/ICH", 0x62, 0x62, 0x80, 0, 5, 0x05},
		// ALI: line codes both ways (code 3 is line 10; line 11 is code 9).
		{0x10b9, 0x1533, 0x1533, "ALI", 3, 0x49, 0x53, 10, 11, 0x59},
		{0x1283, 0xe886, 0xe886, "ITE", 1, 0x43, 0x7f, 7, 9, 0x9f},
		{0x1106, 0x0586, 0x0586, "VIA", 1, 0x56, 0x3c, 3, 5, 0x5c},
		// A 586 named by the table in front of a 686 uses the 686's map.
		{0x1106, 0x0586, 0x0686, "VIA", 4, 0x57, 0xa1, 10, 12, 0xc1},
		{0x1045, 0xc700, 0xc700, "OPTI", 0x20, 0xb9, 0x4e, 14, 3, 0x43},
		{0x1039, 0x0008, 0x0008, "SIS", 2, 0x42, 0x8f, 0, 0, 0x80},
		{0x1039, 0x0008, 0x0008, "SIS", 0x62, 0x62, 0x7b, 11, 9, 0x79},
		{0x1078, 0x0002, 0x0002, "NatSemi", 1, 0x5c, 0x61, 6, 4, 0x41},
		{0x1004, 0x0102, 0x0102, "VLSI 82C534", 3, 0x75, 0x2d, 13, 15, 0x2f},
		{0x1022, 0x7413, 0x7413, "AMD766", 2, 0x56, 0xb7, 11, 5, 0x57},
		{0x1022, 0x740b, 0x740b, "AMD756", 5, 0x56, 0xb7, 0, 5, 0xb7},
	};
	pci_bus bus = {};
	bus.ops = &fx_ops;
	for (auto &r : rows) {
		std::memset(space, 0, sizeof(space));
		pci_dev router = {};
		router.bus = &bus;
		router.vendor = r.vendor;
		router.device = r.own_device;
		router.dev.kobj.name = "0000:00:07.0";
		irq_router ir = {};
		ASSERT_EQ(pirq_router_probe(&ir, &router, r.vendor, r.device), 1) << r.name;
		EXPECT_STREQ(ir.name, r.name);
		space[r.reg] = r.before;
		EXPECT_EQ(ir.get(&router, nullptr, r.link), r.got) << r.name << " link " << r.link;
		EXPECT_EQ(ir.set(&router, nullptr, r.link, r.line), 1) << r.name;
		EXPECT_EQ(space[r.reg], r.after) << r.name << " link " << r.link;
	}
	EXPECT_NE(host_log_take().find("pci 0000:00:07.0: AMD756: dev [1022:740b], router PIRQ 5 set IRQ 5\n"),
		  std::string::npos);

	pci_dev router = {};
	router.bus = &bus;
	router.dev.kobj.name = "0000:00:07.0";
	irq_router ir = {};
	// Refusals: ALI has no code for line 2, VLSI links above 8 escape.
	router.vendor = 0x10b9;
	router.device = 0x1563;
	ASSERT_EQ(pirq_router_probe(&ir, &router, 0, 0), 1);
	space[0x48] = 0x11;
	EXPECT_EQ(ir.set(&router, nullptr, 1, 2), 0);
	EXPECT_EQ(space[0x48], 0x11);
	router.vendor = 0x1004;
	router.device = 0x0102;
	ASSERT_EQ(pirq_router_probe(&ir, &router, 0, 0), 1);
	int warned = host_warnings;
	EXPECT_EQ(ir.get(&router, nullptr, 9), 0);
	EXPECT_EQ(ir.set(&router, nullptr, 9, 5), 0);
	EXPECT_EQ(host_warnings, warned + 1) << "one warning for the escapes";
	EXPECT_NE(host_log_take().find("pci 0000:00:07.0: VLSI router PIRQ escape (9)\n"), std::string::npos);
	// Unknown chipsets and devices of a known maker are not taken.
	router.vendor = 0x1106;
	router.device = 0x1234;
	EXPECT_EQ(pirq_router_probe(&ir, &router, 0x1039, 0x0009), 0);
}

TEST(PirqRouters, IndexPortRouters)
{
	host_outb = [](u8 v, u16 port) {
		if (port == 0x24)
			index_24 = v;
		else if (port == 0xc00)
			index_c00 = v;
		else if (port == 0x26)
			ports[index_24] = v;
		else if (port == 0xc01)
			ports[0x800 + index_c00] = v;
	};
	host_inb = [](u16 port) -> u8 {
		return port == 0x26 ? ports[index_24] : port == 0xc01 ? ports[0x800 + index_c00] : 0xff;
	};
	pci_bus bus = {};
	bus.ops = &fx_ops;
	pci_dev router = {};
	router.bus = &bus;
	router.dev.kobj.name = "0000:00:07.0";
	irq_router ir = {};
	router.vendor = 0x1166;
	router.device = 0x0201;
	ASSERT_EQ(pirq_router_probe(&ir, &router, 0, 0), 1);
	EXPECT_STREQ(ir.name, "ServerWorks");
	ports[0x800 + 3] = 0xf9;
	EXPECT_EQ(ir.get(&router, nullptr, 3), 9);
	EXPECT_EQ(ir.set(&router, nullptr, 3, 10), 1);
	EXPECT_EQ(ports[0x800 + 3], 10);
	router.vendor = 0x1066;
	router.device = 0x8002;
	ASSERT_EQ(pirq_router_probe(&ir, &router, 0, 0), 1);
	EXPECT_STREQ(ir.name, "PicoPower PT86C523 rev. BB+");
	// Links 3 and 4 share index 0x11: link 4 the upper half.
	ports[0x11] = 0x5a;
	EXPECT_EQ(ir.get(&router, nullptr, 3), 10);
	EXPECT_EQ(ir.get(&router, nullptr, 4), 5);
	EXPECT_EQ(ir.set(&router, nullptr, 4, 12), 1);
	EXPECT_EQ(ports[0x11], 0xca);
	host_outb = nullptr;
	host_inb = nullptr;
}
