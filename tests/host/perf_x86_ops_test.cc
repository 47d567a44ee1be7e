// The x86 counter models' register programming over a simulated MSR bank:
// the Intel global enable, fixed counters and overflow status, the debug
// store's branch and precise records walked from synthetic buffers, the
// last-branch stack, AMD north bridges, P6 and NetBurst.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/ptrace.h"
#include "vorix/errno.h"

namespace {
// Registers absent from the map read as zero, so clearing it resets the whole bank. It keeps only
// the latest value of each register; tests that care about the order of programming look at writes
// instead.
std::map<u32, u64> msrs;
std::vector<std::pair<u32, u64>> writes;
// One state block per simulated CPU. Code under test reaches the block picked by this_cpu, so
// changing that index is how a test moves to another CPU.
cpu_hw_events cpus[4];
int this_cpu;
// Both reporting stubs fill this in: an overflow gives the interrupted ip and data address, a
// branch record gives its source as ip and its target as addr.
struct Sample {
	perf_event *event;
	u64 ip, addr, period;
	bool exact;
};
std::vector<Sample> samples;
int pmis;
} // namespace

// Checking count first keeps a read from inserting a zero entry. The return of 0 reports that the
// access succeeded.
extern "C" int host_rdmsr(uint32_t msr, uint64_t *val, bool, uint32_t)
{
	*val = msrs.count(msr) ? msrs[msr] : 0;
	return 0;
}
// A write just stores its value, with no hardware side effects. In particular, writing the
// overflow acknowledge register does not clear the status register, which is why the interrupt
// tests below see the handler run up to its loop limit.
extern "C" int host_wrmsr(uint32_t msr, uint64_t val, bool, uint32_t)
{
	msrs[msr] = val;
	writes.push_back({msr, val});
	return 0;
}

cpu_hw_events *x86_this_cpu_hw_events(void) { return &cpus[this_cpu]; }
void x86_count_pmi(void) { pmis++; }
void x86_pmc_prev_left(int, u64) {}
void x86_unmask_pmi(void) {}
static int branch_batches;
// Records are taken from the half-open range at up to top. The call itself is counted once, so a
// test can tell one batch of three records from three batches of one.
void x86_output_branches(perf_event *event, perf_sample_data *data, const bts_record *at, const bts_record *top)
{
	branch_batches++;
	for (; at < top; at++)
		samples.push_back({event, at->from, at->to, data->period, false});
}
extern "C" void perf_event_update_userpage(perf_event *) {}
extern "C" int perf_event_overflow(perf_event *event, int, perf_sample_data *data, regs_frame *regs)
{
	// The exact flag is taken from regs, so the drain code must have set or cleared it there
	// before it reports the sample.
	samples.push_back({event, regs->ip, data->addr, data->period, (regs->flags & PERF_SAMPLE_EXACT_IP) != 0});
	return 0;
}
extern "C" void perf_disable(void) {}
extern "C" void perf_enable(void) {}
extern "C" void perf_event_print_debug(void) {}

namespace {

// Resets the simulated hardware, the logs and all CPU state, but not x86_pmu or the hook pointers.
// A model chosen with x86_pmu_select therefore stays in force when a test calls this again halfway
// through.
void fresh()
{
	msrs.clear();
	writes.clear();
	samples.clear();
	pmis = 0;
	branch_batches = 0;
	this_cpu = 0;
	for (auto &c : cpus)
		c = cpu_hw_events{};
}

x86_pmu_probe intel(int model, int counters = 4, u64 caps = 0)
{
	x86_pmu_probe p = {};
	p.vendor = X86_VENDOR_INTEL;
	p.family = 6;
	p.model = model;
	p.arch_perfmon = true;
	// Packs the CPUID leaf 0xA fields: version in the low byte, then counter count, counter width
	// and event mask length. With 4 counters this is 0x07300402: version 2, 4 counters, 48 bits, 7
	// events.
	p.cpuid_a_eax = 2u | (u32)counters << 8 | 48u << 16 | 7u << 24;
	p.cpuid_a_edx = 3;
	// The low six bits give the branch stack format, bit 6 marks trap-like precise records, and
	// bits 8 to 11 give the precise record format. Zero means format 0 for both, with fault-like
	// records.
	p.perf_capabilities = caps;
	return p;
}

// Owns the events of one test. Each is allocated on its own, so the raw pointers held in the CPU's
// event table stay valid while the vector grows.
struct Events {
	std::vector<std::unique_ptr<perf_event>> all;
	// Puts an event straight on counter idx of the current CPU, bypassing the scheduler. Call it
	// after x86_pmu_select, as the register bases are copied from the chosen model, and with idx
	// not negative, since it indexes the table and is a shift count.
	perf_event *on(int idx, u64 config, bool precise = false)
	{
		all.emplace_back(new perf_event());
		perf_event *e = all.back().get();
		e->attr.type = PERF_TYPE_RAW;
		if (precise)
			e->attr.flags = PERF_ATTR_PRECISE;
		e->hw.config = config;
		e->hw.idx = idx;
		e->hw.sample_period = 1000;
		e->hw.last_period = 1000;
		if (idx >= X86_PMC_IDX_FIXED && idx < X86_PMC_IDX_FIXED_BTS) {
			e->hw.config_base = MSR_CORE_PERF_FIXED_CTR_CTRL;
			// The index is added to this base later, so the start of the fixed range is taken off
			// first: for X86_PMC_IDX_FIXED + 1 the sum is MSR_CORE_PERF_FIXED_CTR0 + 1. The branch
			// trace pseudo counter is outside the range and gets no base.
			e->hw.event_base = MSR_CORE_PERF_FIXED_CTR0 - X86_PMC_IDX_FIXED;
		} else if (idx >= 0 && idx < X86_PMC_IDX_FIXED) {
			e->hw.config_base = x86_pmu.eventsel;
			e->hw.event_base = x86_pmu.perfctr;
		}
		x86_this_cpu_hw_events()->events[idx] = e;
		// Both the table slot and the mask bit are needed: the interrupt handlers go by the mask
		// to find which slots hold a running event.
		x86_this_cpu_hw_events()->active_mask |= 1ULL << idx;
		return e;
	}
};

TEST(X86DebugStore, AreaLayoutAndLimits)
{
	// The processor reads and writes this area itself, so the offsets are fixed by hardware.
	// Status sits at 144 because the larger precise record begins with the whole 144-byte basic
	// one.
	EXPECT_EQ(offsetof(debug_store, bts_index), 8u);
	EXPECT_EQ(offsetof(debug_store, bts_interrupt_threshold), 24u);
	EXPECT_EQ(offsetof(debug_store, pebs_buffer_base), 32u);
	EXPECT_EQ(offsetof(debug_store, pebs_interrupt_threshold), 56u);
	EXPECT_EQ(offsetof(debug_store, pebs_event_reset), 64u);
	EXPECT_EQ(offsetof(pebs_record_nhm, status), 144u);
	std::vector<u8> bts(BTS_BUFFER_SIZE), pebs(PEBS_BUFFER_SIZE);
	u64 b = (u64)(unsigned long)bts.data(), p = (u64)(unsigned long)pebs.data();
	struct Case {
		int size;
		// The limit is a whole number of records: 28 * 144 = 4032 and 23 * 176 = 4048. One more of
		// either would end at 4176 or 4224, past a 4096-byte page.
		u64 max;
	} cases[] = {{144, 28 * 144}, {176, 23 * 176}};
	for (auto &c : cases) {
		debug_store ds;
		intel_ds_init_area(&ds, bts.data(), pebs.data(), c.size);
		EXPECT_EQ(ds.bts_buffer_base, b);
		EXPECT_EQ(ds.bts_index, b);
		// A branch record is 24 bytes, and 65520 is 2730 of them, the most that fit in 64 KiB. The
		// threshold at 61440 leaves 4080 bytes, room for 170 more records after the interrupt is
		// raised.
		EXPECT_EQ(ds.bts_absolute_maximum - b, 65520u);
		EXPECT_EQ(ds.bts_interrupt_threshold - b, 61440u);
		EXPECT_EQ(ds.pebs_index, p);
		EXPECT_EQ(ds.pebs_absolute_maximum - p, c.max) << c.size;
		// The threshold is one record in, so the first precise record already raises the
		// interrupt.
		EXPECT_EQ(ds.pebs_interrupt_threshold - p, (u64)c.size);
	}
	// Declared without an initialiser: the zeros expected below have to be written by the init
	// call when it is given no buffers.
	debug_store none;
	intel_ds_init_area(&none, nullptr, nullptr, 176);
	EXPECT_EQ(none.bts_buffer_base, 0u);
	EXPECT_EQ(none.pebs_absolute_maximum, 0u);
}

TEST(X86DebugStore, BranchRecordsBecomeSamples)
{
	fresh();
	x86_pmu_probe p = intel(26);
	ASSERT_EQ(x86_pmu_select(&p), 0);
	std::vector<bts_record> buf(8);
	debug_store ds;
	// The limits are computed for a full-size buffer although this one holds 8 records. That is
	// enough here, as the drain reads only up to bts_index, which the test places after the third
	// record.
	intel_ds_init_area(&ds, buf.data(), nullptr, 0);
	cpus[0].ds = &ds;
	Events ev;
	perf_event *bts = ev.on(X86_PMC_IDX_FIXED_BTS, 0x00c4);
	// Replaces the 1000 set by on(), because the period reported with each branch is expected to
	// be this value.
	bts->hw.last_period = 1;
	for (int i = 0; i < 3; i++)
		buf[i] = {0x1000u + (u64)i, 0x2000u + (u64)i, 0};
	ds.bts_index = ds.bts_buffer_base + 3 * sizeof(bts_record);
	intel_pmu_drain_bts_buffer();
	EXPECT_EQ(branch_batches, 1) << "one reservation for all the records";
	ASSERT_EQ(samples.size(), 3u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(samples[i].ip, 0x1000u + i);
		EXPECT_EQ(samples[i].addr, 0x2000u + i);
		EXPECT_EQ(samples[i].period, 1u);
	}
	// The drain puts the index back to the base. The second drain below depends on it: without the
	// reset the same three records would be reported again.
	EXPECT_EQ(ds.bts_index, ds.bts_buffer_base);
	samples.clear();
	intel_pmu_drain_bts_buffer();
	EXPECT_TRUE(samples.empty()) << "an empty buffer gives nothing";
}

TEST(X86DebugStore, Format1RecordsGoToTheirCounters)
{
	fresh();
	// Bit 8 selects precise record format 1, whose records are 176 bytes and carry a status word
	// naming the counters that overflowed. Bit 6 is clear, so the recorded ip needs no correction
	// and the samples count as exact.
	x86_pmu_probe p = intel(26, 4, 1 << 8);
	p.ds64 = p.pebs = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	ASSERT_EQ(x86_pmu.pebs_record_size, 176);
	std::vector<pebs_record_nhm> buf(PEBS_BUFFER_SIZE / sizeof(pebs_record_nhm));
	debug_store ds;
	intel_ds_init_area(&ds, nullptr, buf.data(), 176);
	cpus[0].ds = &ds;
	Events ev;
	perf_event *c0 = ev.on(0, 0x00c0, true);
	perf_event *c1 = ev.on(1, 0x00c5, true);
	ev.on(2, 0x00c4);	// not precise: gets no record
	buf[0].core.ip = 0xaaa0;
	buf[0].status = 0x1;
	buf[1].core.ip = 0xbbb0;
	buf[1].status = 0x6;	// counter 2 is not precise: goes to 1
	buf[2].core.ip = 0xccc0;
	buf[2].status = 0x1;	// counter 0 already took one this drain
	ds.pebs_index = ds.pebs_buffer_base + 3 * sizeof(pebs_record_nhm);
	regs_frame regs = {};
	intel_pmu_drain_pebs_nhm(&regs);
	ASSERT_EQ(samples.size(), 2u);
	EXPECT_EQ(samples[0].event, c0);
	EXPECT_EQ(samples[0].ip, 0xaaa0u);
	EXPECT_TRUE(samples[0].exact) << "fault-like records are exact";
	EXPECT_EQ(samples[1].event, c1);
	EXPECT_EQ(samples[1].ip, 0xbbb0u);
	EXPECT_EQ(ds.pebs_index, ds.pebs_buffer_base);

	int counter[3];
	// The mask 0x3 allows counters 0 and 1. Status 0x1 takes counter 0; 0x6 & 0x3 leaves 0x2, so
	// counter 1; the second 0x1 finds counter 0 taken and gets -1. The result is the number of
	// records placed, 2.
	EXPECT_EQ(intel_pebs_nhm_assign(buf.data(), 3, 0x3, counter), 2);
	EXPECT_EQ(counter[0], 0);
	EXPECT_EQ(counter[1], 1);
	EXPECT_EQ(counter[2], -1);
}

TEST(X86DebugStore, Format0UsesTheNewestRecord)
{
	fresh();
	// Capabilities of 0 mean record format 0, which has no status word. The records can only
	// belong to counter 0, and just the last one before pebs_index is reported.
	x86_pmu_probe p = intel(23, 2, 0);
	p.ds64 = p.pebs = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	std::vector<pebs_record_core> buf(PEBS_BUFFER_SIZE / sizeof(pebs_record_core));
	debug_store ds;
	intel_ds_init_area(&ds, nullptr, buf.data(), 144);
	cpus[0].ds = &ds;
	Events ev;
	perf_event *c0 = ev.on(0, 0x00c0, true);
	buf[0].ip = 0x111;
	buf[1].ip = 0x222;
	buf[1].sp = 0x7000;
	ds.pebs_index = ds.pebs_buffer_base + 2 * sizeof(pebs_record_core);
	regs_frame regs = {};
	intel_pmu_drain_pebs_core(&regs);
	ASSERT_EQ(samples.size(), 1u);
	EXPECT_EQ(samples[0].event, c0);
	EXPECT_EQ(samples[0].ip, 0x222u);
	// Counter 0 not precise: the records are dropped.
	samples.clear();
	c0->attr.flags = 0;
	ds.pebs_index = ds.pebs_buffer_base + sizeof(pebs_record_core);
	intel_pmu_drain_pebs_core(&regs);
	EXPECT_TRUE(samples.empty());
	// The index goes back even when the records are dropped; otherwise they would still be in the
	// buffer at the next drain.
	EXPECT_EQ(ds.pebs_index, ds.pebs_buffer_base);
}

// The first byte of each made-up instruction is its length, so a test lays out code by writing
// lengths at the instruction starts.
int fake_len(const u8 *code, unsigned long) { return code[0]; }
// The address is an ordinary host pointer here, so a memcpy does. Returning len reports a complete
// copy.
int fake_copy(u8 *dst, unsigned long addr, int len)
{
	memcpy(dst, (const void *)addr, (size_t)len);
	return len;
}

TEST(X86DebugStore, TrapLikeIpIsWalkedBackFromTheLastBranch)
{
	fresh();
	// Bit 6 makes the records trap-like: the recorded ip is that of the next instruction, so it
	// has to be walked back. The low 3 is the branch stack format that supplies the starting
	// point.
	x86_pmu_probe p = intel(26, 4, (1 << 6) | (1 << 8) | 3);
	p.ds64 = p.pebs = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	// Kernel-half code: lengths 2, 3, 1 from the branch target.
	static u8 code[64] = {2, 0, 3, 0, 0, 1};
	u64 to = (u64)(unsigned long)code;
	intel_insn_length = fake_len;
	intel_copy_user_code = fake_copy;
	cpus[0].lbr_stack.nr = 1;
	cpus[0].lbr_stack.entries[0] = {0x5000, to, 0};
	// The walk starts at the branch target and steps by instruction length, through offsets 0, 2
	// and 5. For ip at 5 the last start before it is 2, which is the answer. For ip at 4 the step
	// from 2 jumps over it to 5, so the fixup fails.
	struct Case {
		u64 ip;
		int ok;
		u64 want;
	} cases[] = {
		{to, 1, 0x5000},	// the branch itself
		{to + 5, 1, to + 2},	// after the 3-byte instruction
		{to + 4, 0, 0},	// inside an instruction
		{to + 8192, 0, 0},	// too far
	};
	for (auto &c : cases) {
		regs_frame r = {};
		r.ip = (unsigned long)c.ip;
		EXPECT_EQ(intel_pmu_pebs_fixup_ip(&r), c.ok) << std::hex << c.ip - to;
		if (c.ok) {
			EXPECT_EQ(r.ip, c.want);
		}
	}
	// Host addresses are user-half here only if the top bit is clear.
	if ((s64)to >= 0) {
		regs_frame r = {};
		r.ip = (unsigned long)(to | (1ULL << 63));
		EXPECT_EQ(intel_pmu_pebs_fixup_ip(&r), 0) << "kernel ip, user branch";
	}
	// The walk goes at most a page past the branch target, even through
	// code it could decode.
	static u8 ones[8192 + 64];
	// Every byte is a one-byte instruction, so the walk could reach any distance. At 4096 it
	// succeeds and gives offset 4095; at 4097 only the distance limit can refuse it, and ip is
	// then left as it was.
	memset(ones, 1, sizeof(ones));
	u64 base = (u64)(unsigned long)ones;
	cpus[0].lbr_stack.entries[0] = {0x5000, base, 0};
	for (u64 dist : {4096ULL, 4097ULL}) {
		regs_frame w = {};
		w.ip = (unsigned long)(base + dist);
		EXPECT_EQ(intel_pmu_pebs_fixup_ip(&w), dist <= 4096 ? 1 : 0) << dist;
		EXPECT_EQ(w.ip, dist <= 4096 ? base + dist - 1 : base + dist) << dist;
	}
	// With no recorded branch there is no known instruction boundary to start from, so the fixup
	// gives up.
	cpus[0].lbr_stack.nr = 0;
	regs_frame r = {};
	r.ip = (unsigned long)to;
	EXPECT_EQ(intel_pmu_pebs_fixup_ip(&r), 0);
	// The hooks are global and fresh() leaves them alone, so they are taken down here for the
	// tests that follow.
	intel_insn_length = nullptr;
	intel_copy_user_code = nullptr;
}

TEST(X86Intel, LastBranchStackFormats)
{
	fresh();
	x86_pmu_probe p = intel(26, 4, 3);
	ASSERT_EQ(x86_pmu_select(&p), 0);
	// The top-of-stack register gives the slot of the newest branch. Entries are read backwards
	// from it, so entry 0 comes from slot 2 and entry 1 from slot 1.
	msrs[MSR_LBR_TOS] = 2;
	msrs[0x680 + 2] = (1ULL << 63) | 0x4000000000001234ULL;	// mispredicted, bit 62 set
	msrs[0x6c0 + 2] = 0x5678;
	msrs[0x680 + 1] = 0x1111;
	msrs[0x6c0 + 1] = 0x2222;
	intel_pmu_lbr_read(&cpus[0]);
	EXPECT_EQ(cpus[0].lbr_stack.nr, 16u);
	// Bit 63 holds the mispredict flag, which moves to flags. The address is then sign-extended
	// from bit 62; that bit is set here, so bit 63 comes back as part of the address.
	EXPECT_EQ(cpus[0].lbr_stack.entries[0].from, 0xc000000000001234ULL);
	EXPECT_EQ(cpus[0].lbr_stack.entries[0].to, 0x5678u);
	EXPECT_EQ(cpus[0].lbr_stack.entries[0].flags, 1u);
	EXPECT_EQ(cpus[0].lbr_stack.entries[1].from, 0x1111u);
	// Format 0: one register, source low and target high.
	x86_pmu_probe core2 = intel(23, 2, 0);
	ASSERT_EQ(x86_pmu_select(&core2), 0);
	msrs[MSR_LBR_TOS] = 1;
	msrs[0x40 + 1] = 0x0000beef0000cafeULL;
	intel_pmu_lbr_read(&cpus[0]);
	EXPECT_EQ(cpus[0].lbr_stack.nr, 4u);
	EXPECT_EQ(cpus[0].lbr_stack.entries[0].from, 0xcafeu);
	EXPECT_EQ(cpus[0].lbr_stack.entries[0].to, 0xbeefu);
}

// Trap-like precise events use the branch stack; an event of another task
// than the one that used it last clears it first, so no task sees another's
// branches. The last user leaving switches it off.
TEST(X86Intel, BranchStackChangesHandsCleared)
{
	fresh();
	x86_pmu_probe p = intel(26, 4, (1 << 6) | (1 << 8) | 3);
	p.ds64 = p.pebs = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	perf_event_context ctx_a = {}, ctx_b = {};
	// Both contexts hold the same non-null task pointer, so what tells the two owners apart below
	// is the address of the context itself.
	ctx_a.task = ctx_b.task = (task_struct *)&ctx_a;	// any task
	Events ev;
	perf_event *a1 = ev.on(0, 0xc0, true), *a2 = ev.on(1, 0xc0, true), *b = ev.on(2, 0xc0, true);
	a1->ctx = a2->ctx = &ctx_a;
	b->ctx = &ctx_b;
	// Gives all 16 source and target registers non-zero values, so a later zero can only come from
	// a clear. It stores into the map directly and leaves no trace in writes.
	auto fill = [] {
		for (unsigned i = 0; i < 16; i++)
			msrs[0x680 + i] = msrs[0x6c0 + i] = 0x1000 + i;
	};
	fill();
	intel_pmu_enable_event(a1);
	EXPECT_EQ(msrs[0x680 + 5], 0u) << "first user clears the stack";
	EXPECT_EQ(msrs[0x6c0 + 15], 0u);
	fill();
	intel_pmu_enable_event(a2);
	EXPECT_EQ(msrs[0x680 + 5], 0x1005u) << "same task keeps its branches";
	intel_pmu_enable_event(b);
	EXPECT_EQ(msrs[0x680 + 5], 0u) << "another task's event clears them";
	EXPECT_EQ(cpus[0].lbr_users, 3);

	cpus[0].enabled = 1;
	// Set by hand to the state of a running branch stack. The user count then falls from 3 to 2
	// and 1 with both bits kept, and the bits go only when it reaches 0.
	msrs[MSR_IA32_DEBUGCTLMSR] = DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI;
	intel_pmu_disable_event(a1);
	intel_pmu_disable_event(a2);
	EXPECT_EQ(msrs[MSR_IA32_DEBUGCTLMSR], DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI);
	intel_pmu_disable_event(b);
	EXPECT_EQ(msrs[MSR_IA32_DEBUGCTLMSR], 0u) << "the last user switches the stack off";
	EXPECT_EQ(cpus[0].lbr_users, 0);
}

TEST(X86Intel, EnablesAndGlobalControl)
{
	fresh();
	x86_pmu_probe p = intel(26, 4, 1 << 8);
	p.ds64 = p.pebs = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	// Bits 0 to 3 are the four general counters, bits 32 to 34 the three fixed ones.
	EXPECT_EQ(x86_pmu.intel_ctrl, 0xfULL | 0x7ULL << 32);
	Events ev;
	perf_event *fixed = ev.on(X86_PMC_IDX_FIXED + 1, 0x3c | ARCH_PERFMON_EVENTSEL_USR | ARCH_PERFMON_EVENTSEL_INT);
	intel_pmu_enable_event(fixed);
	// Each fixed counter has a four-bit field, so counter 1 starts at bit 4. The value 0xa is 8
	// for the interrupt plus 2 for user mode.
	EXPECT_EQ(msrs[MSR_CORE_PERF_FIXED_CTR_CTRL], 0xaULL << 4) << "interrupt and USR, no OS";
	perf_event *prec = ev.on(2, 0xc0 | ARCH_PERFMON_EVENTSEL_INT | ARCH_PERFMON_EVENTSEL_OS, true);
	intel_pmu_enable_event(prec);
	// The interrupt bit given in the config is absent from the register: with it, the counter
	// would raise its own interrupt besides the debug store's. Disabling the event puts the bit
	// back in the config, as checked further down.
	EXPECT_EQ(msrs[0x186 + 2], 0xc0 | ARCH_PERFMON_EVENTSEL_OS | ARCH_PERFMON_EVENTSEL_ENABLE)
		<< "precise events signal through the debug store";
	EXPECT_EQ(cpus[0].pebs_enabled, 0x4u);
	intel_pmu_enable_all(0);
	EXPECT_EQ(msrs[MSR_IA32_PEBS_ENABLE], 0x4u);
	EXPECT_EQ(msrs[MSR_CORE_PERF_GLOBAL_CTRL], x86_pmu.intel_ctrl);
	intel_pmu_disable_all();
	EXPECT_EQ(msrs[MSR_CORE_PERF_GLOBAL_CTRL], 0u);
	EXPECT_EQ(msrs[MSR_IA32_PEBS_ENABLE], 0u);
	intel_pmu_disable_event(prec);
	EXPECT_EQ(cpus[0].pebs_enabled, 0u);
	EXPECT_TRUE(prec->hw.config & ARCH_PERFMON_EVENTSEL_INT);
	EXPECT_EQ(msrs[0x186 + 2] & ARCH_PERFMON_EVENTSEL_ENABLE, 0u);
	intel_pmu_disable_event(fixed);
	EXPECT_EQ(msrs[MSR_CORE_PERF_FIXED_CTR_CTRL], 0u);

	// The model that needs its counters primed first.
	writes.clear();
	cpus[0] = cpu_hw_events{};
	x86_pmu.enable_all(1);
	ASSERT_GE(writes.size(), 5u);
	EXPECT_EQ(writes[0], (std::pair<u32, u64>{0x186, 0x4300d2}));
	EXPECT_EQ(writes[1], (std::pair<u32, u64>{0x187, 0x4300b1}));
	EXPECT_EQ(writes[2], (std::pair<u32, u64>{0x188, 0x4300b5}));
	// The three priming events run only between these two writes: the global enable goes to 3 and
	// straight back to 0 before normal enabling follows.
	EXPECT_EQ(writes[3], (std::pair<u32, u64>{MSR_CORE_PERF_GLOBAL_CTRL, 3}));
	EXPECT_EQ(writes[4], (std::pair<u32, u64>{MSR_CORE_PERF_GLOBAL_CTRL, 0}));
}

TEST(X86Intel, BranchTraceInDebugControl)
{
	fresh();
	x86_pmu_probe p = intel(26);
	p.ds64 = p.bts = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	// A zeroed area has equal base and index, so a drain during disable finds no records.
	debug_store ds = {};
	cpus[0].ds = &ds;
	Events ev;
	perf_event *bts = ev.on(X86_PMC_IDX_FIXED_BTS, 0xc4 | ARCH_PERFMON_EVENTSEL_USR);
	intel_pmu_enable_event(bts);
	EXPECT_EQ(msrs[MSR_IA32_DEBUGCTLMSR], 0u) << "nothing while the PMU is disabled";
	cpus[0].enabled = 1;
	intel_pmu_enable_event(bts);
	// The event counts user mode only, so tracing is on with its interrupt and with kernel
	// branches suppressed.
	EXPECT_EQ(msrs[MSR_IA32_DEBUGCTLMSR], DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT | DEBUGCTLMSR_BTS_OFF_OS);
	intel_pmu_disable_event(bts);
	EXPECT_EQ(msrs[MSR_IA32_DEBUGCTLMSR], 0u);
}

TEST(X86Intel, OverflowStatusIsHandledAndAcknowledged)
{
	fresh();
	x86_pmu_probe p = intel(26);
	ASSERT_EQ(x86_pmu_select(&p), 0);
	Events ev;
	perf_event *e = ev.on(1, 0xc4);
	// The event started 100 short of overflow and the register now reads 5, so the count grows by
	// 5 - (-100) = 105.
	atomic64_set(&e->hw.prev_count, -100);
	atomic64_set(&e->hw.period_left, 100);
	msrs[0xc1 + 1] = 5;	// wrapped past zero
	msrs[MSR_CORE_PERF_GLOBAL_STATUS] = 0x2;
	regs_frame regs = {};
	regs.ip = 0x4242;
	// The simulated status does not clear by itself: the loop limit ends it.
	EXPECT_EQ(intel_pmu_handle_irq(&regs), 1);
	ASSERT_FALSE(samples.empty());
	EXPECT_EQ(samples[0].event, e);
	EXPECT_EQ(samples[0].ip, 0x4242u);
	EXPECT_EQ(msrs[MSR_CORE_PERF_GLOBAL_OVF_CTRL], 0x2u);
	// The count stays 105 over the 100 passes: the first pass re-arms the counter and records the
	// same start value, so later ones find a difference of 0.
	EXPECT_EQ(atomic64_read(&e->count), 105);
	EXPECT_EQ(pmis, 100);
	msrs[MSR_CORE_PERF_GLOBAL_STATUS] = 0;
	samples.clear();
	EXPECT_EQ(intel_pmu_handle_irq(&regs), 0);
	EXPECT_TRUE(samples.empty());

	// The debug-store overflow bit drains the precise records and is
	// acknowledged with the rest.
	static int drains;
	x86_pmu.drain_pebs = [](regs_frame *) { drains++; };
	msrs[MSR_CORE_PERF_GLOBAL_STATUS] = 1ULL << 62;
	EXPECT_EQ(intel_pmu_handle_irq(&regs), 1);
	EXPECT_EQ(drains, 100);
	EXPECT_EQ(msrs[MSR_CORE_PERF_GLOBAL_OVF_CTRL], 1ULL << 62);
	x86_pmu.drain_pebs = nullptr;
}

// The any-thread bit of a fixed counter exists from version 3 on.
TEST(X86Intel, FixedCounterAnyThread)
{
	for (int version : {2, 3}) {
		fresh();
		x86_pmu_probe p = intel(26);
		p.cpuid_a_eax = (p.cpuid_a_eax & ~0xffu) | (u32)version;
		ASSERT_EQ(x86_pmu_select(&p), 0);
		Events ev;
		perf_event *f = ev.on(X86_PMC_IDX_FIXED, 0xc0 | ARCH_PERFMON_EVENTSEL_OS | ARCH_PERFMON_EVENTSEL_ANY);
		intel_pmu_enable_event(f);
		// Both values contain 8 for the interrupt although the config does not ask for it, and 1
		// for OS mode. Version 3 adds 4 for any-thread, giving 0xd; version 2 leaves it out,
		// giving 0x9.
		EXPECT_EQ(msrs[MSR_CORE_PERF_FIXED_CTR_CTRL], version > 2 ? 0xdu : 0x9u) << version;
	}
}

TEST(X86Intel, BranchTracingTakesItsPseudoCounter)
{
	fresh();
	x86_pmu_probe p = intel(26);
	p.ds64 = p.bts = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	perf_event branches = {}, sampled = {};
	// An index of -1 marks an event that holds no counter yet, so the scheduler has no earlier
	// place to keep it on.
	branches.hw.idx = sampled.hw.idx = -1;
	branches.hw.config = sampled.hw.config = 0x00c4 | ARCH_PERFMON_EVENTSEL_USR;
	branches.hw.sample_period = 1;
	sampled.hw.sample_period = 2;
	cpus[0].event_list[0] = &branches;
	cpus[0].event_list[1] = &sampled;
	int assign[64];
	ASSERT_EQ(x86_schedule_events(&cpus[0], 2, assign), 0);
	EXPECT_EQ(assign[0], X86_PMC_IDX_FIXED_BTS);
	EXPECT_LT(assign[1], 4) << "a period above 1 is an ordinary counter";
	// Only one branch tracer per CPU.
	perf_event second = branches;
	cpus[0].event_list[1] = &second;
	// A null assign array asks only whether the events fit together. Both need the single pseudo
	// counter, so they do not.
	EXPECT_EQ(x86_schedule_events(&cpus[0], 2, nullptr), -ENOSPC);

	// Without branch tracing (or without the 64-bit debug store that holds
	// its buffer) a raw branches event with period 1 is an ordinary
	// counter: the pseudo counter would switch tracing on with no buffer.
	for (bool ds64 : {true, false}) {
		x86_pmu_probe q = intel(26);
		q.ds64 = ds64;
		// Exactly one of the two features is present in each round, which shows that neither is
		// enough alone.
		q.bts = !ds64;
		ASSERT_EQ(x86_pmu_select(&q), 0);
		branches.hw.idx = -1;
		cpus[0].event_list[0] = &branches;
		ASSERT_EQ(x86_schedule_events(&cpus[0], 1, assign), 0) << "ds64 " << ds64;
		EXPECT_LT(assign[0], 4) << "ds64 " << ds64;
	}
}

TEST(X86Intel, ClovertownLosesPebs)
{
	// The two probes differ only in model number and both report precise sampling; model 15 has it
	// switched off all the same.
	x86_pmu_probe p = intel(15, 2, 0);
	p.ds64 = p.pebs = true;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	EXPECT_EQ(x86_pmu.pebs, 0);
	x86_pmu_probe q = intel(23, 2, 0);
	q.ds64 = q.pebs = true;
	ASSERT_EQ(x86_pmu_select(&q), 0);
	EXPECT_EQ(x86_pmu.pebs, 1);
}

TEST(X86Counting, PeriodsAndWidth)
{
	fresh();
	x86_pmu_probe amd = {};
	amd.vendor = X86_VENDOR_AMD;
	amd.family = 16;
	ASSERT_EQ(x86_pmu_select(&amd), 0);
	Events ev;
	perf_event *e = ev.on(0, 0x76);
	struct Case {
		u64 period;
		s64 left;
		int began;
		u64 programmed;	// the distance to overflow written to the counter
		s64 left_after;
	} cases[] = {
		{1, 0, 1, 2, 1},			// a period of 1 runs as 2
		{1000, 300, 0, 300, 300},		// the rest of the current period
		{1000, -200, 1, 800, 800},		// overshoot counts against the next one
		{1000, -5000, 1, 1000, 1000},		// far past: a fresh period
		{1ULL << 50, 1LL << 50, 0, (1ULL << 47) - 1, 1LL << 50},	// clipped to max_period
	};
	for (auto &c : cases) {
		e->hw.sample_period = c.period;
		atomic64_set(&e->hw.period_left, c.left);
		EXPECT_EQ(x86_perf_event_set_period(e), c.began) << c.period << "/" << c.left;
		// Counters count up, so the register gets the negated distance cut to 48 bits. A distance
		// of 300 is written as 0xfffffffffed4 and overflows after 300 events.
		EXPECT_EQ(msrs[0xc0010004], (0 - c.programmed) & x86_pmu.event_mask) << c.period << "/" << c.left;
		EXPECT_EQ(atomic64_read(&e->hw.period_left), c.left_after);
	}
	// A 48-bit counter that wrapped: the delta is taken modulo its width.
	atomic64_set(&e->count, 0);
	// From 0xfffffffffff0 up to the wrap is 0x10 and from there to the reading another 0x10, which
	// makes the 0x20 expected below.
	atomic64_set(&e->hw.prev_count, (long)0xfffffffffff0ULL);
	msrs[0xc0010004] = 0x10;
	EXPECT_EQ(x86_perf_event_update(e), 0x10u);
	EXPECT_EQ(atomic64_read(&e->count), 0x20);

	// The generic handler: only counters whose top bit cleared overflowed.
	perf_event *f = ev.on(1, 0xc0);
	e->hw.sample_period = f->hw.sample_period = 100;
	e->hw.last_period = 100;
	atomic64_set(&e->hw.period_left, 100);
	atomic64_set(&f->hw.period_left, 100);
	atomic64_set(&e->hw.prev_count, -100);
	atomic64_set(&f->hw.prev_count, -100);
	msrs[0xc0010004] = 3;			// wrapped
	// Bit 47 is still set, so this counter has not passed zero and must give no sample, though its
	// event is active.
	msrs[0xc0010005] = 0xffffffffffc0ULL;	// still counting up
	regs_frame regs = {};
	samples.clear();
	EXPECT_EQ(x86_pmu_handle_irq(&regs), 1);
	ASSERT_EQ(samples.size(), 1u);
	EXPECT_EQ(samples[0].event, e);
	EXPECT_EQ(samples[0].period, 100u);
	EXPECT_EQ(pmis, 1);

	// A counter still counting up raised nothing: the NMI is not claimed.
	cpus[0].active_mask = 1ULL << 1;
	atomic64_set(&f->hw.prev_count, (long)0xffffffffffc0ULL);
	msrs[0xc0010005] = 0xffffffffffd0ULL;
	EXPECT_EQ(x86_pmu_handle_irq(&regs), 0);
	EXPECT_EQ(pmis, 1);
}

TEST(X86Amd, NorthBridgeJoinAndLeave)
{
	fresh();
	x86_pmu_probe amd = {};
	amd.vendor = X86_VENDOR_AMD;
	amd.family = 16;
	ASSERT_EQ(x86_pmu_select(&amd), 0);
	static int freed;
	// Set again at the start of the test, since a static keeps its value if the tests are repeated
	// in one process.
	freed = 0;
	amd_cpu_hw_events = [](int cpu) { return &cpus[cpu]; };
	amd_alloc_nb = [](int) { return new amd_nb(); };
	amd_free_nb = [](amd_nb *nb) {
		freed++;
		delete nb;
	};
	// CPUs 0 and 1 share bridge 0, CPU 2 is alone on bridge 1, and CPU 3 reports 0xffff and joins
	// none.
	amd_cpu_nb_id = [](int cpu) { return cpu == 3 ? 0xffff : cpu / 2; };
	amd_cpu_is_online = [](int) { return true; };
	amd_nr_cpus = 4;
	amd_cores_per_package = 2;
	for (int cpu = 0; cpu < 4; cpu++)
		amd_pmu_cpu_online(cpu);
	ASSERT_NE(cpus[0].amd_nb, nullptr);
	EXPECT_EQ(cpus[0].amd_nb, cpus[1].amd_nb);
	EXPECT_NE(cpus[2].amd_nb, cpus[0].amd_nb);
	EXPECT_EQ(cpus[3].amd_nb, nullptr) << "unknown bridge id";
	EXPECT_EQ(cpus[0].amd_nb->refcnt, 2);
	amd_pmu_cpu_online(1);
	EXPECT_EQ(cpus[0].amd_nb->refcnt, 2) << "a second online of one CPU joins once";
	// Each shared constraint allows exactly one counter, so number 3 has the mask 1 << 3.
	EXPECT_EQ(cpus[0].amd_nb->event_constraints[3].idxmsk, 0x8u);
	amd_pmu_cpu_offline(0);
	// CPU 1 still holds the shared bridge, so it must outlive CPU 0. It is freed when CPU 1
	// leaves, and the second free is the bridge that CPU 2 had to itself.
	EXPECT_EQ(freed, 0);
	EXPECT_EQ(cpus[0].amd_nb, nullptr);
	amd_pmu_cpu_offline(1);
	amd_pmu_cpu_offline(2);
	EXPECT_EQ(freed, 2);
	// One core per package: no bridge sharing at all.
	amd_cores_per_package = 1;
	amd_pmu_cpu_online(0);
	EXPECT_EQ(cpus[0].amd_nb, nullptr);
	amd_cpu_hw_events = nullptr;
}

TEST(X86P6, OneEnableBitForBoth)
{
	fresh();
	x86_pmu_probe p = {};
	p.vendor = X86_VENDOR_INTEL;
	p.family = 6;
	p.model = 9;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	Events ev;
	perf_event *a = ev.on(0, 0xc0 | ARCH_PERFMON_EVENTSEL_OS);
	perf_event *b = ev.on(1, 0x79 | ARCH_PERFMON_EVENTSEL_OS);
	cpus[0].enabled = 1;
	x86_pmu.enable(a);
	x86_pmu.enable(b);
	EXPECT_EQ(msrs[0x186], 0xc0 | ARCH_PERFMON_EVENTSEL_OS | ARCH_PERFMON_EVENTSEL_ENABLE);
	// The other counter keeps counting while this one is neutralised.
	x86_pmu.disable(b);
	// Disabling replaces the event code with 0x2e instead of clearing the enable bit. The enable
	// bit is included because the CPU is marked enabled; the last check, with enabled at 0, gets
	// 0x2e alone.
	EXPECT_EQ(msrs[0x187], 0x2e | ARCH_PERFMON_EVENTSEL_ENABLE);
	x86_pmu.disable_all();
	EXPECT_EQ(msrs[0x186] & ARCH_PERFMON_EVENTSEL_ENABLE, 0u);
	x86_pmu.enable_all(0);
	EXPECT_NE(msrs[0x186] & ARCH_PERFMON_EVENTSEL_ENABLE, 0u);
	cpus[0].enabled = 0;
	x86_pmu.disable(a);
	EXPECT_EQ(msrs[0x186], 0x2eu);
}

TEST(X86P4, ModelAndEventWords)
{
	x86_pmu_probe p = {};
	p.vendor = X86_VENDOR_INTEL;
	p.family = 15;
	EXPECT_EQ(x86_pmu_select(&p), -ENODEV) << "monitoring not available";
	// Bit 7 of this register says that performance monitoring is available; without it the same
	// probe is refused above.
	p.misc_enable = 1 << 7;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	EXPECT_STREQ(x86_pmu.name, "Netburst P4/Xeon");
	EXPECT_EQ(x86_pmu.num_events, 18);
	EXPECT_EQ(x86_pmu.max_period, (1ULL << 39) - 1);
	// An event word holds the ESCR value in its upper 32 bits and the CCCR value in the lower,
	// whose lowest bits carry the template key: 0x6004 has key 4.
	EXPECT_EQ(p4_pmu_event_map(0), 0x12000200ULL << 32 | 0xa000);
	EXPECT_EQ(p4_pmu_event_map(4), 0x30000200ULL << 32 | 0x6004);
	EXPECT_EQ(p4_pmu_event_map(8), 0u);
	EXPECT_EQ(hw_cache_event_ids[C_DTLB][1][1], 0x12000200ULL << 32 | 0xa003);
	// Two different markers for having no event: all ones here and zero on the next line, so the
	// table must keep them apart.
	EXPECT_EQ(hw_cache_event_ids[C_ITLB][1][0], ~0ULL);
	EXPECT_EQ(hw_cache_event_ids[C_L1D][0][0], 0u);
	EXPECT_EQ(p4_escr_index(0x3cc), 8);
	EXPECT_EQ(p4_escr_index(0x3b1), 45);
	EXPECT_EQ(p4_escr_index(0x300), -1);
}

TEST(X86P4, SchedulingAndThreadMoves)
{
	fresh();
	x86_pmu_probe p = {};
	p.vendor = X86_VENDOR_INTEL;
	p.family = 15;
	p.misc_enable = 1 << 7;
	p.siblings = 2;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	perf_event_attr attr = {};
	attr.flags = PERF_ATTR_EXCLUDE_USER;
	perf_event e = {};
	e.hw.idx = -1;
	ASSERT_EQ(p4_hw_config(&attr, &e.hw), 0);
	e.hw.config |= p4_pmu_event_map(4);
	EXPECT_EQ(e.hw.config >> 32, 0x30000200ULL | P4_ESCR_T0_OS);
	cpu_hw_events &t0 = cpus[0];
	t0.event_list[0] = &e;
	int assign[64];
	ASSERT_EQ(p4_pmu_schedule_events(&t0, 1, assign), 0);
	EXPECT_EQ(assign[0], 0);
	// The scheduler records the template chosen for each counter. The enable path looks it up
	// there, which is why later parts of this test fill p4_config by hand.
	EXPECT_EQ(t0.p4_config[0], p4_template(4));
	// The same template twice needs the one ESCR twice.
	perf_event f = e;
	t0.event_list[1] = &f;
	EXPECT_EQ(p4_pmu_schedule_events(&t0, 2, assign), -ENOSPC);

	// Moved to the second thread: its OS bit, its interrupt, its ESCR.
	cpu_hw_events &t1 = cpus[1];
	t1.p4_thread = 1;
	t1.event_list[0] = &e;
	ASSERT_EQ(p4_pmu_schedule_events(&t1, 1, assign), 0);
	EXPECT_EQ(assign[0], 2);
	EXPECT_EQ(e.hw.config >> 32, 0x30000200ULL | P4_ESCR_T1_OS | (1u << 31));
	EXPECT_TRUE(e.hw.config & P4_CCCR_OVF_PMI_T1);
	EXPECT_FALSE(e.hw.config & P4_CCCR_OVF_PMI_T0);
	EXPECT_EQ(e.hw.config & P4_CCCR_KEY_MASK, 4u) << "the template key survives";

	// Programming: the thread's ESCR, then the CCCR with its enable bit.
	fresh();
	t1.p4_config[2] = p4_template(4);
	e.hw.idx = 2;
	e.hw.config_base = x86_pmu.eventsel;
	this_cpu = 1;
	cpus[1].p4_config[2] = p4_template(4);
	p4_pmu_enable_event(&e);
	EXPECT_EQ(msrs[0x3b7], 0x30000200ULL | P4_ESCR_T1_OS);
	// Counter 2 has its CCCR at 0x360 + 2. The mask drops the low 13 bits, which hold the template
	// key and are not meant for the hardware.
	EXPECT_EQ(msrs[0x362], ((u64)(u32)e.hw.config & 0xffffe000u) | P4_CCCR_ENABLE);
	e.hw.config |= P4_CCCR_OVF;
	p4_pmu_disable_event(&e);
	EXPECT_EQ(msrs[0x362] & (P4_CCCR_ENABLE | P4_CCCR_KEY_MASK | P4_CCCR_OVF), 0u);

	// The base configuration made on the second thread carries its mark.
	perf_event g = {};
	// With nothing excluded, both the OS and user bits of the second thread are expected.
	// p4_thread must be set again after the earlier reset.
	attr.flags = 0;
	cpus[1].p4_thread = 1;
	ASSERT_EQ(p4_hw_config(&attr, &g.hw), 0);
	EXPECT_EQ(g.hw.config >> 32, (u64)(P4_ESCR_T1_OS | P4_ESCR_T1_USR) | (1u << 31));
	EXPECT_TRUE(g.hw.config & P4_CCCR_OVF_PMI_T1);
	this_cpu = 0;

	// A template with precise-event values programs them first.
	perf_event h = {};
	h.hw.idx = 16;
	h.hw.config = p4_pmu_event_map(0);
	h.hw.config_base = x86_pmu.eventsel;
	cpus[0].p4_config[16] = p4_template(0);
	p4_pmu_enable_event(&h);
	EXPECT_EQ(msrs[MSR_IA32_PEBS_ENABLE], 0x01000001u);
	EXPECT_EQ(msrs[MSR_P4_PEBS_MATRIX_VERT], 1u);
	EXPECT_EQ(msrs[0x3cc], 0x12000200u);

	// An event kept on its counter still holds its ESCR: another template
	// on the same ESCR does not go on, though its own counter is free.
	fresh();
	perf_event kept = {}, other = {};
	kept.hw.idx = 1;
	kept.hw.config = p4_pmu_event_map(4);
	other.hw.idx = -1;
	other.hw.config = p4_pmu_event_map(5);
	cpus[0].event_list[0] = &kept;
	cpus[0].event_list[1] = &other;
	EXPECT_EQ(p4_pmu_schedule_events(&cpus[0], 2, assign), -ENOSPC);
	// This template uses another ESCR, so both events fit: the first stays on counter 1 and the
	// second goes to counter 16.
	other.hw.config = p4_pmu_event_map(6);
	ASSERT_EQ(p4_pmu_schedule_events(&cpus[0], 2, assign), 0);
	EXPECT_EQ(assign[0], 1);
	EXPECT_EQ(assign[1], 16);
}

TEST(X86P4, OverflowClearsTheCccrFlag)
{
	fresh();
	x86_pmu_probe p = {};
	p.vendor = X86_VENDOR_INTEL;
	p.family = 15;
	p.misc_enable = 1 << 7;
	ASSERT_EQ(x86_pmu_select(&p), 0);
	Events ev;
	perf_event *e = ev.on(16, p4_pmu_event_map(0));
	perf_event *quiet = ev.on(0, p4_pmu_event_map(4));
	e->hw.sample_period = quiet->hw.sample_period = 50;
	atomic64_set(&e->hw.prev_count, -50);
	atomic64_set(&quiet->hw.prev_count, -50);
	msrs[0x300 + 16] = 7;			// wrapped
	msrs[0x360 + 16] = P4_CCCR_OVF | P4_CCCR_ENABLE;
	// Counters are 40 bits wide, so the top bit is bit 39. This value is 10 short of wrapping and
	// has it set, so the quiet event gives no sample.
	msrs[0x300 + 0] = (1ULL << 40) - 10;	// top bit still set
	regs_frame regs = {};
	EXPECT_EQ(p4_pmu_handle_irq(&regs), 1);
	ASSERT_EQ(samples.size(), 1u);
	EXPECT_EQ(samples[0].event, e);
	EXPECT_EQ(msrs[0x360 + 16] & P4_CCCR_OVF, 0u);
	// From -50 to 7 is 57 events.
	EXPECT_EQ(atomic64_read(&e->count), 57);
	EXPECT_EQ(pmis, 1);
}

} // namespace
