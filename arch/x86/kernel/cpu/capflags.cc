// The words /proc/cpuinfo shows for feature and power bits; a null entry
// is a bit that is never shown.
#include "arch/x86/kernel/cpu/capflags.h"

// Two read-only tables map a feature or power bit number to its printed word. An entry's index in
// the first is word * 32 + bit, the numbering of the capability array in a processor's record:
// "lm" sits at word 1, bit 29, so its index is 61. Words 0, 1, 4 and 6 are filled by get_cpu_cap
// straight from CPUID registers, and word 5 by the Centaur code, so their positions follow the
// hardware. Inserting or dropping one entry would shift the name of every later bit; a bit without
// a name needs its nullptr to hold the place.
extern "C" constinit const char *const x86_cap_flags[X86_CAP_FLAGS] = {
	// word 0
	"fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce",
	"cx8", "apic", nullptr, "sep", "mtrr", "pge", "mca", "cmov",
	"pat", "pse36", "pn", "clflush", nullptr, "dts", "acpi", "mmx",
	"fxsr", "sse", "sse2", "ss", "ht", "tm", "ia64", "pbe",
	// word 1
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, "syscall", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, "mp", "nx", nullptr, "mmxext", nullptr,
	nullptr, "fxsr_opt", "pdpe1gb", "rdtscp", nullptr, "lm", "3dnowext", "3dnow",
	// word 2
	"recovery", "longrun", nullptr, "lrti", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 3
	"cxmmx", "k6_mtrr", "cyrix_arr", "centaur_mcr", nullptr, nullptr, nullptr, nullptr,
	"constant_tsc", "up", nullptr, "arch_perfmon", "pebs", "bts", nullptr, nullptr,
	"rep_good", nullptr, nullptr, nullptr, "nopl", "amdc1e", "xtopology", "tsc_reliable",
	"nonstop_tsc", nullptr, "extd_apicid", "amd_dcm", "aperfmperf", nullptr, nullptr, nullptr,
	// word 4
	"pni", "pclmulqdq", "dtes64", "monitor", "ds_cpl", "vmx", "smx", "est",
	"tm2", "ssse3", "cid", nullptr, "fma", "cx16", "xtpr", "pdcm",
	nullptr, nullptr, "dca", "sse4_1", "sse4_2", "x2apic", "movbe", "popcnt",
	nullptr, "aes", "xsave", nullptr, "avx", nullptr, nullptr, "hypervisor",
	// word 5
	nullptr, nullptr, "rng", "rng_en", nullptr, nullptr, "ace", "ace_en",
	"ace2", "ace2_en", "phe", "phe_en", "pmm", "pmm_en", nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 6
	"lahf_lm", "cmp_legacy", "svm", "extapic", "cr8_legacy", "abm", "sse4a", "misalignsse",
	"3dnowprefetch", "osvw", "ibs", "xop", "skinit", "wdt", nullptr, nullptr,
	nullptr, nullptr, nullptr, "nodeid_msr", nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 7
	"ida", "arat", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	// word 8
	"tpr_shadow", "vnmi", "flexpriority", "ept", "vpid", nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Positions follow EDX of CPUID leaf 0x80000007, which get_cpu_cap keeps in the record's power
// field. The list ends at bit 8, the one early_init_intel tests for an invariant counter, and
// entries 9 to 31 become null through aggregate initialisation.
extern "C" constinit const char *const x86_power_flags[32] = {
	"ts", "fid", "vid", "ttp", "tm", "stc", "100mhzsteps", "hwpstate",
	"", // a known bit shown as nothing
};
