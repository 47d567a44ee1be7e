// What every counter model shares: the control value of a counter's
// settings and the choice of model and type string for a processor.
#include "arch/x86/oprofile/op_x86_model.h"
#include "asm/cpuinfo.h"

op_counter_config counter_config[OP_MAX_COUNTER];
op_x86_model_spec *op_model;
int op_probe_family, op_probe_model;
u32 op_probe_cpuid_a_eax;

extern "C" u64 op_x86_get_ctrl(const op_x86_model_spec *model, const op_counter_config *cc)
{
	u64 val = 0;
	u16 event = (u16)cc->event;
	val |= 1ULL << 20;	/* interrupt on overflow */
	if (cc->user)
		val |= 1ULL << 16;
	if (cc->kernel)
		val |= 1ULL << 17;
	val |= (cc->unit_mask & 0xff) << 8;
	event &= model->event_mask ? model->event_mask : 0xff;
	val |= event & 0xff;
	val |= (u64)(event & 0x0f00) << 24;
	return val;
}

namespace {

const char *ppro_type(int model)
{
	switch (model) {
	case 0 ... 2:
		return "i386/ppro";
	case 3 ... 5:
		return "i386/pii";
	case 6 ... 8:
	case 10 ... 11:
		return "i386/piii";
	case 9:
	case 13:
		return "i386/p6_mobile";
	case 14:
		return "i386/core";
	case 15:
	case 22:
	case 23:
	case 29:
		return "i386/core_2";
	case 28:
		return "i386/atom";
	default:
		return nullptr;
	}
}

}  // namespace

extern "C" bool op_x86_choose(const op_cpu_probe *p, op_x86_choice *out)
{
	op_probe_family = p->family;
	op_probe_model = p->model;
	op_probe_cpuid_a_eax = p->cpuid_a_eax;
	out->model = nullptr;
	out->cpu_type = nullptr;
	if (p->vendor == X86_VENDOR_AMD) {
		switch (p->family) {
		case 6:
			out->cpu_type = "i386/athlon";
			break;
		case 0xf:
			out->cpu_type = "x86-64/hammer";
			break;
		case 0x10:
			out->cpu_type = "x86-64/family10";
			break;
		case 0x11:
			out->cpu_type = "x86-64/family11h";
			break;
		default:
			return false;
		}
		out->model = &op_amd_spec;
		return true;
	}
	if (p->vendor != X86_VENDOR_INTEL)
		return false;
	// Forcing the architectural type means nothing without the
	// architectural counters: the family's own type is used then.
	if (!(p->force_arch_perfmon && p->arch_perfmon)) {
		if (p->family == 0xf) {
			if (p->model > 6 || p->model == 5)
				return false;
			if (p->siblings <= 1) {
				out->model = &op_p4_spec;
				out->cpu_type = "i386/p4";
			} else if (p->siblings == 2) {
				out->model = &op_p4_ht2_spec;
				out->cpu_type = "i386/p4-ht";
			} else {
				// Reported by the caller, which falls back to the timer.
				return false;
			}
			return true;
		}
		if (p->family == 6) {
			switch (p->model) {
			case 26:
			case 30:
			case 46:
				out->model = &op_arch_perfmon_spec;
				out->cpu_type = "i386/core_i7";
				return true;
			default:
				break;
			}
			if (const char *t = ppro_type(p->model)) {
				out->model = &op_ppro_spec;
				out->cpu_type = t;
				return true;
			}
		}
	}
	if (p->arch_perfmon) {
		out->model = &op_arch_perfmon_spec;
		out->cpu_type = "i386/arch_perfmon";
		return true;
	}
	return false;
}
