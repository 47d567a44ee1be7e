// Register accessors over iomap cookies: memory cookies are plain
// accesses, port cookies reach the port in their low 16 bits, anything at
// or below 0x10000 is a bad access reported with the access's own text,
// at most ten times.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "asm/io.h"
#include "host_support.h"
#include "vorix/device.h"
#include "vorix/iomap.h"
#include "vorix/pci.h"

// A device-resource list and PCI calls that record what the managed
// forms do with them.
namespace {
std::vector<std::string> pci_log;
std::map<void *, dr_release_t> dr_alloced;
std::vector<void *> dr_added;
} // namespace
extern "C" {
void *__devres_alloc(dr_release_t release, size_t size, gfp_t, const char *)
{
	void *p = calloc(1, size);
	dr_alloced[p] = release;
	return p;
}
void devres_free(void *res)
{
	dr_alloced.erase(res);
	free(res);
}
void devres_add(device *, void *res) { dr_added.push_back(res); }
void *devres_find(device *, dr_release_t release, dr_match_t, void *)
{
	for (void *r : dr_added)
		if (dr_alloced[r] == release)
			return r;
	return nullptr;
}
void *devres_get(device *dev, void *res, dr_match_t match, void *data)
{
	if (void *old = devres_find(dev, dr_alloced[res], match, data)) {
		devres_free(res);
		return old;
	}
	devres_add(dev, res);
	return res;
}
int devres_destroy(device *, dr_release_t, dr_match_t, void *) { return -ENOENT; }
void *pci_iomap(pci_dev *dev, int bar, unsigned long)
{
	if (!pci_resource_len(dev, bar))
		return nullptr;
	pci_log.push_back("map " + std::to_string(bar));
	return (void *)(0x100000UL + 0x1000UL * bar);
}
void pci_iounmap(pci_dev *, void *addr) { pci_log.push_back("unmap " + std::to_string(((unsigned long)addr - 0x100000UL) / 0x1000)); }
int pci_request_region(pci_dev *, int bar, const char *)
{
	pci_log.push_back("request " + std::to_string(bar));
	return 0;
}
void pci_release_region(pci_dev *, int bar) { pci_log.push_back("release " + std::to_string(bar)); }
}

namespace {
std::vector<u16> ports_read;
u8 read_port(u16 port)
{
	ports_read.push_back(port);
	return (u8)(0xa0 + ports_read.size());
}
}  // namespace

// Port 0 cannot be reached through a cookie: each access reports its own
// text and reads give all ones. The budget is ten reports for the whole
// run, so this is the only test that spends it.
TEST(Iomap, BadCookiesReportTheirAccessTenTimesInAll)
{
	void *bad = (void *)0x10000UL;
	u32 buf[2] = {0, 0};
	struct {
		const char *what;
		void (*access)(void *cookie, u32 *buf);
		u32 value;	/* what a read gives, 0 for a write */
	} cases[] = {
		{"return inb(port)", [](void *c, u32 *b) { b[0] = ioread8(c); }, 0xff},
		{"return inw(port)", [](void *c, u32 *b) { b[0] = ioread16(c); }, 0xffff},
		{"return pio_read16be(port)", [](void *c, u32 *b) { b[0] = ioread16be(c); }, 0xffff},
		{"return pio_read32be(port)", [](void *c, u32 *b) { b[0] = ioread32be(c); }, 0xffffffff},
		{"outl(val,port)", [](void *c, u32 *) { iowrite32(1, c); }, 0},
		{"pio_write16be(val,port)", [](void *c, u32 *) { iowrite16be(1, c); }, 0},
		{"pio_write32be(val,port)", [](void *c, u32 *) { iowrite32be(1, c); }, 0},
		{"insb(port,dst,count)", [](void *c, u32 *b) { ioread8_rep(c, b, 2); }, 0},
		{"insl(port,dst,count)", [](void *c, u32 *b) { ioread32_rep(c, b, 2); }, 0},
		{"outsl(port, src,count)", [](void *c, u32 *b) { iowrite32_rep(c, b, 2); }, 0},
	};
	host_log_take();
	for (auto &c : cases) {
		buf[0] = 0;
		c.access(bad, buf);
		if (c.value) {
			EXPECT_EQ(buf[0], c.value) << c.what;
		}
		EXPECT_NE(host_log_take().find(std::string("Bad IO access at port 0x10000 (") + c.what + ")\n"),
			  std::string::npos)
			<< c.what;
	}
	// The eleventh is silent, and still reads all ones.
	EXPECT_EQ(ioread32(bad), 0xffffffffu);
	EXPECT_EQ(host_log_take().find("Bad IO access"), std::string::npos);
}

TEST(Iomap, PortCookiesReachTheirPort)
{
	EXPECT_EQ(ioport_map(0x3f8, 8), (void *)0x103f8UL);
	EXPECT_EQ(ioport_map(0xffff, 1), (void *)0x1ffffUL);
	EXPECT_EQ(ioport_map(0x10000, 1), nullptr);

	host_inb = read_port;
	ports_read.clear();
	void *uart = ioport_map(0x3f8, 8);
	EXPECT_EQ(ioread8(uart), 0xa1u);
	u8 rep[3] = {};
	ioread8_rep(uart, rep, 3);
	host_inb = nullptr;
	EXPECT_EQ(ports_read, (std::vector<u16>{0x3f8, 0x3f8, 0x3f8, 0x3f8}));
	EXPECT_EQ(rep[0], 0xa2);
	EXPECT_EQ(rep[2], 0xa4);
}

// Memory cookies: big-endian forms swap in both directions, and repeated
// forms keep to the one register.
TEST(Iomap, MemoryCookiesAndByteOrder)
{
	alignas(4) u8 reg[4] = {0x12, 0x34, 0x56, 0x78};
	EXPECT_EQ(ioread16be(reg), 0x1234u);
	EXPECT_EQ(ioread16(reg), 0x3412u);
	EXPECT_EQ(ioread32be(reg), 0x12345678u);
	iowrite32be(0xa1b2c3d4, reg);
	EXPECT_EQ(std::memcmp(reg, "\xa1\xb2\xc3\xd4", 4), 0);
	iowrite16be(0x0102, reg);
	EXPECT_EQ(std::memcmp(reg, "\x01\x02\xc3\xd4", 4), 0);

	u8 out[3] = {};
	ioread8_rep(reg, out, 3);
	EXPECT_EQ(std::memcmp(out, "\x01\x01\x01", 3), 0);
	const u8 in[3] = {7, 8, 9};
	iowrite8_rep(reg, in, 3);
	EXPECT_EQ(reg[0], 9);
	EXPECT_EQ(reg[1], 0x02);
	EXPECT_EQ(host_log_take().find("Bad IO access"), std::string::npos);
}

// A BAR is mapped once; a region set with an empty BAR is refused after
// the earlier BARs were mapped, and those are undone again.
TEST(Iomap, ManagedPciMappingsUndoWhatFailedRegionsTook)
{
	auto *pdev = new pci_dev{};
	pdev->resource[0].start = 0xfe000000;
	pdev->resource[0].end = 0xfe000fff;
	pdev->resource[0].flags = 0x200;
	pdev->resource[4] = pdev->resource[0];

	EXPECT_EQ(pcim_iomap_regions(pdev, 0x5, "drv"), -EINVAL);
	EXPECT_EQ(pci_log, (std::vector<std::string>{"request 0", "map 0", "unmap 0", "release 0"}));
	void **table = pcim_iomap_table(pdev);
	ASSERT_NE(table, nullptr);
	EXPECT_EQ(pcim_iomap_table(pdev), table) << "one table per device";
	EXPECT_EQ(table[0], nullptr);

	pci_log.clear();
	EXPECT_EQ(pcim_iomap_regions(pdev, 0x11, "drv"), 0);
	EXPECT_EQ(table[0], (void *)0x100000UL);
	EXPECT_EQ(table[4], (void *)0x104000UL);
	EXPECT_EQ(pcim_iomap(pdev, 4, 0), nullptr) << "mapped twice";
	pcim_iounmap_regions(pdev, 0x11);
	EXPECT_EQ(pci_log, (std::vector<std::string>{"request 0", "map 0", "request 4", "map 4", "unmap 0",
						     "release 0", "unmap 4", "release 4"}));
	EXPECT_EQ(table[4], nullptr);
	for (void *r : dr_added)
		devres_free(r);
	dr_added.clear();
	delete pdev;
}
