// /proc/cpuinfo from processor records: the block of one processor (the
// topology lines, the flags with names only, the power word, the
// fallbacks for missing names) and the walk over the online processors.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "vorix/seq_file.h"

// Calls the show, start, next and stop callbacks of cpuinfo_op directly and compares the text and
// pointers they give. The kernel symbols they link against are defined here, so the online table,
// the frequencies and the per-CPU data are set by the tests. Block tests build a record, alter it
// and render it into a string; the walk test steps a position through the online table, where
// processors 0 and 2 are up.
static bool online[4] = {true, false, true, false};
// Zero means the scaling driver reports nothing, and the MHz line then comes from cpu_khz: 2666666
// prints as 2666.666.
static unsigned freq_khz;

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU(x86_cpuinfo, cpu_info);
DEFINE_PER_CPU(cpumask_t, cpu_core_map);
int smp_num_siblings = 1;
unsigned int cpu_khz = 2666666;
bool cpu_online(unsigned cpu) { return cpu < 4 && online[cpu]; }
unsigned int cpufreq_quick_get(unsigned int) { return freq_khz; }
extern const seq_operations cpuinfo_op;

// Appends at m->count. Text that does not fit, or a format error, sets count to size, so later
// calls have no room and write nothing; the result is 0 even then.
int seq_printf(seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	size_t room = m->size - m->count;
	int n = vsnprintf(m->buf + m->count, room, fmt, ap);
	va_end(ap);
	m->count += n >= 0 && (size_t)n < room ? (size_t)n : room;
	return 0;
}
}

static std::string show(x86_cpuinfo *c)
{
	static char buf[8192];
	seq_file m{};
	m.buf = buf;
	m.size = sizeof(buf);
	EXPECT_EQ(cpuinfo_op.show(&m, c), 0);
	return std::string(buf, m.count);
}

static x86_cpuinfo record()
{
	x86_cpuinfo c = {};
	c.family = 6;
	c.model = 0x1a;
	c.stepping = 5;
	c.cpuid_level = 11;
	strcpy(c.vendor_id, "GenuineIntel");
	strcpy(c.model_id, "Test CPU");
	c.cache_size = 8192;
	c.max_cores = 1;
	c.clflush_size = 64;
	c.cache_alignment = 64;
	c.phys_bits = 40;
	c.virt_bits = 48;
	// At 500 loops per bogomips unit this prints 9984.00; the fraction row's 4992345 gives
	// 9984.69.
	c.loops_per_jiffy = 4992000;
	set_cpu_cap(&c, X86_FEATURE_FPU);
	set_cpu_cap(&c, X86_FEATURE_TSC);
	return c;
}

TEST(CpuinfoFile, OneProcessorsBlock)
{
	x86_cpuinfo c = record();
	c.cpu_index = 2;
	EXPECT_EQ(show(&c), "processor\t: 2\n"
			    "vendor_id\t: GenuineIntel\n"
			    "cpu family\t: 6\n"
			    "model\t\t: 26\n"
			    "model name\t: Test CPU\n"
			    "stepping\t: 5\n"
			    "cpu MHz\t\t: 2666.666\n"
			    "cache size\t: 8192 KB\n"
			    "fpu\t\t: yes\n"
			    "fpu_exception\t: yes\n"
			    "cpuid level\t: 11\n"
			    "wp\t\t: yes\n"
			    "flags\t\t: fpu tsc\n"
			    "bogomips\t: 9984.00\n"
			    "clflush size\t: 64\n"
			    "cache_alignment\t: 64\n"
			    "address sizes\t: 40 bits physical, 48 bits virtual\n"
			    "power management:\n"
			    "\n");

	// A null present or absent string skips that check. Each change runs on a fresh record, so
	// rows do not affect one another.
	struct Row {
		const char *what;
		void (*change)(x86_cpuinfo *);
		const char *present;
		const char *absent;
	};
	// In the power row, bit 0 prints as ts, bit 8 prints nothing and bit 10, which has no name,
	// prints as its number in brackets.
	const Row rows[] = {
		{"power word", [](x86_cpuinfo *c) { c->power = (1u << 0) | (1u << 8) | (1u << 10); },
		 "power management: ts [10]\n\n", nullptr},
		{"unnamed feature bits", [](x86_cpuinfo *c) {
			 // A feature number is word * 32 + bit, so this is 110. It and the next one have no
			 // name and must leave no trace in the flags line, not even an extra space.
			 set_cpu_cap(c, 3 * 32 + 14);
			 set_cpu_cap(c, 0 * 32 + 10);
			 set_cpu_cap(c, X86_FEATURE_PBE);
		 }, "flags\t\t: fpu tsc pbe\n", nullptr},
		{"no names", [](x86_cpuinfo *c) { c->vendor_id[0] = c->model_id[0] = 0; },
		 "vendor_id\t: unknown\ncpu family\t: 6\nmodel\t\t: 26\nmodel name\t: unknown\n", nullptr},
		{"no CPUID", [](x86_cpuinfo *c) { c->stepping = 0; c->cpuid_level = -1; }, "stepping\t: unknown\n", nullptr},
		{"stepping 0 with CPUID", [](x86_cpuinfo *c) { c->stepping = 0; c->cpuid_level = 0; }, "stepping\t: 0\n",
		 nullptr},
		{"bogomips fraction", [](x86_cpuinfo *c) { c->loops_per_jiffy = 4992345; }, "bogomips\t: 9984.69\n", nullptr},
		{"no time-stamp counter", [](x86_cpuinfo *c) { clear_cpu_cap(c, X86_FEATURE_TSC); }, nullptr, "cpu MHz"},
		{"no cache report", [](x86_cpuinfo *c) { c->cache_size = -1; }, nullptr, "cache size"},
		{"TLB", [](x86_cpuinfo *c) { c->tlb_size = 1024; }, "TLB size\t: 1024 4K pages\nclflush", nullptr},
		{"one core, one thread", [](x86_cpuinfo *) {}, nullptr, "physical id"},
		{"two cores", [](x86_cpuinfo *c) {
			 c->max_cores = 2;
			 c->phys_proc_id = 1;
			 c->cpu_core_id = 1;
			 c->booted_cores = 2;
			 c->apicid = 3;
			 c->initial_apicid = 3;
		 }, "cache size\t: 8192 KB\nphysical id\t: 1\nsiblings\t: 2\ncore id\t\t: 1\ncpu cores\t: 2\n"
		    "apicid\t\t: 3\ninitial apicid\t: 3\nfpu\t\t: yes\n", nullptr},
	};
	// Set for every row, yet the one-core row still expects no topology lines: a filled map alone
	// must not bring them out.
	cpumask_set_cpu(0, &per_cpu(cpu_core_map, 0));
	cpumask_set_cpu(2, &per_cpu(cpu_core_map, 0));
	for (const Row &r : rows) {
		x86_cpuinfo c = record();
		r.change(&c);
		std::string out = show(&c);
		if (r.present) {
			EXPECT_NE(out.find(r.present), std::string::npos) << r.what << ":\n" << out;
		}
		if (r.absent) {
			EXPECT_EQ(out.find(r.absent), std::string::npos) << r.what << ":\n" << out;
		}
	}

	// The scaling driver's frequency comes first.
	freq_khz = 1600000;
	x86_cpuinfo f = record();
	EXPECT_NE(show(&f).find("cpu MHz\t\t: 1600.000\n"), std::string::npos);
	freq_khz = 0;
}

TEST(CpuinfoFile, WalkSkipsOfflineProcessors)
{
	seq_file m{};
	loff_t pos = 0;
	void *v = cpuinfo_op.start(&m, &pos);
	EXPECT_EQ(v, &per_cpu(cpu_info, 0));
	v = cpuinfo_op.next(&m, v, &pos);
	EXPECT_EQ(v, &per_cpu(cpu_info, 2)) << "CPU 1 is offline";
	// The position is a processor number, not a count of records shown, so it jumps from 0 to 2.
	EXPECT_EQ(pos, 2);
	EXPECT_EQ(cpuinfo_op.next(&m, v, &pos), nullptr);
	cpuinfo_op.stop(&m, nullptr);
	pos = 1;
	EXPECT_EQ(cpuinfo_op.start(&m, &pos), &per_cpu(cpu_info, 2)) << "resumes at the next online one";
}
