// The x86 counter models: which generic and cache events each processor
// maps, which counters an event may use, the choice of model at boot, and
// the assignment of a CPU's events to counters.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/cpuinfo.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Fills the global x86_pmu description from a processor probe and then answers scheduling
// questions from it. Selection resets the description, installs callbacks and tables for the
// vendor and model, applies quirks, clips the counter counts, and only then derives the masks that
// depend on those counts. Event configuration translates a request into a hardware code through
// the installed maps. Scheduling asks the model for a constraint per event and assigns counters,
// so selection must have succeeded before either is used.
struct x86_pmu x86_pmu;
// Indexed by cache, operation and result. Zero stands for an event the model does not have, NA for
// a combination that makes no sense.
hw_cache_table hw_cache_event_ids;
// Rebuilt for each selected model, because its mask covers exactly that model's general counters.
event_constraint unconstrained;
// Its empty mask matches no counter, so an event given this constraint makes x86_schedule_events
// return -ENOSPC.
const event_constraint emptyconstraint = EVENT_CONSTRAINT(0, 0, 0);

#define NA (~0ULL)
#define MODELS_FILE "arch/x86/kernel/cpu/perf_event_models.cc"

// --- generic event maps --------------------------------------------------

static const u64 intel_perfmon_event_map[] = {0x003c, 0x00c0, 0x4f2e, 0x412e, 0x00c4, 0x00c5, 0x013c};
// Six entries against seven in the other two maps; the max_events value given to x86_pmu_reset
// must match the length of the map.
static const u64 amd_perfmon_event_map[] = {0x0076, 0x00c0, 0x0080, 0x0081, 0x00c4, 0x00c5};
static const u64 p6_perfmon_event_map[] = {0x0079, 0x00c0, 0x0f2e, 0x012e, 0x00c4, 0x00c5, 0x0062};

// Does no range check: x86_event_config compares the id with max_events before calling through
// event_map.
static u64 intel_pmu_event_map(int id) { return intel_perfmon_event_map[id]; }
static u64 amd_pmu_event_map(int id) { return amd_perfmon_event_map[id]; }
static u64 p6_pmu_event_map(int id) { return p6_perfmon_event_map[id]; }
// Drops bits of a raw request that lie outside the mask, so user space cannot set control bits
// through them.
static u64 intel_pmu_raw_event(u64 config) { return config & X86_RAW_EVENT_MASK; }
static u64 amd_pmu_raw_event(u64 config) { return config & AMD64_RAW_EVENT_MASK; }

// --- hardware cache tables, one row per cache: read access, read miss,
// write access, write miss, prefetch access, prefetch miss ---------------

typedef u64 cache_rows[C_MAX][6];

static const cache_rows core2_cache = {
	{0x0f40, 0x0140, 0x0f41, 0x0141, 0x104e, 0}, {0x0080, 0x0081, NA, NA, 0, 0},
	{0x4f29, 0x4129, 0x4f2a, 0x412a, 0, 0},      {0x0f40, 0x0208, 0x0f41, 0x0808, 0, 0},
	{0x00c0, 0x1282, NA, NA, NA, NA},	     {0x00c4, 0x00c5, NA, NA, NA, NA},
};
static const cache_rows nehalem_cache = {
	{0x0f40, 0x0140, 0x0f41, 0x0141, 0x014e, 0x024e}, {0x0380, 0x0280, NA, NA, 0, 0},
	{0x0324, 0x0224, 0x0c24, 0x0824, 0x4f2e, 0x412e}, {0x0f40, 0x0108, 0x0f41, 0x010c, 0, 0},
	{0x01c0, 0x20c8, NA, NA, NA, NA},		  {0x00c4, 0x03e8, NA, NA, NA, NA},
};
// The zero for read misses in the first row makes such a request fail with -ENOENT, while NA gives
// -EINVAL.
static const cache_rows atom_cache = {
	{0x2140, 0, 0x2240, 0, 0, 0},		{0x0380, 0x0280, NA, NA, 0, 0}, {0x4f29, 0x4129, 0x4f2a, 0x412a, 0, 0},
	{0x2140, 0x0508, 0x2240, 0x0608, 0, 0}, {0x00c0, 0x0282, NA, NA, NA, NA}, {0x00c4, 0x00c5, NA, NA, NA, NA},
};
static const cache_rows westmere_cache = {
	{0x010b, 0x0151, 0x020b, 0x0251, 0x014e, 0x024e}, {0x0380, 0x0280, NA, NA, 0, 0},
	{0x0324, 0x0224, 0x0c24, 0x0824, 0x4f2e, 0x412e}, {0x010b, 0x0108, 0x020b, 0x010c, 0, 0},
	{0x01c0, 0x0185, NA, NA, NA, NA},		  {0x00c4, 0x03e8, NA, NA, NA, NA},
};
static const cache_rows snb_cache = {
	{0xf1d0, 0x0151, 0xf2d0, 0x0851, 0, 0x024e},	  {0, 0x0280, NA, NA, 0, 0},
	{0x01b7, 0x01bb, 0x01b7, 0x01bb, 0x01b7, 0x01bb}, {0x81d0, 0x0108, 0x82d0, 0x0149, 0, 0},
	{0x1085, 0x0185, NA, NA, NA, NA},		  {0x00c4, 0x00c5, NA, NA, NA, NA},
};
static const cache_rows amd_cache = {
	{0x0040, 0x0041, 0x0142, 0, 0x0267, 0x0167}, {0x0080, 0x0081, NA, NA, 0x014b, 0},
	{0x037d, 0x037e, 0x017f, 0, 0, 0},	     {0x0040, 0x0046, 0, 0, 0, 0},
	{0x0080, 0x0085, NA, NA, NA, NA},	     {0x00c2, 0x00c3, NA, NA, NA, NA},
};

static void load_cache_table(const cache_rows *rows)
{
	// Clearing first means a null table leaves every cache event at zero, reported as not present.
	memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
	if (!rows)
		return;
	// Columns come in pairs per operation: a write miss is op 1, r 1, hence column 1 * 2 + 1 = 3.
	for (int t = 0; t < C_MAX; t++)
		for (int op = 0; op < 3; op++)
			for (int r = 0; r < 2; r++)
				hw_cache_event_ids[t][op][r] = (*rows)[t][op * 2 + r];
}

// --- constraints ---------------------------------------------------------

static const event_constraint intel_core_event_constraints[] = {
	INTEL_EVENT_CONSTRAINT(0x11, 0x2), INTEL_EVENT_CONSTRAINT(0x12, 0x2), INTEL_EVENT_CONSTRAINT(0x13, 0x2),
	INTEL_EVENT_CONSTRAINT(0x19, 0x2), INTEL_EVENT_CONSTRAINT(0x14, 0x1), INTEL_EVENT_CONSTRAINT(0xc1, 0x1),
	EVENT_CONSTRAINT_END,
};
// Not const, unlike the core and p6 tables: x86_pmu_finish_constraints widens the fixed-counter
// entries in place.
static event_constraint intel_core2_event_constraints[] = {
	FIXED_EVENT_CONSTRAINT(0xc0, 0),   FIXED_EVENT_CONSTRAINT(0x3c, 1),   INTEL_EVENT_CONSTRAINT(0x10, 0x1),
	INTEL_EVENT_CONSTRAINT(0x11, 0x2), INTEL_EVENT_CONSTRAINT(0x12, 0x2), INTEL_EVENT_CONSTRAINT(0x13, 0x2),
	INTEL_EVENT_CONSTRAINT(0x14, 0x1), INTEL_EVENT_CONSTRAINT(0x18, 0x1), INTEL_EVENT_CONSTRAINT(0x19, 0x2),
	INTEL_EVENT_CONSTRAINT(0xa1, 0x1), INTEL_EVENT_CONSTRAINT(0xc9, 0x1), INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
	EVENT_CONSTRAINT_END,
};
static event_constraint intel_nehalem_event_constraints[] = {
	FIXED_EVENT_CONSTRAINT(0xc0, 0),   FIXED_EVENT_CONSTRAINT(0x3c, 1),   INTEL_EVENT_CONSTRAINT(0x40, 0x3),
	INTEL_EVENT_CONSTRAINT(0x41, 0x3), INTEL_EVENT_CONSTRAINT(0x42, 0x3), INTEL_EVENT_CONSTRAINT(0x43, 0x3),
	INTEL_EVENT_CONSTRAINT(0x48, 0x3), INTEL_EVENT_CONSTRAINT(0x4e, 0x3), INTEL_EVENT_CONSTRAINT(0x51, 0x3),
	INTEL_EVENT_CONSTRAINT(0x63, 0x3), EVENT_CONSTRAINT_END,
};
static event_constraint intel_westmere_event_constraints[] = {
	FIXED_EVENT_CONSTRAINT(0xc0, 0),   FIXED_EVENT_CONSTRAINT(0x3c, 1), INTEL_EVENT_CONSTRAINT(0x51, 0x3),
	INTEL_EVENT_CONSTRAINT(0x60, 0x1), INTEL_EVENT_CONSTRAINT(0x63, 0x3), EVENT_CONSTRAINT_END,
};
// The 0x1c0 entry compares sixteen bits, so it ties just that code to counter 1 and leaves others
// with event byte 0xc0 alone. The second argument is a counter mask: 0x4 means counter 2 and 0x8
// counter 3.
static event_constraint intel_snb_event_constraints[] = {
	FIXED_EVENT_CONSTRAINT(0xc0, 0),   FIXED_EVENT_CONSTRAINT(0x3c, 1),   INTEL_EVENT_CONSTRAINT(0x48, 0x4),
	INTEL_EVENT_CONSTRAINT(0xb7, 0x1), INTEL_EVENT_CONSTRAINT(0xbb, 0x8), EVENT_CONSTRAINT(0x1c0, 0x2, 0xffff),
	INTEL_EVENT_CONSTRAINT(0xcd, 0x8), EVENT_CONSTRAINT_END,
};
// Used for models without a table of their own, and for model 28, which supplies only a cache
// table.
static event_constraint intel_gen_event_constraints[] = {
	FIXED_EVENT_CONSTRAINT(0xc0, 0), FIXED_EVENT_CONSTRAINT(0x3c, 1), EVENT_CONSTRAINT_END,
};
// Masks stay within 0x3 because this model is set up with two counters.
static const event_constraint p6_event_constraints[] = {
	INTEL_EVENT_CONSTRAINT(0xc1, 0x1), INTEL_EVENT_CONSTRAINT(0x10, 0x1), INTEL_EVENT_CONSTRAINT(0x11, 0x1),
	INTEL_EVENT_CONSTRAINT(0x12, 0x2), INTEL_EVENT_CONSTRAINT(0x13, 0x2), INTEL_EVENT_CONSTRAINT(0x14, 0x1),
	EVENT_CONSTRAINT_END,
};

// The argument is the counter mask shared by the whole list, so one set of codes serves both
// record formats.
#define PEBS_CODES(n)                                                                                       \
	PEBS_EVENT_CONSTRAINT(0x00c0, n), PEBS_EVENT_CONSTRAINT(0xfec1, n), PEBS_EVENT_CONSTRAINT(0x00c5, n), \
		PEBS_EVENT_CONSTRAINT(0x1fc7, n), PEBS_EVENT_CONSTRAINT(0x01cb, n), PEBS_EVENT_CONSTRAINT(0x02cb, n), \
		PEBS_EVENT_CONSTRAINT(0x04cb, n), PEBS_EVENT_CONSTRAINT(0x08cb, n), PEBS_EVENT_CONSTRAINT(0x10cb, n)
// Limited to counter 0, the only one that intel_pmu_drain_pebs_core looks at.
static const event_constraint intel_core_pebs_events[] = {PEBS_CODES(0x1), EVENT_CONSTRAINT_END};
// Mask 0xf matches the four counters that intel_pmu_drain_pebs_nhm scans.
static const event_constraint intel_nehalem_pebs_events[] = {PEBS_CODES(0xf), EVENT_CONSTRAINT_END};
static const event_constraint intel_snb_pebs_events[] = {
	PEBS_EVENT_CONSTRAINT(0x01c0, 0x2), PEBS_EVENT_CONSTRAINT(0x01c2, 0xf), PEBS_EVENT_CONSTRAINT(0x02c2, 0xf),
	INTEL_EVENT_CONSTRAINT(0xc4, 0xf),  INTEL_EVENT_CONSTRAINT(0xc5, 0xf),  INTEL_EVENT_CONSTRAINT(0xcd, 0x8),
	PEBS_EVENT_CONSTRAINT(0x11d0, 0xf), PEBS_EVENT_CONSTRAINT(0x12d0, 0xf), PEBS_EVENT_CONSTRAINT(0x21d0, 0xf),
	PEBS_EVENT_CONSTRAINT(0x22d0, 0xf), PEBS_EVENT_CONSTRAINT(0x41d0, 0xf), PEBS_EVENT_CONSTRAINT(0x42d0, 0xf),
	PEBS_EVENT_CONSTRAINT(0x81d0, 0xf), PEBS_EVENT_CONSTRAINT(0x82d0, 0xf), INTEL_EVENT_CONSTRAINT(0xd1, 0xf),
	INTEL_EVENT_CONSTRAINT(0xd2, 0xf),  PEBS_EVENT_CONSTRAINT(0x02d4, 0xf), EVENT_CONSTRAINT_END,
};
// Returned directly and never put in a table: its zero cmask would read as the end marker.
static const event_constraint bts_constraint = EVENT_CONSTRAINT(0, 1ULL << X86_PMC_IDX_FIXED_BTS, 0);

static const event_constraint *match_constraint(const event_constraint *c, u64 config)
{
	// The first match wins, so a narrow entry must stand before a broader one that covers it. A
	// null table, or one holding just the end marker, gives null.
	for (; c && c->cmask; c++)
		if ((config & c->cmask) == c->code)
			return c;
	return nullptr;
}

static const event_constraint *intel_get_event_constraints(cpu_hw_events *, perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	// A raw event reaches here unchecked: without branch tracing there is
	// no buffer for the pseudo counter's records.
	if (x86_pmu.bts && (hwc->config & 0xffff) == x86_pmu.event_map(PERF_COUNT_HW_BRANCH_INSTRUCTIONS) &&
	    hwc->sample_period == 1)
		return &bts_constraint;
	if (perf_attr_flag(&event->attr, PERF_ATTR_PRECISE)) {
		// A precise event that no entry allows gets the empty constraint. It then fails to
		// schedule instead of silently counting without precision.
		const event_constraint *c = x86_pmu.pebs ? match_constraint(x86_pmu.pebs_constraints, hwc->config) : nullptr;
		return c ? c : &emptyconstraint;
	}
	const event_constraint *c = match_constraint(x86_pmu.event_constraints, hwc->config);
	return c ? c : &unconstrained;
}

// North-bridge events share a package's counters: slots are claimed with
// compare-and-swap because the package's cores schedule at once.
static bool amd_is_nb_event(const hw_perf_event *hwc) { return (hwc->config & 0xe0) == 0xe0; }

static const event_constraint *amd_get_event_constraints(cpu_hw_events *cpuc, perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	amd_nb *nb = cpuc->amd_nb;
	// An ordinary event, or a CPU without shared package state, may use any general counter.
	if (!nb || !amd_is_nb_event(hwc))
		return &unconstrained;
	int max = x86_pmu.num_events, free_slot = -1;
	for (int i = 0; i < max; i++) {
		perf_event *owner = __atomic_load_n(&nb->owners[i], __ATOMIC_RELAXED);
		// An event that already owns a slot gets the same one back, so asking twice does not claim
		// two.
		if (owner == event)
			return &nb->event_constraints[i];
		if (free_slot == -1 && !owner)
			free_slot = i;
	}
	// Prefers the event's previous counter, then the first slot seen free, then slot 0. The scan
	// took no lock, so this is only a hint and the exchange below decides.
	int start = hwc->idx >= 0 && hwc->idx < max ? hwc->idx : free_slot >= 0 ? free_slot : 0;
	int i = start;
	do {
		// Must be set anew on each try, because a failed exchange overwrites it with the current
		// owner.
		perf_event *expected = nullptr;
		if (__atomic_compare_exchange_n(&nb->owners[i], &expected, event, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			return &nb->event_constraints[i];
		// Wraps around so each slot is tried once: starting at 2 of 4 the order is 2, 3, 0, 1.
		i = (i + 1) % max;
	} while (i != start);
	// Every try found an owner, so the event cannot be placed in this round.
	return &emptyconstraint;
}

static void amd_put_event_constraints(cpu_hw_events *cpuc, perf_event *event)
{
	amd_nb *nb = cpuc->amd_nb;
	if (!nb || !amd_is_nb_event(&event->hw))
		return;
	for (int i = 0; i < x86_pmu.num_events; i++) {
		perf_event *expected = event;
		// Clears a slot only if this event still owns it, so another core's claim is never undone.
		// An event that holds no slot passes through without effect.
		if (__atomic_compare_exchange_n(&nb->owners[i], &expected, (perf_event *)nullptr, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			break;
	}
}

static const event_constraint *table_get_event_constraints(cpu_hw_events *, perf_event *event)
{
	const event_constraint *c = match_constraint(x86_pmu.event_constraints, event->hw.config);
	return c ? c : &unconstrained;
}

const event_constraint *x86_get_event_constraints(cpu_hw_events *cpuc, perf_event *event)
{
	return x86_pmu.get_event_constraints(cpuc, event);
}

// --- assignment --------------------------------------------------------

int x86_schedule_events(cpu_hw_events *cpuc, int n, int *assign)
{
	// A model with its own scheduler takes over entirely, including the release of constraints.
	if (x86_pmu.schedule_events)
		return x86_pmu.schedule_events(cpuc, n, assign);
	// Sized for X86_PMC_IDX_MAX, which n must not exceed.
	const event_constraint *constraints[X86_PMC_IDX_MAX];
	u64 used = 0;
	int i;
	for (i = 0; i < n; i++)
		constraints[i] = x86_get_event_constraints(cpuc, cpuc->event_list[i]);

	// Events that keep a counter they are still allowed keep it.
	for (i = 0; i < n; i++) {
		hw_perf_event *hwc = &cpuc->event_list[i]->hw;
		// The test for -1 comes first because shifting by a negative index is undefined. One event
		// that cannot stay ends the fast path for the whole list.
		if (hwc->idx == -1 || !(constraints[i]->idxmsk & (1ULL << hwc->idx)) || (used & (1ULL << hwc->idx)))
			break;
		used |= 1ULL << hwc->idx;
		if (assign)
			assign[i] = hwc->idx;
	}
	// Zero when the fast path placed everything; the slow path below then does not run.
	int num = n - i;
	if (i != n) {
		// Fewest choices first; ties by list order, then the lowest counter.
		int done[X86_PMC_IDX_MAX] = {};
		// Starts over for the whole list, since a kept counter might be the only choice of a more
		// constrained event.
		used = 0;
		num = n;
		// A widened fixed-counter constraint allows each general counter plus one fixed, so its
		// weight is one above num_events.
		int wmax = x86_pmu.num_events + (x86_pmu.num_events_fixed ? 1 : 0);
		// Narrow masks go first. If a free event is listed before one limited to counter 0, the
		// limited one still gets 0 and the free one gets 1; plain list order would have failed.
		for (int w = 1; num && w <= wmax; w++) {
			for (i = 0; num && i < n; i++) {
				if (done[i] || constraints[i]->weight != w)
					continue;
				u64 free = constraints[i]->idxmsk & ~used;
				// Leaves only this weight's pass. The event stays unplaced, so num remains above
				// zero and the result is -ENOSPC.
				if (!free)
					break;
				// The lowest set bit is the lowest free counter: 0b1100 gives 2.
				int j = __builtin_ctzll(free);
				used |= 1ULL << j;
				done[i] = 1;
				if (assign)
					assign[i] = j;
				num--;
			}
		}
	}
	// A null assign is a trial run, so slots claimed while fetching constraints are handed back,
	// as they are after a failure. On a successful real run they stay claimed.
	if ((!assign || num) && x86_pmu.put_event_constraints)
		for (i = 0; i < n; i++)
			x86_pmu.put_event_constraints(cpuc, cpuc->event_list[i]);
	return num ? -ENOSPC : 0;
}

// --- configuration of one event -----------------------------------------

int x86_event_config(const perf_event_attr *attr, u64 *config)
{
	u64 val;
	switch (attr->type) {
	// Raw codes skip the tables, so neither zero nor NA is rejected for them.
	case PERF_TYPE_RAW:
		*config |= x86_pmu.raw_event(attr->config);
		return 0;
	case PERF_TYPE_HW_CACHE: {
		// Three byte fields, lowest first: 0x010002 means type 2, op 0, result 1.
		u64 type = attr->config & 0xff, op = (attr->config >> 8) & 0xff, result = (attr->config >> 16) & 0xff;
		if (type >= PERF_COUNT_HW_CACHE_MAX || op >= PERF_COUNT_HW_CACHE_OP_MAX ||
		    result >= PERF_COUNT_HW_CACHE_RESULT_MAX)
			return -EINVAL;
		val = hw_cache_event_ids[type][op][result];
		break;
	}
	case PERF_TYPE_HARDWARE:
		// The comparison is unsigned and on the full 64 bits, so the later narrowing to int cannot
		// turn a large id into a valid index.
		if (attr->config >= (u64)x86_pmu.max_events)
			return -EINVAL;
		val = x86_pmu.event_map((int)attr->config);
		break;
	default:
		return -EINVAL;
	}
	// Both failures return before *config is touched; on success the code is ORed in and bits
	// already set by the caller survive.
	if (val == 0)
		return -ENOENT;
	if (val == NA)
		return -EINVAL;
	*config |= val;
	return 0;
}

// A branch-instructions event of period 1 goes on the branch-trace store,
// a raw one with the branch code as much as the generic one: branch
// tracing needs the store and is for user mode only.
int x86_branch_trace_check(const perf_event_attr *attr, const hw_perf_event *hwc)
{
	// Other periods need a counter that counts up to them, so they are accepted here without
	// further checks.
	if (hwc->sample_period != 1)
		return 0;
	// Judged by the request alone, so a generic event is refused below when there is no store,
	// instead of falling back to counting.
	bool generic = attr->type == PERF_TYPE_HARDWARE && attr->config == PERF_COUNT_HW_BRANCH_INSTRUCTIONS;
	// Without the store a raw one just counts on a general counter.
	bool raw = attr->type == PERF_TYPE_RAW && x86_pmu.bts && x86_pmu.event_map &&
		   (hwc->config & 0xffff) == x86_pmu.event_map(PERF_COUNT_HW_BRANCH_INSTRUCTIONS);
	if (!generic && !raw)
		return 0;
	if (!x86_pmu.bts || !perf_attr_flag(attr, PERF_ATTR_EXCLUDE_KERNEL))
		return -EOPNOTSUPP;
	return 0;
}

// --- the choice of model ---------------------------------------------------

// Builds unconstrained and widens the fixed-counter constraints.
static void x86_pmu_finish_constraints(event_constraint *table, int)
{
	unconstrained = (event_constraint)EVENT_CONSTRAINT(0, (1ULL << x86_pmu.num_events) - 1, 0);
	// Stops at the end marker, whose cmask is zero; a null table is accepted too.
	for (event_constraint *c = table; c && c->cmask; c++) {
		// The full raw mask is what marks a fixed-counter entry here; others keep the counters
		// they list.
		if (c->cmask != X86_RAW_EVENT_MASK)
			continue;
		// Idempotent: the fixed counter plus every general counter.
		c->idxmsk = (c->idxmsk & ~0xffffffffULL) | ((1ULL << x86_pmu.num_events) - 1);
		// Must follow the mask, because the scheduler sorts by weight. With four general counters,
		// a mask holding just bit 32 becomes 0x10000000f with weight 5.
		c->weight = __builtin_popcountll(c->idxmsk);
	}
}

// Every model starts from a clean description, so nothing a previous
// probe set survives into this one.
static void x86_pmu_reset(const char *name, unsigned int eventsel, unsigned int perfctr, u64 (*event_map)(int),
			  u64 (*raw_event)(u64), int max_events, int num_events, int event_bits, u64 max_period)
{
	// Also clears the optional hooks, such as put_event_constraints and quirks, which callers test
	// for null.
	x86_pmu = (struct x86_pmu){};
	x86_pmu.name = name;
	x86_pmu.eventsel = eventsel;
	x86_pmu.perfctr = perfctr;
	x86_pmu.event_map = event_map;
	x86_pmu.raw_event = raw_event;
	x86_pmu.max_events = max_events;
	x86_pmu.num_events = num_events;
	x86_pmu.event_bits = event_bits;
	// Shifting a 64-bit value by 64 is undefined, so full width is handled apart. For 48 bits the
	// mask is 0xffffffffffff.
	x86_pmu.event_mask = event_bits >= 64 ? ~0ULL : (1ULL << event_bits) - 1;
	x86_pmu.max_period = max_period;
	x86_pmu.apic = 1;
}

static int intel_pmu_select(const x86_pmu_probe *p)
{
	// Without the architectural leaf nothing about the counters can be read from the processor, so
	// the model number decides.
	if (!p->arch_perfmon) {
		if (p->family == 6) {
			static const int models[] = {1, 3, 5, 6, 7, 8, 9, 11, 13};
			for (int m : models) {
				if (p->model != m)
					continue;
				x86_pmu_reset("p6", 0x186, 0xc1, p6_pmu_event_map, intel_pmu_raw_event, 7, 2, 32,
					      (1ULL << 31) - 1);
				x86_pmu.event_constraints = p6_event_constraints;
				x86_pmu.get_event_constraints = table_get_event_constraints;
				x86_pmu.handle_irq = x86_pmu_handle_irq;
				x86_pmu.enable_all = p6_pmu_enable_all;
				x86_pmu.disable_all = p6_pmu_disable_all;
				x86_pmu.enable = p6_pmu_enable_event;
				x86_pmu.disable = p6_pmu_disable_event;
				// No cache codes are listed for this model, so each valid cache request ends in
				// -ENOENT.
				load_cache_table(nullptr);
				return 0;
			}
			printk(KERN_CONT "unsupported p6 CPU model %d ", p->model);
			return -ENODEV;
		}
		if (p->family == 15)
			return p4_pmu_select(p);
		return -ENODEV;
	}

	u32 eax = p->cpuid_a_eax, edx = p->cpuid_a_edx;
	// The top byte says how many architectural events the leaf describes; fewer than seven is not
	// supported.
	if (((eax >> 24) & 0xff) < 7)
		return -ENODEV;
	int version = (int)(eax & 0xff);
	// The leaf supplies the sizes: eax 0x07300403 means version 3, 4 counters, 48 bits wide, 7
	// events described. The period limit stays at 31 bits regardless of the width.
	x86_pmu_reset(version < 2 ? "core" : "Intel", 0x186, 0xc1, intel_pmu_event_map, intel_pmu_raw_event, 7,
		      (int)((eax >> 8) & 0xff), (int)((eax >> 16) & 0xff), (1ULL << 31) - 1);
	x86_pmu.version = version;
	x86_pmu.get_event_constraints = intel_get_event_constraints;
	x86_pmu.handle_irq = intel_pmu_handle_irq;
	x86_pmu.disable_all = intel_pmu_disable_all;
	x86_pmu.enable_all = intel_pmu_enable_all;
	x86_pmu.enable = intel_pmu_enable_event;
	x86_pmu.disable = intel_pmu_disable_event;
	if (x86_pmu.version >= 2) {
		int fixed = (int)(edx & 0xf);
		// Never below three, even if the leaf reports fewer; x86_pmu_select applies the upper
		// limit.
		x86_pmu.num_events_fixed = fixed > 3 ? fixed : 3;
		x86_pmu.intel_cap = p->perf_capabilities;
	}
	// Overrides the callbacks installed just above, but keeps intel_get_event_constraints.
	if (x86_pmu.version == 1) {
		// No global control: the generic handler and per-counter enables.
		x86_pmu.handle_irq = x86_pmu_handle_irq;
		x86_pmu.disable_all = x86_pmu_disable_all;
		x86_pmu.enable_all = x86_pmu_enable_all;
		x86_pmu.enable = x86_pmu_enable_event;
		x86_pmu.disable = x86_pmu_disable_event;
		x86_pmu.event_constraints = intel_core_event_constraints;
		load_cache_table(nullptr);
		return 0;
	}
	// Without this flag bts and pebs stay zero from the reset, which turns off tracing and precise
	// events together.
	if (p->ds64) {
		x86_pmu.bts = p->bts;
		x86_pmu.pebs = p->pebs;
		if (x86_pmu.pebs) {
			char pebs_type = (p->perf_capabilities & (1 << 6)) ? '+' : '-';
			// Selects record size, drain routine and constraint list together; they have to agree
			// on the layout the processor writes.
			int format = (int)((p->perf_capabilities >> 8) & 0xf);
			if (format == 0) {
				printk(KERN_CONT "PEBS fmt0%c, ", pebs_type);
				x86_pmu.pebs_record_size = (int)sizeof(pebs_record_core);
				x86_pmu.drain_pebs = intel_pmu_drain_pebs_core;
				x86_pmu.pebs_constraints = intel_core_pebs_events;
			} else if (format == 1) {
				printk(KERN_CONT "PEBS fmt1%c, ", pebs_type);
				x86_pmu.pebs_record_size = (int)sizeof(pebs_record_nhm);
				x86_pmu.drain_pebs = intel_pmu_drain_pebs_nhm;
				x86_pmu.pebs_constraints = intel_nehalem_pebs_events;
			} else {
				printk(KERN_CONT "no PEBS fmt%d%c, ", format, pebs_type);
				// With an unknown record layout precise sampling is switched off, and precise
				// events then get the empty constraint.
				x86_pmu.pebs = 0;
			}
		}
	}
	event_constraint *table = intel_gen_event_constraints;
	const cache_rows *cache = nullptr;
	const char *msg = "generic architected perfmon, ";
	switch (p->model) {
	// Returns early, so this model gets no last-branch stack: lbr_nr stays zero and the branch
	// routines do nothing.
	case 14:
		x86_pmu.event_constraints = intel_core_event_constraints;
		printk(KERN_CONT "Core events, ");
		load_cache_table(nullptr);
		return 0;
	case 15:
		// Only recorded here. x86_pmu_select runs it after this function returns, so it can undo
		// the precise setup made above.
		x86_pmu.quirks = intel_clovertown_quirks;
		[[fallthrough]];
	case 22:
	case 23:
	case 29:
		cache = &core2_cache, table = intel_core2_event_constraints, msg = "Core2 events, ";
		x86_pmu.lbr_nr = 4, x86_pmu.lbr_from = 0x40, x86_pmu.lbr_to = 0x60;
		break;
	case 26:
	case 30:
		cache = &nehalem_cache, table = intel_nehalem_event_constraints, msg = "Nehalem events, ";
		// Replaces the common routine for these two models only; it still finishes through
		// intel_pmu_enable_all.
		x86_pmu.enable_all = intel_pmu_nhm_enable_all;
		x86_pmu.lbr_nr = 16, x86_pmu.lbr_from = 0x680, x86_pmu.lbr_to = 0x6c0;
		break;
	case 28:
		cache = &atom_cache, msg = "Atom events, ";
		x86_pmu.lbr_nr = 8, x86_pmu.lbr_from = 0x40, x86_pmu.lbr_to = 0x60;
		break;
	case 37:
	case 44:
		cache = &westmere_cache, table = intel_westmere_event_constraints, msg = "Westmere events, ";
		x86_pmu.lbr_nr = 16, x86_pmu.lbr_from = 0x680, x86_pmu.lbr_to = 0x6c0;
		break;
	case 42:
		cache = &snb_cache, table = intel_snb_event_constraints, msg = "SandyBridge events, ";
		// Replaces the list chosen by record format, so it has to come after that block. If pebs
		// is zero the list is not consulted.
		x86_pmu.pebs_constraints = intel_snb_pebs_events;
		x86_pmu.lbr_nr = 16, x86_pmu.lbr_from = 0x680, x86_pmu.lbr_to = 0x6c0;
		break;
	// An unknown model keeps the generic constraints and an empty cache table, and still works
	// with the architectural events.
	default:
		break;
	}
	// Set for models without a stack as well; intel_pmu_lbr_read checks lbr_nr before using it.
	x86_pmu.lbr_tos = MSR_LBR_TOS;
	load_cache_table(cache);
	x86_pmu.event_constraints = table;
	printk(KERN_CONT "%s", msg);
	return 0;
}

static int amd_pmu_select(const x86_pmu_probe *p)
{
	if (p->family < 6)
		return -ENODEV;
	// Sizes are constants here, not read from the processor: six generic events, matching the map,
	// and four counters of 48 bits. The period limit is 47 bits, half the counter range.
	x86_pmu_reset("AMD", 0xc0010000, 0xc0010004, amd_pmu_event_map, amd_pmu_raw_event, 6, 4, 48,
		      (1ULL << 47) - 1);
	x86_pmu.get_event_constraints = amd_get_event_constraints;
	// The pair belongs together: getting a constraint may claim a shared slot, and only the put
	// hook releases it.
	x86_pmu.put_event_constraints = amd_put_event_constraints;
	x86_pmu.handle_irq = x86_pmu_handle_irq;
	x86_pmu.disable_all = x86_pmu_disable_all;
	x86_pmu.enable_all = x86_pmu_enable_all;
	x86_pmu.enable = x86_pmu_enable_event;
	x86_pmu.disable = x86_pmu_disable_event;
	load_cache_table(&amd_cache);
	return 0;
}

int x86_pmu_select(const x86_pmu_probe *probe)
{
	int err;
	if (probe->vendor == X86_VENDOR_INTEL)
		err = intel_pmu_select(probe);
	else if (probe->vendor == X86_VENDOR_AMD)
		err = amd_pmu_select(probe);
	else
		return -ENODEV;
	// Leaves before any derived mask is computed, so the description must not be used after an
	// error.
	if (err)
		return err;
	// Runs once the tables are in place and before the counts are clipped.
	if (x86_pmu.quirks)
		x86_pmu.quirks();
	// Clipping has to precede the masks below, which shift by these counts.
	if (x86_pmu.num_events > X86_PMC_MAX_GENERIC) {
		static bool said;
		if (!said) {
			said = true;
			warn_slowpath_fmt(MODELS_FILE, __LINE__, "hw perf events %d > max(%d), clipping!\n",
					  x86_pmu.num_events, X86_PMC_MAX_GENERIC);
		}
		x86_pmu.num_events = X86_PMC_MAX_GENERIC;
	}
	if (x86_pmu.num_events_fixed > X86_PMC_MAX_FIXED) {
		static bool said;
		if (!said) {
			said = true;
			warn_slowpath_fmt(MODELS_FILE, __LINE__, "hw perf events fixed %d > max(%d), clipping!\n",
					  x86_pmu.num_events_fixed, X86_PMC_MAX_FIXED);
		}
		x86_pmu.num_events_fixed = X86_PMC_MAX_FIXED;
	}
	// Done for every vendor; the Intel helper below computes the same value again.
	unconstrained = (event_constraint)EVENT_CONSTRAINT(0, (1ULL << x86_pmu.num_events) - 1, 0);
	// The cast drops const, but only entries with the full raw mask are written. A table holding
	// such entries must therefore be declared writable.
	if (x86_pmu.get_event_constraints == intel_get_event_constraints)
		x86_pmu_finish_constraints((event_constraint *)x86_pmu.event_constraints, 0);
	// One enable bit per counter, with fixed ones starting at X86_PMC_IDX_FIXED. Four general and
	// three fixed counters give 0xf in the low part and 0x7 in the upper. intel_pmu_enable_all
	// writes this value to start them together.
	x86_pmu.intel_ctrl = ((1ULL << x86_pmu.num_events) - 1) |
			     (((1ULL << x86_pmu.num_events_fixed) - 1) << X86_PMC_IDX_FIXED);
	return 0;
}
