// The AMD64 GART AGP driver over simulated northbridges and an AGP
// bridge: aperture validation, the aperture fix-up from the bridge's
// size register, the northbridge GART set-up and its entry format.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "drivers/char/agp/agp.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/ioport.h"
#include "vorix/moduleparam.h"
#include "vorix/pci.h"
#include "vorix/pci_regs.h"
#include "vorix/slab.h"

namespace {
// Simulated configuration space by device, one 32-bit value per register offset. Looking up a
// register that was not set creates it with the value 0.
std::map<pci_dev *, std::map<int, u32>> cfg;
pci_dev nb0, nb1, agp_dev, secondary;
unsigned secondary_devfn = ~0u;	// where the chipset's secondary device sits, if anywhere
pci_dev *nbs[2] = {&nb0, &nb1};
// Both lists hold half-open ranges: the second number is the first address past the end.
std::vector<std::pair<u64, u64>> ram, claimed;
int gart_flushes;
bool k8_present;	// a K8 northbridge answers the device search
// Reads the aligned dword and shifts the wanted byte down. An offset of 0x52, for example, takes
// the dword at 0x50 and shifts it right by 16.
u32 rd(pci_dev *d, int where) { return cfg[d][where & ~3] >> (8 * (where & 3)); }
}  // namespace

extern "C" {
pci_dev **k8_northbridges = nbs;
int num_k8_northbridges = 2;
resource iomem_resource = {.start = 0, .end = ~0ULL};
int cache_k8_northbridges(void) { return 0; }
void k8_flush_garts(void) { gart_flushes++; }
int e820_any_mapped(u64 start, u64 end, unsigned)
{
	for (auto &r : ram)
		if (start < r.second && end > r.first)
			return 1;
	return 0;
}
// Refuses a range that overlaps an earlier claim. The list stores an exclusive end while the
// resource has an inclusive one: 64 MiB at 0x80000000 is recorded up to 0x84000000, and r->end is
// 0x83ffffff.
resource *__request_region(resource *, resource_size_t start, resource_size_t n, const char *name, int)
{
	for (auto &c : claimed)
		if (start < c.second && start + n > c.first)
			return nullptr;
	claimed.push_back({start, start + n});
	auto *r = (resource *)kzalloc(sizeof(resource), GFP_KERNEL);
	r->start = start;
	r->end = start + n - 1;
	r->name = name;
	return r;
}
int release_resource(resource *) { return 0; }
int pci_read_config_word(pci_dev *d, int where, u16 *v) { *v = (u16)rd(d, where); return 0; }
int pci_read_config_dword(pci_dev *d, int where, u32 *v) { *v = rd(d, where); return 0; }
// Replaces the low 16 bits of the dword stored under this offset, so the offset has to be a
// multiple of 4 for rd() to find the value again.
int pci_write_config_word(pci_dev *d, int where, u16 v) { cfg[d][where] = (cfg[d][where] & 0xffff0000) | v; return 0; }
int pci_write_config_dword(pci_dev *d, int where, u32 v) { cfg[d][where] = v; return 0; }
// The AGP capability sits at 0x40 and belongs to the bridge alone, which is why the tests reach
// its registers as 0x40 plus an offset.
int pci_find_capability(pci_dev *d, int) { return d == &agp_dev ? 0x40 : 0; }
// Answers just the first step of a search. Once a device is passed in as the starting point the
// result is null, which ends a loop over the matches.
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
	return k8_present && !from && vendor == 0x1022 && device == 0x1203 ? &nb0 : nullptr;
}
pci_dev *pci_get_slot(pci_bus *, unsigned int devfn) { return devfn == secondary_devfn ? &secondary : nullptr; }
void pci_dev_put(pci_dev *) {}
int pci_save_state(pci_dev *) { return 0; }
int pci_restore_state(pci_dev *) { return 0; }
int pci_set_power_state(pci_dev *, pci_power_t) { return 0; }
pci_power_t pci_choose_state(pci_dev *, int) { return PCI_D0; }
pci_driver *registered;
// Records the driver so that driver_attach and the tests can call its probe, remove and resume
// directly.
int __pci_register_driver(pci_driver *drv, module *, const char *)
{
	registered = drv;
	return 0;
}
void pci_unregister_driver(pci_driver *) {}
// Attaching again offers the AGP bridge when the table matches any device.
int driver_attach(device_driver *)
{
	// Both wildcards must be in the first table entry before the bridge is offered. Probe's result
	// is dropped, so a caller has to learn from other state whether a bridge was taken.
	if (registered->id_table[0].vendor == PCI_ANY_ID && registered->id_table[0].device == PCI_ANY_ID)
		(void)registered->probe(&agp_dev, nullptr);
	return 0;
}
int agp_frontend_initialize(void) { return 0; }
void agp_frontend_cleanup(void) {}
int param_set_bool(const char *, param_entry *) { return 0; }
int param_get_bool(char *, param_entry *) { return 0; }
const char *dev_driver_string(const device *) { return "agpgart-amd64"; }
int try_module_get(module *) { return 1; }
void module_put(module *) {}
void *vzalloc(unsigned long size) { return calloc(size, 1); }
unsigned int hweight16(unsigned int w) { return __builtin_popcount(w & 0xffff); }
void dev_set_drvdata(device *dev, void *data) { dev->platform_data = data; }
void *dev_get_drvdata(const device *dev) { return dev->platform_data; }

struct page {
	u64 phys;
};
// Every page reports the same physical address. It lies above 4 GiB on purpose: its upper bits
// must appear in the table entry, which a lower address would not test.
page *agp_platform_alloc_page(void) { return new page{0x123456000ULL}; }
void agp_platform_free_page(page *p) { delete p; }
void agp_platform_get_page(page *) {}
void agp_platform_put_page(page *) {}
u64 agp_platform_page_phys(page *p) { return p->phys; }
int agp_platform_set_pages_uc(page **, int) { return 0; }
int agp_platform_set_pages_wb(page **, int) { return 0; }
// The reported address is a fixed number for the registers to carry and has no relation to the
// memory returned. The table starts zeroed, so unbound entries read as 0.
void *agp_platform_alloc_table(int order, u64 *phys)
{
	*phys = 0x5000000;
	return calloc((size_t)4096 << order, 1);
}
void agp_platform_free_table(void *t, int) { free(t); }
void agp_platform_flush_all_caches(void) {}
unsigned long agp_platform_ram_pages(void) { return 1024 * 256; }
const char *agp_platform_comm(void) { return "test"; }

u32 amd64_gart_entry(u64 addr);
bool agp_aperture_valid(u64 aper, u32 size);
int agp_amd64_probe(pci_dev *pdev, const pci_device_id *id);
int agp_amd64_init(void);
void agp_amd64_cleanup(void);
extern const agp_chipset_ops amd_8151_driver;
}

namespace {

class Amd64 : public ::testing::Test {
protected:
	void SetUp() override
	{
		cfg.clear();
		ram = {{0, 0x40000000}};	// 1 GiB of RAM from 0
		claimed.clear();
		gart_flushes = 0;
		k8_present = false;
		secondary_devfn = ~0u;
		nb0.dev.kobj.name = "0000:00:18.3";
		nb1.dev.kobj.name = "0000:00:19.3";
		agp_dev.dev.kobj.name = "0000:00:01.0";
		agp_dev.vendor = 0x1022;
		agp_dev.device = 0x7454;
		agp_dev.revision = 0x13;
		// With no K8 northbridge present, initialization reports that no bridge was found but has
		// already registered the driver, whose callbacks the tests use. Taking the two messages
		// here leaves the log empty for the test itself.
		EXPECT_EQ(agp_amd64_init(), -ENODEV);
		EXPECT_EQ(host_log_take(), "<6>agpgart: No supported AGP bridge found.\n"
					   "<6>agpgart: You can boot with agp=try_unsupported\n");
	}
	void TearDown() override
	{
		// A test may have removed the bridge already, which leaves the list empty; removing it
		// again would act on a bridge that is gone. Removal comes before the driver's own
		// clean-up.
		if (agp_bridge && !list_empty(&agp_bridges))
			registered->remove(&agp_dev);
		agp_amd64_cleanup();
	}
	// Northbridge aperture: order (32 MiB << order) at base.
	void nb_aperture(pci_dev *nb, u32 order, u64 base)
	{
		// The order sits above bit 0, the enable bit, so the aperture starts out disabled. The
		// base register counts units of 32 MiB: 0xd0000000 is stored as 0x68.
		cfg[nb][0x90] = order << 1;
		cfg[nb][0x94] = (u32)(base >> 25);
	}
};

TEST_F(Amd64, GartEntryFormat)
{
	// Address bits 12 to 31 stay in place, bits 32 to 39 move down to bits 4 to 11, and the two
	// lowest bits are set. For 0x123456000 that is 0x23456000, plus 0x10 for the single high bit,
	// plus 3.
	EXPECT_EQ(amd64_gart_entry(0x123456000ULL), 0x23456013u);
	EXPECT_EQ(amd64_gart_entry(0x7f000000ULL), 0x7f000003u);
	EXPECT_EQ(amd64_gart_entry(0xff00001000ULL), 0x00001ff3u);
}

TEST_F(Amd64, ApertureValidation)
{
	struct Case {
		const char *what;
		u64 base;
		u32 size;
		bool ok;
		const char *log;
	} cases[] = {
		{"no base", 0, 64 << 20, false, ""},
		{"beyond 4 GiB", 0xf0000000, 512u << 20, false, "<6>Aperture beyond 4GB. Ignoring.\n"},
		{"over RAM", 0x20000000, 64 << 20, false, "<6>Aperture pointing to e820 RAM. Ignoring.\n"},
		{"too small", 0x80000000, 16 << 20, false, "<6>Aperture too small (16 MB) than (32 MB)\n"},
		{"one page beyond 4 GiB", 0xf0001000, 256u << 20, false, "<6>Aperture beyond 4GB. Ignoring.\n"},
		{"ending at 4 GiB", 0xf0000000, 256u << 20, true, ""},
		{"claimed once", 0x80000000, 64 << 20, true, ""},
	};
	// The end address may equal 4 GiB but not pass it: 0xf0000000 plus 256 MiB is exactly
	// 0x100000000, while a start one page higher is refused. Logs are compared whole, so an empty
	// string means silence.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(agp_aperture_valid(c.base, c.size), c.ok);
		EXPECT_EQ(host_log_take(), c.log);
	}
	// Two rows were accepted, yet one range is claimed, that of the first accepted row. A later
	// good aperture passes without a claim of its own, so the order of the last two rows matters.
	ASSERT_EQ(claimed.size(), 1u);
	EXPECT_EQ(claimed[0].first, 0xf0000000u);
	EXPECT_EQ(claimed[0].second, 0x100000000u);
}

// The module parameter: without a K8 northbridge nothing is tried; with
// one every device is offered to the driver and the bridge is taken.
TEST_F(Amd64, TryUnsupportedModuleParameter)
{
	bool *try_unsupported = nullptr;
	// Module parameters form an array between two linker-provided symbols. Searching it by name
	// gives access to the driver's own flag, which has to be reset before the test ends because it
	// outlives the fixture.
	for (param_entry *p = __start___param; p < __stop___param; p++)
		if (!strcmp(p->name, "amd64_agp.agp_try_unsupported"))
			try_unsupported = (bool *)p->arg;
	ASSERT_NE(try_unsupported, nullptr) << "no amd64_agp.agp_try_unsupported";
	*try_unsupported = true;
	EXPECT_EQ(agp_amd64_init(), -ENODEV);
	EXPECT_EQ(host_log_take(), "") << "no hint to boot with the option when trying";
	EXPECT_EQ(agp_bridge, nullptr);

	k8_present = true;
	nb_aperture(&nb0, 2, 0xd0000000);
	nb_aperture(&nb1, 2, 0xd0000000);
	cfg[&agp_dev][0x40 + 0x14] = 0xffff;
	// The IDs are changed after SetUp so that the log line can be matched to the device offered
	// through driver_attach.
	agp_dev.vendor = 0x1106;
	agp_dev.device = 0x1234;
	EXPECT_EQ(agp_amd64_init(), 0);
	EXPECT_NE(host_log_take().find("AGP bridge [1106/1234]"), std::string::npos);
	EXPECT_NE(agp_bridge, nullptr);
	*try_unsupported = false;
}

TEST_F(Amd64, ProbeTakesTheBridgeApertureAndSetsUpTheGarts)
{
	// Northbridge 0 has a 32 MiB aperture over RAM, 1 a good 256 MiB one.
	nb_aperture(&nb0, 0, 0x10000000);
	// The two northbridges disagree on purpose. Probe must bring both to the same size and base,
	// whatever they held before.
	nb_aperture(&nb1, 3, 0xc0000000);
	cfg[&agp_dev][0x40 + 0x14] = 0x0f00;	// four one bits: order 3
	// The low four bits of a memory BAR are flags, so this places the bridge's aperture at
	// 0xc0000000.
	cfg[&agp_dev][0x10] = 0xc0000008;
	cfg[&agp_dev][0x40 + AGPSTAT] = 0x1f000a0b;
	ASSERT_EQ(agp_amd64_probe(&agp_dev, nullptr), 0);
	std::string log = host_log_take();
	EXPECT_NE(log.find("AMD 8151 AGP Bridge rev B2"), std::string::npos);
	EXPECT_EQ(log.find("correcting AGP revision"), std::string::npos);
	EXPECT_NE(log.find("aperture from AGP @ c0000000 size 256 MB"), std::string::npos);
	for (pci_dev *nb : nbs) {
		// Order 3 shifted above the enable bit gives 7, and 32 MiB << 3 is 256 MiB.
		EXPECT_EQ(cfg[nb][0x90] & 0x3f, (3u << 1) | 1) << pci_name(nb) << ": GART on, size 256 MiB";
		EXPECT_EQ(cfg[nb][0x94], 0xc0000000u >> 25);
		// The table address goes in as a page number shifted left by 4: 0x5000000 becomes 0x5000
		// and then 0x50000.
		EXPECT_EQ(cfg[nb][0x98], (0x5000000u >> 12) << 4);
	}
	agp_bridge_state *b = agp_bridge;
	EXPECT_EQ(b->current_size->size, 256);
	EXPECT_EQ(b->gart_bus_addr, 0xc0000000u);
	// A bound page is written in the northbridge's format.
	agp_mem_block *m = agp_allocate_memory(b, 1, AGP_MEM_NORMAL);
	ASSERT_NE(m, nullptr);
	ASSERT_EQ(agp_bind_memory(m, 5), 0);
	EXPECT_EQ(b->gatt_table[5], 0x23456013u);
	EXPECT_GT(gart_flushes, 0);
	// Entries in use, other types and ranges past the table are refused.
	agp_mem_block *two = agp_allocate_memory(b, 2, AGP_MEM_NORMAL);
	ASSERT_NE(two, nullptr);
	struct Refusal {
		long pg_start;
		int type;
		int err;
	} refusals[] = {{4, AGP_MEM_NORMAL, -EBUSY}, {6, 1, -EINVAL}, {agp_num_entries() - 1, AGP_MEM_NORMAL, -EINVAL},
			{-1, AGP_MEM_NORMAL, -EINVAL}};
	for (const Refusal &r : refusals) {
		SCOPED_TRACE(r.pg_start);
		// Calls the driver's own insertion directly, so that its refusals are tested without the
		// checks of agp_bind_memory in front of it.
		EXPECT_EQ(b->driver->insert_memory(two, r.pg_start, r.type), r.err);
	}
	// The block's type and the argument now agree, so a mismatch between them cannot be the reason
	// for the refusal. The normal type is put back before the block is freed.
	two->type = 1;	// a type of its own, with a mask type the GART has no format for
	EXPECT_EQ(b->driver->insert_memory(two, 6, 1), -EINVAL);
	two->type = AGP_MEM_NORMAL;
	// The neighbours of entry 5 must still be 0: a refused insertion may not leave part of its
	// range written.
	EXPECT_EQ(b->gatt_table[4], 0u);
	EXPECT_EQ(b->gatt_table[6], 0u);
	agp_free_memory(two);
	agp_free_memory(m);
	// Freeing a block that is still bound also unbinds it, which is why the entry is clear without
	// an explicit unbind.
	EXPECT_EQ(b->gatt_table[5], 0u) << "no scratch page: free entries are 0";
	EXPECT_EQ(agp_amd64_probe(&agp_dev, nullptr), -ENODEV) << "one bridge only";

	// Resume points the GARTs at the table again and turns them on.
	for (pci_dev *nb : nbs) {
		// Besides dropping the enable bit this sets two more bits, 0x30. The comparison after
		// resume covers the whole register, so they must be cleared while the size is kept.
		cfg[nb][0x90] = (3u << 1) | 0x30;
		cfg[nb][0x98] = 0;
	}
	EXPECT_EQ(registered->resume(&agp_dev), 0);
	for (pci_dev *nb : nbs) {
		EXPECT_EQ(cfg[nb][0x90], (3u << 1) | 1) << pci_name(nb);
		EXPECT_EQ(cfg[nb][0x98], (0x5000000u >> 12) << 4);
	}
	// Removal turns every GART off; the aperture stays claimed.
	registered->remove(&agp_dev);
	// Just the enable bit goes away; the size bits stay.
	for (pci_dev *nb : nbs)
		EXPECT_EQ(cfg[nb][0x90], 3u << 1) << pci_name(nb);
	EXPECT_EQ(claimed.size(), 1u);
}

// A bridge aperture reaching past 4 GiB is not used: the northbridge's
// setting is, and kept when good.
TEST_F(Amd64, BridgeApertureBeyond4GiB)
{
	nb_aperture(&nb0, 2, 0xd0000000);
	nb_aperture(&nb1, 2, 0xd0000000);
	cfg[&agp_dev][0x40 + 0x14] = 0x0f00;	// 256 MiB
	// 0xf8000000 plus 256 MiB is 0x108000000, which is past 4 GiB even though the base itself is
	// below it.
	cfg[&agp_dev][0x10] = 0xf8000008;
	ASSERT_EQ(agp_amd64_probe(&agp_dev, nullptr), 0);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<6>agpgart-amd64 0000:00:01.0: aperture size 256 MB is not right, using settings from NB\n"),
		  std::string::npos);
	EXPECT_EQ(log.find("aperture from AGP"), std::string::npos);
	for (pci_dev *nb : nbs)
		EXPECT_EQ(cfg[nb][0x94], 0xd0000000u >> 25);
	// The northbridge's order 2 means 32 MiB << 2, which is 128 MiB, not the 256 MiB that the
	// bridge reports.
	EXPECT_EQ(agp_bridge->current_size->size, 128);
}

// The nForce3 and ULi bridges have their secondary device's aperture
// window set to the northbridge's aperture, and the bridge's BAR0 moved there.
TEST_F(Amd64, SecondaryDeviceWindows)
{
	struct Case {
		const char *what;
		u16 vendor;
		unsigned devfn;	// of the secondary device; ~0u: none
		// The register's unit is 32 MiB, so bit 0x80 adds 4 GiB to the base. The rows that set it
		// describe an aperture that the 32-bit window registers cannot hold.
		u32 order, base_reg;	// of the northbridges' aperture
		int ret;
		const char *log;
		// These values also show how far a failing set-up got. For nForce3 at 1 GiB, 0xa8 is
		// unchanged; with a base above 4 GiB its size bits are already written, 8 having become c,
		// but the window at 0x50 is not.
		std::map<int, u32> want;	// secondary registers afterwards
	} cases[] = {
		{"nForce3", 0x10de, (11u << 3), 2, 0xd0000000u >> 25, 0, "setting up Nforce3 AGP\n",
		 {{0xa8, 0x1234567c}, {0x50, 0xd0000000}, {0x54, 0xd7ffffff}, {0xd8, 0xd0000000}, {0xdc, 0xd7ffffff}}},
		{"nForce3 without its secondary", 0x10de, ~0u, 2, 0xd0000000u >> 25, -ENODEV,
		 "can't find Nforce3 secondary device\n", {}},
		{"nForce3 1 GiB", 0x10de, (11u << 3), 5, 0x80000000u >> 25, -ENODEV, "no NForce3 size found for 1024\n",
		 {{0xa8, 0x12345678}}},
		{"nForce3 base above 4 GiB", 0x10de, (11u << 3), 2, 0x80 | (0xd0000000u >> 25), -ENODEV,
		 "aperture base > 4G\n", {{0xa8, 0x1234567c}, {0x50, 0}}},
		{"ULi", 0x10b9, 0, 2, 0xd0000000u >> 25, 0, "setting up ULi AGP\n", {{0x50, 0xd0000000}, {0x54, 0xd7ffffff}}},
		{"ULi without its secondary", 0x10b9, ~0u, 2, 0xd0000000u >> 25, -ENODEV,
		 "can't find ULi secondary device\n", {}},
		{"ULi 512 MiB", 0x10b9, 0, 4, 0x80000000u >> 25, -ENODEV, "no ULi size found for 512\n", {{0x50, 0}}},
		{"ULi base above 4 GiB", 0x10b9, 0, 2, 0x80 | (0xd0000000u >> 25), -ENODEV, "setting up ULi AGP\n",
		 {{0x50, 0}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A successful row leaves a bridge registered, and probe accepts just one. Running the
		// fixture's clean-up and set-up again gives each row a fresh start.
		TearDown();
		SetUp();
		for (pci_dev *nb : nbs) {
			cfg[nb][0x90] = c.order << 1;
			cfg[nb][0x94] = c.base_reg;
		}
		cfg[&agp_dev][0x40 + 0x14] = 0xffff;
		// This differs from the northbridge bases in the table, so a moved BAR0 can be told from
		// one that was left alone.
		cfg[&agp_dev][0x10] = 0xe0000008;
		cfg[&secondary][0xa8] = 0x12345678;
		agp_dev.vendor = c.vendor;
		agp_dev.device = c.vendor == 0x10de ? 0x00d1 : 0x1689;
		secondary_devfn = c.devfn;
		EXPECT_EQ(agp_amd64_probe(&agp_dev, nullptr), c.ret);
		std::string log = host_log_take();
		EXPECT_NE(log.find(std::string("<6>agpgart-amd64 0000:00:01.0: ") + c.log), std::string::npos) << log;
		// A register that was not written is created by this lookup and reads 0, which is what the
		// rows expecting 0 rely on.
		for (auto &[reg, val] : c.want)
			EXPECT_EQ(cfg[&secondary][reg], val) << std::hex << reg;
		// On success the base becomes the northbridge's while the flag bits, 8, are kept. On
		// failure the register has its old value, so a refused bridge is not left half moved.
		EXPECT_EQ(cfg[&agp_dev][0x10], c.ret ? 0xe0000008u : 0xd0000008u) << "bridge BAR0";
		EXPECT_EQ(agp_bridge != nullptr, c.ret == 0);
		cfg[&secondary].clear();
	}
}

TEST_F(Amd64, NoUsableAperture)
{
	nb_aperture(&nb0, 0, 0x10000000);	// over RAM
	nb_aperture(&nb1, 0, 0x10000000);
	cfg[&agp_dev][0x40 + 0x14] = 0xffff;	// the bridge has no size register
	EXPECT_EQ(agp_amd64_probe(&agp_dev, nullptr), -ENODEV);
	std::string log = host_log_take();
	// The message names the first northbridge, 0000:00:18.3, and not the AGP bridge that was
	// probed.
	EXPECT_NE(log.find("<3>agpgart-amd64 0000:00:18.3: no usable aperture found\n"), std::string::npos);
	EXPECT_NE(log.find("<3>agpgart-amd64 0000:00:18.3: consider rebooting with iommu=memaper=2 to get a good aperture\n"),
		  std::string::npos);
	EXPECT_EQ(agp_bridge, nullptr);
}

// Twelve bits set in the bridge's size register leave no order of its
// own: a good northbridge aperture is kept, a bad one fails the probe.
TEST_F(Amd64, NegativeBridgeOrder)
{
	for (bool nb_good : {true, false}) {
		SCOPED_TRACE(nb_good ? "good northbridge aperture" : "northbridge aperture over RAM");
		TearDown();
		SetUp();
		u64 base = nb_good ? 0xd0000000 : 0x10000000;
		nb_aperture(&nb0, 2, base);
		nb_aperture(&nb1, 2, base);
		// The bridge's BAR0 stays 0 here, so a good result can only come from the northbridge's
		// own order and base.
		cfg[&agp_dev][0x40 + 0x14] = 0x0fff;
		int want = nb_good ? 0 : -ENODEV;
		EXPECT_EQ(agp_amd64_probe(&agp_dev, nullptr), want);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("no usable aperture found") == std::string::npos, nb_good);
		if (nb_good) {
			EXPECT_EQ(agp_bridge->current_size->size, 128);
		}
	}
}

TEST_F(Amd64, OldRevisionsAreAgp30)
{
	nb_aperture(&nb0, 2, 0xd0000000);
	nb_aperture(&nb1, 2, 0xd0000000);
	cfg[&agp_dev][0x40 + 0x14] = 0xffff;
	// SetUp uses 0x13, which the probe test accepts without this correction; 0x12 is one below it.
	agp_dev.revision = 0x12;
	ASSERT_EQ(agp_amd64_probe(&agp_dev, nullptr), 0);
	EXPECT_NE(host_log_take().find("correcting AGP revision (reports 3.5, is really 3.0)"), std::string::npos);
	// The major and minor numbers must follow the corrected version, while the aperture still
	// comes from the northbridge.
	EXPECT_EQ(agp_bridge->major_version, 3);
	EXPECT_EQ(agp_bridge->minor_version, 0);
	EXPECT_EQ(agp_bridge->current_size->size, 128);
}

}  // namespace
