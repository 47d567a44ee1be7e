// The AMD northbridge's routing of buses and windows to its links, read
// from a fixture northbridge with two links: which root bus gets which
// I/O and memory windows, the configuration window cut out of them, and a
// peer root bus taking its link's windows.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "arch/x86/pci/pci_x86.h"
#include "asm/cpuinfo.h"
#include "host_support.h"
#include "vorix/cpumask.h"
#include "vorix/pci.h"

namespace {

std::map<std::tuple<u8, u8, u8, u8>, u32> nb_cfg;
std::map<u32, u64> msrs;

} // namespace

extern "C" {
cpumask online_one;
const cpumask *const cpu_online_mask = &online_one;
unsigned int nr_cpu_ids = 1;
int smp_call_function_single(int, void (*func)(void *), void *info, int)
{
	func(info);
	return 0;
}
int get_option(char **, int *) { return 0; }
unsigned int pci_probe = PCI_PROBE_CONF1;
x86_cpuinfo boot_cpu_data;
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	auto it = nb_cfg.find({bus, slot, func, offset});
	return it == nb_cfg.end() ? 0xffffffff : it->second;
}
int early_pci_allowed(void) { return 1; }
int host_rdmsr(uint32_t msr, uint64_t *val, bool, uint32_t)
{
	auto it = msrs.find(msr);
	*val = it == msrs.end() ? 0 : it->second;
	return it == msrs.end() ? -EIO : 0;
}
}

namespace {

struct window {
	unsigned long flags;
	u64 start, end;
	bool operator==(const window &o) const = default;
};

std::vector<window> windows_of(int rec)
{
	std::vector<window> v;
	for (unsigned int j = 0; j < pci_root_info[rec].res_num; j++) {
		const resource &r = pci_root_info[rec].res[j];
		v.push_back({r.flags & (IORESOURCE_IO | IORESOURCE_MEM), r.start, r.end});
	}
	return v;
}

struct AmdBus : ::testing::Test {
	void SetUp() override
	{
		nb_cfg.clear();
		msrs.clear();
		std::memset(pci_root_info, 0, sizeof(pci_root_info));
		pci_root_num = 0;
		boot_cpu_data = x86_cpuinfo{};
		boot_cpu_data.vendor = X86_VENDOR_AMD;
		boot_cpu_data.family = 0xf;
		host_log_take();
	}
	void nb(u8 func, u8 reg, u32 v) { nb_cfg[{0, 0x18, func, reg}] = v; }
	// A K8 northbridge: buses 00-7f on node 0 link 0 (the default link),
	// buses 80-ff on node 1 link 2, memory below 2 GiB.
	void two_links()
	{
		nb(0, 0, 0x11001022);
		nb(1, 0xe0, 3 | (0x00 << 16) | (0x7fu << 24));
		nb(1, 0xe4, 3 | (1 << 4) | (2 << 8) | (0x80 << 16) | (0xffu << 24));
		nb(0, 0x60, 0);
		nb(0, 0x64, 0);
		msrs[0xC001001A] = 0x80000000;
		msrs[0xC0010010] = 0;
	}
	// An I/O or memory routing pair for node 1 link 2 (or node 0 link 0).
	void io_window(int i, u32 start, u32 end, bool second = true)
	{
		nb(1, (u8)(0xc0 + 8 * i), start | 3);
		nb(1, (u8)(0xc4 + 8 * i), (end & 0xfff000) | (second ? 1 | (2 << 4) : 0));
	}
	void mmio_window(int i, u64 start, u64 end, bool second = true)
	{
		nb(1, (u8)(0x80 + 8 * i), (u32)(start >> 8) | 3);
		nb(1, (u8)(0x84 + 8 * i), (u32)((end >> 8) & 0xffffff00) | (second ? 1 | (2 << 4) : 0));
	}
};

TEST_F(AmdBus, WindowsGoToTheirLinksAndTheRestToTheDefault)
{
	// No northbridge: nothing is recorded.
	EXPECT_EQ(early_fill_mp_bus_info(), 0);
	EXPECT_EQ(pci_root_num, 0);

	// Two routing pairs that touch make one window.
	two_links();
	io_window(0, 0x1000, 0x1fff);
	io_window(1, 0x2000, 0x2fff);
	mmio_window(0, 0xe0000000, 0xefffffff);
	ASSERT_EQ(early_fill_mp_bus_info(), 0);
	ASSERT_EQ(pci_root_num, 2);
	EXPECT_EQ(pci_root_info[0].bus_min, 0x00);
	EXPECT_EQ(pci_root_info[0].bus_max, 0x7f);
	EXPECT_EQ(pci_root_info[1].bus_min, 0x80);
	EXPECT_EQ(pci_root_info[1].bus_max, 0xff);
	EXPECT_EQ(pci_root_info[1].node, 1);
	EXPECT_EQ(pci_root_info[1].link, 2);
	EXPECT_STREQ(pci_root_info[1].name, "PCI Bus #80");

	std::vector<window> second = {{IORESOURCE_IO, 0x1000, 0x2fff}, {IORESOURCE_MEM, 0xe0000000, 0xefffffff}};
	EXPECT_EQ(windows_of(1), second);
	std::vector<window> first = {{IORESOURCE_IO, 0, 0xfff},
				     {IORESOURCE_IO, 0x3000, 0xffff},
				     {IORESOURCE_MEM, 0x80000000, 0xdfffffff},
				     {IORESOURCE_MEM, 0xf0000000, (0xfdULL << 32) - 1}};
	EXPECT_EQ(windows_of(0), first);
	std::string log = host_log_take();
	EXPECT_NE(log.find("TOM: 0000000080000000 aka 2048M"), std::string::npos);
	EXPECT_NE(log.find("bus: [80,ff] on node 1 link 2"), std::string::npos);
	EXPECT_NE(log.find("bus: 80 index 1 mmio: [e0000000, efffffff]"), std::string::npos);
}

// The processor's own configuration window and the memory above 4 GiB are
// never routed to a bus; a window that straddles the configuration window
// is split around it, one inside it is dropped.
TEST_F(AmdBus, ConfigurationWindowAndHighMemoryAreCutOut)
{
	two_links();
	boot_cpu_data.family = 0x10;
	msrs[0xC0010058] = 0xe0000000 | (8 << 2) | 1;	/* 256 MiB at 3.5 GiB */
	msrs[0xC0010010] = 1u << 21;
	msrs[0xC001001D] = 0x180000000ULL;
	mmio_window(0, 0xd0000000, 0xffffffff);
	mmio_window(1, 0xe0000000, 0xe0ffffff, false);
	ASSERT_EQ(early_fill_mp_bus_info(), 0);

	std::vector<window> second = {{IORESOURCE_MEM, 0xd0000000, 0xdfffffff}, {IORESOURCE_MEM, 0xf0000000, 0xffffffff}};
	EXPECT_EQ(windows_of(1), second);
	for (int rec = 0; rec < 2; rec++)
		for (const window &w : windows_of(rec)) {
			if (w.flags != IORESOURCE_MEM)
				continue;
			EXPECT_TRUE(w.end < 0xe0000000 || w.start > 0xefffffff) << std::hex << w.start;
			EXPECT_TRUE(w.end < 0x100000000ULL || w.start >= 0x180000000ULL) << std::hex << w.start;
		}
	std::string log = host_log_take();
	EXPECT_NE(log.find("Fam 10h mmconf [e0000000, efffffff]"), std::string::npos);
	EXPECT_NE(log.find("node 1 link 2: mmio [d0000000, ffffffff]<c> ==> [d0000000, dfffffff]<c> and "
			   "[f0000000, ffffffff]<c>\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("node 0 link 0: mmio [e0000000, e0ffffff]<c> ==> none\n"), std::string::npos) << log;
	EXPECT_NE(log.find("TOM2: 0000000180000000 aka 6144M"), std::string::npos);
}

// Only a peer root bus that firmware left with the whole trees takes its
// link's windows, and they enter the trees.
TEST_F(AmdBus, PeerRootBusTakesItsLinksWindows)
{
	two_links();
	io_window(0, 0x1000, 0x1fff);
	mmio_window(0, 0xe0000000, 0xefffffff);
	ASSERT_EQ(early_fill_mp_bus_info(), 0);

	pci_bus peer{}, other{}, crs{};
	for (pci_bus *b : {&peer, &other, &crs}) {
		b->resource[0] = &ioport_resource;
		b->resource[1] = &iomem_resource;
	}
	peer.number = 0x80;
	other.number = 0x40;
	crs.number = 0x80;
	resource crs_io{0x3000, 0x3fff, "crs", IORESOURCE_IO, nullptr, nullptr, nullptr};
	crs.resource[0] = &crs_io;

	x86_pci_root_bus_res_quirks(&peer);
	EXPECT_EQ(peer.resource[0], &pci_root_info[1].res[0]);
	EXPECT_EQ(peer.resource[1], &pci_root_info[1].res[1]);
	EXPECT_EQ(pci_root_info[1].res[0].parent, &ioport_resource);
	EXPECT_EQ(pci_root_info[1].res[1].parent, &iomem_resource);
	EXPECT_NE(host_log_take().find("PCI: peer root bus 80 res updated from pci conf"), std::string::npos);

	x86_pci_root_bus_res_quirks(&other);
	EXPECT_EQ(other.resource[0], &ioport_resource);
	x86_pci_root_bus_res_quirks(&crs);
	EXPECT_EQ(crs.resource[0], &crs_io);
	EXPECT_EQ(crs.resource[1], &iomem_resource);

	pci_root_num = 1;
	pci_bus single{};
	single.resource[0] = &ioport_resource;
	single.resource[1] = &iomem_resource;
	x86_pci_root_bus_res_quirks(&single);
	EXPECT_EQ(single.resource[0], &ioport_resource);

	for (int rec = 0; rec < 2; rec++)
		for (unsigned int j = 0; j < pci_root_info[rec].res_num; j++)
			if (pci_root_info[rec].res[j].parent)
				(void)release_resource(&pci_root_info[rec].res[j]);
}

} // namespace
