// Processor identification from CPUID: vendor, family, model, features,
// brand string and topology, into one record per processor; the boot
// processor's record keeps the features all processors share.
#include "arch/x86/kernel/cpu/cpu.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/bug.h"
#include "vorix/cmdline.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

extern "C" {
// Fills one record per processor in two passes. early_cpu_init collects the registered vendor
// descriptors and gives the boot record its first features; identify_cpu later wipes the record
// and does the whole job, for the boot processor and then for each secondary one. Both passes go
// detect, vendor, capabilities, vendor hook, since each step reads what the one before stored. The
// chosen descriptor is held in the global this_cpu, not in the record. Each secondary processor
// then narrows the boot record's features to the common set, so the boot processor must be
// identified first.
extern unsigned long loops_per_jiffy;
extern unsigned int nr_cpu_ids;

x86_cpuinfo boot_cpu_data;
EXPORT_SYMBOL_GPL(boot_cpu_data);
// A bit set here is stripped by apply_cleared_caps from each record that identify_cpu fills.
u32 cpu_caps_cleared[NCAPINTS];
int smp_num_siblings = 1;
int show_msr;
const cpu_dev *cpu_devs[X86_VENDOR_NUM];
const cpu_dev *this_cpu;
DEFINE_PER_CPU(x86_cpuinfo, cpu_info);
}

static void default_init(x86_cpuinfo *c) { display_cacheinfo(c); }

static const cpu_dev default_cpu = {
	.c_vendor = "Unknown",
	.c_ident = {nullptr, nullptr},
	.c_early_init = nullptr,
	.c_init = default_init,
	.c_x86_vendor = X86_VENDOR_UNKNOWN,
};

// The level is a basic leaf, or an extended one from 0x80000000 up; filter_cpuid_features compares
// it with the maximum of its own range.
struct cpuid_dependent_feature {
	u32 feature;
	u32 level;
	const char *name;
};
static const cpuid_dependent_feature cpuid_dependent_features[] = {
	{X86_FEATURE_MWAIT, 0x00000005, "monitor"},
	{X86_FEATURE_DCA, 0x00000009, "dca"},
	{X86_FEATURE_XSAVE, 0x0000000d, "xsave"},
	{0, 0, nullptr},
};

// These values index only the local array in init_scattered_cpuid_features, which passes each
// register by name, so their order need not match that of the cpuid arguments.
enum cpuid_regs { CR_EAX = 0, CR_ECX, CR_EDX, CR_EBX };
struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
};
// A zero feature ends the table, so feature number 0 cannot be listed here.
static const cpuid_bit cpuid_bits[] = {
	{X86_FEATURE_IDA, CR_EAX, 1, 0x00000006},
	{X86_FEATURE_ARAT, CR_EAX, 2, 0x00000006},
	{0, 0, 0, 0},
};

// The upper bound is exclusive: print_msrs stops before max.
struct msr_range {
	u32 min, max;
};
static const msr_range msr_range_array[] = {
	{0x00000000, 0x00000418},
	{0xc0000000, 0xc000040b},
	{0xc0010000, 0xc0010142},
	{0xc0011000, 0xc001103b},
};

static void cpu_detect(x86_cpuinfo *c)
{
	u32 eax, ebx, ecx, edx;

	cpuid(0x00000000, &eax, &ebx, &ecx, &edx);
	c->cpuid_level = (int)eax;
	// The vendor string comes in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
	memcpy(&c->vendor_id[0], &ebx, 4);
	memcpy(&c->vendor_id[4], &edx, 4);
	memcpy(&c->vendor_id[8], &ecx, 4);
	c->vendor_id[12] = 0;

	// Stays at 4 when the processor offers no leaf beyond 0.
	c->family = 4;
	if (c->cpuid_level > 0) {
		u32 tfms, misc, junk, cap0;
		cpuid(0x00000001, &tfms, &misc, &junk, &cap0);
		c->family = (u8)((tfms >> 8) & 0xf);
		c->model = (u8)((tfms >> 4) & 0xf);
		c->stepping = (u8)(tfms & 0xf);
		// The extended family counts only when the base family is 0xf, the extended model from
		// family 6 up. Signature 0x106a5 gives family 6, model 0xa + 0x10 = 0x1a, stepping 5;
		// 0x100f42 gives family 0xf + 1 = 0x10, model 4, stepping 2.
		if (c->family == 0xf)
			c->family = (u8)(c->family + ((tfms >> 20) & 0xff));
		if (c->family >= 0x6)
			c->model = (u8)(c->model + (((tfms >> 16) & 0xf) << 4));
		// Bit 19 says that CLFLUSH exists. Its line size is reported in units of 8 bytes, so a
		// field of 8 means 64; without the bit the caller's defaults remain.
		if (cap0 & (1u << 19)) {
			c->clflush_size = (u16)(((misc >> 8) & 0xff) * 8);
			c->cache_alignment = c->clflush_size;
		}
	}
}

static void get_cpu_vendor(x86_cpuinfo *c)
{
	static bool printed;
	const char *v = c->vendor_id;

	// The table may be completely full, in which case no null entry ends it and the count has to.
	for (int i = 0; i < X86_VENDOR_NUM && cpu_devs[i]; i++) {
		const cpu_dev *d = cpu_devs[i];
		if (!strcmp(v, d->c_ident[0]) || (d->c_ident[1] && !strcmp(v, d->c_ident[1]))) {
			this_cpu = d;
			c->vendor = (u8)d->c_x86_vendor;
			return;
		}
	}
	if (!printed) {
		printed = true;
		printk(KERN_ERR "CPU: vendor_id '%s' unknown, using generic init.\n"
				"CPU: Your system may be unstable.\n", v);
	}
	c->vendor = X86_VENDOR_UNKNOWN;
	// this_cpu is set on every path, so callers may use it without a null test; its hooks may
	// still be null.
	this_cpu = &default_cpu;
}

static void init_scattered_cpuid_features(x86_cpuinfo *c)
{
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		// Masking the leaf gives the base of its range, whose EAX is the highest leaf there. For
		// leaf 6 the answer must lie between 6 and 0xffff; anything larger is not a valid maximum
		// for that range.
		u32 max_level = cpuid_eax(cb->level & 0xffff0000);
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		u32 regs[4];
		cpuid_count(cb->level, 0, &regs[CR_EAX], &regs[CR_EBX], &regs[CR_ECX], &regs[CR_EDX]);
		if (regs[cb->reg] & (1u << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}

// Words 0, 1, 4 and 6 are overwritten, not merged, so corrections made in them by hand are lost if
// this runs again. early_init_intel does call it again after raising the leaf limit.
extern "C" void get_cpu_cap(x86_cpuinfo *c)
{
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level > 0) {
		cpuid(0x00000001, &eax, &ebx, &ecx, &edx);
		c->capability[4] = ecx;
		c->capability[0] = edx;
	}

	eax = cpuid_eax(0x80000000);
	c->extended_cpuid_level = eax;
	// A processor without extended leaves may answer with unrelated data, so the upper half must
	// echo the range before the maximum is believed.
	if ((eax & 0xffff0000) == 0x80000000 && eax > 0x80000000) {
		cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
		c->capability[1] = edx;
		c->capability[6] = ecx;
	}
	if (c->extended_cpuid_level >= 0x80000008) {
		eax = cpuid_eax(0x80000008);
		c->virt_bits = (u8)((eax >> 8) & 0xff);
		c->phys_bits = (u8)(eax & 0xff);
	}
	if (c->extended_cpuid_level >= 0x80000007)
		c->power = cpuid_edx(0x80000007);

	init_scattered_cpuid_features(c);
}

// Features whose CPUID leaf is missing cannot be used.
static void filter_cpuid_features(x86_cpuinfo *c, bool warn)
{
	for (const cpuid_dependent_feature *df = cpuid_dependent_features; df->feature; df++) {
		if (!cpu_has(c, df->feature))
			continue;
		if (df->level >= 0x80000000 ? df->level <= c->extended_cpuid_level
					    : (int)df->level <= c->cpuid_level)
			continue;
		clear_cpu_cap(c, df->feature);
		if (warn)
			printk(KERN_WARNING "CPU: CPU feature %s disabled, no CPUID level 0x%x\n",
			       df->name, df->level);
	}
}

// The smallest order with 1 << order not below count: 6 gives 3, 8 gives 3, and 0 or 1 gives 0.
static int get_count_order(unsigned int count)
{
	int order = 0;
	while ((1u << order) < count)
		order++;
	return order;
}

// Splits the initial APIC ID into package, core and thread fields. With 8 logical processors and 4
// cores, the package is the ID shifted by 3; 8 / 4 leaves 2 threads, so the core is the ID shifted
// by 1 and masked with 3. ID 13 is thus package 1, core 2. It must follow the vendor hook, which
// may raise max_cores; the divisor starts at 1 in identify_cpu.
static void detect_ht(x86_cpuinfo *c)
{
	if (!cpu_has(c, X86_FEATURE_HT))
		return;
	if (!cpu_has(c, X86_FEATURE_CMP_LEGACY)) {
		// The ids already in the record stand when extended topology has been found.
		if (cpu_has(c, X86_FEATURE_XTOPOLOGY))
			return;

		smp_num_siblings = (int)((cpuid_ebx(1) & 0x00ff0000) >> 16);
		if (smp_num_siblings == 1) {
			printk(KERN_INFO "CPU: Hyper-Threading is disabled\n");
		} else if (smp_num_siblings > 1) {
			if (smp_num_siblings > (int)nr_cpu_ids) {
				printk(KERN_WARNING "CPU: Unsupported number of siblings %d", smp_num_siblings);
				smp_num_siblings = 1;
				return;
			}
			int index_msb = get_count_order((unsigned)smp_num_siblings);
			c->phys_proc_id = (u16)apic_phys_pkg_id(c->initial_apicid, index_msb);

			smp_num_siblings = smp_num_siblings / c->max_cores;
			index_msb = get_count_order((unsigned)smp_num_siblings);
			int core_bits = get_count_order(c->max_cores);
			c->cpu_core_id = (u16)(apic_phys_pkg_id(c->initial_apicid, index_msb) &
					       ((1 << core_bits) - 1));
		}
	}
	if (c->max_cores * smp_num_siblings > 1) {
		printk(KERN_INFO "CPU: Physical Processor ID: %d\n", c->phys_proc_id);
		printk(KERN_INFO "CPU: Processor Core ID: %d\n", c->cpu_core_id);
	}
}

extern "C" void display_cacheinfo(x86_cpuinfo *c)
{
	u32 dummy, ebx, ecx, edx;
	u32 n = c->extended_cpuid_level;

	if (n >= 0x80000005) {
		cpuid(0x80000005, &dummy, &ebx, &ecx, &edx);
		printk(KERN_INFO "CPU: L1 I Cache: %dK (%d bytes/line), D cache %dK (%d bytes/line)\n",
		       edx >> 24, edx & 0xff, ecx >> 24, ecx & 0xff);
		// The sum of both L1 caches is only a fallback; the L2 size replaces it below if that leaf
		// exists.
		c->cache_size = (int)((ecx >> 24) + (edx >> 24));
		c->tlb_size = 0;
	}
	if (n < 0x80000006)
		return;

	cpuid(0x80000006, &dummy, &ebx, &ecx, &edx);
	unsigned l2size = ecx >> 16;
	// Adds the two 12-bit entry counts, one for data and one for instruction pages.
	c->tlb_size = (int)(((ebx >> 16) & 0xfff) + (ebx & 0xfff));
	c->cache_size = (int)l2size;
	printk(KERN_INFO "CPU: L2 Cache: %dK (%d bytes/line)\n", l2size, ecx & 0xff);
}

extern "C" void __init early_cpu_init(void)
{
	x86_cpuinfo *c = &boot_cpu_data;
	int count = 0;

	printk(KERN_INFO "KERNEL supported cpus:\n");
	for (const cpu_dev *const *cdev = __x86_cpu_dev_start; cdev < __x86_cpu_dev_end; cdev++) {
		const cpu_dev *cpudev = *cdev;
		if (count >= X86_VENDOR_NUM)
			break;
		cpu_devs[count++] = cpudev;
		for (int j = 0; j < 2; j++) {
			if (!cpudev->c_ident[j])
				continue;
			printk(KERN_INFO "  %s %s\n", cpudev->c_vendor, cpudev->c_ident[j]);
		}
	}

	// Defaults for values that CPUID may not report; the steps below overwrite them only where a
	// leaf exists.
	c->clflush_size = 64;
	c->phys_bits = 36;
	c->virt_bits = 48;
	c->cache_alignment = 64;
	c->extended_cpuid_level = 0;
	memset(c->capability, 0, sizeof(c->capability));

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);
	c->cpu_index = (u16)smp_processor_id();
	filter_cpuid_features(c, false);
}

static void apply_cleared_caps(x86_cpuinfo *c)
{
	for (int i = 0; i < NCAPINTS; i++)
		c->capability[i] &= ~cpu_caps_cleared[i];
}

// The brand string without the leading blanks that some processors pad
// it with.
static void get_model_name(x86_cpuinfo *c)
{
	// Three leaves of 16 bytes fill 48 characters, and the terminator goes in the 49th.
	u32 *v = (u32 *)c->model_id;

	if (c->extended_cpuid_level < 0x80000004)
		return;
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->model_id[48] = 0;

	char *p = c->model_id, *q = c->model_id;
	while (*p == ' ')
		p++;
	if (p != q) {
		// The text moves down and the tail is zeroed. An all-blank string ends up empty, which
		// makes identify_cpu substitute family and model.
		while (*p)
			*q++ = *p++;
		while (q <= &c->model_id[48])
			*q++ = 0;
	}
}

static void identify_cpu(x86_cpuinfo *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->cache_size = -1;
	c->vendor = X86_VENDOR_UNKNOWN;
	c->model = c->stepping = 0;
	c->vendor_id[0] = 0;
	c->model_id[0] = 0;
	c->max_cores = 1;
	c->coreid_bits = 0;
	c->clflush_size = 64;
	c->phys_bits = 36;
	c->virt_bits = 48;
	c->cache_alignment = 64;
	c->extended_cpuid_level = 0;
	// This also drops what the early hook set, which is why the Intel and Centaur full hooks call
	// their early ones again.
	memset(c->capability, 0, sizeof(c->capability));

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);

	if (c->cpuid_level > 0) {
		c->initial_apicid = (u16)((cpuid_ebx(1) >> 24) & 0xff);
		c->phys_proc_id = c->initial_apicid;
	}
	get_model_name(c);

	clear_cpu_cap(c, X86_FEATURE_NOPL);
	// Cleared features go before the vendor hook can test them, and again further down because the
	// hook and init_hypervisor may set bits anew.
	apply_cleared_caps(c);
	c->apicid = (u16)apic_phys_pkg_id(c->initial_apicid, 0);

	if (this_cpu->c_init)
		this_cpu->c_init(c);

	filter_cpuid_features(c, true);

	if (!c->model_id[0])
		snprintf(c->model_id, sizeof(c->model_id), "%02x/%02x", c->family, c->model);

	detect_ht(c);
	init_hypervisor(c);
	apply_cleared_caps(c);

	// The boot record keeps what every processor has.
	if (c != &boot_cpu_data)
		for (int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.capability[i] &= c->capability[i];

	mcheck_init(c);
	select_idle_routine(c);
}

extern "C" void __init identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);
	init_c1e_mask();
	// Depends on the features just gathered, so it has to follow identify_cpu.
	vgetcpu_mode = cpu_has(&boot_cpu_data, X86_FEATURE_RDTSCP) ? VGETCPU_RDTSCP : VGETCPU_LSL;
	init_hw_perf_events();
}

extern "C" void identify_secondary_cpu(x86_cpuinfo *c)
{
	// The boot record holds the shared feature set, which a second identification would wipe.
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
	mtrr_ap_init();
}

static void print_msrs(void)
{
	for (const msr_range &r : msr_range_array) {
		for (u32 index = r.min; index < r.max; index++) {
			u64 val;
			// A nonzero result means that the register could not be read, and it is skipped.
			if (rdmsrl_amd_safe(index, &val))
				continue;
			printk(KERN_INFO " MSR%08x: %016llx\n", index, (unsigned long long)val);
		}
	}
}

extern "C" void print_cpu_info(x86_cpuinfo *c)
{
	const char *vendor = nullptr;

	if (c->vendor < X86_VENDOR_NUM) {
		vendor = this_cpu->c_vendor;
	} else if (c->cpuid_level >= 0) {
		vendor = c->vendor_id;
	}
	// The vendor is left out when the brand string already names it.
	if (vendor && !strstr(c->model_id, vendor))
		printk(KERN_CONT "%s ", vendor);

	if (c->model_id[0])
		printk(KERN_CONT "%s", c->model_id);
	else
		printk(KERN_CONT "%d86", c->family);

	if (c->stepping || c->cpuid_level >= 0)
		printk(KERN_CONT " stepping %02x\n", c->stepping);
	else
		printk(KERN_CONT "\n");

	// show_msr is a count of processors: 2 dumps indices 0 and 1, and the default 0 dumps none.
	if (c->cpu_index < show_msr)
		print_msrs();
}

static int __init setup_show_msr(char *arg)
{
	int num = 0;
	get_option(&arg, &num);
	if (num > 0)
		show_msr = num;
	return 1;
}
__setup("show_msr=", setup_show_msr);

static int __init setup_noclflush(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_CLFLSH);
	return 1;
}
__setup("noclflush", setup_noclflush);

static int __init setup_noxsave(char *arg)
{
	setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	return 1;
}
__setup("noxsave", setup_noxsave);

// Takes a number as word * 32 + bit: 154 is word 4, bit 26, "xsave". A missing, negative or too
// large number returns 0 and clears nothing.
static int __init setup_disablecpuid(char *arg)
{
	int bit;
	if (get_option(&arg, &bit) && bit >= 0 && bit < NCAPINTS * 32)
		setup_clear_cpu_cap((unsigned)bit);
	else
		return 0;
	return 1;
}
__setup("clearcpuid=", setup_disablecpuid);
