// Intel processors: feature corrections, errata and topology.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "vorix/printk.h"

// Corrects what CPUID reports for Intel processors, through an early hook and a full one. The full
// hook starts by repeating the early one, because identify_cpu has reset the record, then adds
// topology, cache, performance-monitoring and virtualisation details.
#define MISC_ENABLE_LIMIT_CPUID (1ULL << 22)
#define MISC_ENABLE_BTS_UNAVAIL (1ULL << 11)
#define MISC_ENABLE_PEBS_UNAVAIL (1ULL << 12)

static void early_init_intel(x86_cpuinfo *c)
{
	// Firmware may hide the CPUID leaves above 2; lift the limit.
	if (c->family > 6 || (c->family == 6 && c->model >= 0xd)) {
		u64 misc_enable = native_read_msr(MSR_IA32_MISC_ENABLE);
		if (misc_enable & MISC_ENABLE_LIMIT_CPUID) {
			misc_enable &= ~MISC_ENABLE_LIMIT_CPUID;
			wrmsrl(MSR_IA32_MISC_ENABLE, misc_enable);
			// With the limit gone, the maximum leaf and the features are read afresh. This has to
			// precede the corrections below, since get_cpu_cap would bring back a PSE or PAT bit
			// cleared earlier.
			c->cpuid_level = (int)cpuid_eax(0);
			get_cpu_cap(c);
		}
	}

	if ((c->family == 0xf && c->model >= 0x03) || (c->family == 0x6 && c->model >= 0x0e))
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);

	// Early Atoms with old microcode mishandle large pages.
	if (c->family == 6 && c->model == 0x1c && c->stepping <= 2) {
		// The revision is loaded into the register's upper half by a CPUID after a write of zero,
		// so these three steps must keep their order.
		wrmsrl(MSR_IA32_UCODE_REV, 0);
		(void)cpuid_eax(1);
		u32 ucode = (u32)(native_read_msr(MSR_IA32_UCODE_REV) >> 32);
		if (ucode <= 0x20d) {
			printk(KERN_WARNING "Atom PSE erratum detected, BIOS microcode update recommended\n");
			clear_cpu_cap(c, X86_FEATURE_PSE);
		}
	}

	set_cpu_cap(c, X86_FEATURE_SYSENTER32);

	// Overrides the width that get_cpu_cap took from CPUID.
	if (c->family == 15 && c->model == 3 && (c->stepping == 3 || c->stepping == 4))
		c->phys_bits = 36;

	// An invariant counter runs at one rate in every state.
	if (c->power & (1u << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
		if (!check_tsc_unstable())
			sched_clock_stable = 1;
	}

	if (c->family == 6 && c->model <= 0x0e)
		clear_cpu_cap(c, X86_FEATURE_PAT);
}

static int intel_num_cpu_cores(x86_cpuinfo *c)
{
	if (c->cpuid_level < 4)
		return 1;
	u32 eax, ebx, ecx, edx;
	cpuid_count(4, 0, &eax, &ebx, &ecx, &edx);
	// A zero type field means that the subleaf describes no cache, hence one core. Otherwise the
	// top six bits hold the count less one: 7 means 8 cores.
	if (eax & 0x1f)
		return (int)(eax >> 26) + 1;
	return 1;
}

static void detect_vmx_virtcap(x86_cpuinfo *c)
{
	clear_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	clear_cpu_cap(c, X86_FEATURE_VNMI);
	clear_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
	clear_cpu_cap(c, X86_FEATURE_EPT);
	clear_cpu_cap(c, X86_FEATURE_VPID);

	u64 v = native_read_msr(MSR_IA32_VMX_PROCBASED_CTLS);
	// The high half holds the controls that may be 1, the low half those that must be; a bit in
	// either can be on.
	u32 primary = (u32)v | (u32)(v >> 32);
	if (primary & (1u << 21))
		set_cpu_cap(c, X86_FEATURE_TPR_SHADOW);
	if (primary & (1u << 22))
		set_cpu_cap(c, X86_FEATURE_VNMI);
	if (primary & (1u << 31)) {
		v = native_read_msr(MSR_IA32_VMX_PROCBASED_CTLS2);
		u32 secondary = (u32)v | (u32)(v >> 32);
		// FlexPriority needs both the secondary control and the TPR shadow.
		if ((secondary & 1) && (primary & (1u << 21)))
			set_cpu_cap(c, X86_FEATURE_FLEXPRIORITY);
		if (secondary & (1u << 1))
			set_cpu_cap(c, X86_FEATURE_EPT);
		if (secondary & (1u << 5))
			set_cpu_cap(c, X86_FEATURE_VPID);
	}
}

static void init_intel(x86_cpuinfo *c)
{
	early_init_intel(c);
	detect_extended_topology(c);
	(void)init_intel_cacheinfo(c);

	if (c->cpuid_level > 9) {
		u32 eax = cpuid_eax(10);
		// Requires a nonzero version and more than one counter.
		if ((eax & 0xff) && ((eax >> 8) & 0xff) > 1)
			set_cpu_cap(c, X86_FEATURE_ARCH_PERFMON);
	}
	if (c->cpuid_level > 6 && (cpuid_ecx(6) & 1))
		set_cpu_cap(c, X86_FEATURE_APERFMPERF);

	set_cpu_cap(c, X86_FEATURE_LFENCE_RDTSC);

	if (boot_cpu_has(X86_FEATURE_DS)) {
		u64 misc = native_read_msr(MSR_IA32_MISC_ENABLE);
		// These MSR bits mean "unavailable", so a clear bit sets the feature.
		if (!(misc & MISC_ENABLE_BTS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_BTS);
		if (!(misc & MISC_ENABLE_PEBS_UNAVAIL))
			set_cpu_cap(c, X86_FEATURE_PEBS);
	}

	if (c->family == 6 && c->model == 29 && boot_cpu_has(X86_FEATURE_CLFLSH))
		set_cpu_cap(c, X86_FEATURE_CLFLUSH_MONITOR);

	if (c->family == 15)
		c->cache_alignment = c->clflush_size * 2;
	if (c->family == 6)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	// The core count from leaf 4 is used only if detect_extended_topology, called above, left the
	// flag unset.
	if (!cpu_has(c, X86_FEATURE_XTOPOLOGY))
		c->max_cores = (u16)intel_num_cpu_cores(c);

	if (cpu_has(c, X86_FEATURE_VMX))
		detect_vmx_virtcap(c);
}

static const cpu_dev intel_cpu_dev = {
	.c_vendor = "Intel",
	.c_ident = {"GenuineIntel", nullptr},
	.c_early_init = early_init_intel,
	.c_init = init_intel,
	.c_x86_vendor = X86_VENDOR_INTEL,
};
cpu_dev_register(intel_cpu_dev, 1);
