// The local APIC's register-level set-up over a simulated register page:
// the probe, the stale-interrupt drain, LINT0/LINT1 per processor, the
// clearing by max LVT, the way back to virtual wire, suspend and resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "asm/apic.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/irq_vectors.h"
#include "asm/msr.h"
#include "asm/percpu.h"
#include "asm/x86_init.h"
#include "host_support.h"
#include "vorix/clockchips.h"

extern "C" int host_cpu;
extern "C" unsigned int cpu_khz;
extern "C" unsigned long host_eflags;
extern "C" void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen);
DECLARE_PER_CPU(clockevent, lapic_events);

// The APIC base MSR, the only one the resume path touches.
static u64 apic_base_msr;
extern "C" int host_rdmsr(u32 msr, u64 *val, bool, u32)
{
	*val = msr == MSR_IA32_APICBASE ? apic_base_msr : 0;
	return msr == MSR_IA32_APICBASE ? 0 : -EIO;
}
extern "C" int host_wrmsr(u32 msr, u64 val, bool, u32)
{
	if (msr != MSR_IA32_APICBASE)
		return -EIO;
	apic_base_msr = val;
	return 0;
}

namespace {

struct fake_lapic {
	u32 reg[1024 / 4 * 4];	/* 4 KiB page, one word per 16-byte slot used */
	std::vector<std::pair<u32, u32>> writes;
	unsigned eois;
	bool lvr_writable;
	bool id_writable = true;
	bool off_without_msr_enable;	/* reads nothing while globally off */
};
fake_lapic L;

u32 &slot(u32 reg) { return L.reg[reg / 16]; }

u32 fake_read(u32 reg)
{
	if (L.off_without_msr_enable && !(apic_base_msr & MSR_IA32_APICBASE_ENABLE))
		return 0;
	return slot(reg);
}
void fake_write(u32 reg, u32 v)
{
	L.writes.push_back({reg, v});
	if (reg == APIC_EOI) {
		L.eois++;
		// Clear the highest in-service bit, like the hardware.
		for (int i = 7; i >= 0; i--) {
			u32 &w = slot(APIC_ISR + i * 0x10);
			if (w) {
				w &= ~(1u << (31 - __builtin_clz(w)));
				break;
			}
		}
		return;
	}
	if (reg == APIC_LVR && !L.lvr_writable)
		return;
	if (reg == APIC_ID && !L.id_writable)
		return;
	slot(reg) = v;
}
unsigned int fake_get_apic_id(unsigned long x) { return (unsigned)(x >> 24) & 0xff; }
int fake_registered(void) { return 1; }
void fake_init_ldr(void) {}

struct apic fake = {};

bool written(u32 reg)
{
	for (auto &w : L.writes)
		if (w.first == reg)
			return true;
	return false;
}

class Lapic : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(L.reg, 0, sizeof(L.reg));
		L.writes.clear();
		L.eois = 0;
		L.lvr_writable = false;
		L.id_writable = true;
		L.off_without_msr_enable = false;
		fake.read = fake_read;
		fake.write = fake_write;
		fake.get_apic_id = fake_get_apic_id;
		fake.apic_id_registered = fake_registered;
		fake.init_apic_ldr = fake_init_ldr;
		fake.apic_id_mask = 0xFFUL << 24;
		apic = &fake;
		slot(APIC_LVR) = 0x00050014;	/* version 0x14, max LVT 5 */
		apic_phys = APIC_DEFAULT_PHYS_BASE;
		disable_apic = 0;
		pic_mode = 0;
		host_cpu = 0;
		host_log_take();
	}
};

TEST_F(Lapic, ProbeRejectsWhatIsNotAnApic)
{
	EXPECT_EQ(verify_local_APIC(), 1);
	EXPECT_EQ(slot(APIC_ID), 0u) << "the ID is written back";

	L.lvr_writable = true;	/* a writable version register: not an APIC */
	EXPECT_EQ(verify_local_APIC(), 0);
	SetUp();
	for (u32 lvr : {0x00050000u, 0x000500ffu, 0x00010014u}) {
		slot(APIC_LVR) = lvr;
		EXPECT_EQ(verify_local_APIC(), 0) << std::hex << lvr;
	}
	SetUp();
	L.id_writable = false;
	EXPECT_EQ(verify_local_APIC(), 0);
}

TEST_F(Lapic, DrainStopsAfter257Eois)
{
	cpu_khz = 1000;
	// More than 256 vectors left in service: the 8 words hold 256, and
	// every drained word refills.
	for (int i = 0; i < 8; i++)
		slot(APIC_ISR + i * 0x10) = 0xffffffff;
	slot(APIC_IRR) = 1;
	struct apic *saved = apic;
	static auto refill_write = [](u32 reg, u32 v) {
		fake_write(reg, v);
		if (reg == APIC_EOI && L.eois == 256)
			slot(APIC_ISR + 7 * 0x10) = 0xffffffff;
	};
	fake.write = [](u32 reg, u32 v) { refill_write(reg, v); };
	setup_local_APIC();
	apic = saved;
	EXPECT_EQ(L.eois, 257u);
	EXPECT_NE(host_log_take().find("LAPIC pending interrupts after 257 EOI\n"), std::string::npos);
	// The set-up went on: the APIC is enabled with the spurious vector.
	EXPECT_EQ(slot(APIC_SPIV) & 0x1ff, 0x1ffu);
}

// Every vector left in service is ended, top word and top bit first; the
// drain repeats while requests wait (they cannot be taken with interrupts
// off) until the budget is spent, then warns and goes on.
TEST_F(Lapic, DrainEndsEveryStaleVectorAndGivesUpOnStuckRequests)
{
	static unsigned irr_reads;
	// Without a TSC the budget is a count of passes.
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
	const struct {
		u32 irr_timer_word;
		unsigned khz, passes;
		bool warns;
	} cases[] = {
		{0, 3, 1, false},
		{1u << 15, 3, 3, true},	/* the timer's request never leaves */
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.passes);
		SetUp();
		fake.read = [](u32 reg) {
			if (reg >= APIC_IRR && reg < APIC_IRR + 0x80)
				irr_reads++;
			return fake_read(reg);
		};
		irr_reads = 0;
		cpu_khz = c.khz;
		slot(APIC_ISR + 0x70) = 1u << 15;	/* 0xef */
		slot(APIC_ISR + 0x10) = 1u << 17;	/* 0x31 */
		slot(APIC_IRR + 0x70) = c.irr_timer_word;
		setup_local_APIC();
		EXPECT_EQ(L.eois, 2u);
		for (int i = 0; i < 8; i++)
			EXPECT_EQ(slot(APIC_ISR + i * 0x10), 0u) << i;
		EXPECT_EQ(irr_reads, 8 * c.passes);
		EXPECT_EQ(host_log_take().find("<warning>") != std::string::npos, c.warns);
		EXPECT_EQ(slot(APIC_SPIV) & 0x1ff, 0x1ffu);
	}
	fake.read = fake_read;
}

TEST_F(Lapic, Lint0AndLint1PerProcessor)
{
	struct {
		int cpu, pic, lint0_masked;
		u32 lint0, lint1;
	} cases[] = {
		{0, 0, 0, 0x700, 0x400},	/* firmware left LINT0 open */
		{0, 0, 1, 0x10700, 0x400},
		{0, 1, 1, 0x700, 0x400},	/* PIC mode: ExtINT even if masked */
		{1, 1, 0, 0x10700, 0x10400},
	};
	for (auto &c : cases) {
		SetUp();
		host_cpu = c.cpu;
		pic_mode = c.pic;
		slot(APIC_LVT0) = c.lint0_masked ? APIC_LVT_MASKED : 0;
		slot(APIC_TASKPRI) = 0xff;
		setup_local_APIC();
		EXPECT_EQ(slot(APIC_LVT0), c.lint0) << c.cpu << c.pic << c.lint0_masked;
		EXPECT_EQ(slot(APIC_LVT1), c.lint1) << c.cpu << c.pic << c.lint0_masked;
		EXPECT_EQ(slot(APIC_TASKPRI) & 0xff, 0u);
	}
}

TEST_F(Lapic, ClearingFollowsMaxLvt)
{
	slot(APIC_LVR) = 0x00030014;	/* max LVT 3 */
	clear_local_APIC();
	EXPECT_FALSE(written(APIC_LVTPC));
	EXPECT_FALSE(written(APIC_LVTTHMR));
	EXPECT_FALSE(written(APIC_LVTCMCI));
	EXPECT_FALSE(written(APIC_ESR));
	EXPECT_EQ(slot(APIC_LVTERR), APIC_LVT_MASKED);
	EXPECT_EQ(slot(APIC_LVT0), APIC_LVT_MASKED);

	// A CMCI entry already masked is left alone.
	SetUp();
	slot(APIC_LVR) = 0x00060014;
	slot(APIC_LVTCMCI) = APIC_LVT_MASKED | 0xf9;
	clear_local_APIC();
	EXPECT_FALSE(written(APIC_LVTCMCI));
	EXPECT_TRUE(written(APIC_ESR));

	// Nothing happens while no page is mapped.
	SetUp();
	apic_phys = 0;
	clear_local_APIC();
	EXPECT_TRUE(L.writes.empty());
}

TEST_F(Lapic, BackToVirtualWire)
{
	slot(APIC_LVT0) = 0x00010000;
	disconnect_bsp_APIC(0);
	EXPECT_EQ(slot(APIC_LVT0), 0x00005700u);
	EXPECT_EQ(slot(APIC_SPIV) & 0x1ff, 0x10fu);
	EXPECT_EQ(slot(APIC_LVT1) & 0x1f700, 0x5400u);

	slot(APIC_LVT0) = 0x00010000;
	disconnect_bsp_APIC(1);
	EXPECT_EQ(slot(APIC_LVT0), 0x00010000u);
}

// The end of the set-up unmasks the error vector between two ESR
// latches (only an APIC with more than 3 LVT entries has a writable ESR)
// and lets suspend and resume act.
TEST_F(Lapic, EndOfSetUpEnablesTheErrorVector)
{
	const struct {
		int disable_esr;
		u32 lvr;
		unsigned esr_writes;
		u32 lvterr;
		const char *log;
	} cases[] = {
		{0, 0x00050014, 2, 0xfe, ""},
		{0, 0x00030014, 0, 0xfe, ""},
		{1, 0x00050014, 0, APIC_LVT_MASKED, "<6>Leaving ESR disabled.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.lvr);
		SetUp();
		fake.disable_esr = c.disable_esr;
		slot(APIC_LVR) = c.lvr;
		slot(APIC_LVTERR) = APIC_LVT_MASKED;
		apic_pm_state.active = 0;
		end_local_APIC_setup();
		unsigned esr_writes = 0;
		for (auto &w : L.writes)
			esr_writes += w.first == APIC_ESR;
		EXPECT_EQ(esr_writes, c.esr_writes);
		EXPECT_EQ(slot(APIC_LVTERR), c.lvterr);
		EXPECT_EQ(host_log_take(), c.log);
		EXPECT_EQ(apic_pm_state.active, 1);
	}
	fake.disable_esr = 0;
}

// Suspend saves the registers and turns the APIC off; resume re-enables
// it at the firmware's address and puts every saved register back, the
// error vector last.
TEST_F(Lapic, SuspendAndResumeRoundTrip)
{
	const std::pair<u32, u32> regs[] = {
		{APIC_ID, 0x03000000},	 {APIC_TASKPRI, 0x20}, {APIC_LDR, 0x08000000},
		{APIC_DFR, 0xffffffff},	 {APIC_SPIV, 0x1ff},   {APIC_LVTT, 0x200ef},
		{APIC_LVTPC, 0x400},	 {APIC_LVT0, 0x700},   {APIC_LVT1, 0x400},
		{APIC_LVTERR, 0xfe},	 {APIC_TMICT, 0x1234}, {APIC_TDCR, 0x3},
		{APIC_LVTTHMR, 0x100fa},
	};
	for (auto &r : regs)
		slot(r.first) = r.second;
	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
	apic_pm_state.active = 1;
	apic_base_msr = 0x00000001fee00900ULL;
	L.off_without_msr_enable = true;
	EXPECT_EQ(lapic_suspend(nullptr, 0), 0);
	EXPECT_EQ(slot(APIC_SPIV) & APIC_SPIV_APIC_ENABLED, 0u);
	EXPECT_EQ(slot(APIC_LVTT), APIC_LVT_MASKED);

	// Asleep the APIC lost its base and its global enable: until the MSR
	// turns it back on, not even its version register can be read.
	apic_base_msr = 0x0000000112345100ULL;
	L.writes.clear();
	EXPECT_EQ(lapic_resume(nullptr), 0);
	EXPECT_EQ(apic_base_msr, 0x00000001fee00900ULL);
	for (auto &r : regs)
		EXPECT_EQ(slot(r.first), r.second) << std::hex << r.first;
	ASSERT_GE(L.writes.size(), 3u);
	EXPECT_EQ(L.writes.front(), std::make_pair((u32)APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED));
	auto last_err = std::find_if(L.writes.rbegin(), L.writes.rend(),
				     [](auto &w) { return w.first == APIC_LVTERR; });
	EXPECT_EQ(last_err.base() - L.writes.begin(), (long)L.writes.size() - 1) << "then one ESR latch";
	apic_pm_state.active = 0;
}

// The boot processor's ID comes from the ID register, with an APIC mapped
// at the default address or, without one, from the dummies (ID 0).
TEST_F(Lapic, MappingFixesTheBootProcessorId)
{
	const struct {
		bool has_apic;
		u32 id_reg;
		int boot_id;
		int version;
		unsigned long phys;
		const char *log;
	} cases[] = {
		{true, 0x03000000, 3, 0x14, APIC_DEFAULT_PHYS_BASE, ""},
		{false, 0x03000000, 0, 0, 0, "<6>No local APIC present\n<6>APIC: disable apic facility\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.has_apic);
		SetUp();
		if (c.has_apic)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
		smp_found_config = 0;
		apic_phys = 0;
		mp_lapic_addr = 0;
		boot_cpu_physical_apicid = -1;
		apic_version[0] = apic_version[3] = -1;
		slot(APIC_ID) = c.id_reg;
		init_apic_mappings();
		EXPECT_EQ(boot_cpu_physical_apicid, c.boot_id);
		EXPECT_EQ(apic_version[c.boot_id], c.version);
		EXPECT_EQ(apic_phys, c.phys);
		EXPECT_EQ(apic->read == native_apic_read_dummy, !c.has_apic);
		EXPECT_EQ(apic->write == native_apic_write_dummy, !c.has_apic);
		EXPECT_EQ(host_log_take(), c.log);
	}
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	boot_cpu_physical_apicid = -1;
}

// Without SMP bring-up the present map names the boot processor alone,
// whatever its 8-bit APIC ID, and its set-up sees it registered.
TEST_F(Lapic, UniprocessorListsOnlyTheBootProcessor)
{
	static bool registered;
	fake.set_apic_id = [](unsigned int id) { return (unsigned long)id << 24; };
	fake.apic_id_registered = [] {
		registered = physid_isset((int)read_apic_id_reg(), &phys_cpu_present_map);
		return 1;
	};
	x86_init.timers.setup_percpu_clockev = [] {};
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	smp_found_config = 0;
	for (int boot_id : {2, 64, 200}) {
		SCOPED_TRACE(boot_id);
		registered = false;
		physid_set_mask_of_physid(5, &phys_cpu_present_map);
		physid_set(130, &phys_cpu_present_map);
		boot_cpu_physical_apicid = boot_id;
		EXPECT_EQ(APIC_init_uniprocessor(), 0);
		EXPECT_EQ(slot(APIC_ID), (u32)boot_id << 24);
		EXPECT_TRUE(registered);
		for (int id = 0; id < MAX_APICS; id++)
			EXPECT_EQ(physid_isset(id, &phys_cpu_present_map), id == boot_id) << id;
	}
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	boot_cpu_physical_apicid = -1;
	apic_pm_state.active = 0;
	x86_init.timers.setup_percpu_clockev = nullptr;
	phys_cpu_present_map = {};
	host_log_take();
}

// A message written through the driver's ICR operation reaches its own
// destination even when an interrupt handler wants to send one too: the
// handler cannot run between the two writes, it sends once they are done.
TEST_F(Lapic, IcrWriteIsNotSplitByAHandlersSend)
{
	static std::vector<std::pair<u32, u32>> sent;	/* destination, low word */
	static bool handler_pending;
	sent.clear();
	handler_pending = true;
	static auto handler = [] {
		handler_pending = false;
		native_apic_icr_write(RESCHEDULE_VECTOR, 5);
	};
	fake.write = [](u32 reg, u32 v) {
		fake_write(reg, v);
		if (reg == APIC_ICR)
			sent.push_back({slot(APIC_ICR2) >> 24, v});
		if (reg == APIC_ICR2 && handler_pending && (host_eflags & X86_EFLAGS_IF))
			handler();
	};
	host_eflags = X86_EFLAGS_IF;
	native_apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, 3);
	EXPECT_TRUE(host_eflags & X86_EFLAGS_IF);
	if (handler_pending)
		handler();	/* taken once interrupts are back on */
	EXPECT_EQ(sent, (std::vector<std::pair<u32, u32>>{{3, APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT},
							   {5, RESCHEDULE_VECTOR}}));
}

TEST_F(Lapic, ResumeRestoresOnlyAfterSetUp)
{
	apic_pm_state.active = 0;
	EXPECT_EQ(lapic_resume(nullptr), 0);
	EXPECT_TRUE(L.writes.empty());
}

TEST_F(Lapic, TimerDividesBy16WhateverTheDivideRegisterHeld)
{
	const struct {
		u32 tdcr_before;
		int oneshot, irqen;
		u32 lvtt, tdcr, tmict;
	} cases[] = {
		{0x0, 0, 1, 0x200ef, 0x3, 0x1000},
		{0xb, 0, 1, 0x200ef, 0x3, 0x1000},	/* divide-by-1 left behind */
		{0x8, 0, 0, 0x300ef, 0x3, 0x1000},	/* divide-by-32, masked */
		{0xfffffffb, 1, 1, 0xef, 0xfffffff3, 0x77},	/* one-shot: no count */
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.tdcr_before);
		SetUp();
		slot(APIC_TDCR) = c.tdcr_before;
		slot(APIC_TMICT) = 0x77;
		__setup_APIC_LVTT(0x10000, c.oneshot, c.irqen);
		EXPECT_EQ(slot(APIC_LVTT), c.lvtt);
		EXPECT_EQ(slot(APIC_TDCR), c.tdcr);
		EXPECT_EQ(slot(APIC_TMICT), c.tmict);
	}
}

// A timer interrupt ends at the APIC before the tick's work runs, and
// also when it arrives before this processor's timer is set up: an
// in-service timer vector blocks every later tick.
TEST_F(Lapic, TimerInterruptEndsBeforeTheTick)
{
	clockevent *evt = &per_cpu(lapic_events, 0);
	clockevent saved = *evt;
	const u32 timer_isr = APIC_ISR + (LOCAL_TIMER_VECTOR / 32) * 0x10;
	const u32 timer_bit = 1u << (LOCAL_TIMER_VECTOR % 32);
	static unsigned eois_at_tick;
	static bool in_service_at_tick;
	eois_at_tick = 0;
	evt->features = 0;
	evt->event_handler = [](clockevent *) {
		eois_at_tick = L.eois;
		in_service_at_tick = slot(APIC_ISR + 0x70) & (1u << 15);
	};
	slot(timer_isr) = timer_bit;
	smp_apic_timer_interrupt(nullptr);
	EXPECT_EQ(eois_at_tick, 1u);
	EXPECT_FALSE(in_service_at_tick);
	EXPECT_EQ(L.eois, 1u);

	evt->event_handler = nullptr;
	slot(timer_isr) = timer_bit;
	slot(APIC_LVTT) = 0x200ef;
	slot(APIC_TMICT) = 1000;
	host_log_take();
	smp_apic_timer_interrupt(nullptr);
	EXPECT_EQ(L.eois, 2u);
	EXPECT_EQ(slot(timer_isr) & timer_bit, 0u);
	EXPECT_NE(host_log_take().find("Spurious LAPIC timer interrupt on cpu 0\n"), std::string::npos);
	EXPECT_EQ(slot(APIC_LVTT), 0x300efu) << "stopped, vector kept";
	EXPECT_EQ(slot(APIC_TMICT), 0xffffffffu);
	*evt = saved;
}

// The error and spurious vectors: each one in service is ended; a truly
// spurious one (not in service) gets no EOI, which would end another.
TEST_F(Lapic, ErrorAndSpuriousInterruptsEndWhatIsInService)
{
	const u32 top_isr = APIC_ISR + 0x70;
	for (bool in_service : {true, false}) {
		SCOPED_TRACE(in_service);
		SetUp();
		slot(top_isr) = in_service ? 1u << 31 : 0;
		slot(APIC_ISR + 0x60) = 1u << 15;	/* vector 0xcf, interrupted */
		smp_spurious_interrupt(nullptr);
		EXPECT_EQ(L.eois, in_service ? 1u : 0u);
		EXPECT_EQ(slot(top_isr), 0u);
		EXPECT_EQ(slot(APIC_ISR + 0x60), 1u << 15);
		EXPECT_EQ(host_log_take(), "<6>spurious APIC interrupt on CPU#0, should never happen.\n");
	}

	SetUp();
	slot(top_isr) = 1u << 30;	/* the error vector, 0xfe */
	int errs = irq_err_count;
	smp_error_interrupt(nullptr);
	EXPECT_EQ(L.eois, 1u);
	EXPECT_EQ(slot(top_isr), 0u);
	EXPECT_EQ(irq_err_count, errs + 1);
	EXPECT_EQ(host_log_take(), "") << "counted silently";
	// The error status is latched by a write of 0 between two reads.
	ASSERT_FALSE(L.writes.empty());
	EXPECT_EQ(L.writes[0], std::make_pair((u32)APIC_ESR, 0u));
}

}  // namespace

extern "C" {
extern std::vector<std::string> host_ioapic_calls;
extern bool host_ioapic_alloc_fails;
extern const char *host_hypervisor_sig;
extern unsigned int max_physical_apicid;
}

// The extended-mode check masks and restores every routing entry with the
// 8259A masked; the notice is left out only where the extended mode would
// need no remapping.
TEST_F(Lapic, ExtendedModeCheck)
{
	const std::vector<std::string> bracket = {"alloc", "save", "mask8259", "mask",
						  "restore", "unmask8259", "free"};
	const char *notice = "<6>Not enabling x2apic, Intr-remapping init failed.\n";
	const struct {
		const char *sig;
		unsigned max_id;
		bool alloc_fails, x2apic;
		std::vector<std::string> calls;
		std::string log;
	} table[] = {
		{"", 3, false, true, bracket, notice},
		{"KVMKVMKVM", 3, false, true, bracket, ""},
		{"KVMKVMKVM", 256, false, true, bracket, notice},
		{"KVMKVMKVM", 3, false, false, bracket, ""},
		{"", 3, true, true, {"alloc"}, std::string("<3>Allocate ioapic_entries failed\n") + notice},
	};
	for (auto &t : table) {
		SCOPED_TRACE(std::string(t.sig) + " " + std::to_string(t.max_id));
		host_ioapic_calls.clear();
		host_hypervisor_sig = t.sig;
		max_physical_apicid = t.max_id;
		host_ioapic_alloc_fails = t.alloc_fails;
		if (t.x2apic)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
		host_log_take();
		enable_IR_x2apic();
		EXPECT_EQ(host_ioapic_calls, t.calls);
		EXPECT_EQ(host_log_take(), t.log);
	}
	host_ioapic_alloc_fails = false;
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_X2APIC);
}
