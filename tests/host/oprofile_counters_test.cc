// The profiler's AMD and P6 counter models over a simulated MSR bank:
// set-up, overflow checks and registers another user holds.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "arch/x86/oprofile/op_x86_model.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "vorix/oprofile.h"

op_x86_model_spec op_p4_spec, op_p4_ht2_spec;

namespace {
std::map<u32, u64> msrs;
std::set<unsigned> held;	// registers the watchdog holds
std::set<unsigned> ours;
std::vector<unsigned long> sampled;
int unmasks;
} // namespace

extern "C" int host_rdmsr(uint32_t msr, uint64_t *val, bool, uint32_t)
{
	*val = msrs.count(msr) ? msrs[msr] : 0;
	return 0;
}
extern "C" int host_wrmsr(uint32_t msr, uint64_t val, bool, uint32_t)
{
	EXPECT_NE(msr, 0u) << "a register that was never reserved is written";
	msrs[msr] = val;
	return 0;
}
extern "C" int reserve_perfctr_nmi(unsigned int msr) { return !held.count(msr) && ours.insert(msr).second; }
extern "C" int reserve_evntsel_nmi(unsigned int msr) { return !held.count(msr) && ours.insert(msr).second; }
extern "C" void release_perfctr_nmi(unsigned int msr) { ours.erase(msr); }
extern "C" void release_evntsel_nmi(unsigned int msr) { ours.erase(msr); }
extern "C" void oprofile_add_sample(regs_frame *, unsigned long event) { sampled.push_back(event); }
extern "C" void op_x86_unmask_lvtpc(void) { unmasks++; }

namespace {

struct Model {
	op_x86_model_spec *spec;
	unsigned ctr0, sel0, top;	// counter and control bases, overflow bit
};

TEST(OprofileCounters, SetupCheckAndHeldRegisters)
{
	const Model models[] = {{&op_amd_spec, 0xc0010004u, 0xc0010000u, 31}, {&op_ppro_spec, 0xc1u, 0x186u, 31}};
	for (const Model &m : models) {
		SCOPED_TRACE(m.ctr0);
		msrs.clear(), held.clear(), ours.clear(), sampled.clear(), unmasks = 0;
		for (auto &c : counter_config)
			c = {};
		// Counter 1's control belongs to someone else.
		held.insert(m.sel0 + 1);
		msrs[m.sel0] = 1ULL << 21;	// a reserved bit kept across set-up
		counter_config[0] = {1000, 1, 0x1c0, 1, 1, 0x0f};
		counter_config[1] = {500, 1, 0xc0, 1, 1, 0};
		op_saved_msr ctrs[4] = {}, ctls[4] = {};
		op_msrs regs = {ctrs, ctls};
		m.spec->fill_in_addresses(&regs);
		EXPECT_EQ(ctls[1].addr, 0u);
		m.spec->setup_ctrs(m.spec, &regs);
		EXPECT_EQ(msrs[m.ctr0], -1000ULL);
		u64 want = (1ULL << 21) | op_x86_get_ctrl(m.spec, &counter_config[0]);
		EXPECT_EQ(msrs[m.sel0], want);
		EXPECT_EQ(msrs[m.ctr0 + 1], ~0ULL) << "an idle counter is parked full";
		m.spec->start(&regs);
		EXPECT_EQ(msrs[m.sel0], want | (1ULL << 22));
		// Counter 0 wrapped (top bit clear), counter 1 is idle.
		msrs[m.ctr0] = 3;
		msrs[m.ctr0 + 1] = 3;
		EXPECT_EQ(m.spec->check_ctrs(nullptr, &regs), 1);
		EXPECT_EQ(sampled, std::vector<unsigned long>{0});
		EXPECT_EQ(msrs[m.ctr0], -1000ULL) << "reloaded";
		msrs[m.ctr0] = 1ULL << m.top;
		(void)m.spec->check_ctrs(nullptr, &regs);
		EXPECT_EQ(sampled.size(), 1u) << "still counting";
		m.spec->stop(&regs);
		EXPECT_EQ(msrs[m.sel0], want);
		// A counter left disabled keeps nothing of an earlier user's control.
		counter_config[0].enabled = 0;
		msrs[m.sel0] = (1ULL << 21) | (1ULL << 22) | (1ULL << 20) | 0x76;
		m.spec->setup_ctrs(m.spec, &regs);
		EXPECT_EQ(msrs[m.sel0], 1ULL << 21);
		m.spec->start(&regs);
		EXPECT_EQ(msrs[m.sel0], 1ULL << 21);
		m.spec->shutdown(&regs);
		EXPECT_TRUE(ours.empty());
	}
	EXPECT_GT(unmasks, 0) << "the P6 check lets the APIC entry deliver again";
}

} // namespace
