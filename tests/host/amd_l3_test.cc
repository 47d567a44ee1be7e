// The L3 index-disable slots over fake northbridges: which leaves have
// them, the index bound from the sub-cache register, and the rules and
// register sequence of reading and writing a slot.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "arch/x86/kernel/cpu/amd_l3.h"
#include "asm/cpuinfo.h"
#include "vorix/errno.h"
#include "vorix/pci.h"

namespace {
// Keys into config and the source of the nb0 and nb1 names; nothing here sets their fields.
pci_dev nbs[2];
// One entry longer than nbs, so a null follows the last bridge even with two nodes.
pci_dev *nb_list[3];
// Registers by device and offset. Reading one that was not set yields 0, since the lookup creates
// the entry.
std::map<std::pair<const pci_dev *, int>, u32> config;
// One hardware action in order. For a register write, where is the config offset; for a cache
// flush it is the processor number and val stays 0.
struct step {
	std::string what;
	int where;
	u32 val;
};
std::vector<step> steps;
int node_of_cpu[4];
bool admin = true;
} // namespace

extern "C" {
pci_dev **k8_northbridges;
int num_k8_northbridges;
x86_cpuinfo boot_cpu_data;
int pci_read_config_dword(pci_dev *dev, int where, u32 *val)
{
	*val = config[{dev, where}];
	return 0;
}
int pci_write_config_dword(pci_dev *dev, int where, u32 val)
{
	config[{dev, where}] = val;
	steps.push_back({dev == &nbs[0] ? "nb0" : "nb1", where, val});
	return 0;
}
// Logged in the same list as the register writes, so a test can check that the flush falls between
// them.
void wbinvd_on_cpu(int cpu) { steps.push_back({"wbinvd", cpu, 0}); }
int capable(int) { return admin; }
int amd_get_nb_id(int cpu) { return node_of_cpu[cpu]; }
}

// Resets everything, registers and log included, so a test sets registers and admin after calling
// it. The default processor passes the slot check; nodes may be at most 2, the size of nbs.
static void machine(unsigned nodes, u8 family = 0x10, u8 model = 9, u8 stepping = 1)
{
	config.clear();
	steps.clear();
	admin = true;
	for (unsigned i = 0; i < 3; i++)
		nb_list[i] = i < nodes ? &nbs[i] : nullptr;
	k8_northbridges = nodes ? nb_list : nullptr;
	num_k8_northbridges = (int)nodes;
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	boot_cpu_data.vendor = X86_VENDOR_AMD;
	boot_cpu_data.family = family;
	boot_cpu_data.model = model;
	boot_cpu_data.stepping = stepping;
	// Processors 0 and 1 sit on node 0, 2 on node 1, and 3 on node 2, which never gets a bridge
	// here.
	const int nodes_by_cpu[4] = {0, 0, 1, 2};
	memcpy(node_of_cpu, nodes_by_cpu, sizeof(node_of_cpu));
}

TEST(AmdL3, WhichLeavesHaveTheSlotsAndTheirBound)
{
	// The bound is a multiple of 1024, less one: 0x0000 gives 2 * 1024 - 1 = 2047, while 0x1211,
	// with one of bits 8-9 and one of bits 12-13 set, gives 1023.
	struct Case {
		u8 family, model, stepping;
		int index;
		unsigned nodes;
		u32 subcaches;
		bool can;
		u32 indices;
	} cases[] = {
		{0x10, 9, 1, 3, 1, 0x0000, true, 2047},
		{0x10, 9, 1, 3, 1, 0x0001, true, 2047},
		{0x10, 9, 1, 3, 1, 0x3300, true, 1023},
		{0x10, 9, 1, 3, 1, 0x1211, true, 1023},
		{0x15, 1, 0, 3, 1, 0x0000, true, 2047},
		{0x10, 9, 1, 3, 1, 0x3311, false, 0},	// no sub-cache left
		{0x10, 9, 1, 2, 1, 0x0000, false, 0},	// the L2 leaf
		{0x10, 8, 0, 3, 1, 0x0000, false, 0},	// stepping 0
		{0x10, 7, 1, 3, 1, 0x0000, false, 0},	// model below 8
		{0x11, 3, 1, 3, 1, 0x0000, false, 0},
		{0x0f, 0x41, 2, 3, 1, 0x0000, false, 0},
		{0x10, 9, 1, 3, 0, 0x0000, false, 0},	// no northbridge
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << (int)k.family << "/" << (int)k.model << "/"
						<< (int)k.stepping << " index " << k.index << " sub " << k.subcaches);
		machine(k.nodes, k.family, k.model, k.stepping);
		config[{&nbs[0], 0x1c4}] = k.subcaches;
		u32 indices = 0;
		EXPECT_EQ(amd_check_l3_disable(k.index, &indices), k.can);
		if (k.can) {
			EXPECT_EQ(indices, k.indices);
		}
	}
}

TEST(AmdL3, ReadingASlotAsksTheCachesNode)
{
	machine(2);
	// Slot 1 is the second dword, 0x1c0. Node 0 holds a different value, so asking the wrong
	// bridge would show.
	config[{&nbs[1], 0x1bc + 4}] = 0xc00003ff;
	config[{&nbs[0], 0x1bc + 4}] = 0x1;
	cpumask_t map = {};
	cpumask_set_cpu(2, &map);
	cpumask_set_cpu(3, &map);
	char buf[32];
	ASSERT_EQ(amd_l3_show_disable(&map, true, 1, buf), 11);
	EXPECT_STREQ(buf, "0xc00003ff\n");
	EXPECT_EQ(amd_l3_show_disable(&map, false, 1, buf), -EINVAL);
	// A node without a northbridge of its own.
	cpumask_clear(&map);
	cpumask_set_cpu(3, &map);
	EXPECT_EQ(amd_l3_show_disable(&map, true, 0, buf), -EINVAL);
}

TEST(AmdL3, WritingASlotLatchesFlushesAndValidates)
{
	// The bound passed is 1023. 3146751 is 0x3003ff, bits 20 and 21 over index 0x3ff; 4194304 is
	// bit 22, just above them. The last row shows a missing slot reported ahead of missing
	// privilege.
	struct Case {
		const char *text;
		bool can, admin;
		ssize_t result;
	} cases[] = {
		{"1023", true, true, 4},
		{"3146751\n", true, true, 8},	// sub-cache select with the top index
		{"1024", true, true, -EINVAL},	// past the bound
		{"4096", true, true, -EINVAL},	// outside the index and sub-cache bits
		{"4194304", true, true, -EINVAL},
		{"0x10", true, true, -EINVAL},	// decimal only
		{"", true, true, -EINVAL},
		{"12", true, false, -EPERM},
		{"12", false, false, -EINVAL},
	};
	cpumask_t map = {};
	cpumask_set_cpu(1, &map);
	for (const Case &k : cases) {
		SCOPED_TRACE(k.text);
		machine(1);
		admin = k.admin;
		EXPECT_EQ(amd_l3_store_disable(&map, k.can, 1023, 0, k.text, strlen(k.text)), k.result);
		if (k.result < 0) {
			// A refused store must fail before the first register write or flush.
			EXPECT_TRUE(steps.empty());
			continue;
		}
		unsigned long v = strtoul(k.text, nullptr, 10);
		ASSERT_EQ(steps.size(), 3u);
		EXPECT_EQ(steps[0].what, "nb0");
		EXPECT_EQ(steps[0].where, 0x1bc);
		// Bit 30 alone goes in first, and bit 31 joins it only after the flush: 1023 is written as
		// 0x400003ff, then as 0xc00003ff.
		EXPECT_EQ(steps[0].val, (u32)v | (1u << 30));
		EXPECT_EQ(steps[1].what, "wbinvd");
		EXPECT_EQ(steps[1].where, 1) << "on the cache's first processor";
		EXPECT_EQ(steps[2].val, (u32)v | (3u << 30));
	}
	// Slot 1, on the second node's bridge.
	machine(2);
	cpumask_clear(&map);
	cpumask_set_cpu(2, &map);
	EXPECT_EQ(amd_l3_store_disable(&map, true, 2047, 1, "7", 1), 1);
	ASSERT_EQ(steps.size(), 3u);
	EXPECT_EQ(steps[2].what, "nb1");
	EXPECT_EQ(steps[2].where, 0x1c0);
	EXPECT_EQ(steps[2].val, 0xc0000007u);
	// No bridge for the node.
	machine(1);
	// The map still names processor 2 on node 1, but only node 0 has a bridge now.
	EXPECT_EQ(amd_l3_store_disable(&map, true, 2047, 1, "7", 1), -EINVAL);
}
