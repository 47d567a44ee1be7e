// /proc/cpuinfo: one record per online processor.
#include "arch/x86/kernel/cpu/capflags.h"
#include "asm/cpuinfo.h"
#include "asm/tsc.h"
#include "vorix/cpufreq.h"
#include "vorix/cpumask.h"
#include "vorix/seq_file.h"

extern "C" {
// C linkage has to match the map's definition, or the name would not link.
DECLARE_PER_CPU(cpumask_t, cpu_core_map);
}

static void show_cpuinfo_core(seq_file *m, x86_cpuinfo *c, unsigned cpu)
{
	seq_printf(m, "physical id\t: %d\n", c->phys_proc_id);
	seq_printf(m, "siblings\t: %d\n", cpumask_weight(&per_cpu(cpu_core_map, cpu)));
	seq_printf(m, "core id\t\t: %d\n", c->cpu_core_id);
	seq_printf(m, "cpu cores\t: %d\n", c->booted_cores);
	seq_printf(m, "apicid\t\t: %d\n", c->apicid);
	seq_printf(m, "initial apicid\t: %d\n", c->initial_apicid);
}

static int show_cpuinfo(seq_file *m, void *v)
{
	auto *c = (x86_cpuinfo *)v;
	unsigned cpu = c->cpu_index;
	seq_printf(m,
		   "processor\t: %u\n"
		   "vendor_id\t: %s\n"
		   "cpu family\t: %d\n"
		   "model\t\t: %u\n"
		   "model name\t: %s\n",
		   cpu, c->vendor_id[0] ? c->vendor_id : "unknown", c->family, c->model,
		   c->model_id[0] ? c->model_id : "unknown");
	// Stepping 0 is a real value when CPUID exists, so it prints as unknown only if cpuid_level is
	// negative too.
	if (c->stepping || c->cpuid_level >= 0)
		seq_printf(m, "stepping\t: %d\n", c->stepping);
	else
		seq_printf(m, "stepping\t: unknown\n");
	if (cpu_has(c, X86_FEATURE_TSC)) {
		unsigned khz = cpufreq_quick_get(cpu);
		// Zero means cpufreq has no figure for this CPU, so the global cpu_khz stands in. 2400005
		// kHz prints as 2400.005.
		if (!khz)
			khz = cpu_khz;
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", khz / 1000, khz % 1000);
	}
	if (c->cache_size >= 0)
		seq_printf(m, "cache size\t: %d KB\n", c->cache_size);
	// Topology lines appear only if a package can hold more than one logical CPU.
	if ((unsigned)c->max_cores * (unsigned)smp_num_siblings > 1)
		show_cpuinfo_core(m, c, cpu);
	seq_printf(m,
		   "fpu\t\t: yes\n"
		   "fpu_exception\t: yes\n"
		   "cpuid level\t: %d\n"
		   "wp\t\t: yes\n"
		   "flags\t\t:",
		   c->cpuid_level);
	for (unsigned i = 0; i < X86_CAP_FLAGS; i++)
		if (cpu_has(c, i) && x86_cap_flags[i])
			seq_printf(m, " %s", x86_cap_flags[i]);
	// The divisors 500 and 5 assume 1000 ticks a second: 1995123 loops per jiffy give 3990 and
	// 399024 % 100 = 24, printed as 3990.24.
	seq_printf(m, "\nbogomips\t: %lu.%02lu\n", c->loops_per_jiffy / (500000 / 1000),
		   (c->loops_per_jiffy / (5000 / 1000)) % 100);
	if (c->tlb_size > 0)
		seq_printf(m, "TLB size\t: %d 4K pages\n", c->tlb_size);
	seq_printf(m, "clflush size\t: %u\n", c->clflush_size);
	seq_printf(m, "cache_alignment\t: %d\n", c->cache_alignment);
	seq_printf(m, "address sizes\t: %u bits physical, %u bits virtual\n", c->phys_bits, c->virt_bits);
	seq_printf(m, "power management:");
	for (unsigned i = 0; i < 32; i++) {
		if (!(c->power & (1u << i)))
			continue;
		// A null entry prints the bit number, as in [9]; an empty name prints nothing.
		if (x86_power_flags[i])
			seq_printf(m, "%s%s", x86_power_flags[i][0] ? " " : "", x86_power_flags[i]);
		else
			seq_printf(m, " [%d]", i);
	}
	seq_printf(m, "\n\n");
	return 0;
}

// Moves the position on to the next online CPU and stores it, so c_next steps on from the CPU
// actually shown. Null ends the listing.
static void *c_start(seq_file *m, loff_t *pos)
{
	unsigned n = (unsigned)*pos;
	while (n < NR_CPUS && !cpu_online(n))
		n++;
	*pos = n;
	if (n < NR_CPUS)
		return &per_cpu(cpu_info, n);
	return nullptr;
}

static void *c_next(seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

// Nothing to undo, since c_start takes no lock or reference.
static void c_stop(seq_file *m, void *v) {}

// A const object at namespace scope would be local to its file; extern "C" makes it visible to
// others.
extern "C" constinit const seq_operations cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
