// The GART aperture at boot over simulated northbridges: agreeing valid
// apertures are kept and claimed, disagreeing or too small ones are
// rewritten at base 0 when no AGP bridge exists, and a forced fallback
// keeps the last order read without taking memory.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "host_support.h"
#include "asm/e820.h"
#include "asm/gart.h"
#include "asm/x86_init.h"
#include "vorix/dma-mapping.h"
#include "vorix/ioport.h"
#include "vorix/pci_regs.h"

namespace {
using cfg_key = std::tuple<int, int, int, int>;
// A dword absent from this map reads as all ones through cfg_read, so each test clears the map and
// then fills in only the devices it wants found.
std::map<cfg_key, u32> cfg;
int resume_calls, bootmem_calls, inserted, e820_reserved;
u32 resume_order, resume_base;
resource *claimed;

// Rounds the offset down to its dword, so byte and word reads find the same entry as a full read.
// A miss gives 0xffffffff, which is what PCI returns for an empty slot.
u32 cfg_read(int bus, int slot, int func, int off)
{
	auto it = cfg.find({bus, slot, func, off & ~3});
	return it == cfg.end() ? 0xffffffffu : it->second;
}
} // namespace

extern "C" {
int no_iommu, force_iommu, iommu_merge, panic_on_overflow, iommu_sac_force, forbid_dac;
int iommu_pass_through, swiotlb, use_calgary, iommu_detected;
int gart_iommu_aperture_disabled, gart_iommu_aperture_allowed;
int no_agp, iommu_fullflush = 1;
unsigned long iommu_size, iommu_pages, max_pfn;
x86_init_ops x86_init;
resource iomem_resource;
int gart_iommu_init(void) { return 0; }
int early_pci_allowed(void) { return 1; }
// The ID dword has the vendor in its low half and the device in its high half, so the 0x11031022
// stored by the tests is accepted and the all-ones answer for an empty slot is not.
int early_is_k8_nb(u32 device) { return device == 0x11031022u || device == 0x12031022u; }
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset) { return cfg_read(bus, slot, func, offset); }
// Bit 1 of the offset picks the half. Offset 6 reads the dword at 4 and shifts it by 16, so a
// status flag has to be stored in the upper half of the PCI_COMMAND dword.
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	return (u16)(cfg_read(bus, slot, func, offset) >> (8 * (offset & 2)));
}
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	return (u8)(cfg_read(bus, slot, func, offset) >> (8 * (offset & 3)));
}
// Stores under the offset as given, while cfg_read looks up aligned offsets, so only a
// dword-aligned write can be read back.
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val) { cfg[{bus, slot, func, offset}] = val; }
// RAM is the first GiB.
int e820_any_mapped(u64 start, u64 end, unsigned) { return start < (1ULL << 30) && end > 0; }
// Counts reserved regions only; the address and size are dropped.
void e820_add_region(u64, u64, int type) { e820_reserved += type == E820_RESERVED; }
void update_e820(void) {}
// Keeps the pointer, not a copy, so the tests read the fields of the caller's own resource after
// the call returns.
int insert_resource(resource *, resource *n)
{
	claimed = n;
	inserted++;
	return 0;
}
// What the boot allocator hands out next; null plays an allocation failure.
void *bootmem_answer;
int bootmem_frees;
void *__alloc_bootmem_nopanic(unsigned long, unsigned long, unsigned long)
{
	bootmem_calls++;
	return bootmem_answer;
}
void free_bootmem(unsigned long, unsigned long) { bootmem_frees++; }
void set_up_gart_resume(u32 order, u32 base)
{
	resume_calls++;
	resume_order = order;
	resume_base = base;
}
}

TEST(ApertureHoleInit, KeepsAgreeingAperturesRewritesTheOthersAtBaseZero)
{
	// An order n stands for 32 MiB << n, so order 1 is 64 MiB. want_order is compared only in rows
	// with rewritten set.
	const struct {
		const char *what;
		u32 order[2], base[2];
		int force;
		bool rewritten;
		u32 want_order;
	} rows[] = {
		{"agreeing 64 MiB above RAM", {1, 1}, {0xc0000000u, 0xc0000000u}, 0, false, 0},
		{"different bases", {1, 1}, {0xc0000000u, 0xd0000000u}, 0, true, 0},
		{"different orders", {1, 2}, {0xc0000000u, 0xc0000000u}, 0, true, 0},
		{"32 MiB is too small", {0, 0}, {0xc0000000u, 0xc0000000u}, 0, true, 0},
		{"over RAM", {1, 1}, {0x20000000u, 0x20000000u}, 0, true, 0},
		{"memaper keeps the last order", {2, 2}, {0xc0000000u, 0xc0000000u}, 1, true, 2},
	};
	for (const auto &r : rows) {
		// The globals outlive a row, so everything checked below is reset first; otherwise a
		// result left by the previous row could pass for this one.
		cfg.clear();
		resume_calls = bootmem_calls = inserted = 0;
		claimed = nullptr;
		iommu_detected = gart_iommu_aperture = 0;
		x86_init.iommu.iommu_init = nullptr;
		fallback_aper_force = r.force;
		for (int i = 0; i < 2; i++) {
			cfg[{0, 0x18 + i, 3, 0}] = 0x11031022u;
			// The order sits above the enable bit, hence the shift by one. Both nodes start
			// enabled, which gives the later check for a cleared GARTEN something to detect.
			cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}] = r.order[i] << 1 | GARTEN;
			// The base register holds the address in 32 MiB units: 0xc0000000 >> 25 is 0x60.
			cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTUREBASE}] = r.base[i] >> 25;
		}
		gart_iommu_hole_init();
		EXPECT_EQ(iommu_detected, 1) << r.what;
		EXPECT_EQ(gart_iommu_aperture, 1) << r.what;
		EXPECT_EQ(x86_init.iommu.iommu_init, gart_iommu_init) << r.what;
		EXPECT_EQ(bootmem_calls, 0) << r.what;
		for (int i = 0; i < 2; i++) {
			u32 ctl = cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}];
			u32 base = cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTUREBASE}];
			// The GART is off after set-up in every case.
			EXPECT_EQ(ctl & GARTEN, 0u) << r.what;
			if (r.rewritten) {
				// Comparing the whole register covers the order and the cleared enable bit
				// together: the memaper row expects 2 << 1 = 4, the other rewritten rows 0.
				EXPECT_EQ(ctl, r.want_order << 1) << r.what << " nb " << i;
				EXPECT_EQ(base, 0u) << r.what << " nb " << i;
			} else {
				EXPECT_EQ(ctl, r.order[i] << 1) << r.what;
				EXPECT_EQ(base, r.base[i] >> 25) << r.what;
			}
		}
		if (r.rewritten) {
			EXPECT_EQ(resume_calls, 1) << r.what;
			EXPECT_EQ(resume_order, r.want_order) << r.what;
			EXPECT_EQ(resume_base, 0u) << r.what;
			EXPECT_EQ(inserted, 0) << r.what;
		} else {
			EXPECT_EQ(resume_calls, 0) << r.what;
			// Must be an assertion that ends the test, because claimed is still null when nothing
			// was inserted and is dereferenced next.
			ASSERT_EQ(inserted, 1) << r.what;
			EXPECT_EQ(claimed->start, r.base[0]) << r.what;
			// The end is inclusive: 0xc0000000 plus 64 MiB less one is 0xc3ffffff. The fixed size
			// fits because the one row that is kept has order 1.
			EXPECT_EQ(claimed->end, r.base[0] + (64u << 20) - 1) << r.what;
			EXPECT_STREQ(claimed->name, "GART") << r.what;
		}
	}
	// The last row leaves this at 1, which would force the fallback in later tests.
	fallback_aper_force = 0;
}

TEST(ApertureOptions, IommuItems)
{
	const struct {
		const char *item;
		int *var;
		int want;
	} rows[] = {
		{"nofullflush", &iommu_fullflush, 0}, {"fullflush", &iommu_fullflush, 1},
		{"noagp", &no_agp, 1},		      {"noaperture", &fix_aperture, 0},
		{"allowed", &gart_iommu_aperture_allowed, 1}, {"memaper=3", &fallback_aper_order, 3},
	};
	// Row order matters for the flush pair: iommu_fullflush starts at 1, so "nofullflush" has to
	// clear it before "fullflush" can be seen to set it again.
	for (const auto &r : rows) {
		// The parser takes a writable buffer, so each literal is copied into a string first.
		std::string s = r.item;
		gart_parse_options(s.data());
		EXPECT_EQ(*r.var, r.want) << r.item;
	}
	// "memaper=3" sets the force flag as well as the order compared in the table.
	EXPECT_EQ(fallback_aper_force, 1);
	std::string size = "64M";
	gart_parse_options(size.data());
	EXPECT_EQ(iommu_size, 64UL << 20);
	fallback_aper_force = 0;
	fix_aperture = 1;
}

// An AGP bridge at 00:00.0 whose 32 MiB aperture at 0xc0000000 lets a
// northbridge with the same small aperture pass; a second northbridge
// reporting a larger one still disagrees with it.
TEST(ApertureHoleInit, NodesDisagreeingAfterAnAgpSizedOneAreRewrittenToTheAgpAperture)
{
	cfg.clear();
	resume_calls = bootmem_calls = inserted = 0;
	fallback_aper_force = 0;
	// Status is the upper half of this dword, so the flag that announces a capability list is
	// shifted up by 16.
	cfg[{0, 0, 0, PCI_COMMAND}] = (u32)PCI_STATUS_CAP_LIST << 16;
	// The class code fills the bytes above the revision; 0x0600 in the top half is a host bridge.
	cfg[{0, 0, 0, PCI_CLASS_REVISION}] = 0x06000000u;
	cfg[{0, 0, 0, PCI_CAPABILITY_LIST}] = 0x40;
	// The ID is the low byte, and the zero byte above it is the next pointer, which ends the list
	// here.
	cfg[{0, 0, 0, 0x40}] = PCI_CAP_ID_AGP;
	cfg[{0, 0, 0, 0x54}] = 0xf38;	/* 32 MiB */
	cfg[{0, 0, 0, 0x10}] = 0xc0000000u;
	// The upper half of the 64-bit base has to be stored even though it is zero, since an absent
	// dword would read as 0xffffffff.
	cfg[{0, 0, 0, 0x14}] = 0;
	const u32 order[2] = {0, 1};
	for (int i = 0; i < 2; i++) {
		cfg[{0, 0x18 + i, 3, 0}] = 0x11031022u;
		cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}] = order[i] << 1 | GARTEN;
		cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTUREBASE}] = 0xc0000000u >> 25;
	}
	// Discards what was logged before, so the next take holds this run's output only.
	host_log_take();
	gart_iommu_hole_init();
	std::string log = host_log_take();
	EXPECT_NE(log.find("<6>AGP bridge at 00:00:00\n"), std::string::npos) << log;
	EXPECT_EQ(resume_calls, 1) << log;
	EXPECT_EQ(resume_order, 0u);
	EXPECT_EQ(resume_base, 0xc0000000u);
	for (int i = 0; i < 2; i++) {
		// The extra parentheses keep the commas inside the braced key from splitting the macro's
		// arguments. Zero means order 0 with the GART off, so the second node has lost its order
		// 1.
		EXPECT_EQ((cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}]), 0u) << "nb " << i;
		EXPECT_EQ((cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTUREBASE}]), 0xc0000000u >> 25) << "nb " << i;
	}
	EXPECT_EQ(bootmem_calls, 0);
}

// Before memory is handed out: northbridges disagreeing in order, base or
// enable bit, or an enabled aperture past 4 GiB, get the GART switched off
// everywhere; an agreeing enabled one over RAM is reserved in the firmware
// map unless "gart_fix_e820=off".
TEST(EarlyGartCheck, DisagreementTurnsTheGartOffAndRamUnderItIsReserved)
{
	// Raw control values are used here because the enable bit varies too. In the 4 GiB row, order
	// 7 means 32 MiB << 7 = 4 GiB, so an aperture starting at 0xfe000000 runs past the limit.
	const struct {
		const char *what;
		u32 ctl[2], base[2];
		int fix_e820;
		bool off, reserved;
	} rows[] = {
		{"enable bits differ", {1 << 1 | GARTEN, 1 << 1}, {0xc0000000u, 0xc0000000u}, 1, true, false},
		{"bases differ", {1 << 1 | GARTEN, 1 << 1 | GARTEN}, {0xc0000000u, 0xd0000000u}, 1, true, false},
		{"base 0", {1 << 1 | GARTEN, 1 << 1 | GARTEN}, {0, 0}, 1, true, false},
		{"past 4 GiB", {7 << 1 | GARTEN, 7 << 1 | GARTEN}, {0xfe000000u, 0xfe000000u}, 1, true, false},
		{"agreeing above RAM", {1 << 1 | GARTEN, 1 << 1 | GARTEN}, {0xc0000000u, 0xc0000000u}, 1, false, false},
		{"agreeing over RAM", {1 << 1 | GARTEN, 1 << 1 | GARTEN}, {0x20000000u, 0x20000000u}, 1, false, true},
		{"over RAM, gart_fix_e820=off", {1 << 1 | GARTEN, 1 << 1 | GARTEN}, {0x20000000u, 0x20000000u}, 0, false,
		 false},
		{"agreeing, off, over RAM", {1 << 1, 1 << 1}, {0x20000000u, 0x20000000u}, 1, false, false},
	};
	for (const auto &r : rows) {
		cfg.clear();
		e820_reserved = 0;
		// Set for every row, since the option's value carries over from one row to the next.
		ASSERT_EQ(host_run_setup("gart_fix_e820", r.fix_e820 ? "on" : "off"), 0);
		for (int i = 0; i < 2; i++) {
			cfg[{0, 0x18 + i, 3, 0}] = 0x11031022u;
			cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}] = r.ctl[i];
			cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTUREBASE}] = r.base[i] >> 25;
		}
		host_log_take();
		early_gart_iommu_check();
		std::string log = host_log_take();
		// Switching off clears GARTEN alone and leaves the order: 7 << 1 | GARTEN becomes 7 << 1.
		// In the other rows the register must be untouched.
		for (int i = 0; i < 2; i++)
			EXPECT_EQ((cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}]), r.off ? r.ctl[i] & ~GARTEN : r.ctl[i])
				<< r.what << " nb " << i;
		EXPECT_EQ(e820_reserved, r.reserved ? 1 : 0) << r.what;
		// An exact comparison, so rows without a reservation must log nothing at all, including
		// those that switch the GART off.
		EXPECT_EQ(log, r.reserved ? "<6>update e820 for GART\n" : "") << r.what;
	}
	gart_fix_e820 = 1;
}

// An AGP bridge whose aperture lies over RAM, and northbridges pointing
// there too: a fallback aperture is taken from boot memory below 4 GiB, or
// the boot stops when none can be had.
namespace {
// Leaves bootmem_answer alone; the caller chooses it before running the set-up. The shared base
// 0x20000000 is 512 MiB, inside the first GiB that e820_any_mapped reports as RAM.
void agp_bridge_and_nodes_over_ram()
{
	cfg.clear();
	resume_calls = bootmem_calls = bootmem_frees = inserted = 0;
	claimed = nullptr;
	fallback_aper_force = 0;
	cfg[{0, 0, 0, PCI_COMMAND}] = (u32)PCI_STATUS_CAP_LIST << 16;
	cfg[{0, 0, 0, PCI_CLASS_REVISION}] = 0x06000000u;
	cfg[{0, 0, 0, PCI_CAPABILITY_LIST}] = 0x40;
	cfg[{0, 0, 0, 0x40}] = PCI_CAP_ID_AGP;
	cfg[{0, 0, 0, 0x54}] = 0xf38;
	cfg[{0, 0, 0, 0x10}] = 0x20000000u;
	cfg[{0, 0, 0, 0x14}] = 0;
	for (int i = 0; i < 2; i++) {
		cfg[{0, 0x18 + i, 3, 0}] = 0x11031022u;
		cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}] = 1 << 1 | GARTEN;
		cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTUREBASE}] = 0x20000000u >> 25;
	}
	host_log_take();
}
}  // namespace

TEST(ApertureHoleInit, AnUnusableAgpApertureGetsOneFromBootMemoryBelow4G)
{
	agp_bridge_and_nodes_over_ram();
	// The allocator returns a virtual address, so the wanted physical one is wrapped in __va; 64
	// MiB from 0x80000000 ends well below 4 GiB.
	bootmem_answer = __va(0x80000000UL);
	gart_iommu_hole_init();
	std::string log = host_log_take();
	// One search string for all four lines also checks that they come in this order with nothing
	// between them. 65536 KB is the same 64 MB, the size of order 1.
	EXPECT_NE(log.find("<6>Your BIOS doesn't leave a aperture memory hole\n"
			   "<6>Please enable the IOMMU option in the BIOS setup\n"
			   "<6>This costs you 64 MB of RAM\n"
			   "<6>Mapping aperture over 65536 KB of RAM @ 80000000\n"),
		  std::string::npos)
		<< log;
	EXPECT_EQ(bootmem_calls, 1);
	EXPECT_EQ(bootmem_frees, 0);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ((cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTURECTL}]), 1u << 1) << "nb " << i;
		// Both nodes now point at the allocated block: 0x80000000 >> 25 is 0x40.
		EXPECT_EQ((cfg[{0, 0x18 + i, 3, AMD64_GARTAPERTUREBASE}]), 0x80000000u >> 25) << "nb " << i;
	}
	EXPECT_EQ(resume_calls, 1);
	EXPECT_EQ(resume_base, 0x80000000u);
	ASSERT_NE(claimed, nullptr);
	EXPECT_EQ(claimed->start, 0x80000000u);
	EXPECT_EQ(claimed->end, 0x80000000u + (64u << 20) - 1);

	// Boot memory ending past 4 GiB is given back; nothing else will do.
	agp_bridge_and_nodes_over_ram();
	// 0xfe000000 plus 64 MiB is 0x102000000, past the 4 GiB mark at 0x100000000.
	bootmem_answer = __va(0xfe000000UL);
	// The call runs in a child process, so its exit does not end the test run and its changes to
	// the counters and cfg are not seen here; only the status and the message are compared.
	EXPECT_EXIT(gart_iommu_hole_init(), testing::ExitedWithCode(99), "Not enough memory for aperture");
	agp_bridge_and_nodes_over_ram();
	bootmem_answer = nullptr;
	EXPECT_EXIT(gart_iommu_hole_init(), testing::ExitedWithCode(99), "Not enough memory for aperture");
}
