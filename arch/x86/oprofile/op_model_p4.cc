// NetBurst counters for the profiler: each counter is driven through a
// CCCR and counts the event an ESCR selects; two hyper-threads split the
// counters and the ESCRs between them.
#include "arch/x86/oprofile/op_x86_model.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "vorix/oprofile.h"
#include "vorix/printk.h"

// Drives the NetBurst counters for two model tables, one with eight counters for a single thread
// and one with four for each of two threads. Both use the same functions, which read their sizes
// from op_model and pick a thread's registers with op_p4_get_stagger. Addresses are reserved
// first, then setup looks up each event's ESCR and loads the counter with its negated count, and
// start and stop flip the CCCR enable bit. Each check samples and reloads the overflowed counters.
// Setup fills reset_value, and a zero there makes check, start and stop pass the counter by.
#define NUM_EVENTS 39
#define NUM_COUNTERS_NON_HT 8
#define NUM_ESCRS_NON_HT 45
#define NUM_CCCRS_NON_HT 18
#define NUM_CONTROLS_NON_HT (NUM_ESCRS_NON_HT + NUM_CCCRS_NON_HT)
#define NUM_COUNTERS_HT2 4
#define NUM_ESCRS_HT2 23
#define NUM_CCCRS_HT2 9
#define NUM_CONTROLS_HT2 (NUM_ESCRS_HT2 + NUM_CCCRS_HT2)

#define MSR_P4_BSU_ESCR0 0x3a0u
#define MSR_P4_BSU_ESCR1 0x3a1u
#define MSR_P4_IQ_ESCR0 0x3bau
#define MSR_P4_IQ_ESCR1 0x3bbu
#define MSR_P4_RAT_ESCR0 0x3bcu
#define MSR_P4_SSU_ESCR0 0x3beu
#define MSR_P4_MS_ESCR0 0x3c0u
#define MSR_P4_TC_ESCR1 0x3c5u
#define MSR_P4_IX_ESCR0 0x3c8u
#define MSR_P4_CRU_ESCR3 0x3cdu
#define MSR_P4_CRU_ESCR4 0x3e0u
#define MSR_P4_CRU_ESCR5 0x3e1u

#define ESCR_RESERVED_BITS 0x80000003u
#define CCCR_RESERVED_BITS 0x38030fffu
#define CCCR_REQUIRED_BITS 0x00030000u
#define CCCR_ENABLE (1u << 12)
#define CCCR_PMI_OVF_0 (1u << 26)
#define CCCR_PMI_OVF_1 (1u << 27)
#define CCCR_OVF (1u << 31)
#define OP_CTR_OVERFLOW (1ULL << 31)

namespace {

// virt_counter is a one-bit mask of the entry's own index, so entry 5 holds 0x20.
struct p4_counter_binding {
	int virt_counter;
	unsigned int counter_address;
	unsigned int cccr_address;
};

// Where an event can be counted: each binding pairs a counter mask with the ESCR that feeds it. A
// mask of 0 marks an unused binding and matches no counter.
struct p4_event_binding {
	unsigned escr_select;
	unsigned event_select;
	struct {
		int virt_counter;	/* mask over p4_counters */
		unsigned int escr_address;
	} bindings[2];
};

// Entries 0 to 3 serve the first thread and 4 to 7 the second, so the order matters to virt_ctr.
// Each CCCR lies 0x60 above its counter.
constexpr p4_counter_binding p4_counters[NUM_COUNTERS_NON_HT] = {
	{0x01, 0x300, 0x360}, {0x02, 0x304, 0x364}, {0x04, 0x308, 0x368}, {0x08, 0x310, 0x370},
	{0x10, 0x302, 0x362}, {0x20, 0x306, 0x366}, {0x40, 0x30a, 0x36a}, {0x80, 0x311, 0x371},
};

// Indexed by event code minus 1. Some events have a single binding: 13 runs on counter 0 alone and
// 14 on counter 4 alone, so with two threads each of these is available to one thread only.
constexpr p4_event_binding p4_events[NUM_EVENTS] = {
	{5, 0x06, {{0x08, 0x3cc}, {0x80, 0x3cd}}},	/* 1 */
	{4, 0x03, {{0x08, 0x3b8}, {0x80, 0x3b9}}},
	{1, 0x01, {{0x02, 0x3c4}, {0x20, 0x3c5}}},
	{0, 0x03, {{0x01, 0x3b2}, {0x10, 0x3b3}}},
	{3, 0x18, {{0x01, 0x3b6}, {0x10, 0x3b7}}},	/* 5 */
	{5, 0x02, {{0x04, 0x3a8}, {0x40, 0x3a9}}},
	{2, 0x08, {{0x04, 0x3ae}, {0x40, 0x3af}}},
	{2, 0x04, {{0x04, 0x3ae}, {0x40, 0x3af}}},
	{2, 0x05, {{0x04, 0x3ae}, {0x40, 0x3af}}},
	{2, 0x03, {{0x01, 0x3aa}, {0x10, 0x3ab}}},	/* 10 */
	{4, 0x01, {{0x01, 0x3ac}, {0x10, 0x3ad}}},
	{7, 0x0c, {{0x01, 0x3a0}, {0x10, 0x3a1}}},
	{6, 0x03, {{0x01, 0x3a2}, {0, 0}}},
	{6, 0x1a, {{0x10, 0x3a3}, {0, 0}}},
	{6, 0x17, {{0x01, 0x3a2}, {0x10, 0x3a3}}},	/* 15 */
	{7, 0x05, {{0x01, 0x3a0}, {0, 0}}},
	{7, 0x06, {{0x10, 0x3a1}, {0, 0}}},
	{5, 0x03, {{0x08, 0x3cc}, {0x80, 0x3cd}}},
	{1, 0x34, {{0x04, 0x3a4}, {0x40, 0x3a5}}},
	{1, 0x08, {{0x04, 0x3a4}, {0x40, 0x3a5}}},	/* 20 */
	{1, 0x0c, {{0x04, 0x3a4}, {0x40, 0x3a5}}},
	{1, 0x0a, {{0x04, 0x3a4}, {0x40, 0x3a5}}},
	{1, 0x0e, {{0x04, 0x3a4}, {0x40, 0x3a5}}},
	{1, 0x02, {{0x04, 0x3a4}, {0x40, 0x3a5}}},
	{1, 0x1a, {{0x04, 0x3a4}, {0x40, 0x3a5}}},	/* 25 */
	{1, 0x04, {{0x04, 0x3a4}, {0x40, 0x3a5}}},
	{1, 0x2e, {{0x04, 0x3a4}, {0x40, 0x3a5}}},
	{5, 0x02, {{0x08, 0x3cc}, {0x80, 0x3cd}}},
	{6, 0x13, {{0x01, 0x3a2}, {0x10, 0x3a3}}},
	{0, 0x05, {{0x02, 0x3c0}, {0x20, 0x3c1}}},	/* 30 */
	{0, 0x09, {{0x02, 0x3c0}, {0x20, 0x3c1}}},
	{5, 0x08, {{0x08, 0x3cc}, {0x80, 0x3cd}}},
	{5, 0x0c, {{0x08, 0x3cc}, {0x80, 0x3cd}}},
	{5, 0x09, {{0x08, 0x3cc}, {0x80, 0x3cd}}},
	{4, 0x02, {{0x08, 0x3b8}, {0x80, 0x3b9}}},	/* 35 */
	{4, 0x01, {{0x08, 0x3b8}, {0x80, 0x3b9}}},
	{2, 0x02, {{0x08, 0x3bc}, {0x80, 0x3bd}}},
	{2, 0x05, {{0x02, 0x3c2}, {0x20, 0x3c3}}},
	{2, 0x04, {{0x02, 0x3c2}, {0x20, 0x3c3}}},	/* 39 */
};

unsigned long reset_value[NUM_COUNTERS_NON_HT];

// Sizes come from op_model, so it must point at one of the two P4 tables before any function here
// runs.
unsigned int num_counters(void) { return op_model->num_counters; }
unsigned int num_controls(void) { return op_model->num_controls; }
bool two_threads(void) { return num_counters() == NUM_COUNTERS_HT2; }
// The counter of this thread's i-th: the upper half on the second thread.
unsigned int virt_ctr(int stag, unsigned int i) { return i + num_counters() * (unsigned)stag; }
// With two threads the ESCRs alternate between them.
unsigned int addr_increment(void) { return two_threads() ? 2 : 1; }

// A slot beyond the table is ignored, and a failed reservation leaves its slot at 0. Callers
// advance i either way, so a failure does not shift later ESCRs.
void reserve_escr(op_msrs *msrs, unsigned int i, unsigned int addr)
{
	if (i < num_controls() && reserve_evntsel_nmi(addr))
		msrs->controls[i].addr = addr;
}

// Lays out controls as CCCRs in the first num_counters slots and ESCRs after them; setup and
// shutdown depend on that split. With one thread and the IQ ESCRs present, the ESCRs take 45
// slots, 8 to 52, and the rest stay 0.
void p4_fill_in_addresses(op_msrs *msrs)
{
	int stag = op_p4_get_stagger();
	unsigned int i, addr;
	for (i = 0; i < num_controls(); ++i)
		msrs->controls[i].addr = 0;
	for (i = 0; i < num_counters(); ++i) {
		msrs->counters[i].addr = 0;
		const p4_counter_binding *b = &p4_counters[virt_ctr(stag, i)];
		if (reserve_perfctr_nmi(b->counter_address)) {
			msrs->counters[i].addr = b->counter_address;
			// The CCCR has no reservation of its own: it is taken along with its counter, so a
			// nonzero address here also means the counter is held.
			msrs->controls[i].addr = b->cccr_address;
		}
	}
	i = num_counters();
	for (addr = MSR_P4_BSU_ESCR0 + (unsigned)stag; addr < MSR_P4_IQ_ESCR0; ++i, addr += addr_increment())
		reserve_escr(msrs, i, addr);
	// Models without the IQ ESCRs take the first BSU pair a second time.
	if (op_probe_model >= 3) {
		for (addr = MSR_P4_BSU_ESCR0 + (unsigned)stag; addr <= MSR_P4_BSU_ESCR1; ++i, addr += addr_increment())
			reserve_escr(msrs, i, addr);
	} else {
		for (addr = MSR_P4_IQ_ESCR0 + (unsigned)stag; addr <= MSR_P4_IQ_ESCR1; ++i, addr += addr_increment())
			reserve_escr(msrs, i, addr);
	}
	for (addr = MSR_P4_RAT_ESCR0 + (unsigned)stag; addr <= MSR_P4_SSU_ESCR0; ++i, addr += addr_increment())
		reserve_escr(msrs, i, addr);
	for (addr = MSR_P4_MS_ESCR0 + (unsigned)stag; addr <= MSR_P4_TC_ESCR1; ++i, addr += addr_increment())
		reserve_escr(msrs, i, addr);
	for (addr = MSR_P4_IX_ESCR0 + (unsigned)stag; addr <= MSR_P4_CRU_ESCR3; ++i, addr += addr_increment())
		reserve_escr(msrs, i, addr);
	if (!two_threads()) {
		reserve_escr(msrs, i, MSR_P4_CRU_ESCR5);
		i++;
		reserve_escr(msrs, i, MSR_P4_CRU_ESCR4);
	} else if (stag == 0) {
		reserve_escr(msrs, i, MSR_P4_CRU_ESCR4);
	} else if (i + 1 < num_controls() && reserve_evntsel_nmi(MSR_P4_CRU_ESCR5)) {
		// The second thread finds only 0x3bd in the RAT to SSU range where the first finds 0x3bc
		// and 0x3be. Naming this ESCR twice brings both threads to 23 slots; shutdown must then
		// release it once.
		msrs->controls[i].addr = MSR_P4_CRU_ESCR5;
		msrs->controls[i + 1].addr = MSR_P4_CRU_ESCR5;
	}
}

// Finds the binding whose mask contains this thread's counter, then programs its ESCR and CCCR.
// Counter 2 on the second thread is entry 6, mask 0x40, so event 6 uses ESCR 0x3a9. The enable bit
// is left to p4_start.
void pmc_setup_one_p4_counter(unsigned int ctr)
{
	int stag = op_p4_get_stagger();
	const op_counter_config *cc = &counter_config[ctr];
	if (cc->event == 0 || cc->event > NUM_EVENTS) {
		printk(KERN_ERR "oprofile: P4 event code 0x%lx out of range\n", cc->event);
		return;
	}
	const p4_event_binding *ev = &p4_events[cc->event - 1];
	int counter_bit = 1 << virt_ctr(stag, ctr);
	unsigned int cccr_addr = p4_counters[virt_ctr(stag, ctr)].cccr_address;
	for (const auto &b : ev->bindings) {
		if (!(b.virt_counter & counter_bit))
			continue;
		u64 escr;
		rdmsrl(b.escr_address, escr);
		u32 lo = (u32)escr & ESCR_RESERVED_BITS;
		// Each thread has its own user and kernel bits in the ESCR: 2 and 3 for the first, 0 and 1
		// for the second.
		if (stag == 0)
			lo |= (cc->user ? 1u << 2 : 0) | (cc->kernel ? 1u << 3 : 0);
		else
			lo |= (cc->user ? 1u << 0 : 0) | (cc->kernel ? 1u << 1 : 0);
		lo |= (ev->event_select & 0x3f) << 25;
		lo |= ((u32)cc->unit_mask & 0xffff) << 9;
		wrmsrl(b.escr_address, (escr & ~0xffffffffULL) | lo);
		u64 cccr;
		rdmsrl(cccr_addr, cccr);
		u32 c = ((u32)cccr & CCCR_RESERVED_BITS) | CCCR_REQUIRED_BITS;
		c |= (ev->escr_select & 7) << 13;
		// Routes the overflow interrupt to the thread that owns the counter.
		c |= stag == 0 ? CCCR_PMI_OVF_0 : CCCR_PMI_OVF_1;
		wrmsrl(cccr_addr, (cccr & ~0xffffffffULL) | c);
		return;
	}
	printk(KERN_ERR "oprofile: P4 event code 0x%lx no binding, stag %d ctr %u\n", cc->event, stag, ctr);
}

void p4_setup_ctrs(const op_x86_model_spec *, const op_msrs *msrs)
{
	int stag = op_p4_get_stagger();
	u64 misc;
	rdmsrl(MSR_IA32_MISC_ENABLE, misc);
	// Without this bit the processor offers no performance monitoring, so no counter register is
	// touched.
	if (!(misc & (1u << 7))) {
		printk(KERN_ERR "oprofile: P4 PMC not available\n");
		return;
	}
	for (unsigned i = 0; i < num_counters(); i++) {
		if (!msrs->controls[i].addr)
			continue;
		// The mask drops the enable bit, the old ESCR selection and the overflow flag, so counters
		// are stopped before their ESCRs change.
		unsigned int a = p4_counters[virt_ctr(stag, i)].cccr_address;
		u64 v;
		rdmsrl(a, v);
		wrmsrl(a, (v & ~0xffffffffULL) | (((u32)v & CCCR_RESERVED_BITS) | CCCR_REQUIRED_BITS));
	}
	// Zeroing matters because ESCR_RESERVED_BITS keeps bits 0 and 1, and a stale user or kernel
	// bit of the second thread would otherwise survive the later OR.
	for (unsigned i = num_counters(); i < num_controls(); i++)
		if (msrs->controls[i].addr)
			wrmsrl(msrs->controls[i].addr, 0);
	for (unsigned i = 0; i < num_counters(); ++i) {
		if (counter_config[i].enabled && msrs->controls[i].addr) {
			reset_value[i] = counter_config[i].count;
			pmc_setup_one_p4_counter(i);
			wrmsrl(p4_counters[virt_ctr(stag, i)].counter_address, -(u64)counter_config[i].count);
		} else {
			reset_value[i] = 0;
		}
	}
}

// Relies on setup for reset_value and returns 1 even if no counter had overflowed.
int p4_check_ctrs(regs_frame *regs, const op_msrs *)
{
	int stag = op_p4_get_stagger();
	for (unsigned i = 0; i < num_counters(); ++i) {
		if (!reset_value[i])
			continue;
		const p4_counter_binding *b = &p4_counters[virt_ctr(stag, i)];
		u64 cccr, ctr;
		rdmsrl(b->cccr_address, cccr);
		rdmsrl(b->counter_address, ctr);
		// Either sign counts as an overflow: the CCCR flag, or bit 31 clear. A counter loaded with
		// minus 100000 keeps bit 31 set until it wraps.
		if (!(cccr & CCCR_OVF) && (ctr & OP_CTR_OVERFLOW))
			continue;
		oprofile_add_sample(regs, i);
		wrmsrl(b->counter_address, -(u64)reset_value[i]);
		// The overflow flag stays set until written back as 0; left alone, it would make the next
		// check count another sample.
		wrmsrl(b->cccr_address, cccr & ~(u64)CCCR_OVF);
		// The first reload is sometimes lost.
		wrmsrl(b->counter_address, -(u64)reset_value[i]);
	}
	op_x86_unmask_lvtpc();
	return 1;
}

// Changes only the enable bit, keeping the event selection, so stop and start can alternate
// without another setup.
void p4_set_enable(bool on)
{
	int stag = op_p4_get_stagger();
	for (unsigned i = 0; i < num_counters(); ++i) {
		if (!reset_value[i])
			continue;
		unsigned int a = p4_counters[virt_ctr(stag, i)].cccr_address;
		u64 v;
		rdmsrl(a, v);
		wrmsrl(a, on ? v | CCCR_ENABLE : v & ~(u64)CCCR_ENABLE);
	}
}

void p4_start(const op_msrs *) { p4_set_enable(true); }
void p4_stop(const op_msrs *) { p4_set_enable(false); }

void p4_shutdown(const op_msrs *msrs)
{
	for (unsigned i = 0; i < num_counters(); ++i) {
		if (msrs->counters[i].addr)
			release_perfctr_nmi(msrs->counters[i].addr);
		// From here on check, start and stop leave this counter alone until the next setup.
		reset_value[i] = 0;
	}
	// Some ESCRs are named twice; each was reserved once.
	for (unsigned i = num_counters(); i < num_controls(); ++i) {
		unsigned int a = msrs->controls[i].addr;
		if (!a)
			continue;
		bool seen = false;
		// Only the first slot holding an address releases it.
		for (unsigned j = num_counters(); j < i; ++j)
			seen |= msrs->controls[j].addr == a;
		if (!seen)
			release_evntsel_nmi(a);
	}
}

}  // namespace

op_x86_model_spec op_p4_spec = {
	.num_counters = NUM_COUNTERS_NON_HT,
	.num_controls = NUM_CONTROLS_NON_HT,
	.num_virt_counters = 0,
	.reserved = 0,
	.event_mask = 0xff,
	.init = nullptr,
	.exit = nullptr,
	.fill_in_addresses = p4_fill_in_addresses,
	.setup_ctrs = p4_setup_ctrs,
	.check_ctrs = p4_check_ctrs,
	.start = p4_start,
	.stop = p4_stop,
	.shutdown = p4_shutdown,
};

// Half of each resource for each thread; the count of 4 is also what makes two_threads true.
op_x86_model_spec op_p4_ht2_spec = {
	.num_counters = NUM_COUNTERS_HT2,
	.num_controls = NUM_CONTROLS_HT2,
	.num_virt_counters = 0,
	.reserved = 0,
	.event_mask = 0xff,
	.init = nullptr,
	.exit = nullptr,
	.fill_in_addresses = p4_fill_in_addresses,
	.setup_ctrs = p4_setup_ctrs,
	.check_ctrs = p4_check_ctrs,
	.start = p4_start,
	.stop = p4_stop,
	.shutdown = p4_shutdown,
};
