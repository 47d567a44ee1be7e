// The debug store: branch-trace records and precise-event records that the
// processor writes into per-CPU buffers, turned into samples here, and the
// correction of a trap-like precise sample's instruction pointer.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/ptrace.h"
#include "vorix/bug.h"
#include "vorix/signal_abi.h"
#include "vorix/string.h"

// Lays out the debug store and empties its two buffers into perf samples. Each drain routine takes
// the range between buffer base and index, rewinds the index, then emits from the saved range. The
// two precise drains differ in how they match records to counters, but share one sampling routine
// that calls the fixup on a private register copy. The fixup uses entry 0 of the per-CPU branch
// snapshot, so that must be read before draining.
#define DS_FILE "arch/x86/kernel/cpu/perf_event_intel_ds.cc"

// Returns the instruction's length in bytes; zero or less counts as a decoding failure. While it
// is null, the fixup succeeds only where no decoding is needed.
int (*intel_insn_length)(const u8 *code, unsigned long addr);
// Returns the number of bytes copied; the fixup accepts nothing short of the full length.
int (*intel_copy_user_code)(u8 *dst, unsigned long addr, int len);

void intel_ds_init_area(debug_store *ds, void *bts, void *pebs, int pebs_record_size)
{
	// A buffer that is not supplied keeps zero base and index, which the drain routines see as
	// empty.
	memset(ds, 0, sizeof(*ds));
	if (bts) {
		u64 base = (u64)(unsigned long)bts;
		// Rounds down to whole records, so the maximum never falls in the middle of one.
		u64 max = BTS_BUFFER_SIZE / BTS_RECORD_SIZE;
		ds->bts_buffer_base = base;
		ds->bts_index = base;
		ds->bts_absolute_maximum = base + max * BTS_RECORD_SIZE;
		// The interrupt is raised BTS_OVFL_TH bytes before the end, leaving room for branches
		// recorded until the handler runs.
		ds->bts_interrupt_threshold = ds->bts_absolute_maximum - BTS_OVFL_TH;
	}
	if (pebs && pebs_record_size > 0) {
		u64 base = (u64)(unsigned long)pebs;
		u64 max = PEBS_BUFFER_SIZE / (u64)pebs_record_size;
		ds->pebs_buffer_base = base;
		ds->pebs_index = base;
		ds->pebs_absolute_maximum = base + max * (u64)pebs_record_size;
		// The threshold lies one record past the base, so the first precise record already raises
		// the interrupt.
		ds->pebs_interrupt_threshold = base + (u64)pebs_record_size;
	}
}

// --- branch trace -----------------------------------------------------------

void intel_pmu_drain_bts_buffer(void)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	debug_store *ds = cpuc->ds;
	perf_event *event = cpuc->events[X86_PMC_IDX_FIXED_BTS];
	if (!event || !ds)
		return;
	const bts_record *at = (const bts_record *)(unsigned long)ds->bts_buffer_base;
	const bts_record *top = (const bts_record *)(unsigned long)ds->bts_index;
	if (top <= at)
		return;
	// The saved at and top still delimit the records, so the index can be rewound before they are
	// output.
	ds->bts_index = ds->bts_buffer_base;
	perf_sample_data data = {};
	data.period = event->hw.last_period;
	x86_output_branches(event, &data, at, top);
	event->hw.interrupts++;
	event->pending_kill = POLL_IN;
}

// --- precise events ------------------------------------------------------------

int intel_pmu_pebs_fixup_ip(regs_frame *regs)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	// Fault-like records already name the instruction that caused them.
	if (!(x86_pmu.intel_cap & (1 << 6)))
		return 1;
	if (!cpuc->lbr_stack.nr)
		return 0;
	// Entry 0 is the newest branch; its target starts the straight-line code that led to ip.
	u64 from = cpuc->lbr_stack.entries[0].from, to = cpuc->lbr_stack.entries[0].to;
	u64 ip = regs->ip;
	if (!from || !to)
		return 0;
	// Kernel addresses have the top bit set, so the sign tells the two halves apart. A mismatch
	// means the branch does not belong to the code around ip.
	bool kernel_ip = (s64)ip < 0, kernel_to = (s64)to < 0;
	if (kernel_ip != kernel_to)
		return 0;
	// The subtraction is unsigned, so an ip below the target wraps to a huge value and is rejected
	// by the same test.
	if (ip - to > 4096)
		return 0;
	// No instruction lies between target and ip, so the branch itself caused the sample.
	if (ip == to) {
		regs->ip = (unsigned long)from;
		return 1;
	}
	if (!intel_insn_length)
		return 0;
	u64 at = to, prev = to;
	u8 buf[16];
	// Decodes forward from the target, since x86 code cannot be decoded backwards. With the target
	// at 0x100, lengths 3 and 2, and ip 0x105, the walk ends with prev at 0x103.
	while (at < ip) {
		const u8 *code;
		if (!kernel_ip) {
			// Sixteen bytes cover the longest x86 instruction, which is fifteen.
			if (!intel_copy_user_code || intel_copy_user_code(buf, (unsigned long)at, 16) != 16)
				return 0;
			code = buf;
		} else {
			code = (const u8 *)(unsigned long)at;
		}
		int len = intel_insn_length(code, (unsigned long)at);
		if (len <= 0)
			return 0;
		prev = at;
		at += (u64)len;
	}
	// Overshooting ip means the walk was out of step with the executed code, so prev cannot be
	// trusted.
	if (at != ip)
		return 0;
	regs->ip = (unsigned long)prev;
	return 1;
}

static void intel_pebs_sample(perf_event *event, const pebs_record_core *rec, int size, regs_frame *iregs)
{
	if (!x86_perf_event_set_period(event))
		return;
	perf_sample_data data = {};
	data.period = event->hw.last_period;
	if (event->attr.sample_type & PERF_SAMPLE_RAW) {
		// Points at the record inside the debug store; nothing is copied here.
		data.raw = rec;
		data.raw_size = (u32)size;
	}
	// Each record edits its own copy, so the interrupt's registers stay intact for the next one.
	regs_frame regs = *iregs;
	regs.ip = (unsigned long)rec->ip;
	regs.bp = (unsigned long)rec->bp;
	regs.sp = (unsigned long)rec->sp;
	if (intel_pmu_pebs_fixup_ip(&regs))
		regs.flags |= PERF_SAMPLE_EXACT_IP;
	else
		regs.flags &= ~(unsigned long)PERF_SAMPLE_EXACT_IP;
	if (perf_event_overflow(event, 1, &data, &regs))
		x86_pmu_stop(event);
}

void intel_pmu_drain_pebs_core(regs_frame *iregs)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	debug_store *ds = cpuc->ds;
	if (!ds || !x86_pmu.pebs)
		return;
	const pebs_record_core *at = (const pebs_record_core *)(unsigned long)ds->pebs_buffer_base;
	const pebs_record_core *top = (const pebs_record_core *)(unsigned long)ds->pebs_index;
	// Rewound before the event checks, so records with no matching event are dropped rather than
	// found by a later drain.
	ds->pebs_index = ds->pebs_buffer_base;
	if (!(cpuc->active_mask & 1))
		return;
	perf_event *event = cpuc->events[0];
	if (WARN_ON_ONCE_AT(!event, DS_FILE, __LINE__))
		return;
	if (!perf_attr_flag(&event->attr, PERF_ATTR_PRECISE))
		return;
	long n = top - at;
	if (n <= 0)
		return;
	(void)x86_perf_event_update(event);
	// Only one precise event can use this format: the newest record speaks for all.
	WARN_ON_ONCE_AT(n > 1, DS_FILE, __LINE__);
	intel_pebs_sample(event, top - 1, (int)sizeof(pebs_record_core), iregs);
}

int intel_pebs_nhm_assign(const pebs_record_nhm *recs, int n, u64 precise_active, int *counter)
{
	u64 used = 0;
	int assigned = 0;
	for (int i = 0; i < n; i++) {
		// Each record takes the lowest counter that its status names, that is precise, and that no
		// earlier record took. Two records with status 0x3 and precise mask 0x3 get counters 0 and
		// 1. A record left at -1 has no owner and is skipped by the caller.
		counter[i] = -1;
		for (int bit = 0; bit < 4; bit++) {
			u64 m = 1ULL << bit;
			if (!(recs[i].status & m) || !(precise_active & m) || (used & m))
				continue;
			used |= m;
			counter[i] = bit;
			assigned++;
			break;
		}
	}
	return assigned;
}

void intel_pmu_drain_pebs_nhm(regs_frame *iregs)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	debug_store *ds = cpuc->ds;
	if (!ds || !x86_pmu.pebs)
		return;
	const pebs_record_nhm *at = (const pebs_record_nhm *)(unsigned long)ds->pebs_buffer_base;
	const pebs_record_nhm *top = (const pebs_record_nhm *)(unsigned long)ds->pebs_index;
	ds->pebs_index = ds->pebs_buffer_base;
	long n = top - at;
	if (n <= 0)
		return;
	// Four precise counters should leave at most one record each; more is reported but still
	// processed.
	WARN_ON_ONCE_AT(n > 4, DS_FILE, __LINE__);
	// Keeps n within the counter array declared below.
	if (n > PEBS_BUFFER_SIZE / (long)sizeof(pebs_record_nhm))
		n = PEBS_BUFFER_SIZE / (long)sizeof(pebs_record_nhm);
	u64 precise = 0;
	for (int bit = 0; bit < 4; bit++) {
		if (!(cpuc->active_mask & (1ULL << bit)))
			continue;
		perf_event *event = cpuc->events[bit];
		if (WARN_ON_ONCE_AT(!event, DS_FILE, __LINE__))
			continue;
		if (perf_attr_flag(&event->attr, PERF_ATTR_PRECISE))
			precise |= 1ULL << bit;
	}
	int counter[PEBS_BUFFER_SIZE / sizeof(pebs_record_nhm)];
	(void)intel_pebs_nhm_assign(at, (int)n, precise, counter);
	for (int i = 0; i < n; i++) {
		if (counter[i] < 0)
			continue;
		// Not null: only counters whose event was present in the scan above enter the precise
		// mask.
		perf_event *event = cpuc->events[counter[i]];
		(void)x86_perf_event_update(event);
		intel_pebs_sample(event, &at[i].core, (int)sizeof(pebs_record_nhm), iregs);
	}
}
