// MTRR management over an operation table that keeps its variable ranges in
// memory: the usage counts, the overlap and type rules of an addition, the
// deletion checks, the delayed set-up of the other processors and the
// trimming of RAM that no write-back range covers.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "arch/x86/kernel/cpu/mtrr/mtrr.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "host_support.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"

namespace {
// Base and size count 4 KiB pages, and a size of zero marks a free register.
struct reg_model {
	unsigned long base, size;
	u8 type;
};
reg_model regs[8];
int set_calls, set_all_calls;
bool wrcomb = true;
std::map<u32, u64> msrs;
std::vector<std::pair<u64, u64>> trimmed;

void fake_set(unsigned reg, unsigned long base, unsigned long size, u8 type)
{
	regs[reg] = {base, size, type};
	set_calls++;
}
void fake_set_all(void) { set_all_calls++; }
void fake_get(unsigned reg, unsigned long *base, unsigned long *size, u8 *type)
{
	*base = regs[reg].base;
	*size = regs[reg].size;
	*type = regs[reg].type;
}
// A valid register number in replace is handed straight back, which lets an enclosing range be
// written over the old one. Otherwise the lowest empty register is chosen, so the tests can
// predict numbers.
int fake_free(unsigned long, unsigned long, int replace)
{
	if (replace >= 0 && replace < 8)
		return replace;
	for (int i = 0; i < 8; i++)
		if (!regs[i].size)
			return i;
	return -ENOSPC;
}
// Accepts everything, so range refusals in the tests come from the common code.
int fake_validate(unsigned long, unsigned long, unsigned) { return 0; }
int fake_wrcomb(void) { return wrcomb; }
unsigned fake_num(void) { return 8; }
} // namespace

extern "C" {
// Filled in by position, so the order has to follow the members of mtrr_ops.
const mtrr_ops generic_mtrr_ops = {0, 1, fake_set, fake_set_all, fake_get, fake_free, fake_validate, fake_wrcomb, fake_num};
mtrr_state_type mtrr_state;
u64 mtrr_tom2;
x86_cpuinfo boot_cpu_data;
static cpumask callout;
cpumask *cpu_callout_mask = &callout;
void get_mtrr_state(void) {}
void mtrr_save_fixed_ranges(void *) {}
int smp_call_function_single(int, void (*)(void *), void *, int) { return 0; }
void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) { *eax = *ebx = *ecx = *edx = 0; }
unsigned long mtrr_smp_changes_mask(void) { return 0; }
int smp_call_function(void (*)(void *), void *, int) { return 0; }
struct pci_dev;
pci_dev *pci_get_class(unsigned, pci_dev *) { return nullptr; }
void pci_dev_put(pci_dev *) {}
int host_rdmsr(u32 msr, u64 *val, bool, u32)
{
	*val = msrs.count(msr) ? msrs[msr] : 0;
	return 0;
}
int host_wrmsr(u32 msr, u64 v, bool, u32)
{
	msrs[msr] = v;
	return 0;
}
u64 e820_update_range(u64 start, u64 size, unsigned, unsigned)
{
	trimmed.push_back({start, size});
	return size;
}
void update_e820(void) {}
}

namespace {
constexpr u8 UC = MTRR_TYPE_UNCACHABLE, WC = MTRR_TYPE_WRCOMB, WT = MTRR_TYPE_WRTHROUGH, WP = MTRR_TYPE_WRPROT,
	     WB = MTRR_TYPE_WRBACK;

// A machine whose firmware set the given ranges (every register starts
// with usage 1).
struct Mtrr : ::testing::Test {
	void boot(std::vector<reg_model> firmware)
	{
		for (auto &r : regs)
			r = {};
		for (size_t i = 0; i < firmware.size(); i++)
			regs[i] = firmware[i];
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_MTRR);
		boot_cpu_data.extended_cpuid_level = 0;
		cpumask_clear(cpu_callout_mask);
		cpumask_set_cpu(0, cpu_callout_mask);
		wrcomb = true;
		// Comes after the ranges and the feature bit are in place and resets the usage counts, so
		// a test that wants another count must set it after boot().
		mtrr_bp_init();
		set_calls = set_all_calls = 0;
		(void)host_log_take();
	}
	void SetUp() override { boot({}); }
};

TEST_F(Mtrr, SameRangeCountsAndDeletesLowerUntilZero)
{
	boot({{0x100, 0x100, WB}});
	// Arguments are in pages: base 0xd0000 is address 0xd0000000 and 0x800 pages are 8 MiB.
	// Register 0 is occupied, so the lowest free one is 1.
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WC, true), 1);
	EXPECT_EQ(mtrr_usage_table[1], 1u);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WC, true), 1);
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WC, false), 1);
	EXPECT_EQ(mtrr_usage_table[1], 2u);
	// Inside a range of its own type: that register again.
	EXPECT_EQ(mtrr_add_page(0xd0100, 0x100, WC, true), 1);
	EXPECT_EQ(mtrr_usage_table[1], 3u);
	set_calls = 0;
	// With a register number given, base and size are not needed; with -1 the register is looked
	// up by them. These two calls take the count from 3 to 1 without writing a register, and the
	// third clears it.
	EXPECT_EQ(mtrr_del_page(1, 0, 0), 1);
	EXPECT_EQ(mtrr_del_page(-1, 0xd0000, 0x800), 1);
	EXPECT_EQ(set_calls, 0);
	EXPECT_EQ(regs[1].size, 0x800u);
	EXPECT_EQ(mtrr_del_page(1, 0, 0), 1);
	EXPECT_EQ(regs[1].size, 0u);
	EXPECT_EQ(mtrr_del_page(1, 0, 0), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>mtrr: MTRR 1 not used\n");
	// The firmware's range goes with one delete.
	EXPECT_EQ(mtrr_del_page(0, 0, 0), 0);
	EXPECT_EQ(regs[0].size, 0u);
}

TEST_F(Mtrr, EnclosingOneRangeOfItsTypeRewritesThatRegister)
{
	for (bool increment : {false, true}) {
		boot({{0, 0x8000, WB}, {0xd0400, 0x100, WC}});
		// Set by hand, as boot() leaves it at 1; the expected 3 or 2 shows that the rewrite keeps
		// the old users' count.
		mtrr_usage_table[1] = 2;
		EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WC, increment), 1) << increment;
		EXPECT_EQ(regs[1].base, 0xd0000u);
		EXPECT_EQ(regs[1].size, 0x800u);
		EXPECT_EQ(mtrr_usage_table[1], increment ? 3u : 2u);
	}
}

TEST_F(Mtrr, EnclosingTwoRangesOfItsTypeTakesAFreeRegister)
{
	// Both ranges lie inside pages 0xd0000 to 0xd07ff. With two candidates neither is rewritten;
	// the new range gets register 2 and the old ones stay.
	boot({{0xd0000, 0x100, WC}, {0xd0400, 0x100, WC}});
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WC, true), 2);
	EXPECT_EQ(mtrr_usage_table[2], 1u);
	EXPECT_EQ(regs[0].size, 0x100u);
	EXPECT_EQ(regs[1].size, 0x100u);
}

TEST_F(Mtrr, TypeRules)
{
	// The messages give bytes, so 0x1000 pages appear as 1000000. Pages 0x4000 to 0xbfff cross the
	// end of the old range, and such a partial overlap is refused even when both types are
	// write-back.
	struct {
		u8 old_type, new_type;
		unsigned long base, size;	/* the existing range is 0x8000 pages at 0 */
		int want;
		const char *log;
	} cases[] = {
		{WB, WT, 0x1000, 0x1000, 1, ""},	/* compatible inside: a register of its own */
		{WT, WB, 0x1000, 0x1000, 1, ""},
		{UC, WC, 0x1000, 0x1000, 1, ""},
		{WB, WC, 0x1000, 0x1000, -EINVAL, "<4>mtrr: type mismatch for 1000000,1000000 old: write-back new: write-combining\n"},
		{WB, WP, 0x1000, 0x1000, -EINVAL, "<4>mtrr: type mismatch for 1000000,1000000 old: write-back new: write-protect\n"},
		{WB, WT, 0, 0x10000, 1, ""},	/* compatible and enclosing */
		{WB, WC, 0, 0x10000, -EINVAL, "<4>mtrr: 0x0000,0x10000000 overlaps existing 0x0000,0x8000000\n"},
		{WB, WB, 0x4000, 0x8000, -EINVAL, "<4>mtrr: 0x4000000,0x8000000 overlaps existing 0x0000,0x8000000\n"},
	};
	for (auto &c : cases) {
		boot({{0, 0x8000, c.old_type}});
		EXPECT_EQ(mtrr_add_page(c.base, c.size, c.new_type, true), c.want) << c.log;
		EXPECT_EQ(host_log_take(), c.log);
		EXPECT_EQ(regs[0].size, 0x8000u);
		if (c.want >= 0) {
			EXPECT_EQ(mtrr_usage_table[c.want], 1u);
		}
	}
}

TEST_F(Mtrr, RefusedRequests)
{
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, 7, true), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>mtrr: type: 7 invalid\n");
	wrcomb = false;
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WC, true), -ENOSYS);
	EXPECT_EQ(host_log_take(), "<4>mtrr: your processor doesn't support write-combining\n");
	EXPECT_EQ(mtrr_add_page(0xd0000, 0, WB, true), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>mtrr: zero sized request\n");
	// Page 0x1000000 is byte address 0x1000000000, outside the accepted address width.
	EXPECT_EQ(mtrr_add_page(0x1000000, 0x800, WB, true), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>mtrr: base or size exceeds the MTRR width\n");
	// mtrr_add() takes bytes, not pages; 0xd0000800 is 2 KiB past a page boundary.
	EXPECT_EQ(mtrr_add(0xd0000800, 0x800000, WB, true), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>mtrr: size and base must be multiples of 4 kiB\n"
				   "<7>mtrr: size: 0x800000  base: 0xd0000800\n<dump_stack>\n");
	EXPECT_EQ(mtrr_del_page(8, 0, 0), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>mtrr: register: 8 too big\n");
	EXPECT_EQ(mtrr_del_page(-1, 0xd0000, 0x800), -EINVAL);
	EXPECT_EQ(host_log_take(), "<7>mtrr: no MTRR for d0000000,800000 found\n");
	// Written past the common code, so the register is in use while its count is 0. The delete
	// must refuse rather than let the unsigned count wrap.
	regs[3] = {0xe0000, 0x100, WB};
	mtrr_usage_table[3] = 0;
	EXPECT_EQ(mtrr_del_page(3, 0, 0), -EINVAL);
	EXPECT_EQ(host_log_take(), "<4>mtrr: reg: 3 has count=0\n");
	EXPECT_EQ(set_calls, 0);

	// Fills all eight registers with ranges at 0x10000 to 0x80000, clear of the request, so that
	// lack of room is the only reason left to refuse it.
	for (int i = 0; i < 8; i++)
		regs[i] = {0x10000ul * (unsigned long)(i + 1), 0x100, WB};
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WB, true), -ENOSPC);
	EXPECT_EQ(host_log_take(), "<6>mtrr: no more MTRRs available\n");

	const mtrr_ops *saved = mtrr_if;
	// Without an operation table both calls give -ENXIO. The pointer is global, so it is put back
	// for the tests that follow.
	mtrr_if = nullptr;
	EXPECT_EQ(mtrr_add_page(0xd0000, 0x800, WB, true), -ENXIO);
	EXPECT_EQ(mtrr_del_page(0, 0, 0), -ENXIO);
	mtrr_if = saved;
}

TEST_F(Mtrr, DelayedApSetUpAppliesTheStateOnce)
{
	mtrr_aps_init();
	EXPECT_EQ(set_all_calls, 0);
	set_mtrr_aps_delayed_init();
	mtrr_ap_init();	/* a starting processor waits for the others */
	EXPECT_EQ(set_all_calls, 0);
	// The first call after the request applies the state and ends the delay; the repeat below
	// therefore does nothing.
	mtrr_aps_init();
	EXPECT_EQ(set_all_calls, 1);
	mtrr_aps_init();
	EXPECT_EQ(set_all_calls, 1);
	mtrr_ap_init();	/* no longer delayed: it copies the state itself */
	EXPECT_EQ(set_all_calls, 2);
}

struct Trim : Mtrr {
	int trim(u64 deftype, std::vector<reg_model> firmware, unsigned long end_pfn)
	{
		boot(std::move(firmware));
		// Set after boot() and before the trim, which goes by the default type. The low byte 6 in
		// 0xc06 means write-back, the 0 in 0xc00 uncachable.
		msrs[MTRRdefType_MSR] = deftype;
		trimmed.clear();
		return mtrr_trim_uncached_memory(end_pfn);
	}
};

TEST_F(Trim, UncoveredRamBecomesReserved)
{
	// Write-back up to 128 MiB, RAM to 256 MiB: the top half goes.
	EXPECT_EQ(trim(0xc00, {{0, 0x8000, WB}}, 0x10000), 1);
	// The pairs are start and size in bytes: page 0x8000 is 0x8000000, and the 0x8000 uncovered
	// pages are 128 MiB.
	EXPECT_EQ(trimmed, (std::vector<std::pair<u64, u64>>{{0x8000000, 0x8000000}}));
	EXPECT_EQ(host_log_take(),
		  "<4>WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing 128MB of RAM.\n<warning>\n"
		  "<6>update e820 for mtrr\n");

	// An uncached hole inside the write-back range is trimmed as well.
	EXPECT_EQ(trim(0xc00, {{0, 0x10000, WB}, {0x4000, 0x1000, UC}}, 0x10000), 1);
	EXPECT_EQ(trimmed, (std::vector<std::pair<u64, u64>>{{0x4000000, 0x1000000}}));
	(void)host_log_take();
}

TEST_F(Trim, NothingToDo)
{
	// Default write-back: nothing is looked at.
	EXPECT_EQ(trim(0xc06, {{0, 0x8000, WB}}, 0x10000), 0);
	// Covered to the end.
	EXPECT_EQ(trim(0xc00, {{0, 0x10000, WB}}, 0x10000), 0);
	// Another type besides write-back and uncachable.
	EXPECT_EQ(trim(0xc00, {{0, 0x8000, WB}, {0xd0000, 0x100, WC}}, 0x10000), 0);
	EXPECT_TRUE(trimmed.empty());
	EXPECT_EQ(host_log_take(), "");
	// With no write-back range at all, nothing is trimmed, since that would take away all of the
	// RAM; a notice is logged instead.
	EXPECT_EQ(trim(0xc00, {{0xd0000, 0x100, UC}}, 0x10000), 0);
	EXPECT_EQ(host_log_take(), "<6>CPU MTRRs all blank - virtualized system.\n");
}
} // namespace
