// Firmware tables the PCI layer trusts only after checking: the MCFG
// table of memory-mapped configuration windows (malformed lengths, windows
// above 4 GiB, overlapping bus ranges, windows the memory map reserves only
// in part) and the interrupt routing table ($PIR: signature, version,
// size and checksum, found on a 16-byte boundary).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "vorix/acpi.h"
#include "vorix/dmi.h"
#include "vorix/ioport.h"
#include "arch/x86/pci/pci_x86.h"
#include "arch/x86/pci/pirq_table.h"

// What discovery needs of the rest of the kernel.
extern "C" {
unsigned int pci_probe = 0xf;
const raw_cfg_ops *raw_pci_ops;
const raw_cfg_ops *raw_pci_ext_ops;
static int arch_init_calls, arch_free_calls;
int pci_mmcfg_arch_init(void)
{
	arch_init_calls++;
	return 1;
}
void pci_mmcfg_arch_free(void) { arch_free_calls++; }
static acpi_table_header *fake_mcfg;
int acpi_table_parse(const char *id, acpi_table_handler handler)
{
	if (std::strncmp(id, "MCFG", 4) || !fake_mcfg)
		return 1;
	handler(fake_mcfg);
	return 0;
}
int e820_all_mapped(u64, u64, unsigned) { return 0; }
int acpi_disabled = 1;
int pci_mmcfg_acpi_reserved(u64, u64) { return 0; }
static u64 fam10h_msr;
static bool fam10h_msr_faults;
static std::vector<u64> fam10h_writes;
int host_rdmsr(u32 msr, u64 *val, bool, u32)
{
	if (msr != 0xc0010058 || fam10h_msr_faults)
		return -EIO;
	*val = fam10h_msr;
	return 0;
}
int host_wrmsr(u32 msr, u64 val, bool, u32)
{
	if (msr == 0xc0010058)
		fam10h_writes.push_back(val);
	return 0;
}
int acpi_pci_disabled;
void fam10h_check_enable_mmcfg(void);
int early_pci_allowed(void) { return 1; }
// The northbridge at 00:18: function 0's identity, function 1's MMIO ranges.
static u32 nb_f0_id = 0x12001022, nb_f1[64];
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	if (bus || slot != 0x18)
		return 0xffffffff;
	return func == 0 ? (offset ? 0 : nb_f0_id) : func == 1 ? nb_f1[offset / 4] : 0xffffffff;
}
int dmi_check_system(const dmi_system_id *) { return 0; }
resource iomem_resource;
int insert_resource(resource *, resource *) { return 0; }
}

namespace {

std::vector<u8> mcfg(const char *oem, std::vector<acpi_mcfg_allocation> entries, int extra_len = 0)
{
	std::vector<u8> t(44 + entries.size() * 16);
	auto *h = (acpi_table_header *)t.data();
	std::memcpy(h->signature, "MCFG", 4);
	std::memcpy(h->oem_id, oem, std::strlen(oem));
	if (!entries.empty())
		std::memcpy(t.data() + 44, entries.data(), entries.size() * 16);
	h->length = (u32)((int)t.size() + extra_len);
	return t;
}

// The memory map reserves [0, reserved_end).
u64 reserved_end;
int reserved_below(u64 start, u64 end) { return end <= reserved_end && start < end; }

const raw_cfg_ops dummy_ops = {nullptr, nullptr};

struct Mcfg : ::testing::Test {
	void SetUp() override
	{
		host_log_take();
		raw_pci_ops = &dummy_ops;
	}
};

TEST_F(Mcfg, OneWindowReservedWholeIsKept)
{
	auto t = mcfg("FIXTUR", {{0xb0000000, 0, 0, 255, 0}});
	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	ASSERT_EQ(pci_mmcfg_config_num, 1);
	reserved_end = 0xc0000000;
	pci_mmcfg_reject_broken(1, reserved_below, nullptr);
	EXPECT_EQ(pci_mmcfg_config_num, 1);
	EXPECT_NE(host_log_take().find("PCI: MCFG area at b0000000 reserved in E820"), std::string::npos);
}

TEST_F(Mcfg, PartlyReservedWindowShrinksToWholeBuses)
{
	auto t = mcfg("FIXTUR", {{0xe0000000, 0, 0, 255, 0}});
	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	reserved_end = 0xe0000000 + (64 << 20);
	pci_mmcfg_reject_broken(1, reserved_below, nullptr);
	ASSERT_EQ(pci_mmcfg_config_num, 1);
	EXPECT_EQ(pci_mmcfg_config[0].end_bus_number, 63);
	EXPECT_NE(host_log_take().find("updated MCFG configuration 0: base e0000000 segment 0 buses 0 - 63"),
		  std::string::npos);
}

// The late run trusts the motherboard resources first (trimming to what
// they reserve) and falls back to the memory map with a complaint; the
// early run looks at the memory map alone.
u64 acpi_reserved_end;
int acpi_below(u64 start, u64 end) { return end <= acpi_reserved_end && start < end; }

TEST_F(Mcfg, LateRunChecksTheMotherboardResourcesFirst)
{
	struct {
		int early;
		u64 acpi_end, e820_end;
		int end_bus;
		const char *seen, *absent;
	} rows[] = {
		{0, 0xb0000000 + (64 << 20), 0, 63, "PCI: MCFG area at b0000000 reserved in ACPI motherboard resources",
		 "BIOS Bug"},
		{0, 0, 0xc0000000, 255,
		 "PCI: BIOS Bug: MCFG area at b0000000 is not reserved in ACPI motherboard resources", "PCI: MCFG area at b0000000 reserved in ACPI"},
		{1, 0, 0xc0000000, 255, "PCI: MCFG area at b0000000 reserved in E820", "BIOS Bug"},
	};
	for (auto &r : rows) {
		auto t = mcfg("FIXTUR", {{0xb0000000, 0, 0, 255, 0}});
		ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
		acpi_reserved_end = r.acpi_end;
		reserved_end = r.e820_end;
		pci_mmcfg_reject_broken(r.early, reserved_below, acpi_below);
		ASSERT_EQ(pci_mmcfg_config_num, 1) << r.seen;
		EXPECT_EQ(pci_mmcfg_config[0].end_bus_number, r.end_bus) << r.seen;
		std::string log = host_log_take();
		EXPECT_NE(log.find(r.seen), std::string::npos) << log;
		EXPECT_EQ(log.find(r.absent), std::string::npos) << log;
	}
	// Neither reserves it: the late run gives up after both.
	auto t = mcfg("FIXTUR", {{0xb0000000, 0, 0, 255, 0}});
	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	acpi_reserved_end = reserved_end = 0;
	pci_mmcfg_reject_broken(0, reserved_below, acpi_below);
	EXPECT_EQ(pci_mmcfg_config_num, 0);
	EXPECT_NE(host_log_take().find("PCI: Not using MMCONFIG."), std::string::npos);
}

TEST_F(Mcfg, WindowReservedBelowSixteenMegabytesIsRejected)
{
	auto t = mcfg("FIXTUR", {{0xe0000000, 0, 0, 255, 0}});
	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	reserved_end = 0xe0000000 + (8 << 20);
	int frees = arch_free_calls;
	pci_mmcfg_reject_broken(1, reserved_below, nullptr);
	EXPECT_EQ(pci_mmcfg_config_num, 0);
	EXPECT_EQ(pci_mmcfg_config, nullptr);
	EXPECT_EQ(arch_free_calls, frees + 1);
	EXPECT_NE(host_log_take().find("PCI: Not using MMCONFIG."), std::string::npos);
}

TEST_F(Mcfg, MalformedTables)
{
	// Shorter than its own header: no entries.
	auto t = mcfg("FIXTUR", {}, -8);
	EXPECT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), -ENODEV);
	EXPECT_NE(host_log_take().find("PCI: MMCONFIG has no entries"), std::string::npos);
	EXPECT_EQ(pci_parse_mcfg(nullptr), -EINVAL);

	// A window above 4 GiB is refused unless the maker is the one that
	// places them there.
	t = mcfg("FIXTUR", {{0x100000000ULL, 0, 0, 255, 0}});
	EXPECT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), -ENODEV);
	EXPECT_EQ(pci_mmcfg_config_num, 0);
	EXPECT_NE(host_log_take().find("MMCONFIG not in low 4GB of memory"), std::string::npos);
	t = mcfg("SGI", {{0x100000000ULL, 0, 0, 255, 0}});
	EXPECT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);

	// Bus numbers that run backwards cannot be trusted.
	t = mcfg("FIXTUR", {{0xe0000000, 0, 200, 100, 0}});
	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	reserved_end = 0xf0000000;
	pci_mmcfg_reject_broken(1, reserved_below, nullptr);
	EXPECT_EQ(pci_mmcfg_config_num, 0);

	// A length that does not hold whole entries counts only the whole ones.
	t = mcfg("FIXTUR", {{0xe0000000, 0, 0, 255, 0}, {0xd0000000, 1, 0, 255, 0}}, -4);
	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	EXPECT_EQ(pci_mmcfg_config_num, 1);
}

// Host bridges whose chipset or processor registers give the windows.
u32 bridge_space[256][32][64];	/* bus, device, register word */
int bridge_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int, u32 *val)
{
	*val = (devfn & 7) ? 0xffffffff : bridge_space[bus][devfn >> 3][reg / 4];
	return 0;
}
const raw_cfg_ops bridge_ops = {bridge_read, nullptr};

TEST_F(Mcfg, KnownHostBridgesGiveTheirWindows)
{
	raw_pci_ops = &bridge_ops;
	struct {
		u64 msr;
		unsigned probe;
		int entries;
		u64 last_base;
		int last_end;
	} rows[] = {
		{0xe0000000 | 8 << 2 | 1, PCI_CHECK_ENABLE_AMD_MMCONF, 1, 0xe0000000, 255},
		{0xe0000000 | 6 << 2 | 1, PCI_CHECK_ENABLE_AMD_MMCONF, 1, 0xe0000000, 63},
		// Ten bus bits: four segments of 256 buses, 256 MiB apart.
		{0xc00000000ULL | 10 << 2 | 1, PCI_CHECK_ENABLE_AMD_MMCONF, 4, 0xc30000000ULL, 255},
		{0xe0000000 | 8 << 2, PCI_CHECK_ENABLE_AMD_MMCONF, 0, 0, 0},
		{0xe0000000 | 1, PCI_CHECK_ENABLE_AMD_MMCONF, 0, 0, 0},
		{0xe0000000 | 8 << 2 | 1, 0, 0, 0, 0},
	};
	std::memset(bridge_space, 0xff, sizeof(bridge_space));
	bridge_space[0][0x18][0] = 0x12001022;
	for (auto &r : rows) {
		fam10h_msr = r.msr;
		unsigned saved = pci_probe;
		pci_probe |= r.probe;
		EXPECT_EQ(pci_mmcfg_check_hostbridge(), r.entries != 0) << std::hex << r.msr;
		pci_probe = saved;
		ASSERT_EQ(pci_mmcfg_config_num, r.entries) << std::hex << r.msr;
		if (!r.entries)
			continue;
		const acpi_mcfg_allocation &last = pci_mmcfg_config[r.entries - 1];
		EXPECT_EQ(last.address, r.last_base);
		EXPECT_EQ(last.pci_segment, r.entries - 1);
		EXPECT_EQ(last.start_bus_number, 0);
		EXPECT_EQ(last.end_bus_number, r.last_end);
		EXPECT_NE(host_log_take().find("PCI: Found AMD Family 10h NB with MMCONFIG support."), std::string::npos);
	}
	pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
	fam10h_msr_faults = true;
	EXPECT_FALSE(pci_mmcfg_check_hostbridge());
	fam10h_msr_faults = false;
	pci_probe &= ~PCI_CHECK_ENABLE_AMD_MMCONF;

	// The MCP55 (without ACPI) on buses 0 and 0x80: 128 and 32 buses
	// from register 0x90; a bus whose window is off gives none.
	std::memset(bridge_space, 0xff, sizeof(bridge_space));
	bridge_space[0][0][0] = bridge_space[0x80][0][0] = bridge_space[0x90][0][0] = 0x036910de;
	bridge_space[0][0][0x90 / 4] = 1u << 31 | 1u << 28 | 0x00 << 16 | 0x7000;
	bridge_space[0x80][0][0x90 / 4] = 1u << 31 | 3u << 28 | 0x80 << 16 | 0x7801;
	bridge_space[0x90][0][0x90 / 4] = 0x7000;
	EXPECT_TRUE(pci_mmcfg_check_hostbridge());
	ASSERT_EQ(pci_mmcfg_config_num, 2);
	EXPECT_EQ(pci_mmcfg_config[0].address, 0x7000ULL << 25);
	EXPECT_EQ(pci_mmcfg_config[0].end_bus_number, 127);
	EXPECT_EQ(pci_mmcfg_config[1].address, 0x7801ULL << 25);
	EXPECT_EQ(pci_mmcfg_config[1].start_bus_number, 0x80);
	EXPECT_EQ(pci_mmcfg_config[1].end_bus_number, 0x9f);
	EXPECT_NE(host_log_take().find("PCI: Found nVidia MCP55 with MMCONFIG support."), std::string::npos);
	// It looks only once.
	EXPECT_FALSE(pci_mmcfg_check_hostbridge());
	raw_pci_ops = &dummy_ops;
}

// Switching the processor's own window on: the first processor chooses a
// base clear of the northbridge's MMIO ranges (here the one at 0xfc00000000
// pushes it below, to 0xfb00000000); later ones reuse it, and a window the
// firmware enabled over 256 buses at that base is kept as it is.
TEST_F(Mcfg, AmdFamily10hWindowIsPlacedAndEnabled)
{
	unsigned saved = pci_probe;
	fam10h_writes.clear();
	fam10h_msr = 0;
	fam10h_check_enable_mmcfg();
	EXPECT_TRUE(fam10h_writes.empty()) << "not asked for";
	pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
	nb_f1[0x80 / 4] = 0xfc000003;	/* start 0xfc00000000, enabled */
	nb_f1[0x84 / 4] = 0xfd000000;
	fam10h_msr = 0x4000cULL;	/* off; stray bits kept where allowed */
	fam10h_check_enable_mmcfg();
	ASSERT_EQ(fam10h_writes.size(), 1u);
	EXPECT_EQ(fam10h_writes[0], 0xfb00000000ULL | 0x40000 | 0x21);
	EXPECT_NE(host_log_take().find("Enable MMCONFIG on AMD Family 10h\n"), std::string::npos);
	// Enabled elsewhere with 64 buses while ACPI does not route PCI: moved.
	acpi_pci_disabled = 1;
	fam10h_msr = 0xe000000000ULL | 6 << 2 | 1;
	fam10h_check_enable_mmcfg();
	ASSERT_EQ(fam10h_writes.size(), 2u);
	EXPECT_EQ(fam10h_writes[1], 0xfb00000000ULL | 0x21);
	fam10h_msr = 0xfb00000000ULL | 8 << 2 | 1;
	fam10h_check_enable_mmcfg();
	EXPECT_EQ(fam10h_writes.size(), 2u);
	acpi_pci_disabled = 0;
	pci_probe = saved;
}

TEST_F(Mcfg, OverlappingBusRangesAreTrimmed)
{
	auto t = mcfg("FIXTUR", {{0xe0000000, 0, 128, 255, 0}, {0xd0000000, 0, 0, 255, 0}});
	ASSERT_EQ(pci_parse_mcfg((acpi_table_header *)t.data()), 0);
	pci_mmcfg_tidy_end_buses();
	EXPECT_EQ(pci_mmcfg_config[0].start_bus_number, 0);
	EXPECT_EQ(pci_mmcfg_config[0].end_bus_number, 127);
	EXPECT_EQ(pci_mmcfg_config[1].start_bus_number, 128);
	EXPECT_EQ(pci_mmcfg_config[1].end_bus_number, 255);
}

// ---- $PIR ----

std::vector<u8> pir(int slots, bool good_sum = true, u16 version = PIRQ_VERSION)
{
	std::vector<u8> t(32 + 16 * (size_t)slots);
	auto *rt = (irq_routing_table *)t.data();
	rt->signature = PIRQ_SIGNATURE;
	rt->version = version;
	rt->size = (u16)t.size();
	rt->rtr_devfn = 0x08;
	for (int i = 0; i < slots; i++) {
		rt->slots[i].devfn = (u8)((i + 1) << 3);
		rt->slots[i].irq[0].link = 0x60;
		rt->slots[i].irq[0].bitmap = 0xdef8;
	}
	u8 sum = 0;
	for (u8 b : t)
		sum = (u8)(sum + b);
	rt->checksum = (u8)(-sum + (good_sum ? 0 : 1));
	return t;
}

TEST(Pirq, FoundOnASixteenByteBoundaryAndChecked)
{
	std::vector<u8> area(0x400, 0);
	auto good = pir(4);
	std::memcpy(&area[0x120], good.data(), good.size());
	const irq_routing_table *rt = pirq_find_in(area.data(), area.size());
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ((const u8 *)rt - area.data(), 0x120);
	EXPECT_EQ(pirq_table_slots(rt), 4);
	EXPECT_EQ(rt->slots[3].devfn, 4 << 3);
}

TEST(Pirq, BadTablesAreSkippedForTheNextGoodOne)
{
	std::vector<u8> area(0x800, 0);
	auto bad_sum = pir(2, false);
	auto bad_version = pir(2, true, 0x0200);
	auto good = pir(1);
	std::memcpy(&area[0x000], bad_sum.data(), bad_sum.size());
	std::memcpy(&area[0x100], bad_version.data(), bad_version.size());
	std::memcpy(&area[0x300], good.data(), good.size());
	const irq_routing_table *rt = pirq_find_in(area.data(), area.size());
	ASSERT_NE(rt, nullptr);
	EXPECT_EQ((const u8 *)rt - area.data(), 0x300);

	// A size that is not a multiple of 16, or that runs past the area, is
	// not a table.
	auto odd = pir(1);
	((irq_routing_table *)odd.data())->size = 40;
	EXPECT_FALSE(pirq_check_routing_table(odd.data(), odd.size()));
	auto big = pir(1);
	EXPECT_FALSE(pirq_check_routing_table(big.data(), big.size() - 16));
	// Unaligned copies are never looked at.
	std::vector<u8> area2(0x200, 0);
	std::memcpy(&area2[0x108], good.data(), good.size());
	EXPECT_EQ(pirq_find_in(area2.data(), area2.size()), nullptr);
}

} // namespace
