// The profiler's counter models on the host: the control value of a
// counter's settings and the choice of model and type string per
// processor.
#include <gtest/gtest.h>

#include "arch/x86/oprofile/op_x86_model.h"
#include "asm/cpuinfo.h"

// Stand-ins for the model descriptors: only their identity and masks
// matter to the choice and the control value.
op_x86_model_spec op_amd_spec = {.num_counters = 4, .num_controls = 4, .event_mask = 0xfff};
op_x86_model_spec op_ppro_spec = {.num_counters = 2, .num_controls = 2, .event_mask = 0xff};
// The counter numbers stay zero here, since the choice test compares just the address of this
// object.
op_x86_model_spec op_arch_perfmon_spec = {.event_mask = 0xff};
op_x86_model_spec op_p4_spec = {.num_counters = 8, .num_controls = 63, .event_mask = 0xff};
op_x86_model_spec op_p4_ht2_spec = {.num_counters = 4, .num_controls = 32, .event_mask = 0xff};

namespace {

// Each expected value is spelled out bit by bit rather than computed with the model's mask, so a
// wrong shift or mask in op_x86_get_ctrl can't cancel itself out.
TEST(OprofileModels, ControlValues)
{
	struct {
		const op_x86_model_spec *model;
		// In the rows the fourth setting asks for kernel counting (bit 17), the fifth for user
		// counting (bit 16), and the last is the unit mask. The mask is cut to 8 bits: 0x14f gives
		// 0x4f in bits 8-15, as its ninth bit would otherwise land on bit 16 and turn on user
		// counting.
		op_counter_config cc;
		// Event 0x1c0 shows the role of event_mask: with 0xfff it becomes 0xc0 plus bit 32, with
		// 0xff the upper part is dropped and 0xc0 remains.
		u64 want;
	} cases[] = {
		// Interrupt, USR, OS, unit mask and event.
		{&op_ppro_spec, {1000, 1, 0x79, 1, 1, 0}, (1ULL << 20) | (1ULL << 16) | (1ULL << 17) | 0x79},
		{&op_ppro_spec, {1000, 1, 0xc0, 0, 1, 0x0f}, (1ULL << 20) | (1ULL << 16) | (0x0fULL << 8) | 0xc0},
		{&op_ppro_spec, {1000, 1, 0x2e, 1, 0, 0x14f}, (1ULL << 20) | (1ULL << 17) | (0x4fULL << 8) | 0x2e},
		// Event bits 8-11 go to 32-35 where the model has them.
		{&op_amd_spec, {1000, 1, 0x1c0, 1, 1, 0}, (1ULL << 20) | (3ULL << 16) | 0xc0 | (1ULL << 32)},
		{&op_amd_spec, {1000, 1, 0xfff, 0, 0, 0}, (1ULL << 20) | 0xff | (0xfULL << 32)},
		{&op_ppro_spec, {1000, 1, 0x1c0, 0, 0, 0}, (1ULL << 20) | 0xc0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.cc.event);
		EXPECT_EQ(op_x86_get_ctrl(c.model, &c.cc), c.want);
	}
}

TEST(OprofileModels, ModelAndTypeChoice)
{
	struct {
		// For Intel family 15, siblings matters too: one selects op_p4_spec, two op_p4_ht2_spec,
		// and the row with four is refused.
		int vendor, family, model, siblings;
		// An unlisted Intel model such as 42 is accepted only when arch is set. With force as
		// well, model 26 keeps its descriptor but changes its type string from core_i7 to
		// arch_perfmon.
		bool arch, force;
		const op_x86_model_spec *want_model;
		const char *want_type;
	} cases[] = {
		{X86_VENDOR_AMD, 6, 1, 1, false, false, &op_amd_spec, "i386/athlon"},
		{X86_VENDOR_AMD, 15, 107, 1, false, false, &op_amd_spec, "x86-64/hammer"},
		{X86_VENDOR_AMD, 16, 2, 1, false, false, &op_amd_spec, "x86-64/family10"},
		{X86_VENDOR_AMD, 17, 3, 1, false, false, &op_amd_spec, "x86-64/family11h"},
		{X86_VENDOR_AMD, 5, 1, 1, false, false, nullptr, nullptr},
		{X86_VENDOR_INTEL, 6, 1, 1, false, false, &op_ppro_spec, "i386/ppro"},
		{X86_VENDOR_INTEL, 6, 5, 1, false, false, &op_ppro_spec, "i386/pii"},
		{X86_VENDOR_INTEL, 6, 11, 1, false, false, &op_ppro_spec, "i386/piii"},
		{X86_VENDOR_INTEL, 6, 13, 1, false, false, &op_ppro_spec, "i386/p6_mobile"},
		{X86_VENDOR_INTEL, 6, 14, 1, true, false, &op_ppro_spec, "i386/core"},
		{X86_VENDOR_INTEL, 6, 23, 1, true, false, &op_ppro_spec, "i386/core_2"},
		{X86_VENDOR_INTEL, 6, 28, 1, true, false, &op_ppro_spec, "i386/atom"},
		{X86_VENDOR_INTEL, 6, 26, 1, true, false, &op_arch_perfmon_spec, "i386/core_i7"},
		{X86_VENDOR_INTEL, 6, 26, 1, true, true, &op_arch_perfmon_spec, "i386/arch_perfmon"},
		{X86_VENDOR_INTEL, 6, 42, 1, true, false, &op_arch_perfmon_spec, "i386/arch_perfmon"},
		{X86_VENDOR_INTEL, 6, 42, 1, false, false, nullptr, nullptr},
		// Forcing the architectural type needs the architectural counters.
		{X86_VENDOR_INTEL, 6, 23, 1, false, true, &op_ppro_spec, "i386/core_2"},
		{X86_VENDOR_INTEL, 15, 2, 1, false, true, &op_p4_spec, "i386/p4"},
		{X86_VENDOR_INTEL, 15, 2, 1, true, true, &op_arch_perfmon_spec, "i386/arch_perfmon"},
		{X86_VENDOR_INTEL, 15, 2, 1, false, false, &op_p4_spec, "i386/p4"},
		{X86_VENDOR_INTEL, 15, 6, 2, false, false, &op_p4_ht2_spec, "i386/p4-ht"},
		{X86_VENDOR_INTEL, 15, 4, 4, false, false, nullptr, nullptr},
		{X86_VENDOR_INTEL, 15, 5, 1, false, false, nullptr, nullptr},
	};
	for (auto &c : cases) {
		// The trace leaves out siblings, arch and force, so rows that differ only in those, like
		// the three for family 15 model 2, print the same label.
		SCOPED_TRACE(testing::Message() << c.vendor << "/" << c.family << "/" << c.model);
		op_cpu_probe p = {c.vendor, c.family, c.model, c.siblings, c.arch, c.force, 0};
		op_x86_choice out;
		bool ok = op_x86_choose(&p, &out);
		EXPECT_EQ(ok, c.want_model != nullptr);
		// Checked for refused processors too, so op_x86_choose must set the model to null even
		// when it returns false.
		EXPECT_EQ(out.model, c.want_model);
		// Refused rows have no type string to compare, and cpu_type is not looked at for them.
		if (c.want_type) {
			EXPECT_STREQ(out.cpu_type, c.want_type);
		}
	}
}

}  // namespace
