// NetBurst counters: each event needs one of the event-selection control
// registers (ESCRs) its template names, shared by the core's two threads,
// and a counter whose configuration register (CCCR) points at that ESCR.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/msr.h"
#include "asm/ptrace.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// Turns event numbers into NetBurst register values, places events on counters and services their
// overflow interrupt. A 64-bit config carries it all: the high half is the ESCR value with the
// thread mark in bit 63, the low half the CCCR value with the template key in its lowest bits.
// p4_pmu_select comes first, as it installs the methods in x86_pmu and sets p4_ht_active.
// Scheduling finds each template through the key and records it in cpuc->p4_config, where
// p4_pmu_enable_event looks up the ESCR to program.
#define P4_FILE "arch/x86/kernel/cpu/perf_event_p4.cc"

int p4_ht_active;

// The third field repeats the entry's own position, so the key in a config leads back to its
// entry; the two must stay in step. The last two pairs are indexed by thread: entry 4 uses ESCR
// 0x3b6 and counter 0 on thread 0, 0x3b7 and counter 2 on thread 1.
static const p4_event_template p4_templates[P4_TEMPLATES] = {
	{0x09, 5, 0, 0x01000001, 1, 1, {0x3cc, 0x3cc}, {16, 17}},
	{0x09, 5, 1, 0x01000002, 1, 1, {0x3cc, 0x3cc}, {16, 17}},
	{0x09, 5, 2, 0x01000004, 1, 1, {0x3cc, 0x3cc}, {16, 17}},
	{0x09, 5, 3, 0x01000004, 2, 1, {0x3cc, 0x3cc}, {16, 17}},
	{0x18, 3, 4, 0, 0, 1, {0x3b6, 0x3b7}, {0, 2}},
	{0x18, 3, 5, 0, 0, 2, {0x3b6, 0x3b7}, {0, 2}},
	{0x02, 2, 6, 0, 0, 6, {0x3bc, 0x3bd}, {16, 17}},
};

// A register's position here is its bit in the scheduler's 64-bit escrs mask, so the table cannot
// grow past 64 entries.
static const unsigned int p4_escr_map[P4_ESCRS] = {
	0x3ca, 0x3cb, 0x3b2, 0x3b3, 0x3a0, 0x3a1, 0x3b8, 0x3b9, 0x3cc, 0x3cd, 0x3e0, 0x3e1, 0x3a8, 0x3a9, 0x3a4, 0x3a5,
	0x3a6, 0x3a7, 0x3a2, 0x3a3, 0x3ba, 0x3bb, 0x3b4, 0x3b5, 0x3b6, 0x3b7, 0x3c8, 0x3c9, 0x3aa, 0x3ab, 0x3c0, 0x3c1,
	0x3ac, 0x3ad, 0x3bc, 0x3bd, 0x3ae, 0x3af, 0x3be, 0x3bf, 0x3c2, 0x3c3, 0x3c4, 0x3c5, 0x3b0, 0x3b1,
};

const p4_event_template *p4_template(int key) { return key >= 0 && key < P4_TEMPLATES ? &p4_templates[key] : nullptr; }

int p4_escr_index(unsigned int msr)
{
	for (int i = 0; i < P4_ESCRS; i++)
		if (p4_escr_map[i] == msr)
			return i;
	return -1;
}

static u32 p4_escr(u64 config) { return (u32)(config >> 32); }
static u32 p4_cccr(u64 config) { return (u32)config; }
static int p4_config_thread(u64 config) { return (int)(config >> 63); }

u64 p4_pmu_event_map(int id)
{
	if (id < 0 || id >= P4_TEMPLATES) {
		if (id > P4_TEMPLATES) {
			static bool said;
			if (!said) {
				said = true;
				printk(KERN_ERR "PMU: Incorrect event index\n");
			}
		}
		return 0;
	}
	const p4_event_template *t = &p4_templates[id];
	u64 escr = (u64)t->event << P4_ESCR_EVENT_SHIFT | (u64)t->emask << P4_ESCR_EMASK_SHIFT;
	u64 cccr = (u64)t->escr_select << P4_CCCR_ESCR_SELECT_SHIFT | (u64)t->key;
	return escr << 32 | cccr;
}

u64 p4_pmu_raw_event(u64 config) { return config & (0x7fffffffULL << 32 | 0xc7fff000ULL); }

// Sets only the privilege filters and the interrupt routing, for the thread this CPU is now. The
// event, its mask and the template key are not part of the value stored here.
int p4_hw_config(perf_event_attr *attr, hw_perf_event *hwc)
{
	int thread = p4_ht_active ? x86_this_cpu_hw_events()->p4_thread : 0;
	u64 cccr = P4_CCCR_ACTIVE_THREAD_ANY | (thread ? P4_CCCR_OVF_PMI_T1 : P4_CCCR_OVF_PMI_T0);
	u64 escr = 0;
	if (!perf_attr_flag(attr, PERF_ATTR_EXCLUDE_KERNEL))
		escr |= thread ? P4_ESCR_T1_OS : P4_ESCR_T0_OS;
	if (!perf_attr_flag(attr, PERF_ATTR_EXCLUDE_USER))
		escr |= thread ? P4_ESCR_T1_USR : P4_ESCR_T0_USR;
	hwc->config = escr << 32 | cccr;
	if (p4_ht_active && thread)
		hwc->config |= P4_CONFIG_HT;
	return 0;
}

// The same event for the other thread of the core: its OS/USR and
// interrupt bits move over, the template key stays.
static u64 p4_config_to_thread(u64 config, int thread)
{
	// Bit 31 of this half is the thread mark, not register content. It goes back in at the end for
	// thread 1 only, so a move to thread 0 clears it.
	u64 escr = p4_escr(config) & ~(1u << 31), cccr = p4_cccr(config);
	bool os = escr & (P4_ESCR_T0_OS | P4_ESCR_T1_OS), usr = escr & (P4_ESCR_T0_USR | P4_ESCR_T1_USR);
	escr &= ~(u64)(P4_ESCR_T0_OS | P4_ESCR_T1_OS | P4_ESCR_T0_USR | P4_ESCR_T1_USR);
	if (os)
		escr |= thread ? P4_ESCR_T1_OS : P4_ESCR_T0_OS;
	if (usr)
		escr |= thread ? P4_ESCR_T1_USR : P4_ESCR_T0_USR;
	if (cccr & (P4_CCCR_OVF_PMI_T0 | P4_CCCR_OVF_PMI_T1)) {
		cccr &= ~(P4_CCCR_OVF_PMI_T0 | P4_CCCR_OVF_PMI_T1);
		cccr |= thread ? P4_CCCR_OVF_PMI_T1 : P4_CCCR_OVF_PMI_T0;
	}
	u64 out = escr << 32 | cccr;
	if (thread)
		out |= P4_CONFIG_HT;
	return out;
}

// Places events in list order and gives up at the first that does not fit; no other order is
// tried. With a null assign nothing is recorded and only the verdict counts. On thread 0, keys 0
// and 4 fit together on counters 16 and 0, while newly placed keys 0 and 1 both want counter 16
// and give -ENOSPC.
int p4_pmu_schedule_events(cpu_hw_events *cpuc, int n, int *assign)
{
	u64 used = 0, escrs = 0;
	int thread = p4_ht_active ? cpuc->p4_thread : 0;
	int i;
	for (i = 0; i < n; i++) {
		hw_perf_event *hwc = &cpuc->event_list[i]->hw;
		const p4_event_template *t = p4_template((int)(hwc->config & P4_CCCR_KEY_MASK));
		if (!t)
			break;
		int escr_idx = p4_escr_index(t->escr_msr[thread]);
		if (escr_idx < 0)
			break;
		int cntr = t->cntr[thread];
		// An event keeps the counter it has unless its config belongs to the other thread; the
		// templates give each thread a different counter, so it is then placed afresh.
		if (hwc->idx != -1 && p4_config_thread(hwc->config) == thread) {
			cntr = hwc->idx;
		} else {
			if ((used & (1ULL << cntr)) || (escrs & (1ULL << escr_idx)))
				break;
			if (p4_config_thread(hwc->config) != thread)
				hwc->config = p4_config_to_thread(hwc->config, thread);
		}
		// A kept counter skipped the test above, so a clash with an earlier event is caught here.
		if (used & (1ULL << cntr))
			break;
		if (assign) {
			assign[i] = cntr;
			cpuc->p4_config[cntr] = t;
		}
		used |= 1ULL << cntr;
		escrs |= 1ULL << escr_idx;
	}
	return i == n ? 0 : -ENOSPC;
}

void p4_pmu_disable_event(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	// The low 13 bits hold the software key and the enable bit; neither may reach the register
	// when stopping. The ESCR is left alone.
	u64 cccr = p4_cccr(hwc->config) & ~(0x1fffULL | P4_CCCR_OVF);
	(void)wrmsrl_safe((u32)(hwc->config_base + (unsigned long)hwc->idx), cccr);
}

void p4_pmu_enable_event(perf_event *event)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	hw_perf_event *hwc = &event->hw;
	const p4_event_template *t = hwc->idx >= 0 && hwc->idx < X86_PMC_IDX_MAX ? cpuc->p4_config[hwc->idx] : nullptr;
	if (!t) {
		printk(KERN_CRIT "%s: Wrong index: %d\n", "p4_pmu_enable_event", hwc->idx);
		return;
	}
	if (t->pebs_enable) {
		(void)wrmsrl_safe(MSR_IA32_PEBS_ENABLE, (u64)t->pebs_enable);
		(void)wrmsrl_safe(MSR_P4_PEBS_MATRIX_VERT, (u64)t->pebs_matrix);
	}
	// The ESCR is written before the CCCR, whose enable bit starts the counter; the other way
	// round it could count with an old selection.
	unsigned int escr_msr = t->escr_msr[p4_config_thread(hwc->config)];
	WARN_ON_ONCE_AT(p4_cccr(hwc->config) & P4_CCCR_CASCADE, P4_FILE, __LINE__);
	WARN_ON_ONCE_AT(hwc->idx == 1, P4_FILE, __LINE__);
	(void)wrmsrl_safe(escr_msr, (u64)(p4_escr(hwc->config) & ~(1u << 31)));
	(void)wrmsrl_safe((u32)(hwc->config_base + (unsigned long)hwc->idx),
			  (u64)(p4_cccr(hwc->config) & 0xffffe000u) | P4_CCCR_ENABLE);
}

void p4_pmu_disable_all(void)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	for (int i = 0; i < x86_pmu.num_events; i++)
		if (cpuc->active_mask & (1ULL << i))
			p4_pmu_disable_event(cpuc->events[i]);
}

void p4_pmu_enable_all(int)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	for (int i = 0; i < x86_pmu.num_events; i++)
		if (cpuc->active_mask & (1ULL << i))
			p4_pmu_enable_event(cpuc->events[i]);
}

int p4_pmu_handle_irq(regs_frame *regs)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	int handled = 0;
	for (int idx = 0; idx < x86_pmu.num_events; idx++) {
		if (!(cpuc->active_mask & (1ULL << idx)))
			continue;
		perf_event *event = cpuc->events[idx];
		hw_perf_event *hwc = &event->hw;
		WARN_ON_ONCE_AT(hwc->idx != idx, P4_FILE, __LINE__);
		u64 cccr;
		if (!rdmsrl_safe((u32)(hwc->config_base + (unsigned long)hwc->idx), &cccr) && (cccr & P4_CCCR_OVF))
			(void)wrmsrl_safe((u32)(hwc->config_base + (unsigned long)hwc->idx), cccr & ~P4_CCCR_OVF);
		u64 val = x86_perf_event_update(event);
		// For 40-bit counters this is bit 39. A counter started at minus its period keeps it set
		// until it wraps: period 1000 starts at 2^40 - 1000 and loses the bit on reaching 0.
		// Periods above 2^39 - 1 would start with it clear, hence max_period.
		if (val & (1ULL << (x86_pmu.event_bits - 1)))
			continue;
		handled++;
		perf_sample_data data = {};
		data.period = hwc->last_period;
		if (!x86_perf_event_set_period(event))
			continue;
		if (perf_event_overflow(event, 1, &data, regs))
			p4_pmu_disable_event(event);
	}
	if (handled) {
		// This model masks its interrupt entry on every delivery.
		x86_unmask_pmi();
		x86_count_pmi();
	}
	return handled ? 1 : 0;
}

// The entries have the form p4_pmu_event_map builds and depend on template positions: 0xa003 is
// selector 5 (0xa000) plus key 3, 0x6004 is selector 3 (0x6000) plus key 4. Moving a template
// means changing them too.
static void p4_load_cache_table(void)
{
	memset(hw_cache_event_ids, 0, sizeof(hw_cache_event_ids));
	hw_cache_event_ids[C_L1D][0][1] = 0x12000200ULL << 32 | 0xa000;
	hw_cache_event_ids[C_LL][0][1] = 0x12000200ULL << 32 | 0xa001;
	hw_cache_event_ids[C_DTLB][0][1] = 0x12000200ULL << 32 | 0xa002;
	hw_cache_event_ids[C_DTLB][1][1] = 0x12000200ULL << 32 | 0xa003;
	hw_cache_event_ids[C_ITLB][0][0] = 0x30000200ULL << 32 | 0x6004;
	hw_cache_event_ids[C_ITLB][0][1] = 0x30000400ULL << 32 | 0x6005;
	for (int op = 1; op < 3; op++)
		for (int r = 0; r < 2; r++)
			hw_cache_event_ids[C_ITLB][op][r] = ~0ULL;
}

int p4_pmu_select(const x86_pmu_probe *p)
{
	// Tested before the cache table or x86_pmu is touched, so a refusal leaves both as they were.
	if (!(p->misc_enable & (1ULL << 7))) {
		printk(KERN_CONT "unsupported Netburst CPU model %d ", p->model);
		return -ENODEV;
	}
	p4_load_cache_table();
	printk(KERN_CONT "Netburst events, ");
	x86_pmu = (struct x86_pmu){};
	x86_pmu.name = "Netburst P4/Xeon";
	x86_pmu.handle_irq = p4_pmu_handle_irq;
	x86_pmu.disable_all = p4_pmu_disable_all;
	x86_pmu.enable_all = p4_pmu_enable_all;
	x86_pmu.enable = p4_pmu_enable_event;
	x86_pmu.disable = p4_pmu_disable_event;
	x86_pmu.hw_config = p4_hw_config;
	x86_pmu.schedule_events = p4_pmu_schedule_events;
	x86_pmu.eventsel = 0x360;
	x86_pmu.perfctr = 0x300;
	x86_pmu.event_map = p4_pmu_event_map;
	x86_pmu.raw_event = p4_pmu_raw_event;
	x86_pmu.max_events = P4_TEMPLATES;
	// Counter and CCCR pair up by index: counter 17 is 0x311 and its CCCR 0x371.
	x86_pmu.num_events = 18;
	x86_pmu.event_bits = 40;
	x86_pmu.event_mask = (1ULL << 40) - 1;
	x86_pmu.max_period = (1ULL << 39) - 1;
	x86_pmu.apic = 1;
	p4_ht_active = p->siblings > 1;
	return 0;
}
