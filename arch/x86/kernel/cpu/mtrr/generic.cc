// The architectural MTRR interface: reading the boot processor's ranges,
// and the change sequence that rewrites them with caches off.
#include "arch/x86/kernel/cpu/mtrr/mtrr.h"
#include "asm/cpuinfo.h"
#include "asm/irqflags.h"
#include "asm/msr.h"
#include "asm/processor.h"
#include "asm/tlbflush.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"

// Reads the memory type range registers into mtrr_state and writes them back, or changes a single
// range, under the cache-disable sequence the processor requires. get_mtrr_state fills the saved
// copy; generic_set_mtrr changes one register and the copy together; generic_set_all brings the
// running processor into line with the copy. Both writers disable interrupts, call prepare_set,
// touch the registers and call post_set, and the lock taken in prepare_set is held until post_set.
// The saved cr4 and default-type values are shared statics, valid only between those two calls.
// Bases and sizes passed through generic_mtrr_ops are in pages, not bytes.
#define X86_CR0_CD 0x40000000UL

static int rdmsr_safe(u32 msr, u32 *lo, u32 *hi)
{
	u64 v = 0;
	// A nonzero result means the register could not be read; lo and hi are stored in either case,
	// so callers have to test the result first.
	int err = native_read_msr_safe(msr, &v);
	*lo = (u32)v;
	*hi = (u32)(v >> 32);
	return err;
}

extern "C" {
mtrr_state_type mtrr_state;
EXPORT_SYMBOL_GPL(mtrr_state);
u64 mtrr_tom2;
}

// Held from prepare_set to post_set, so one processor at a time runs the sequence. It also guards
// cr4, deftype_lo and deftype_hi, which carry that processor's values from one function to the
// other.
static DEFINE_SPINLOCK(set_atomicity_lock);
static unsigned long cr4;
static u32 deftype_lo, deftype_hi;
static unsigned long smp_changes_mask;

// Called before the fixed ranges are read and before they are written. While this bit is set, AMD
// processors expose extra memory-routing bits in the fixed-range registers, which would end up
// mixed into the saved type bytes.
static void k8_check_syscfg_dram_mod_en(void)
{
	u32 lo, hi;

	if (boot_cpu_data.vendor != X86_VENDOR_AMD || boot_cpu_data.family < 0xf)
		return;
	if (rdmsr_safe(MSR_K8_SYSCFG, &lo, &hi))
		return;
	if (lo & K8_MTRRFIXRANGE_DRAM_MODIFY) {
		printk("<3>[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n",
		       smp_processor_id());
		lo &= ~K8_MTRRFIXRANGE_DRAM_MODIFY;
		mtrr_wrmsr(MSR_K8_SYSCFG, lo, hi);
	}
}

static void get_fixed_ranges(u8 *frs)
{
	// The 88 type bytes are filled as 22 words: p[0] and p[1] from the 64K register, p[2] to p[5]
	// from the two 16K registers, p[6] to p[21] from the eight 4K registers. set_fixed_ranges
	// relies on the same layout.
	u32 *p = (u32 *)frs;

	k8_check_syscfg_dram_mod_en();
	rdmsr(MTRRfix64K_00000_MSR, p[0], p[1]);
	for (int i = 0; i < 2; i++)
		rdmsr(MTRRfix16K_80000_MSR + i, p[2 + i * 2], p[3 + i * 2]);
	for (int i = 0; i < 8; i++)
		rdmsr(MTRRfix4K_C0000_MSR + i, p[6 + i * 2], p[7 + i * 2]);
}

extern "C" {

void mtrr_save_fixed_ranges(void *info)
{
	if (cpu_has(&boot_cpu_data, X86_FEATURE_MTRR))
		get_fixed_ranges(mtrr_state.fixed_ranges);
}

int amd_special_default_mtrr(void)
{
	u32 lo, hi;

	if (boot_cpu_data.vendor != X86_VENDOR_AMD || boot_cpu_data.family < 0xf)
		return 0;
	if (rdmsr_safe(MSR_K8_SYSCFG, &lo, &hi) < 0)
		return 0;
	// TOM2 enabled and forcing write-back above 4 GiB.
	return (lo & (1u << 21)) && (lo & (1u << 22));
}

void mtrr_wrmsr(unsigned msr, unsigned a, unsigned b)
{
	// A failed write is only logged. Callers are not told, so set_fixed_range reports a change
	// even when the register kept its old value.
	if (native_write_msr_safe(msr, (u64)b << 32 | a) < 0)
		printk("<3>MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", smp_processor_id(), msr, a, b);
}
}

// Neighbouring fixed ranges of one type print as one run, across the
// registers too.
static struct {
	// end is exclusive, and zero means no run is pending.
	unsigned start, end;
	u8 type;
} fixed_run;

static void print_fixed_run(void)
{
	if (!fixed_run.end)
		return;
	printk("<7>  %05X-%05X %s\n", fixed_run.start, fixed_run.end - 1, mtrr_attrib_to_str(fixed_run.type));
	fixed_run.end = 0;
}

static void print_fixed(unsigned base, unsigned step, const u8 *types)
{
	for (unsigned i = 0; i < 8; i++, types++, base += step) {
		// Extends the pending run if this range starts where it ends and has the same type.
		// Otherwise the old run is printed and a new one starts, so the last run stays pending
		// until the caller prints it.
		if (fixed_run.end == base && fixed_run.type == *types) {
			fixed_run.end = base + step;
			continue;
		}
		print_fixed_run();
		fixed_run.start = base;
		fixed_run.end = base + step;
		fixed_run.type = *types;
	}
}

static void print_mtrr_state(void)
{
	// Hex digits needed for the address bits above 32. With 24 trailing zeros in size_or_mask,
	// which is 36 address bits, (24 - 20 + 3) / 4 gives 1 digit; with 28 it gives 2.
	unsigned high_width = (unsigned)((__builtin_ctzll(size_or_mask) - (32 - PAGE_SHIFT)) + 3) / 4;

	printk("<7>MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
	if (mtrr_state.have_fixed) {
		printk("<7>MTRR fixed ranges %sabled:\n", mtrr_state.enabled & 1 ? "en" : "dis");
		print_fixed(0x00000, 0x10000, mtrr_state.fixed_ranges + 0);
		for (unsigned i = 0; i < 2; i++)
			print_fixed(0x80000 + i * 0x20000, 0x04000, mtrr_state.fixed_ranges + (i + 1) * 8);
		for (unsigned i = 0; i < 8; i++)
			print_fixed(0xC0000 + i * 0x08000, 0x01000, mtrr_state.fixed_ranges + (i + 3) * 8);
		print_fixed_run();
	}
	printk("<7>MTRR variable ranges %sabled:\n", mtrr_state.enabled & 2 ? "en" : "dis");
	for (unsigned i = 0; i < num_var_ranges; i++) {
		const mtrr_var_range *r = &mtrr_state.var_ranges[i];
		if (r->mask_lo & (1 << 11))
			printk("<7>  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, r->base_hi,
			       r->base_lo >> 12, high_width, r->mask_hi, r->mask_lo >> 12,
			       mtrr_attrib_to_str(r->base_lo & 0xff));
		else
			printk("<7>  %u disabled\n", i);
	}
	if (mtrr_tom2)
		printk("<7>TOM2: %016llx aka %lldM\n", (unsigned long long)mtrr_tom2,
		       (long long)(mtrr_tom2 >> 20));
}

// The change sequence: caches in no-fill mode, flushed, MTRRs off.
static void prepare_set(void) __acquires(set_atomicity_lock)
{
	// A plain spin_lock, so callers must already have interrupts off; a handler running in the
	// middle would also run uncached.
	spin_lock(&set_atomicity_lock);
	write_cr0(read_cr0() | X86_CR0_CD);
	native_wbinvd();
	// Clearing PGE makes the TLB flush drop global entries too. Without it, translations carrying
	// old memory types could survive the change.
	if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE)) {
		cr4 = read_cr4();
		write_cr4(cr4 & ~X86_CR4_PGE);
	}
	__flush_tlb();
	rdmsr(MTRRdefType_MSR, deftype_lo, deftype_hi);
	// 0xcff covers the default type in bits 0 to 7 and the two enable bits 10 and 11. With those
	// clear the MTRRs are off while they are rewritten.
	mtrr_wrmsr(MTRRdefType_MSR, deftype_lo & ~0xcffU, deftype_hi);
}

static void post_set(void) __releases(set_atomicity_lock)
{
	__flush_tlb();
	// Writes the saved value, which set_mtrr_state may have edited since prepare_set. The MTRRs
	// come back on before caching does, so nothing is cached under a half-written set of ranges.
	mtrr_wrmsr(MTRRdefType_MSR, deftype_lo, deftype_hi);
	write_cr0(read_cr0() & ~X86_CR0_CD);
	if (cpu_has(&boot_cpu_data, X86_FEATURE_PGE))
		write_cr4(cr4);
	spin_unlock(&set_atomicity_lock);
}

extern "C" void get_mtrr_state(void)
{
	u32 lo, dummy __attribute__((unused));

	rdmsr(MTRRcap_MSR, lo, dummy);
	mtrr_state.have_fixed = (lo >> 8) & 1;
	for (unsigned i = 0; i < num_var_ranges; i++) {
		mtrr_var_range *r = &mtrr_state.var_ranges[i];
		rdmsr(MTRRphysBase_MSR(i), r->base_lo, r->base_hi);
		rdmsr(MTRRphysMask_MSR(i), r->mask_lo, r->mask_hi);
	}
	if (mtrr_state.have_fixed)
		get_fixed_ranges(mtrr_state.fixed_ranges);
	rdmsr(MTRRdefType_MSR, lo, dummy);
	mtrr_state.def_type = (u8)(lo & 0xff);
	// Bit 0 of enabled is the fixed-range enable and bit 1 the overall enable. A register value of
	// 0xc06 gives def_type 6 and enabled 3.
	mtrr_state.enabled = (u8)((lo & 0xc00) >> 10);
	if (amd_special_default_mtrr()) {
		u32 low, high;
		rdmsr(MSR_K8_TOP_MEM2, low, high);
		// Keeps address bits 23 to 47, so the top of memory is a multiple of 8 MiB.
		mtrr_tom2 = ((u64)high << 32 | low) & 0xffffff800000ULL;
	}
	print_mtrr_state();

	unsigned long flags;
	local_irq_save(flags);
	prepare_set();
	// The page attribute table is left as the firmware set it.
	post_set();
	local_irq_restore(flags);
}

static bool set_fixed_range(int msr, bool *changed, const u32 *msrwords)
{
	u32 lo, hi;
	rdmsr(msr, lo, hi);
	if (lo != msrwords[0] || hi != msrwords[1]) {
		mtrr_wrmsr(msr, msrwords[0], msrwords[1]);
		*changed = true;
	}
	// The flag is shared by the whole series of calls and is not reset here, so the result also
	// covers registers handled earlier.
	return *changed;
}

static bool set_fixed_ranges(const u8 *frs)
{
	const u32 *saved = (const u32 *)frs;
	bool changed = false;

	k8_check_syscfg_dram_mod_en();
	set_fixed_range(MTRRfix64K_00000_MSR, &changed, saved);
	for (int i = 0; i < 2; i++)
		set_fixed_range(MTRRfix16K_80000_MSR + i, &changed, saved + 2 + i * 2);
	for (int i = 0; i < 8; i++)
		set_fixed_range(MTRRfix4K_C0000_MSR + i, &changed, saved + 6 + i * 2);
	return changed;
}

static bool set_mtrr_var_ranges(unsigned index, const mtrr_var_range *vr)
{
	u32 lo, hi;
	bool changed = false;

	rdmsr(MTRRphysBase_MSR(index), lo, hi);
	// Bits 8 to 11 of the low word are reserved and left out of the comparison, as are high-word
	// bits outside size_and_mask. Otherwise such bits could cause needless rewrites and a false
	// report of a change.
	if ((vr->base_lo & 0xfffff0ffU) != (lo & 0xfffff0ffU) ||
	    (vr->base_hi & (u32)(size_and_mask >> 20)) != (hi & (u32)(size_and_mask >> 20))) {
		mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
		changed = true;
	}
	rdmsr(MTRRphysMask_MSR(index), lo, hi);
	// Bit 11, the valid bit, is compared along with the address bits; bits 0 to 10 are ignored.
	if ((vr->mask_lo & 0xfffff800U) != (lo & 0xfffff800U) ||
	    (vr->mask_hi & (u32)(size_and_mask >> 20)) != (hi & (u32)(size_and_mask >> 20))) {
		mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
		changed = true;
	}
	return changed;
}

// Must run between prepare_set and post_set: it compares against the deftype_lo saved by the
// first, and its edit reaches the register through the second.
static unsigned long set_mtrr_state(void)
{
	unsigned long change_mask = 0;

	for (unsigned i = 0; i < num_var_ranges; i++)
		if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
			change_mask |= MTRR_CHANGE_MASK_VARIABLE;
	if (mtrr_state.have_fixed && set_fixed_ranges(mtrr_state.fixed_ranges))
		change_mask |= MTRR_CHANGE_MASK_FIXED;
	// The saved default type is what post_set writes back.
	if ((deftype_lo & 0xff) != mtrr_state.def_type || ((deftype_lo & 0xc00) >> 10) != mtrr_state.enabled) {
		deftype_lo = (deftype_lo & ~0xcffU) | mtrr_state.def_type | ((u32)mtrr_state.enabled << 10);
		change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
	}
	return change_mask;
}

static void generic_set_all(void)
{
	unsigned long flags;

	local_irq_save(flags);
	prepare_set();
	unsigned long mask = set_mtrr_state();
	post_set();
	local_irq_restore(flags);
	// Runs after the lock is dropped, so several processors may record changes at once; the atomic
	// OR keeps them from losing each other's bits.
	for (int count = 0; count < (int)sizeof(mask) * 8; count++)
		if (mask & (1UL << count))
			__atomic_fetch_or(&smp_changes_mask, 1UL << count, __ATOMIC_SEQ_CST);
}

static void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, u8 type)
{
	unsigned long flags;
	mtrr_var_range *vr = &mtrr_state.var_ranges[reg];

	local_irq_save(flags);
	prepare_set();
	if (size == 0) {
		mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
		// The saved copy follows the register, so a later generic_set_all does not bring the
		// removed range back.
		memset(vr, 0, sizeof(*vr));
	} else {
		// For base 0xc0000, size 0x10000 and type 1, base_lo is 0xc0000001 and mask_lo 0xf0000800,
		// where 0x800 marks the range valid. Negating the size yields a proper mask only for a
		// power of two, which generic_validate_add_page checks.
		vr->base_lo = (u32)(base << PAGE_SHIFT) | type;
		vr->base_hi = (u32)((base & size_and_mask) >> (32 - PAGE_SHIFT));
		vr->mask_lo = (u32)(-size << PAGE_SHIFT) | 0x800;
		vr->mask_hi = (u32)((-size & size_and_mask) >> (32 - PAGE_SHIFT));
		mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
		mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
	}
	post_set();
	local_irq_restore(flags);
}

static void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type)
{
	u32 mask_lo, mask_hi, base_lo, base_hi;

	rdmsr(MTRRphysMask_MSR(reg), mask_lo, mask_hi);
	if (!(mask_lo & 0x800)) {
		*base = 0;
		*size = 0;
		*type = 0;
		return;
	}
	rdmsr(MTRRphysBase_MSR(reg), base_lo, base_hi);

	u64 mask = (u64)mask_hi << (32 - PAGE_SHIFT) | (mask_lo >> PAGE_SHIFT);
	// Setting the bits beyond the physical address width lets the size come from a 32-bit
	// negation: a low word of 0xffff0000 gives 0x10000 pages, or 256 MiB.
	u64 tmp = mask | size_or_mask;
	// Bits above the mask's highest set bit must be ones.
	u64 fixed = mask ? mask | ~((1ULL << (63 - __builtin_clzll(mask))) - 1) : ~0ULL;
	fixed |= size_or_mask;
	// A page mask of 0xf0000 that lacks its upper bits gives 0xff0f0000 here with a 36-bit
	// size_or_mask, while the filled-in value is 0xffff0000. They differ, so the filled-in mask is
	// used and the size is again 0x10000 pages.
	if ((u32)tmp != (u32)fixed) {
		static bool warned;
		if (!warned) {
			warned = true;
			warn_slowpath_fmt("arch/x86/kernel/cpu/mtrr/generic.cc", __LINE__,
					  "mtrr: your BIOS has set up an incorrect mask, fixing it up.\n");
		}
		tmp = fixed;
	}
	*size = (u32)-(u32)tmp;
	*base = (unsigned long)base_hi << (32 - PAGE_SHIFT) | (base_lo >> PAGE_SHIFT);
	*type = (u8)(base_lo & 0xff);
}

static int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
	unsigned long lbase, lsize;
	u8 ltype;

	// A valid replace_reg is returned even though it is in use. Otherwise the first register whose
	// size reads as zero is taken.
	if (replace_reg >= 0 && replace_reg < (int)num_var_ranges)
		return replace_reg;
	for (unsigned i = 0; i < num_var_ranges; i++) {
		mtrr_if->get(i, &lbase, &lsize, &ltype);
		if (lsize == 0)
			return (int)i;
	}
	return -ENOSPC;
}

static int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
	const x86_cpuinfo *c = &boot_cpu_data;

	if (c->vendor == X86_VENDOR_INTEL && c->family == 6 && c->model == 1 && c->stepping <= 7) {
		// 22 - 12 = 10, so the low ten bits of the page number must be clear.
		if (base & ((1 << (22 - PAGE_SHIFT)) - 1)) {
			printk("<4>mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
			return -EINVAL;
		}
		if (!(base + size < 0x70000 || base > 0x7003f) &&
		    (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
			printk("<4>mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
			return -EINVAL;
		}
	}
	// Natural alignment: base is a multiple of the power-of-two size.
	unsigned long lbase = base, last = base + size - 1;
	// Both ends lose low bits as long as the range covers whole pairs. Base 0x100 with size 0x100
	// ends at 0x1ff, and both reach 1, so it passes. Base 0x180 with the same size ends at 0x27f
	// and stops at 3 and 4, so it is refused.
	while (!(lbase & 1) && (last & 1)) {
		lbase >>= 1;
		last >>= 1;
	}
	if (lbase != last) {
		printk("<4>mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
		return -EINVAL;
	}
	return 0;
}

static int generic_have_wrcomb(void)
{
	u32 config, dummy __attribute__((unused));
	rdmsr(MTRRcap_MSR, config, dummy);
	// Returns the masked bit itself, 0x400 when set, so test it for nonzero rather than for 1.
	return config & (1 << 10);
}

static unsigned int generic_num_var_ranges(void)
{
	u32 config, dummy __attribute__((unused));
	rdmsr(MTRRcap_MSR, config, dummy);
	return config & 0xff;
}

extern "C" constinit const mtrr_ops generic_mtrr_ops = {
	.vendor = 0,
	.use_intel_if = 1,
	.set = generic_set_mtrr,
	.set_all = generic_set_all,
	.get = generic_get_mtrr,
	.get_free_region = generic_get_free_region,
	.validate_add_page = generic_validate_add_page,
	.have_wrcomb = generic_have_wrcomb,
	.num_var_ranges = generic_num_var_ranges,
};

extern "C" unsigned long mtrr_smp_changes_mask(void) { return smp_changes_mask; }
