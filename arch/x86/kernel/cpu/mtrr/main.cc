// MTRR management: adding and removing variable ranges with usage counts,
// the rendezvous that changes every processor's registers at once, the
// copy of the boot processor's state onto each processor that starts, and
// the removal of RAM the firmware left uncached.
#include "arch/x86/kernel/cpu/mtrr/mtrr.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/apic.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/e820.h"
#include "asm/irqflags.h"
#include "asm/msr.h"
#include "asm/stacktrace.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/panic.h"
#include "vorix/pci.h"
#include "vorix/pci_ids.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

extern "C" {
// Null until mtrr_bp_init finds the MTRR feature. The public add, delete and start-up calls test
// it first, so a processor without MTRRs gets -ENXIO or a plain return.
const mtrr_ops *mtrr_if;
unsigned int num_var_ranges;
// Counts the users of a variable range, indexed by register. The add and delete paths change it
// under mtrr_mutex, and the register is cleared when its count falls to zero.
unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
u64 size_or_mask, size_and_mask;
DEFINE_MUTEX(mtrr_mutex);
unsigned long mtrr_smp_changes_mask(void);
}

// While set, a starting processor skips its own copy and mtrr_aps_init loads them together.
// ipi_handler reads it as well, so its value during a rendezvous matters.
static bool mtrr_aps_delayed_init;
static int disable_mtrr_trim;
static int changed_by_mtrr_cleanup;

// The index is the hardware type number, so the two "?" entries hold the places of 2 and 3 and
// keep write-through at 4.
static const char *const mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

extern "C" const char *mtrr_attrib_to_str(int x) { return x >= 0 && x < MTRR_NUM_TYPES ? mtrr_strings[x] : "?"; }

// Two host bridges corrupt combined writes whatever the processor offers.
static int have_wrcomb(void)
{
	pci_dev *dev = pci_get_class(PCI_CLASS_BRIDGE_HOST << 8, nullptr);
	if (dev) {
		// The message is remembered rather than printed at once, so the device reference is
		// dropped on one path whether or not the bridge matches.
		const char *broken = nullptr;
		if (dev->vendor == 0x1166 && dev->device == 0x0009 && dev->revision <= 5)
			broken = "mtrr: Serverworks LE rev < 6 detected. Write-combining disabled.\n";
		else if (dev->vendor == 0x8086 && dev->device == 0x84ca)
			broken = "mtrr: Intel 450NX MMC detected. Write-combining disabled.\n";
		pci_dev_put(dev);
		if (broken) {
			printk(KERN_INFO "%s", broken);
			return 0;
		}
	}
	return mtrr_if->have_wrcomb ? mtrr_if->have_wrcomb() : 0;
}

// Lives on the stack of set_mtrr, and the handlers on the other processors work on it through a
// pointer. A smp_reg of ~0U asks for the whole saved state instead of one register.
struct set_mtrr_data {
	int count;
	int gate;
	unsigned long smp_base;
	unsigned long smp_size;
	unsigned int smp_reg;
	u8 smp_type;
};

static void ipi_handler(void *info)
{
	auto *data = (set_mtrr_data *)info;
	unsigned long flags;

	local_irq_save(flags);
	// First of three check-ins: this processor has interrupts off and is held at the gate, so it
	// runs nothing else while the registers differ between processors.
	__atomic_fetch_sub(&data->count, 1, __ATOMIC_SEQ_CST);
	while (!__atomic_load_n(&data->gate, __ATOMIC_ACQUIRE))
		cpu_relax();
	if (data->smp_reg != ~0U)
		mtrr_if->set(data->smp_reg, data->smp_base, data->smp_size, data->smp_type);
	else if (mtrr_aps_delayed_init)
		mtrr_if->set_all();
	__atomic_fetch_sub(&data->count, 1, __ATOMIC_SEQ_CST);
	while (__atomic_load_n(&data->gate, __ATOMIC_ACQUIRE))
		cpu_relax();
	// Last use of data. Once this brings the count to zero, set_mtrr may return and its stack
	// frame is gone, so nothing below may read the structure.
	__atomic_fetch_sub(&data->count, 1, __ATOMIC_SEQ_CST);
	local_irq_restore(flags);
}

static void wait_count(set_mtrr_data *d)
{
	while (__atomic_load_n(&d->count, __ATOMIC_ACQUIRE))
		cpu_relax();
}

// Changes the registers on all called-out processors in step. With four of them n is 3, and the
// count runs from 3 to 0 three times: everyone has arrived, everyone has written, everyone has let
// go of data. Must be called with interrupts on, since it sends a cross-call before turning them
// off.
static void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, u8 type)
{
	set_mtrr_data data;
	unsigned long flags;
	int n = (int)cpumask_weight(cpu_callout_mask) - 1;

	// An empty callout mask would give 0 - 1 = -1, a count that no handler would bring to zero.
	if (n < 0)
		n = 0;
	data.smp_reg = reg;
	data.smp_base = base;
	data.smp_size = size;
	data.smp_type = type;
	__atomic_store_n(&data.count, n, __ATOMIC_SEQ_CST);
	__atomic_store_n(&data.gate, 0, __ATOMIC_SEQ_CST);

	// The last argument asks not to wait for the handlers. They spin until the gate opens below,
	// so waiting here would never end.
	if (smp_call_function(ipi_handler, &data, 0) != 0)
		panic("mtrr: timed out waiting for other CPUs\n");

	local_irq_save(flags);
	wait_count(&data);
	// The count is refilled before the gate moves. In the other order a fast handler could
	// decrement first and have its check-in overwritten, leaving wait_count spinning. The same
	// holds for the second refill.
	__atomic_store_n(&data.count, n, __ATOMIC_SEQ_CST);
	__atomic_store_n(&data.gate, 1, __ATOMIC_RELEASE);

	if (reg != ~0U)
		mtrr_if->set(reg, base, size, type);
	else
		mtrr_if->set_all();

	wait_count(&data);
	__atomic_store_n(&data.count, n, __ATOMIC_SEQ_CST);
	__atomic_store_n(&data.gate, 0, __ATOMIC_RELEASE);
	wait_count(&data);
	local_irq_restore(flags);
}

// Tells whether ranges of two different types may overlap: uncachable with anything, or
// write-through with write-back. Two equal types other than uncachable give false, so callers
// compare for equality first.
static bool types_compatible(u8 type1, u8 type2)
{
	return type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE ||
	       (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK) ||
	       (type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH);
}

extern "C" {

// Base and size are in pages. Returns the register that covers the range, or a negative error. A
// range inside an existing one of the same type shares its register; otherwise a free register is
// taken, or the one enclosed range of the same type is replaced.
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	unsigned long lbase, lsize;
	u8 ltype;
	int i, replace, error;

	if (!mtrr_if)
		return -ENXIO;
	error = mtrr_if->validate_add_page(base, size, type);
	if (error)
		return error;
	if (type >= MTRR_NUM_TYPES) {
		printk("<4>mtrr: type: %u invalid\n", type);
		return -EINVAL;
	}
	if (type == MTRR_TYPE_WRCOMB && !have_wrcomb()) {
		printk("<4>mtrr: your processor doesn't support write-combining\n");
		return -ENOSYS;
	}
	if (!size) {
		printk("<4>mtrr: zero sized request\n");
		return -EINVAL;
	}
	// With 36 address bits the mask covers page numbers from 1 << 24 up, so a base or size of
	// 0x1000000 pages is refused.
	if ((base | size) & size_or_mask) {
		printk("<4>mtrr: base or size exceeds the MTRR width\n");
		return -EINVAL;
	}

	error = -EINVAL;
	replace = -1;
	get_online_cpus();
	mutex_lock(&mtrr_mutex);
	for (i = 0; i < (int)num_var_ranges; i++) {
		mtrr_if->get((unsigned)i, &lbase, &lsize, &ltype);
		// The comparisons use the last page, not the one after it. For an entry at 0x100 of size
		// 0x100, a request starting at 0x200 is past 0x1ff and is skipped.
		if (!lsize || base > lbase + lsize - 1 || base + size - 1 < lbase)
			continue;
		if (base < lbase || base + size - 1 > lbase + lsize - 1) {
			if (base <= lbase && base + size - 1 >= lbase + lsize - 1) {
				// The new range encloses this one.
				if (type == ltype) {
					// Remembers a single enclosed range as the one to replace. A second one turns
					// the value into -2, which counts as no replacement from then on.
					replace = replace == -1 ? i : -2;
					continue;
				}
				if (types_compatible((u8)type, ltype))
					continue;
			}
			// Reached by a partial overlap, even of the same type, and by an enclosed range of an
			// incompatible type. Pages 0x180-0x27f against an existing 0x100-0x1ff end here.
			printk("<4>mtrr: 0x%lx000,0x%lx000 overlaps existing 0x%lx000,0x%lx000\n", base, size, lbase,
			       lsize);
			goto out;
		}
		if (ltype != type) {
			if (types_compatible((u8)type, ltype))
				continue;
			printk("<4>mtrr: type mismatch for %lx000,%lx000 old: %s new: %s\n", base, size,
			       mtrr_attrib_to_str(ltype), mtrr_attrib_to_str((int)type));
			goto out;
		}
		if (increment)
			++mtrr_usage_table[i];
		error = i;
		goto out;
	}
	i = mtrr_if->get_free_region(base, size, replace);
	if (i >= 0) {
		set_mtrr((unsigned)i, base, size, (u8)type);
		if (likely(replace < 0)) {
			mtrr_usage_table[i] = 1;
		} else {
			// The replaced range's users now depend on the new register, so their count moves with
			// it.
			mtrr_usage_table[i] = mtrr_usage_table[replace];
			if (increment)
				mtrr_usage_table[i]++;
			// The old register is cleared after the new one is set, so the pages they share stay
			// covered throughout.
			if (unlikely(replace != i)) {
				set_mtrr((unsigned)replace, 0, 0, 0);
				mtrr_usage_table[replace] = 0;
			}
		}
	} else {
		printk("<6>mtrr: no more MTRRs available\n");
	}
	error = i;
out:
	mutex_unlock(&mtrr_mutex);
	put_online_cpus();
	return error;
}
EXPORT_SYMBOL(mtrr_add_page);

static int mtrr_check(unsigned long base, unsigned long size)
{
	if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1))) {
		printk("<4>mtrr: size and base must be multiples of 4 kiB\n");
		printk("<7>mtrr: size: 0x%lx  base: 0x%lx\n", size, base);
		dump_stack();
		return -1;
	}
	return 0;
}

// Takes bytes and passes pages on: base 0xd0000000 and size 0x1000000 become 0xd0000 and 0x1000.
// Unaligned values are refused first, because the shift would silently drop their low bits.
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment)
{
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_add_page(base >> PAGE_SHIFT, size >> PAGE_SHIFT, type, increment);
}
EXPORT_SYMBOL(mtrr_add);

// Drops one use of a range and clears the register at the last. A negative reg looks the range up
// by exact base and size; a given reg is used as it is, without comparing them. Returns the
// register number or a negative error.
int mtrr_del_page(int reg, unsigned long base, unsigned long size)
{
	unsigned long lbase, lsize;
	u8 ltype;
	int error = -EINVAL;

	if (!mtrr_if)
		return -ENXIO;
	get_online_cpus();
	mutex_lock(&mtrr_mutex);
	if (reg < 0) {
		for (int i = 0; i < (int)num_var_ranges; ++i) {
			mtrr_if->get((unsigned)i, &lbase, &lsize, &ltype);
			if (lbase == base && lsize == size) {
				reg = i;
				break;
			}
		}
		if (reg < 0) {
			printk("<7>mtrr: no MTRR for %lx000,%lx000 found\n", base, size);
			goto out;
		}
	}
	if (reg >= (int)num_var_ranges) {
		printk("<4>mtrr: register: %d too big\n", reg);
		goto out;
	}
	mtrr_if->get((unsigned)reg, &lbase, &lsize, &ltype);
	if (lsize < 1) {
		printk("<4>mtrr: MTRR %d not used\n", reg);
		goto out;
	}
	if (mtrr_usage_table[reg] < 1) {
		printk("<4>mtrr: reg: %d has count=0\n", reg);
		goto out;
	}
	if (--mtrr_usage_table[reg] < 1)
		set_mtrr((unsigned)reg, 0, 0, 0);
	error = reg;
out:
	mutex_unlock(&mtrr_mutex);
	put_online_cpus();
	return error;
}
EXPORT_SYMBOL(mtrr_del_page);

int mtrr_del(int reg, unsigned long base, unsigned long size)
{
	if (mtrr_check(base, size))
		return -EINVAL;
	return mtrr_del_page(reg, base >> PAGE_SHIFT, size >> PAGE_SHIFT);
}
EXPORT_SYMBOL(mtrr_del);

void __init mtrr_bp_init(void)
{
	u32 phys_addr = 36;

	if (!cpu_has(&boot_cpu_data, X86_FEATURE_MTRR))
		return;
	mtrr_if = &generic_mtrr_ops;
	size_or_mask = 0xff000000;
	size_and_mask = 0x00f00000;
	if (boot_cpu_data.extended_cpuid_level >= 0x80000008) {
		phys_addr = cpuid_eax(0x80000008) & 0xff;
		// These Intel steppings get 36 bits whatever width CPUID reports for them.
		if (boot_cpu_data.vendor == X86_VENDOR_INTEL && boot_cpu_data.family == 0xf &&
		    boot_cpu_data.model == 0x3 && (boot_cpu_data.stepping == 0x3 || boot_cpu_data.stepping == 0x4))
			phys_addr = 36;
		// Both masks work on page numbers. For 36 bits size_or_mask is everything above the low 24
		// bits and size_and_mask is 0xf00000; for 40 bits the latter becomes 0xff00000.
		size_or_mask = ~((1ULL << (phys_addr - PAGE_SHIFT)) - 1);
		size_and_mask = ~size_or_mask & 0xfffff00000ULL;
	} else if (boot_cpu_data.vendor == X86_VENDOR_CENTAUR && boot_cpu_data.family == 6) {
		size_or_mask = 0xfff00000;
		size_and_mask = 0;
	}
	num_var_ranges = mtrr_if->num_var_ranges();
	// Keeps loops over the registers within mtrr_usage_table and the arrays of the same size.
	if (num_var_ranges > MTRR_MAX_VAR_RANGES)
		num_var_ranges = MTRR_MAX_VAR_RANGES;
	// A range the firmware set is cleared by one delete.
	for (unsigned i = 0; i < num_var_ranges; i++)
		mtrr_usage_table[i] = 1;
	get_mtrr_state();
}

// A starting processor copies the state onto itself. It does not call the
// others to a rendezvous: it is not online yet, and the cross-calls it
// would wait for are not always delivered while the boot processor waits
// for it to call in (the emulator drops them once the NMI watchdog is on).
void mtrr_ap_init(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if || mtrr_aps_delayed_init)
		return;
	unsigned long flags;
	local_irq_save(flags);
	mtrr_if->set_all();
	local_irq_restore(flags);
}

void mtrr_save_state(void)
{
	(void)smp_call_function_single(0, mtrr_save_fixed_ranges, nullptr, 1);
}

void set_mtrr_aps_delayed_init(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if)
		return;
	mtrr_aps_delayed_init = true;
}

void mtrr_aps_init(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if || !mtrr_aps_delayed_init)
		return;
	// The flag is cleared after the rendezvous because ipi_handler calls set_all only while it is
	// set. Cleared earlier, the other processors would check in without loading anything.
	set_mtrr(~0U, 0, 0, 0);
	mtrr_aps_delayed_init = false;
}
}

extern "C" int mtrr_trim_disabled(void) { return disable_mtrr_trim; }

static int __init disable_mtrr_trim_setup(char *str)
{
	disable_mtrr_trim = 1;
	return 0;
}
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

static int __init mtrr_init_finialize(void)
{
	if (!mtrr_if || !mtrr_if->use_intel_if || changed_by_mtrr_cleanup)
		return 0;
	// A bit mask of the kinds of setting that differed between processors; zero means there is
	// nothing to report.
	unsigned long mask = mtrr_smp_changes_mask();
	if (!mask)
		return 0;
	if (mask & MTRR_CHANGE_MASK_FIXED)
		printk("<4>mtrr: your CPUs had inconsistent fixed MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_VARIABLE)
		printk("<4>mtrr: your CPUs had inconsistent variable MTRR settings\n");
	if (mask & MTRR_CHANGE_MASK_DEFTYPE)
		printk("<4>mtrr: your CPUs had inconsistent MTRRdefType settings\n");
	printk("<6>mtrr: probably your BIOS does not setup all CPUs.\n");
	printk("<6>mtrr: corrected configuration.\n");
	return 0;
}
subsys_initcall(mtrr_init_finialize);
