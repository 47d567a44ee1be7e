// AMD processors: feature corrections, errata, node and core topology.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/setup.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" {
// Holds 0xff until amd_detect_cmp runs on the processor, then the package number, or the node
// number where one package holds several nodes.
DEFINE_PER_CPU(u16, cpu_llc_id) = 0xff;
unsigned short num_cache_leaves;

// OSVW id 1; family 0x0f from model 0x41 stepping 2, family 0x10 from
// model 0x02 stepping 1.
const int amd_erratum_400[] = {
	1,
	(0x0f << 24) | (0x412 << 12) | 0xfff,
	(0x10 << 24) | (0x021 << 12) | 0xfff,
	0,
};
}

// Fills max_cores and coreid_bits, which amd_detect_cmp later needs to split the APIC id.
static void early_init_amd_mc(x86_cpuinfo *c)
{
	if (c->extended_cpuid_level < 0x80000008)
		return;
	u32 ecx = cpuid_ecx(0x80000008);
	c->max_cores = (u16)((ecx & 0xff) + 1);
	unsigned bits = (ecx >> 12) & 0xf;
	// A zero width means it must be derived from the core count: 6 cores give 3 bits, since 1 << 2
	// is too small and 1 << 3 is enough.
	if (bits == 0)
		while ((1u << bits) < c->max_cores)
			bits++;
	c->coreid_bits = (u8)bits;
}

// Serves as the early hook and is called again from init_amd, so it only sets capabilities and
// overwrites fields, which can be repeated.
static void early_init_amd(x86_cpuinfo *c)
{
	early_init_amd_mc(c);

	if (c->power & (1u << 8)) {
		set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
		set_cpu_cap(c, X86_FEATURE_NONSTOP_TSC);
	}
	set_cpu_cap(c, X86_FEATURE_SYSCALL32);

	if (cpu_has(&boot_cpu_data, X86_FEATURE_APIC) && c->family >= 0xf) {
		u32 val = read_pci_config(0, 24, 0, 0x68);
		// Both bits are required; one alone leaves the capability unset.
		if ((val & ((1u << 17) | (1u << 18))) == ((1u << 17) | (1u << 18)))
			set_cpu_cap(c, X86_FEATURE_EXTD_APICID);
	}
}

static void amd_detect_cmp(x86_cpuinfo *c)
{
	unsigned bits = c->coreid_bits;
	unsigned cpu = (unsigned)smp_processor_id();

	// With 3 core bits, APIC id 0x0d splits into core 5 of package 1.
	c->cpu_core_id = (u16)(c->initial_apicid & ((1u << bits) - 1));
	c->phys_proc_id = (u16)(c->initial_apicid >> bits);
	per_cpu(cpu_llc_id, cpu) = c->phys_proc_id;

	// Several nodes in one package: each node has its own last-level
	// cache.
	if (!cpu_has(c, X86_FEATURE_NODEID_MSR) || cpu_has(c, X86_FEATURE_AMD_DCM))
		return;
	u64 value;
	if (rdmsrl_safe(MSR_AMD64_NB_CFG_NODES, &value))
		return;
	// Bits 3 to 5 hold the node count less one; the low three bits hold this processor's own node
	// number.
	unsigned nodes = (unsigned)((value >> 3) & 7) + 1;
	if (nodes == 1)
		return;
	set_cpu_cap(c, X86_FEATURE_AMD_DCM);
	per_cpu(cpu_llc_id, cpu) = (u16)(value & 7);
	// Core numbers become relative to the node: 12 cores on 2 nodes give 6 each, so core 7 becomes
	// 1. A zero quotient must not reach the modulo.
	unsigned cores_per_node = c->max_cores / nodes;
	if (cores_per_node)
		c->cpu_core_id = (u16)(c->cpu_core_id % cores_per_node);
}

static void init_amd_k8_tseg(x86_cpuinfo *c)
{
	if (c != &boot_cpu_data || c->family < 0xf || c->family > 0x11)
		return;
	u64 tseg;
	if (rdmsrl_safe(MSR_K8_TSEG_ADDR, &tseg))
		return;
	printk(KERN_DEBUG "tseg: %010llx\n", (unsigned long long)tseg);
	// All three values are compared in 2 MB units: 21 address bits, or 9 page-number bits. 0x800
	// units is 4 GB, so an address between the end of low mapped memory and 4 GB is left alone.
	unsigned long t = (unsigned long)(tseg >> 21);
	if (t < (max_low_pfn_mapped >> 9) || (t < (max_pfn_mapped >> 9) && t >= 0x800))
		(void)set_memory_4k((unsigned long)__va(t << 21), 1);
}

static void init_amd(x86_cpuinfo *c)
{
	if (c->family == 0xf)
		wrmsrl(MSR_K7_HWCR, native_read_msr(MSR_K7_HWCR) | (1 << 6));

	// Must precede amd_detect_cmp, which reads the core count and width set here.
	early_init_amd(c);
	clear_cpu_cap(c, X86_FEATURE_PBE);

	if (c->family == 0xf) {
		u32 level = cpuid_eax(1);
		if ((level >= 0x0f48 && level < 0x0f50) || level >= 0x0f58)
			set_cpu_cap(c, X86_FEATURE_REP_GOOD);

		// Early K8s report LAHF/SAHF in 64-bit mode without having it.
		if (c->model < 0x14 && cpu_has(c, X86_FEATURE_LAHF_LM)) {
			clear_cpu_cap(c, X86_FEATURE_LAHF_LM);
			u64 v;
			if (!rdmsrl_amd_safe(MSR_AMD64_LAHF_CTL, &v))
				(void)wrmsrl_amd_safe(MSR_AMD64_LAHF_CTL, v & ~(1ULL << 32));
		}
	}
	if (c->family == 0x10 || c->family == 0x11)
		set_cpu_cap(c, X86_FEATURE_REP_GOOD);

	c->apicid = (u16)read_apic_id();

	if (c->family >= 6)
		set_cpu_cap(c, X86_FEATURE_FXSAVE_LEAK);

	if (!c->model_id[0] && c->family == 0xf)
		strcpy(c->model_id, "Hammer");

	display_cacheinfo(c);

	if (c->extended_cpuid_level >= 0x80000008)
		amd_detect_cmp(c);

	if (c->extended_cpuid_level >= 0x80000006) {
		// The masked field is the L3 associativity; nonzero means an L3 exists and adds a fourth
		// leaf to L1 data, L1 instruction and L2.
		if (c->family >= 0xf && (cpuid_edx(0x80000006) & 0xf000))
			num_cache_leaves = 4;
		else
			num_cache_leaves = 3;
	}

	if (c->family >= 0xf && c->family <= 0x11)
		set_cpu_cap(c, X86_FEATURE_K8);
	set_cpu_cap(c, X86_FEATURE_MFENCE_RDTSC);

	if (c->family == 0x10) {
		if (c == &boot_cpu_data)
			check_enable_amd_mmconf_dmi();
		fam10h_check_enable_mmcfg();
	}

	init_amd_k8_tseg(c);

	if (c->family > 0x11)
		set_cpu_cap(c, X86_FEATURE_ARAT);

	// Machine-check bank 4 must not report the GART table walk errors.
	if (c->family == 0x10) {
		u64 mask;
		if (!rdmsrl_safe(MSR_AMD64_MC4_MASK, &mask))
			(void)wrmsrl_safe(MSR_AMD64_MC4_MASK, mask | (1 << 10));
	}
}

// The list starts with an OSVW id, followed by family/model/stepping ranges and a terminating
// zero. The ranges decide only when OSVW does not cover the id.
extern "C" bool cpu_has_amd_erratum(const int *erratum)
{
	x86_cpuinfo *cpu = &per_cpu(cpu_info, smp_processor_id());

	// Before its own identification a processor's record is empty.
	if (cpu->family == 0)
		cpu = &boot_cpu_data;
	if (cpu->vendor != X86_VENDOR_AMD)
		return false;

	int osvw_id = *erratum++;
	if (osvw_id >= 0 && osvw_id < 65536 && cpu_has(cpu, X86_FEATURE_OSVW)) {
		u64 osvw_len;
		rdmsrl(MSR_AMD64_OSVW_ID_LENGTH, osvw_len);
		if ((u64)osvw_id < osvw_len) {
			u64 osvw_bits;
			// Each status register covers 64 ids: id 1 is bit 1 of the first, id 70 would be bit 6
			// of the second. This answer is final, whatever the ranges say.
			rdmsrl(MSR_AMD64_OSVW_STATUS + (osvw_id >> 6), osvw_bits);
			return (osvw_bits >> (osvw_id & 0x3f)) & 1;
		}
	}

	// Model 0x41 stepping 2 becomes 0x412, the form in which each range packs its inclusive low
	// and high bounds below the family byte.
	u32 ms = ((u32)cpu->model << 4) | cpu->stepping;
	for (int range; (range = *erratum++);) {
		u32 r = (u32)range;
		if (cpu->family == (r >> 24) && ms >= ((r >> 12) & 0xfff) && ms <= (r & 0xfff))
			return true;
	}
	return false;
}

// The node a processor's last-level cache belongs to.
extern "C" int amd_get_nb_id(int cpu)
{
	return per_cpu(cpu_llc_id, cpu);
}

static const cpu_dev amd_cpu_dev = {
	.c_vendor = "AMD",
	.c_ident = {"AuthenticAMD", nullptr},
	.c_early_init = early_init_amd,
	.c_init = init_amd,
	.c_x86_vendor = X86_VENDOR_AMD,
};
cpu_dev_register(amd_cpu_dev, 2);
