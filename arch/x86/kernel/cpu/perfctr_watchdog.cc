// The performance-counter source of the NMI watchdog's local-APIC mode,
// and the reservation of counter and event-select registers that every
// counter user takes before programming one.
#include "arch/x86/kernel/apic/nmi_rules.h"
#include "asm/apic.h"
#include "asm/apicdef.h"
#include "asm/cpufeature.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "asm/percpu.h"
#include "asm/tsc.h"
#include "vorix/export.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/nmi.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

// Drives the NMI watchdog from a performance counter and arbitrates who may use the counter
// registers. Two bitmaps record the owned counters and event selects, with each MSR number mapped
// to a bit. lapic_watchdog_init picks one wd_ops flavour for the machine, reserves its registers
// and runs its setup on the calling CPU, which notes its MSRs in the per-CPU nmi_watchdog_ctlblk.
// lapic_wd_event then tells from the counter whether it overflowed, and rearms it. The flavour and
// the reservation are shared by all CPUs; setup, rearm and stop act on the current one.
#define MSR_K7_EVNTSEL0 0xc0010000
#define MSR_K7_PERFCTR0 0xc0010004
#define MSR_P6_PERFCTR0 0xc1
#define MSR_P6_PERFCTR1 0xc2
#define MSR_P6_EVNTSEL0 0x186
#define MSR_P6_EVNTSEL1 0x187
#define MSR_P4_BPU_PERFCTR0 0x300
#define MSR_P4_IQ_PERFCTR0 0x30c
#define MSR_P4_IQ_PERFCTR1 0x30d
#define MSR_P4_BPU_CCCR0 0x360
#define MSR_P4_IQ_CCCR0 0x36c
#define MSR_P4_IQ_CCCR1 0x36d
#define MSR_P4_BSU_ESCR0 0x3a0
#define MSR_P4_CRU_ESCR0 0x3b8

// The highest valid bit, not a count, so range checks use > and the bitmaps need room for 67 bits.
#define NMI_MAX_COUNTER_BITS 66
#define EVSEL_ENABLE (1u << 22)

// ---- Reservation ----

static unsigned long perfctr_nmi_owner[2];	/* bits 0..66 */
static unsigned long evntsel_nmi_owner[2];

static bool intel_p6_layout(void)
{
	return boot_cpu_has(X86_FEATURE_ARCH_PERFMON) || boot_cpu_data.family == 6;
}

// The subtraction is unsigned: a register below the base wraps to a huge number and fails the
// range check, just like one far above it. On family 15, 0x30c becomes bit 12.
static unsigned int nmi_perfctr_msr_to_bit(unsigned int msr)
{
	if (boot_cpu_data.vendor == X86_VENDOR_AMD)
		return msr - MSR_K7_PERFCTR0;
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL) {
		if (intel_p6_layout())
			return msr - MSR_P6_PERFCTR0;
		if (boot_cpu_data.family == 15)
			return msr - MSR_P4_BPU_PERFCTR0;
	}
	return 0;
}

// The family 15 base is the lowest ESCR, so 0x3b8 becomes bit 24 and the highest, 0x3e1, bit 65.
static unsigned int nmi_evntsel_msr_to_bit(unsigned int msr)
{
	if (boot_cpu_data.vendor == X86_VENDOR_AMD)
		return msr - MSR_K7_EVNTSEL0;
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL) {
		if (intel_p6_layout())
			return msr - MSR_P6_EVNTSEL0;
		if (boot_cpu_data.family == 15)
			return msr - MSR_P4_BSU_ESCR0;
	}
	return 0;
}

// Takes a bit number rather than an MSR, and an out-of-range one is a fatal caller error; the MSR
// variant below answers 1 instead.
extern "C" int avail_to_resrv_perfctr_nmi_bit(unsigned int bit)
{
	BUG_ON(bit > NMI_MAX_COUNTER_BITS);
	return !test_bit(bit, perfctr_nmi_owner);
}

extern "C" int avail_to_resrv_perfctr_nmi(unsigned int msr)
{
	unsigned int bit = nmi_perfctr_msr_to_bit(msr);
	if (bit > NMI_MAX_COUNTER_BITS)
		return 1;	/* not one of ours */
	return !test_bit(bit, perfctr_nmi_owner);
}

// Returns 1 when the caller may use the register. The test and the set are one atomic step, so of
// two racing callers only one wins. A register outside the range is granted without a record, and
// release_bit ignores it to match.
static int reserve_bit(unsigned long *owner, unsigned int bit)
{
	if (bit > NMI_MAX_COUNTER_BITS)
		return 1;
	return !test_and_set_bit(bit, owner);
}

static void release_bit(unsigned long *owner, unsigned int bit)
{
	if (bit <= NMI_MAX_COUNTER_BITS)
		clear_bit(bit, owner);
}

extern "C" int reserve_perfctr_nmi(unsigned int msr) { return reserve_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr)); }
extern "C" void release_perfctr_nmi(unsigned int msr) { release_bit(perfctr_nmi_owner, nmi_perfctr_msr_to_bit(msr)); }
extern "C" int reserve_evntsel_nmi(unsigned int msr) { return reserve_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr)); }
extern "C" void release_evntsel_nmi(unsigned int msr) { release_bit(evntsel_nmi_owner, nmi_evntsel_msr_to_bit(msr)); }

// ---- The watchdog flavours ----

struct nmi_watchdog_ctlblk {
	// Zero means setup has recorded no such register on this CPU, and the stop methods skip it.
	unsigned int cccr_msr;
	unsigned int perfctr_msr;
	unsigned int evntsel_msr;
};
static DEFINE_PER_CPU(nmi_watchdog_ctlblk, nmi_watchdog_ctlblk);

// reserve and setup return nonzero on success. checkbit is the counter's top bit, which is set
// while it climbs towards overflow and clear once it has wrapped.
struct wd_ops {
	int (*reserve)(void);
	void (*unreserve)(void);
	int (*setup)(unsigned int hz);
	void (*rearm)(nmi_watchdog_ctlblk *wd, unsigned int hz);
	void (*stop)(void);
	unsigned int perfctr;
	unsigned int evntsel;
	u64 checkbit;
};

static const wd_ops *wd_ops_ptr;

// CPU cycles between two watchdog overflows; hz must not be zero. The cast keeps the product in 64
// bits: 3000000 kHz at hz 1 gives 3000000000.
static u64 wd_period(unsigned int hz) { return (u64)cpu_khz * 1000 / hz; }

// Loads a counter and reads it back: emulators without counters accept
// the write (or fault) but keep nothing, and the watchdog would then wait
// for overflows that never come.
static bool load_counter(unsigned int msr, u64 value, bool low32)
{
	if (low32)
		value = (u32)value;
	if (wrmsrl_safe(msr, value))
		return false;
	u64 back;
	if (rdmsrl_safe(msr, &back))
		return false;
	// Counters are narrower than 64 bits, so the upper bits need not read back as written; the low
	// half is enough to show that the value was kept.
	return (u32)back == (u32)value;
}

static void write_counter(unsigned int msr, u64 value, bool low32)
{
	wrmsrl(msr, low32 ? (u64)(u32)value : value);
}

static int single_msr_reserve(void)
{
	if (!reserve_perfctr_nmi(wd_ops_ptr->perfctr))
		return 0;
	if (!reserve_evntsel_nmi(wd_ops_ptr->evntsel)) {
		// Gives the counter back, so a failed attempt leaves no reservation behind.
		release_perfctr_nmi(wd_ops_ptr->perfctr);
		return 0;
	}
	return 1;
}

static void single_msr_unreserve(void)
{
	release_evntsel_nmi(wd_ops_ptr->evntsel);
	release_perfctr_nmi(wd_ops_ptr->perfctr);
}

static void single_msr_stop_watchdog(void)
{
	nmi_watchdog_ctlblk &wd = per_cpu(nmi_watchdog_ctlblk, smp_processor_id());
	if (wd.evntsel_msr)
		(void)wrmsrl_safe(wd.evntsel_msr, 0);
}

static void single_msr_rearm(nmi_watchdog_ctlblk *wd, unsigned int hz)
{
	write_counter(wd->perfctr_msr, -wd_period(hz), false);
}

static void p6_rearm(nmi_watchdog_ctlblk *wd, unsigned int hz)
{
	// These processors mask the entry when they deliver through it.
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	// A 32-bit write to a P6 counter is sign-extended from bit 31, so the period must stay below
	// 2^31. hz is taken as given here, so it has to be the rate lapic_adjust_nmi_hz returns.
	write_counter(wd->perfctr_msr, -wd_period(hz), true);
}

// The steps every single-register flavour shares; the enable bit goes on
// last, once the entry delivers NMIs.
static int setup_single(unsigned int perfctr, unsigned int evntsel, u32 control, unsigned int hz,
			bool low32)
{
	// These writes double as a probe, since a fault on either ends the setup. The control value
	// goes in without its enable bit, so the counter stands still while it is loaded.
	if (wrmsrl_safe(perfctr, 0))
		return 0;
	if (wrmsrl_safe(evntsel, control))
		return 0;
	if (!load_counter(perfctr, -wd_period(hz), low32)) {
		(void)wrmsrl_safe(evntsel, 0);
		return 0;
	}
	// Recorded before the counter is enabled, because lapic_wd_event disowns any NMI on a CPU
	// whose perfctr_msr is still zero.
	nmi_watchdog_ctlblk &wd = per_cpu(nmi_watchdog_ctlblk, smp_processor_id());
	wd.perfctr_msr = perfctr;
	wd.evntsel_msr = evntsel;
	wd.cccr_msr = 0;
	cpu_nmi_set_wd_enabled();
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	wrmsrl(evntsel, control | EVSEL_ENABLE);
	return 1;
}

static int setup_k7_watchdog(unsigned int hz)
{
	return setup_single(MSR_K7_PERFCTR0, MSR_K7_EVNTSEL0, 0x130076, hz, false);
}

static int setup_p6_watchdog(unsigned int hz)
{
	// At 3 GHz and hz 1 the period would be 3000000000 cycles, more than the 2147483647 that a
	// sign-extended 32-bit load can hold, so the rate is adapted first.
	hz = perfctr_rate_for_32bit(cpu_khz, hz);
	return setup_single(MSR_P6_PERFCTR0, MSR_P6_EVNTSEL0, 0x130079, hz, true);
}

static int setup_intel_arch_watchdog(unsigned int hz);

// Not const: the counter and its check bit depend on the model.
static wd_ops intel_arch_wd_ops = {
	.reserve = single_msr_reserve,
	.unreserve = single_msr_unreserve,
	.setup = setup_intel_arch_watchdog,
	.rearm = p6_rearm,
	.stop = single_msr_stop_watchdog,
	.perfctr = MSR_P6_PERFCTR1,
	.evntsel = MSR_P6_EVNTSEL1,
	.checkbit = 1ULL << 39,
};

static int setup_intel_arch_watchdog(unsigned int hz)
{
	u32 eax, ebx, ecx, edx;
	// Leaf 10 reports the length of its event list in the top byte of eax and the counter width in
	// bits 16 to 23. Bit 0 of ebx is set when the core cycle event is missing. Setup gives up on
	// such a CPU before it writes a register.
	cpuid(10, &eax, &ebx, &ecx, &edx);
	unsigned int mask_length = eax >> 24;
	unsigned int width = (eax >> 16) & 0xff;
	if (!mask_length || (ebx & 1) || !width)
		return 0;
	hz = perfctr_rate_for_32bit(cpu_khz, hz);
	// A 40-bit counter gives bit 39, the same as the initial value; a 48-bit one gives bit 47.
	intel_arch_wd_ops.checkbit = 1ULL << (width - 1);
	return setup_single(intel_arch_wd_ops.perfctr, intel_arch_wd_ops.evntsel, 0x13003c, hz, true);
}

static const wd_ops k7_wd_ops = {
	.reserve = single_msr_reserve,
	.unreserve = single_msr_unreserve,
	.setup = setup_k7_watchdog,
	.rearm = single_msr_rearm,
	.stop = single_msr_stop_watchdog,
	.perfctr = MSR_K7_PERFCTR0,
	.evntsel = MSR_K7_EVNTSEL0,
	.checkbit = 1ULL << 47,
};

static const wd_ops p6_wd_ops = {
	.reserve = single_msr_reserve,
	.unreserve = single_msr_unreserve,
	.setup = setup_p6_watchdog,
	.rearm = p6_rearm,
	.stop = single_msr_stop_watchdog,
	.perfctr = MSR_P6_PERFCTR0,
	.evntsel = MSR_P6_EVNTSEL0,
	.checkbit = 1ULL << 39,
};


// ---- NetBurst ----

#define P4_ESCR_EVENT_SELECT(n) ((u64)(n) << 25)
#define P4_ESCR_OS (1u << 3)
#define P4_ESCR_USR (1u << 2)
#define P4_CCCR_OVF_PMI0 (1u << 26)
#define P4_CCCR_OVF_PMI1 (1u << 27)
#define P4_CCCR_THRESHOLD(n) ((u32)(n) << 20)
#define P4_CCCR_COMPLEMENT (1u << 19)
#define P4_CCCR_COMPARE (1u << 18)
#define P4_CCCR_REQUIRED (3u << 16)
#define P4_CCCR_ESCR_SELECT(n) ((u32)(n) << 13)
#define P4_CCCR_ENABLE (1u << 12)
#define P4_CCCR_OVF (1u << 31)
#define MSR_P4_MISC_ENABLE_PERF_AVAIL (1u << 7)

static const unsigned int p4_controls[18] = {
	0x360, 0x361, 0x362, 0x363, 0x364, 0x365, 0x366, 0x367, 0x368,
	0x369, 0x36a, 0x36b, 0x36c, 0x36d, 0x36e, 0x36f, 0x370, 0x371,
};

// Takes the counters of both threads at once, since the reservation is made for the machine and
// not per CPU. The labels undo the steps in reverse, starting from the one that failed.
static int p4_reserve(void)
{
	if (!reserve_perfctr_nmi(MSR_P4_IQ_PERFCTR0))
		return 0;
	if (smp_num_siblings > 1 && !reserve_perfctr_nmi(MSR_P4_IQ_PERFCTR1))
		goto fail1;
	if (!reserve_evntsel_nmi(MSR_P4_CRU_ESCR0))
		goto fail2;
	return 1;
fail2:
	if (smp_num_siblings > 1)
		release_perfctr_nmi(MSR_P4_IQ_PERFCTR1);
fail1:
	release_perfctr_nmi(MSR_P4_IQ_PERFCTR0);
	return 0;
}

static void p4_unreserve(void)
{
	release_evntsel_nmi(MSR_P4_CRU_ESCR0);
	if (smp_num_siblings > 1)
		release_perfctr_nmi(MSR_P4_IQ_PERFCTR1);
	release_perfctr_nmi(MSR_P4_IQ_PERFCTR0);
}

// The lowest bit of the initial APIC ID, which leaf 1 returns in the top byte of ebx, tells the
// two threads apart: ID 4 is thread 0, ID 5 thread 1. Without the Hyper-Threading flag, bit 28 of
// edx, the answer is 0.
static unsigned int p4_ht_thread(void)
{
	if (smp_num_siblings != 2)
		return 0;
	u32 eax, ebx, ecx, edx;
	cpuid(1, &eax, &ebx, &ecx, &edx);
	if (!(edx & (1u << 28)))
		return 0;
	return (ebx >> 24) & 1;
}

static int setup_p4_watchdog(unsigned int hz)
{
	u64 misc;
	if (rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc) || !(misc & MSR_P4_MISC_ENABLE_PERF_AVAIL))
		return 0;

	unsigned int perfctr, cccr;
	u32 pmi;
	// The threads differ in counter, CCCR and interrupt bit but share one ESCR. Both write the
	// same value to it, so it does not matter which is set up first.
	if (p4_ht_thread()) {
		perfctr = MSR_P4_IQ_PERFCTR1;
		cccr = MSR_P4_IQ_CCCR1;
		pmi = (boot_cpu_data.model == 4 && boot_cpu_data.stepping == 4) ? P4_CCCR_OVF_PMI0
										: P4_CCCR_OVF_PMI1;
	} else {
		perfctr = MSR_P4_IQ_PERFCTR0;
		cccr = MSR_P4_IQ_CCCR0;
		pmi = P4_CCCR_OVF_PMI0;
		// Counters a previous kernel left running stop interrupting.
		if (reset_devices)
			for (unsigned int msr : p4_controls) {
				u64 v;
				if (!rdmsrl_safe(msr, &v))
					(void)wrmsrl_safe(msr, v & ~(u64)(P4_CCCR_ENABLE | P4_CCCR_OVF));
			}
	}

	u64 escr = P4_ESCR_EVENT_SELECT(0x3f) | P4_ESCR_OS | P4_ESCR_USR;
	// Compare with complement counts the cycles in which the event occurs at most threshold times.
	// 15 is the most the four-bit field holds, so every cycle qualifies and the counter works as a
	// clock, as wd_period expects.
	u32 cccr_val = pmi | P4_CCCR_ESCR_SELECT(4) | P4_CCCR_THRESHOLD(15) | P4_CCCR_COMPLEMENT |
		       P4_CCCR_COMPARE | P4_CCCR_REQUIRED;
	if (wrmsrl_safe(MSR_P4_CRU_ESCR0, escr) || wrmsrl_safe(cccr, cccr_val))
		return 0;
	if (!load_counter(perfctr, -wd_period(hz), false))
		return 0;

	nmi_watchdog_ctlblk &wd = per_cpu(nmi_watchdog_ctlblk, smp_processor_id());
	wd.perfctr_msr = perfctr;
	wd.evntsel_msr = MSR_P4_CRU_ESCR0;
	wd.cccr_msr = cccr;
	cpu_nmi_set_wd_enabled();
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	wrmsrl(cccr, cccr_val | P4_CCCR_ENABLE);
	return 1;
}

static void stop_p4_watchdog(void)
{
	nmi_watchdog_ctlblk &wd = per_cpu(nmi_watchdog_ctlblk, smp_processor_id());
	// The CCCR goes first: it stops the counter before its event selection is taken away.
	if (wd.cccr_msr)
		(void)wrmsrl_safe(wd.cccr_msr, 0);
	if (wd.evntsel_msr)
		(void)wrmsrl_safe(wd.evntsel_msr, 0);
}

static void p4_rearm(nmi_watchdog_ctlblk *wd, unsigned int hz)
{
	// The overflow bit stays set, and keeps raising NMIs, until cleared.
	u64 v;
	// The flag is cleared before the APIC entry is written again; with the entry open and the flag
	// still set, the old overflow would raise another NMI.
	rdmsrl(wd->cccr_msr, v);
	wrmsrl(wd->cccr_msr, v & ~(u64)P4_CCCR_OVF);
	apic_write(APIC_LVTPC, APIC_DM_NMI);
	write_counter(wd->perfctr_msr, -wd_period(hz), false);
}

static const wd_ops p4_wd_ops = {
	.reserve = p4_reserve,
	.unreserve = p4_unreserve,
	.setup = setup_p4_watchdog,
	.rearm = p4_rearm,
	.stop = stop_p4_watchdog,
	.perfctr = MSR_P4_BPU_PERFCTR0,
	.evntsel = MSR_P4_BSU_ESCR0,
	.checkbit = 1ULL << 39,
};

// ---- Choice and the watchdog's calls ----

static void probe_nmi_watchdog(void)
{
	const x86_cpuinfo &c = boot_cpu_data;
	switch (c.vendor) {
	case X86_VENDOR_AMD:
		if (c.family == 6 || c.family == 15 || c.family == 16 || c.family == 17)
			wd_ops_ptr = &k7_wd_ops;
		return;
	case X86_VENDOR_INTEL:
		// Counter 1 of these models has no working enable bit.
		if (c.family == 6 && (c.model == 14 || (c.model == 15 && c.stepping == 4))) {
			// Must come before the flavour is used, because reservation and setup both read their
			// registers from this table.
			intel_arch_wd_ops.perfctr = MSR_P6_PERFCTR0;
			intel_arch_wd_ops.evntsel = MSR_P6_EVNTSEL0;
		}
		// Architectural counters win over family and model, so p6_wd_ops serves only family 6 CPUs
		// up to model 13 that lack them.
		if (boot_cpu_has(X86_FEATURE_ARCH_PERFMON)) {
			wd_ops_ptr = &intel_arch_wd_ops;
			return;
		}
		if (c.family == 6 && c.model <= 13)
			wd_ops_ptr = &p6_wd_ops;
		else if (c.family == 15)
			wd_ops_ptr = &p4_wd_ops;
		return;
	default:
		return;
	}
}

extern "C" int lapic_watchdog_init(unsigned int hz)
{
	// Once a flavour is chosen, further calls skip the probe and the reservation and only set up
	// the CPU they run on.
	if (!wd_ops_ptr) {
		probe_nmi_watchdog();
		if (!wd_ops_ptr) {
			printk(KERN_INFO "NMI watchdog: CPU not supported\n");
			return -1;
		}
		if (!wd_ops_ptr->reserve()) {
			printk(KERN_ERR "NMI watchdog: cannot reserve perfctrs\n");
			return -1;
		}
	}
	if (!wd_ops_ptr->setup(hz)) {
		printk(KERN_ERR "Cannot setup NMI watchdog on CPU %d\n", smp_processor_id());
		return -1;
	}
	return 0;
}

extern "C" void lapic_watchdog_stop(void)
{
	if (wd_ops_ptr)
		wd_ops_ptr->stop();
}

// Setup adapts only its own copy of hz, so callers learn the matching rate here. The counter MSR
// identifies the flavours with 32-bit loads; for others, or before setup, hz comes back unchanged.
extern "C" unsigned int lapic_adjust_nmi_hz(unsigned int hz)
{
	nmi_watchdog_ctlblk &wd = per_cpu(nmi_watchdog_ctlblk, smp_processor_id());
	if (wd.perfctr_msr == MSR_P6_PERFCTR0 || wd.perfctr_msr == MSR_P6_PERFCTR1)
		hz = perfctr_rate_for_32bit(cpu_khz, hz);
	return hz;
}

extern "C" int lapic_wd_event(unsigned int hz)
{
	nmi_watchdog_ctlblk &wd = per_cpu(nmi_watchdog_ctlblk, smp_processor_id());
	if (!wd_ops_ptr || !wd.perfctr_msr)
		return 0;
	u64 ctr;
	rdmsrl(wd.perfctr_msr, ctr);
	// The counter climbs from minus the period, and its top bit clears when it wraps past zero. If
	// the bit is still set, the NMI has another source and 0 leaves it to be claimed elsewhere.
	if (ctr & wd_ops_ptr->checkbit)
		return 0;	/* not overflowed yet */
	wd_ops_ptr->rearm(&wd, hz);
	return 1;
}

extern "C" void disable_lapic_nmi_watchdog(void)
{
	BUG_ON(nmi_watchdog != NMI_LOCAL_APIC);
	if (atomic_read(&nmi_active) <= 0)
		return;
	// The final 1 waits until every CPU has run the call. Releasing the registers sooner would let
	// another user program a counter the watchdog still runs.
	on_each_cpu(stop_apic_nmi_watchdog, nullptr, 1);
	if (wd_ops_ptr)
		wd_ops_ptr->unreserve();
	BUG_ON(atomic_read(&nmi_active) != 0);
}

extern "C" void enable_lapic_nmi_watchdog(void)
{
	BUG_ON(nmi_watchdog != NMI_LOCAL_APIC);
	if (atomic_read(&nmi_active) != 0)
		return;
	if (!wd_ops_ptr)
		return;
	// Disabling gave the registers up, so they must be won again, and another user may hold them
	// by now.
	if (!wd_ops_ptr->reserve()) {
		printk(KERN_ERR "NMI watchdog: cannot reserve perfctrs\n");
		return;
	}
	// The boot processor first: the others start only once it runs.
	(void)smp_call_function_single(0, setup_apic_nmi_watchdog, nullptr, 1);
	on_each_cpu(setup_apic_nmi_watchdog, nullptr, 1);
	touch_nmi_watchdog();
}

// Other users of the performance counters built as modules reserve them here.
EXPORT_SYMBOL_GPL(reserve_perfctr_nmi);
EXPORT_SYMBOL_GPL(release_perfctr_nmi);
EXPORT_SYMBOL_GPL(reserve_evntsel_nmi);
EXPORT_SYMBOL_GPL(release_evntsel_nmi);
EXPORT_SYMBOL_GPL(avail_to_resrv_perfctr_nmi_bit);
EXPORT_SYMBOL_GPL(avail_to_resrv_perfctr_nmi);
