// The extended-topology CPUID leaf: threads per core and cores per
// package, and this processor's place in them.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "vorix/printk.h"

#define LEAFB_SUBTYPE(ecx) (((ecx) >> 8) & 0xff)
#define BITS_SHIFT_NEXT_LEVEL(eax) ((eax) & 0x1f)
#define LEVEL_MAX_SIBLINGS(ebx) ((ebx) & 0xffff)
#define SMT_TYPE 1
#define CORE_TYPE 2

extern "C" void detect_extended_topology(x86_cpuinfo *c)
{
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level < 0xb)
		return;
	cpuid_count(0xb, 0, &eax, &ebx, &ecx, &edx);
	if (ebx == 0 || LEAFB_SUBTYPE(ecx) != SMT_TYPE)
		return;

	set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
	c->initial_apicid = (u16)edx;

	unsigned ht_mask_width = BITS_SHIFT_NEXT_LEVEL(eax);
	smp_num_siblings = (int)LEVEL_MAX_SIBLINGS(ebx);
	unsigned core_select_mask, core_level_siblings = LEVEL_MAX_SIBLINGS(ebx);
	unsigned core_plus_mask_width = ht_mask_width;

	// Bounded, in case a hypervisor never reports the end type.
	for (u32 sub_index = 1; sub_index < 32; sub_index++) {
		cpuid_count(0xb, sub_index, &eax, &ebx, &ecx, &edx);
		u32 type = LEAFB_SUBTYPE(ecx);
		if (type == CORE_TYPE) {
			core_level_siblings = LEVEL_MAX_SIBLINGS(ebx);
			core_plus_mask_width = BITS_SHIFT_NEXT_LEVEL(eax);
			break;
		}
		if (type == 0)
			break;
	}

	core_select_mask = (~(~0u << core_plus_mask_width)) >> ht_mask_width;
	c->cpu_core_id = (u16)(apic_phys_pkg_id(c->initial_apicid, (int)ht_mask_width) & core_select_mask);
	c->phys_proc_id = (u16)apic_phys_pkg_id(c->initial_apicid, (int)core_plus_mask_width);
	c->apicid = (u16)apic_phys_pkg_id(c->initial_apicid, 0);
	// A thread level that reports no siblings counts as one thread.
	if (smp_num_siblings < 1)
		smp_num_siblings = 1;
	c->max_cores = (u16)(core_level_siblings / (unsigned)smp_num_siblings);

	printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);
	if (c->max_cores > 1)
		printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
}
