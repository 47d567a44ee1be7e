// The x86 counter models over a simulated counter bank: which model the
// boot code picks, the event codes each maps, and how a CPU's events are
// assigned to counters under the models' constraints.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/cpuinfo.h"
#include "vorix/errno.h"

namespace {

x86_pmu_probe intel(int model, int version = 2, int counters = 2, u64 caps = 0)
{
	x86_pmu_probe p = {};
	p.vendor = X86_VENDOR_INTEL;
	p.family = 6;
	p.model = model;
	p.arch_perfmon = true;
	p.cpuid_a_eax = (u32)version | (u32)counters << 8 | 40u << 16 | 7u << 24;
	p.cpuid_a_edx = 3;
	p.perf_capabilities = caps;
	return p;
}

TEST(X86Models, ModelChoice)
{
	struct Case {
		x86_pmu_probe probe;
		int err;
		const char *name;
		int counters, fixed;
		u64 l1d_read_access;
	} cases[] = {
		{intel(15), 0, "Intel", 2, 3, 0x0f40},
		{intel(26, 3, 4), 0, "Intel", 4, 3, 0x0f40},
		{intel(37, 3, 4), 0, "Intel", 4, 3, 0x010b},
		{intel(42, 3, 8), 0, "Intel", 8, 3, 0xf1d0},
		{intel(28), 0, "Intel", 2, 3, 0x2140},
		{intel(14, 1), 0, "core", 2, 0, 0},
		{intel(99), 0, "Intel", 2, 3, 0},
	};
	for (auto &c : cases) {
		ASSERT_EQ(x86_pmu_select(&c.probe), c.err) << c.probe.model;
		EXPECT_STREQ(x86_pmu.name, c.name) << c.probe.model;
		EXPECT_EQ(x86_pmu.num_events, c.counters) << c.probe.model;
		EXPECT_EQ(x86_pmu.num_events_fixed, c.fixed) << c.probe.model;
		EXPECT_EQ(x86_pmu.event_bits, 40) << c.probe.model;
		EXPECT_EQ(x86_pmu.event_mask, (1ULL << 40) - 1) << c.probe.model;
		EXPECT_EQ(hw_cache_event_ids[C_L1D][0][0], c.l1d_read_access) << c.probe.model;
	}

	// Version 2 and above count at least three fixed counters; more
	// general counters than the index space holds are clipped.
	x86_pmu_probe few = intel(26, 2, 4);
	few.cpuid_a_edx = 1;
	ASSERT_EQ(x86_pmu_select(&few), 0);
	EXPECT_EQ(x86_pmu.num_events_fixed, 3);
	x86_pmu_probe many = intel(26, 2, 40);
	ASSERT_EQ(x86_pmu_select(&many), 0);
	EXPECT_EQ(x86_pmu.num_events, 32);
	EXPECT_EQ(x86_pmu.intel_ctrl, 0xffffffffULL | 0x7ULL << 32);

	x86_pmu_probe shortmask = intel(15);
	shortmask.cpuid_a_eax &= 0x00ffffff;
	shortmask.cpuid_a_eax |= 6u << 24;
	EXPECT_EQ(x86_pmu_select(&shortmask), -ENODEV);

	x86_pmu_probe p6 = {};
	p6.vendor = X86_VENDOR_INTEL;
	p6.family = 6;
	p6.model = 9;
	ASSERT_EQ(x86_pmu_select(&p6), 0);
	EXPECT_STREQ(x86_pmu.name, "p6");
	EXPECT_EQ(x86_pmu.num_events, 2);
	EXPECT_EQ(x86_pmu.max_period, (1ULL << 31) - 1);
	p6.model = 10;
	EXPECT_EQ(x86_pmu_select(&p6), -ENODEV);
	p6.family = 15;
	EXPECT_EQ(x86_pmu_select(&p6), -ENODEV);

	x86_pmu_probe amd = {};
	amd.vendor = X86_VENDOR_AMD;
	amd.family = 16;
	ASSERT_EQ(x86_pmu_select(&amd), 0);
	EXPECT_STREQ(x86_pmu.name, "AMD");
	EXPECT_EQ(x86_pmu.num_events, 4);
	EXPECT_EQ(x86_pmu.eventsel, 0xc0010000u);
	EXPECT_EQ(x86_pmu.max_period, (1ULL << 47) - 1);
	amd.family = 5;
	EXPECT_EQ(x86_pmu_select(&amd), -ENODEV);
}

perf_event_attr attr(u32 type, u64 config)
{
	perf_event_attr a = {};
	a.type = type;
	a.config = config;
	return a;
}

u64 cache(int type, int op, int result) { return (u64)type | (u64)op << 8 | (u64)result << 16; }

TEST(X86Models, EventCodes)
{
	x86_pmu_probe p = intel(15);
	ASSERT_EQ(x86_pmu_select(&p), 0);
	struct Case {
		perf_event_attr a;
		int err;
		u64 code;
	} cases[] = {
		{attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES), 0, 0x003c},
		{attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_CACHE_MISSES), 0, 0x412e},
		{attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_BUS_CYCLES), 0, 0x013c},
		{attr(PERF_TYPE_HARDWARE, 7), -EINVAL, 0},
		{attr(PERF_TYPE_HW_CACHE, cache(C_L1I, 1, 0)), -EINVAL, 0},	// L1I write
		{attr(PERF_TYPE_HW_CACHE, cache(C_L1I, 2, 0)), -ENOENT, 0},	// L1I prefetch
		{attr(PERF_TYPE_HW_CACHE, cache(C_LL, 0, 1)), 0, 0x4129},
		{attr(PERF_TYPE_HW_CACHE, cache(6, 0, 0)), -EINVAL, 0},
		{attr(PERF_TYPE_HW_CACHE, cache(0, 3, 0)), -EINVAL, 0},
		{attr(PERF_TYPE_HW_CACHE, cache(0, 0, 2)), -EINVAL, 0},
		// Raw configs lose the enable, interrupt, any-thread and OS/USR bits.
		{attr(PERF_TYPE_RAW, 0xffffffffULL), 0, 0xff84ffffULL},
	};
	for (auto &c : cases) {
		u64 config = 0;
		EXPECT_EQ(x86_event_config(&c.a, &config), c.err) << c.a.type << "/" << std::hex << c.a.config;
		if (!c.err) {
			EXPECT_EQ(config, c.code) << c.a.type << "/" << std::hex << c.a.config;
		}
	}

	x86_pmu_probe amd = {};
	amd.vendor = X86_VENDOR_AMD;
	amd.family = 16;
	ASSERT_EQ(x86_pmu_select(&amd), 0);
	u64 config = 0;
	perf_event_attr bus = attr(PERF_TYPE_HARDWARE, PERF_COUNT_HW_BUS_CYCLES);
	EXPECT_EQ(x86_event_config(&bus, &config), -EINVAL);
	perf_event_attr l1d_pf = attr(PERF_TYPE_HW_CACHE, cache(C_L1D, 2, 1));
	EXPECT_EQ(x86_event_config(&l1d_pf, &config), 0);
	EXPECT_EQ(config, 0x0167u);
	config = 0;
	perf_event_attr raw = attr(PERF_TYPE_RAW, 0xf00000000ULL | 0xe0);
	EXPECT_EQ(x86_event_config(&raw, &config), 0);
	EXPECT_EQ(config, 0xf000000e0ULL);
}

// Branch tracing (period 1 on the branch code) needs the trace store and
// user mode only, whether asked for by the generic id or by a raw config.
TEST(X86Models, BranchTracingIsForUserModeOnly)
{
	constexpr u64 kExclKernel = PERF_ATTR_EXCLUDE_KERNEL;
	struct Case {
		const char *what;
		bool bts;
		u32 type;
		u64 config, flags, period;
		int err;
	} cases[] = {
		{"generic, user only", true, PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, kExclKernel, 1, 0},
		{"generic, kernel too", true, PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 0, 1, -EOPNOTSUPP},
		{"generic, no store", false, PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, kExclKernel, 1,
		 -EOPNOTSUPP},
		{"generic, period 2", true, PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 0, 2, 0},
		{"raw, user only", true, PERF_TYPE_RAW, 0x00c4, kExclKernel, 1, 0},
		{"raw, kernel too", true, PERF_TYPE_RAW, 0x00c4, 0, 1, -EOPNOTSUPP},
		{"raw, kernel too, edge bit", true, PERF_TYPE_RAW, 0x400c4, 0, 1, -EOPNOTSUPP},
		{"raw, no store: a counter", false, PERF_TYPE_RAW, 0x00c4, 0, 1, 0},
		{"raw, other unit mask", true, PERF_TYPE_RAW, 0x01c4, 0, 1, 0},
		{"raw, period 2", true, PERF_TYPE_RAW, 0x00c4, 0, 2, 0},
	};
	for (const Case &c : cases) {
		x86_pmu_probe p = intel(15);
		p.ds64 = true;
		p.bts = c.bts;
		ASSERT_EQ(x86_pmu_select(&p), 0);
		perf_event_attr a = attr(c.type, c.config);
		a.flags = c.flags;
		hw_perf_event hwc = {};
		hwc.sample_period = c.period;
		ASSERT_EQ(x86_event_config(&a, &hwc.config), 0) << c.what;
		EXPECT_EQ(x86_branch_trace_check(&a, &hwc), c.err) << c.what;
	}
}

// A CPU's collected events, as the driver hands them to the scheduler.
struct Bank {
	cpu_hw_events cpuc = {};
	std::vector<std::unique_ptr<perf_event>> events;
	perf_event *add(u64 config, int idx = -1)
	{
		events.emplace_back(new perf_event());
		perf_event *e = events.back().get();
		e->attr.type = PERF_TYPE_RAW;
		e->hw.config = config;
		e->hw.idx = idx;
		cpuc.event_list[cpuc.n_events++] = e;
		return e;
	}
	int schedule(int *assign) { return x86_schedule_events(&cpuc, cpuc.n_events, assign); }
};

TEST(X86Schedule, ConstrainedEventsFirst)
{
	x86_pmu_probe p = intel(15);
	ASSERT_EQ(x86_pmu_select(&p), 0);
	Bank b;
	b.add(0x00c4);	// unconstrained
	b.add(0x0010);	// counter 0 only
	int assign[64];
	ASSERT_EQ(b.schedule(assign), 0);
	EXPECT_EQ(assign[1], 0);
	EXPECT_EQ(assign[0], 1);

	// Two events that can only use counter 0 do not go on together.
	Bank two;
	two.add(0x0014);
	two.add(0x0010);
	EXPECT_EQ(two.schedule(nullptr), -ENOSPC);
}

TEST(X86Schedule, FixedCountersAndOverflow)
{
	x86_pmu_probe p = intel(26, 3, 4);
	ASSERT_EQ(x86_pmu_select(&p), 0);
	Bank b;
	for (int i = 0; i < 4; i++)
		b.add(0x00c4);
	b.add(0x00c0);	// instructions: the fixed counter once the general ones are taken
	b.add(0x003c);	// cycles: likewise
	int assign[64];
	ASSERT_EQ(b.schedule(assign), 0);
	EXPECT_EQ(assign[4], X86_PMC_IDX_FIXED + 0);
	EXPECT_EQ(assign[5], X86_PMC_IDX_FIXED + 1);
	b.add(0x00c4);
	EXPECT_EQ(b.schedule(nullptr), -ENOSPC);

	// A fixed counter's event may also use any general counter, the
	// lowest free one first.
	Bank two;
	two.add(0x00c0);
	two.add(0x00c0);
	ASSERT_EQ(two.schedule(assign), 0);
	EXPECT_EQ(assign[0], 0);
	EXPECT_EQ(assign[1], 1);
}

TEST(X86Schedule, KeepsCountersItStillMayUse)
{
	x86_pmu_probe p = intel(26, 3, 4);
	ASSERT_EQ(x86_pmu_select(&p), 0);
	Bank b;
	b.add(0x00c4, 3);
	b.add(0x00c5, 2);
	int assign[64];
	ASSERT_EQ(b.schedule(assign), 0);
	EXPECT_EQ(assign[0], 3);
	EXPECT_EQ(assign[1], 2);
	// A counter its constraint does not allow is given up.
	Bank c;
	c.add(0x0040, 3);	// counters 0 and 1 only
	ASSERT_EQ(c.schedule(assign), 0);
	EXPECT_EQ(assign[0], 0);
}

TEST(X86Schedule, PreciseEventsUsePebsCounters)
{
	x86_pmu_probe p = intel(15, 2, 2, 0);
	p.ds64 = p.pebs = true;
	p.model = 23;	// Core2 without the errata quirk: format 0
	ASSERT_EQ(x86_pmu_select(&p), 0);
	Bank b;
	perf_event *cycles = b.add(0x003c);
	cycles->attr.flags = PERF_ATTR_PRECISE;
	EXPECT_EQ(b.schedule(nullptr), -ENOSPC);
	Bank c;
	perf_event *insns = c.add(0x00c0);
	insns->attr.flags = PERF_ATTR_PRECISE;
	int assign[64];
	ASSERT_EQ(c.schedule(assign), 0);
	EXPECT_EQ(assign[0], 0);
}

TEST(X86Schedule, NorthBridgeSlotsAreShared)
{
	x86_pmu_probe amd = {};
	amd.vendor = X86_VENDOR_AMD;
	amd.family = 16;
	ASSERT_EQ(x86_pmu_select(&amd), 0);
	amd_nb nb = {};
	for (int i = 0; i < 64; i++)
		nb.event_constraints[i] = (event_constraint)EVENT_CONSTRAINT(0, 1ULL << i, 0);
	Bank core0, core1;
	core0.cpuc.amd_nb = core1.cpuc.amd_nb = &nb;
	core0.add(0xe0);
	core0.add(0xe1);
	core1.add(0xe2);
	core1.add(0xe3);
	int a0[64], a1[64];
	ASSERT_EQ(core0.schedule(a0), 0);
	ASSERT_EQ(core1.schedule(a1), 0);
	u64 used = 0;
	for (int i = 0; i < 2; i++) {
		used |= 1ULL << a0[i];
		used |= 1ULL << a1[i];
	}
	EXPECT_EQ(used, 0xfu) << "four north-bridge events, four different slots";
	// A fifth north-bridge event in the package finds no slot.
	Bank core2;
	core2.cpuc.amd_nb = &nb;
	core2.add(0xe4);
	EXPECT_EQ(core2.schedule(a0), -ENOSPC);
	// Ordinary events are not limited by the north bridge.
	Bank core3;
	core3.cpuc.amd_nb = &nb;
	core3.add(0x76);
	EXPECT_EQ(core3.schedule(a0), 0);

	// An event that is on a counter claims that counter's slot, not the
	// first free one, so it need not move.
	amd_nb nb2 = {};
	for (int i = 0; i < 64; i++)
		nb2.event_constraints[i] = (event_constraint)EVENT_CONSTRAINT(0, 1ULL << i, 0);
	Bank core4;
	core4.cpuc.amd_nb = &nb2;
	core4.add(0xe0, 2);
	ASSERT_EQ(core4.schedule(a0), 0);
	EXPECT_EQ(a0[0], 2);
	EXPECT_EQ(nb2.owners[2], core4.events[0].get());

	// A validation (no assignment asked for) gives every slot back.
	Bank probe;
	probe.cpuc.amd_nb = &nb2;
	probe.add(0xe1);
	ASSERT_EQ(probe.schedule(nullptr), 0);
	for (int i = 0; i < 4; i++)
		EXPECT_NE(nb2.owners[i], probe.events[0].get()) << i;
}

// A whole group put on a CPU's counters: on as one, or refused with every
// member as it was (nothing counting, nothing left in the CPU's list).
int sw_enables, sw_disables;
int sw_enable(perf_event *)
{
	sw_enables++;
	return 0;
}
int sw_refuse(perf_event *)
{
	sw_enables++;
	return -EBUSY;
}
void sw_disable(perf_event *) { sw_disables++; }
const pmu sw_pmu = {.enable = sw_enable, .disable = sw_disable};
const pmu sw_refusing_pmu = {.enable = sw_refuse, .disable = sw_disable};

TEST(X86Schedule, GroupsGoOnWholeOrNotAtAll)
{
	// Members: 'h' an unconstrained counter event, '0' one that only
	// counter 0 takes, 's' a software event, 'f' a software event whose
	// enable fails, 'o' a counter event that is off.
	struct Case {
		const char *members;	/* leader first */
		int already_on;		/* unconstrained events on the CPU before */
		int result;
		int on;			/* members ACTIVE afterwards */
	} cases[] = {
		{"hh", 0, 1, 2},
		{"hsh", 0, 1, 3},
		{"sh", 1, 1, 2},
		{"hso", 0, 1, 2},
		{"h", 2, -ENOSPC, 0},	  /* both counters taken */
		{"hh", 1, -ENOSPC, 0},	  /* one free counter for two */
		{"hhh", 0, -ENOSPC, 0},	  /* more than the general counters */
		{"hhhhhh", 0, -ENOSPC, 0}, /* more than all the counters */
		{"00", 0, -ENOSPC, 0},	  /* one counter both need */
		{"hsfh", 0, -EBUSY, 0},	  /* a member's own enable refuses */
		{"hhf", 0, -EBUSY, 0},
	};
	x86_pmu_probe p = intel(15);	/* two general counters, three fixed */
	ASSERT_EQ(x86_pmu_select(&p), 0);
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.members) + " with " + std::to_string(c.already_on) + " on");
		Bank b;
		for (int i = 0; i < c.already_on; i++)
			b.add(0x00c4, i);
		int assign[64];
		ASSERT_EQ(b.schedule(assign), 0);
		for (int i = 0; i < c.already_on; i++)
			b.cpuc.assign[i] = assign[i];
		std::vector<std::unique_ptr<perf_event>> group;
		for (const char *m = c.members; *m; m++) {
			group.emplace_back(new perf_event());
			perf_event *e = group.back().get();
			INIT_LIST_HEAD(&e->sibling_list);
			INIT_LIST_HEAD(&e->group_entry);
			e->attr.type = (*m == 's' || *m == 'f') ? PERF_TYPE_SOFTWARE : PERF_TYPE_RAW;
			e->hw.config = *m == '0' ? 0x0010 : 0x00c4;
			e->hw.idx = -1;
			e->oncpu = -1;
			e->state = *m == 'o' ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
			e->tstamp_stopped = 40;
			e->tstamp_running = 10;
			if (e->attr.type == PERF_TYPE_SOFTWARE)
				e->pmu = *m == 'f' ? &sw_refusing_pmu : &sw_pmu;
			perf_event *leader = group.front().get();
			e->group_leader = leader;
			if (e != leader) {
				list_add_tail(&e->group_entry, &leader->sibling_list);
				leader->nr_siblings++;
			}
		}
		perf_cpu_context cpuctx = {};
		cpuctx.active_oncpu = c.already_on;
		perf_event_context ctx = {};
		ctx.time = 100;
		ctx.nr_active = c.already_on;
		sw_enables = sw_disables = 0;
		int calls = 0;
		for (const char *m = c.members; *m; m++)
			calls += *m == 'f';

		int n0 = b.cpuc.n_events, added0 = b.cpuc.n_added;
		int ret = x86_group_sched_in(&b.cpuc, group.front().get(), &cpuctx, &ctx, 1);
		EXPECT_EQ(ret, c.result);
		int on = 0, hw_on = 0;
		for (size_t i = 0; i < group.size(); i++) {
			perf_event *e = group[i].get();
			if (c.members[i] == 'o') {
				EXPECT_EQ(e->state, PERF_EVENT_STATE_OFF) << i;
				continue;
			}
			if (e->state == PERF_EVENT_STATE_ACTIVE) {
				on++;
				hw_on += !is_software_event(e);
				EXPECT_EQ(e->oncpu, 1) << i;
				EXPECT_EQ(e->tstamp_running, 70u) << i << ": inactive time is not running time";
			} else {
				EXPECT_EQ(e->state, PERF_EVENT_STATE_INACTIVE) << i;
				EXPECT_EQ(e->oncpu, -1) << i;
				EXPECT_EQ(e->tstamp_running, 10u) << i;
			}
		}
		EXPECT_EQ(on, c.on);
		EXPECT_EQ(ctx.nr_active, c.already_on + c.on);
		EXPECT_EQ(cpuctx.active_oncpu, c.already_on + hw_on);
		if (ret == 1) {
			EXPECT_EQ(b.cpuc.n_events, n0 + hw_on);
			EXPECT_EQ(b.cpuc.n_added, added0 + hw_on) << "counters are programmed at the next enable";
			u64 used = 0;
			for (int i = 0; i < b.cpuc.n_events; i++) {
				EXPECT_FALSE(used & (1ULL << b.cpuc.assign[i])) << "counter given twice";
				used |= 1ULL << b.cpuc.assign[i];
			}
			EXPECT_EQ(sw_disables, 0);
		} else {
			EXPECT_EQ(b.cpuc.n_events, n0) << "a refused group leaves the CPU's events as they were";
			EXPECT_EQ(b.cpuc.n_added, added0);
			for (int i = 0; i < n0; i++)
				EXPECT_EQ(b.cpuc.assign[i], assign[i]);
			// Software members that went on before the refusal came off again.
			EXPECT_EQ(sw_disables, sw_enables - calls);
		}
	}
}

} // namespace
