// Processor identification from captured CPUID answers: family and model
// decoding, brand strings, feature words and their filters, the vendor
// table, topology reports and the processor line.
#include <gtest/gtest.h>
#include <array>
#include <cstring>
#include <map>
#include <string>

#include "asm/cpuinfo.h"
#include "asm/x86_init.h"
#include "host_support.h"
#include "vorix/init.h"

using Regs = std::array<u32, 4>;	// eax, ebx, ecx, edx
static std::map<std::pair<u32, u32>, Regs> answers;

extern "C" {
void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	// Leaves without sub-leaves answer for any ECX.
	auto it = answers.find({*eax, *ecx});
	if (it == answers.end())
		it = answers.find({*eax, ~0u});
	Regs r = it == answers.end() ? Regs{0, 0, 0, 0} : it->second;
	*eax = r[0];
	*ebx = r[1];
	*ecx = r[2];
	*edx = r[3];
}
unsigned long __per_cpu_offset[NR_CPUS];
unsigned int nr_cpu_ids = NR_CPUS;
x86_platform_ops x86_platform;
// The kernel keeps this word in the vsyscall page.
int vgetcpu_mode;
void print_cpu_info(x86_cpuinfo *c);
extern int show_msr;
// Two readable MSRs for the dump, each only with the vendor's access code.
int host_rdmsr(u32 msr, u64 *val, bool, u32 edi)
{
	if (edi != 0x9c5a203aU || (msr != 0x10 && msr != 0xc0010015))
		return -5;
	*val = msr == 0x10 ? 0x1234 : 0x1000010;
	return 0;
}
// Machine checks are not set up on captured answers.
void mcheck_init(x86_cpuinfo *) {}
}

static int vendor_inits;
// Cores per package as the vendor hook would find them (0: left alone).
static u16 hook_max_cores;
// The hook found the topology in the extended-topology leaf: two threads.
static bool hook_xtopology;
static void count_init(x86_cpuinfo *c)
{
	vendor_inits++;
	if (hook_max_cores)
		c->max_cores = hook_max_cores;
	if (hook_xtopology) {
		set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
		smp_num_siblings = 2;
	}
}
static void cache_report_init(x86_cpuinfo *c) { display_cacheinfo(c); }

extern "C" const cpu_dev test_intel_dev, test_amd_dev;
const cpu_dev test_intel_dev = {"Intel", {"GenuineIntel", nullptr}, nullptr, count_init, X86_VENDOR_INTEL};
const cpu_dev test_amd_dev = {"AMD", {"AuthenticAMD", nullptr}, nullptr, cache_report_init, X86_VENDOR_AMD};
asm(".pushsection .data.rel.ro, \"aw\"\n"
    ".balign 8\n"
    ".globl __x86_cpu_dev_start\n"
    "__x86_cpu_dev_start:\n"
    " .quad test_intel_dev\n"
    " .quad test_amd_dev\n"
    ".globl __x86_cpu_dev_end\n"
    "__x86_cpu_dev_end:\n"
    ".popsection\n");

static u32 word(const char *s) { u32 v; memcpy(&v, s, 4); return v; }

static void set_vendor(u32 max_leaf, const char *id12)
{
	answers[{0, ~0u}] = {max_leaf, word(id12), word(id12 + 8), word(id12 + 4)};
}

static void set_brand(const char *brand48)
{
	for (u32 i = 0; i < 3; i++) {
		const char *p = brand48 + 16 * i;
		answers[{0x80000002 + i, ~0u}] = {word(p), word(p + 4), word(p + 8), word(p + 12)};
	}
}

#define EDX_FPU (1u << 0)
#define EDX_CLFLUSH (1u << 19)
#define EDX_SSE (1u << 25)
#define EDX_HT (1u << 28)
#define EDX_PBE (1u << 31)
#define ECX_XSAVE (1u << 26)

// A Nehalem-class Intel processor as a hypervisor presents it.
static void intel_table(u32 max_leaf, bool brand)
{
	answers.clear();
	set_vendor(max_leaf, "GenuineIntel");
	answers[{1, ~0u}] = {0x000106a5, (1u << 16) | (8u << 8), ECX_XSAVE,
			     EDX_FPU | EDX_CLFLUSH | EDX_SSE | EDX_HT | EDX_PBE};
	answers[{6, 0}] = {0x2, 0, 0, 0};
	answers[{0x80000000, ~0u}] = {brand ? 0x80000008u : 0x80000001u, 0, 0, 0};
	answers[{0x80000001, ~0u}] = {0, 0, 0x1, 1u << 29};
	if (brand) {
		set_brand("       Intel(R) Core(TM) i7 CPU 920 @ 2.67GHz\0\0\0");
		answers[{0x80000008, ~0u}] = {0x3028, 0, 0, 0};
	}
}

static void reset()
{
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	memset(cpu_caps_cleared, 0, sizeof(cpu_caps_cleared));
	smp_num_siblings = 1;
	vendor_inits = 0;
	hook_max_cores = 0;
	hook_xtopology = false;
	host_log_take();
}

TEST(Identify, EarlyPassListsVendorsAndDecodesTheProcessor)
{
	reset();
	intel_table(0xb, true);
	// The flush line in 8-byte units: 128 bytes, not the default 64.
	answers[{1, ~0u}][1] = (1u << 16) | (16u << 8);
	early_cpu_init();
	EXPECT_EQ(host_log_take(), "<6>KERNEL supported cpus:\n<6>  Intel GenuineIntel\n<6>  AMD AuthenticAMD\n");
	EXPECT_EQ(boot_cpu_data.family, 6);
	EXPECT_EQ(boot_cpu_data.model, 0x1a);
	EXPECT_EQ(boot_cpu_data.stepping, 5);
	EXPECT_EQ(boot_cpu_data.vendor, X86_VENDOR_INTEL);
	EXPECT_STREQ(boot_cpu_data.vendor_id, "GenuineIntel");
	EXPECT_EQ(boot_cpu_data.phys_bits, 40);
	EXPECT_EQ(boot_cpu_data.virt_bits, 48);
	EXPECT_EQ(boot_cpu_data.clflush_size, 128);
	EXPECT_EQ(boot_cpu_data.cache_alignment, 128);
	// xsave needs leaf 0xd: removed, silently in the early pass.
	EXPECT_FALSE(cpu_has(&boot_cpu_data, X86_FEATURE_XSAVE));
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_LM));
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_LAHF_LM));
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_IDA));
	EXPECT_FALSE(cpu_has(&boot_cpu_data, X86_FEATURE_ARAT));
	EXPECT_EQ(vendor_inits, 0) << "no init hook in the early pass";
}

TEST(Identify, FullPassStripsBrandWarnsAndReports)
{
	reset();
	intel_table(0xb, true);
	identify_boot_cpu();
	EXPECT_STREQ(boot_cpu_data.model_id, "Intel(R) Core(TM) i7 CPU 920 @ 2.67GHz");
	for (size_t i = strlen(boot_cpu_data.model_id); i <= 48; i++)
		EXPECT_EQ(boot_cpu_data.model_id[i], 0) << i;
	EXPECT_EQ(vendor_inits, 1);
	EXPECT_EQ(boot_cpu_data.cache_size, -1);
	EXPECT_EQ(host_log_take(), "<4>CPU: CPU feature xsave disabled, no CPUID level 0xd\n"
				   "<6>CPU: Hyper-Threading is disabled\n");

	print_cpu_info(&boot_cpu_data);
	EXPECT_EQ(host_log_take(), "<c>Intel(R) Core(TM) i7 CPU 920 @ 2.67GHz<c> stepping 05\n");
}

TEST(Identify, NoBrandStringNamesFamilyAndModel)
{
	reset();
	intel_table(0xd, false);
	identify_boot_cpu();
	EXPECT_STREQ(boot_cpu_data.model_id, "06/1a");
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_XSAVE)) << "leaf 0xd present";
	host_log_take();
	print_cpu_info(&boot_cpu_data);
	EXPECT_EQ(host_log_take(), "<c>Intel <c>06/1a<c> stepping 05\n");
}

TEST(Identify, ExtendedFamilyAndTheCacheReport)
{
	reset();
	answers.clear();
	set_vendor(5, "AuthenticAMD");
	answers[{1, ~0u}] = {0x00100f22, 8u << 8, 0, EDX_FPU | EDX_CLFLUSH};
	answers[{0x80000000, ~0u}] = {0x80000006, 0, 0, 0};
	answers[{0x80000005, ~0u}] = {0, 0, (64u << 24) | 64, (64u << 24) | 64};
	answers[{0x80000006, ~0u}] = {0, (512u << 16) | 48, (512u << 16) | 64, 0};
	identify_boot_cpu();
	EXPECT_EQ(boot_cpu_data.family, 0x10);
	EXPECT_EQ(boot_cpu_data.model, 2);
	EXPECT_EQ(boot_cpu_data.stepping, 2);
	EXPECT_EQ(boot_cpu_data.cache_size, 512);
	EXPECT_EQ(boot_cpu_data.tlb_size, 512 + 48);
	EXPECT_STREQ(boot_cpu_data.model_id, "10/02");
	EXPECT_EQ(host_log_take(), "<6>CPU: L1 I Cache: 64K (64 bytes/line), D cache 64K (64 bytes/line)\n"
				   "<6>CPU: L2 Cache: 512K (64 bytes/line)\n");

	// A processor without L2: its cache size is what the L2 leaf says.
	reset();
	answers[{0x80000006, ~0u}] = {0, (512u << 16) | 48, 0, 0};
	identify_boot_cpu();
	EXPECT_EQ(boot_cpu_data.cache_size, 0);
	EXPECT_EQ(boot_cpu_data.tlb_size, 512 + 48);
	EXPECT_NE(host_log_take().find("<6>CPU: L2 Cache: 0K (0 bytes/line)\n"), std::string::npos);
}

// Leaves past the maximum the processor reports are not read for
// features, whatever they would answer; a maximum extended leaf outside
// 0x8000xxxx is no range of extended leaves.
TEST(Identify, FeatureLeavesOnlyWithinTheReportedRange)
{
	for (u32 max_leaf : {5u, 6u}) {
		reset();
		intel_table(max_leaf, false);
		identify_boot_cpu();
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_IDA), max_leaf == 6) << max_leaf;
	}

	for (u32 max_ext : {0x80000001u, 0x90000001u}) {
		reset();
		intel_table(0xd, false);
		answers[{0x80000000, ~0u}][0] = max_ext;
		identify_boot_cpu();
		bool range = max_ext == 0x80000001u;
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_LM), range) << std::hex << max_ext;
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_LAHF_LM), range) << std::hex << max_ext;
	}
}

// The vsyscall getcpu reads the processor number with RDTSCP only where
// the boot processor has it; elsewhere from the segment limit.
TEST(Identify, GetcpuMethodFollowsRdtscp)
{
	for (bool rdtscp : {false, true}) {
		reset();
		intel_table(0xd, true);
		if (rdtscp)
			answers[{0x80000001, ~0u}][3] |= 1u << 27;
		vgetcpu_mode = 0;
		identify_boot_cpu();
		EXPECT_EQ(vgetcpu_mode, rdtscp ? 1 : 2) << rdtscp;
	}
}

TEST(Identify, UnknownVendorIsNamedOnceAndUsesTheGenericRecord)
{
	reset();
	answers.clear();
	set_vendor(1, "FooBarVendor");
	answers[{1, ~0u}] = {0x00000f00, 0, 0, EDX_FPU};
	identify_boot_cpu();
	EXPECT_EQ(boot_cpu_data.vendor, X86_VENDOR_UNKNOWN);
	EXPECT_EQ(boot_cpu_data.family, 0xf);
	EXPECT_EQ(host_log_take(), "<3>CPU: vendor_id 'FooBarVendor' unknown, using generic init.\n"
				   "CPU: Your system may be unstable.\n");
	identify_boot_cpu();
	EXPECT_EQ(host_log_take(), "") << "once per boot";
	print_cpu_info(&boot_cpu_data);
	EXPECT_EQ(host_log_take(), "<c>FooBarVendor <c>0f/00<c> stepping 00\n");
}

TEST(Identify, SiblingsGivePackageAndCoreIds)
{
	reset();
	intel_table(0xd, true);
	answers[{1, ~0u}][1] = (6u << 24) | (2u << 16) | (8u << 8);	// APIC ID 6, two threads
	identify_boot_cpu();
	EXPECT_EQ(boot_cpu_data.initial_apicid, 6);
	EXPECT_EQ(boot_cpu_data.phys_proc_id, 3);
	EXPECT_EQ(boot_cpu_data.cpu_core_id, 0);
	EXPECT_EQ(smp_num_siblings, 2);
	EXPECT_EQ(host_log_take(), "<6>CPU: Physical Processor ID: 3\n<6>CPU: Processor Core ID: 0\n");

	// Eight threads in a package of four cores: two threads a core. APIC
	// ID 0b1101 is package 1, core 2 (bits 2..1), thread 1.
	reset();
	hook_max_cores = 4;
	answers[{1, ~0u}][1] = (0xdu << 24) | (8u << 16) | (8u << 8);
	identify_boot_cpu();
	EXPECT_EQ(boot_cpu_data.phys_proc_id, 1);
	EXPECT_EQ(boot_cpu_data.cpu_core_id, 2);
	EXPECT_EQ(smp_num_siblings, 2);
	EXPECT_EQ(host_log_take(), "<6>CPU: Physical Processor ID: 1\n<6>CPU: Processor Core ID: 2\n");

	// The legacy multi-core flag: leaf 1's count is of cores, not threads,
	// so the ids are reported as they are.
	reset();
	hook_max_cores = 2;
	answers[{1, ~0u}][1] = (3u << 24) | (2u << 16) | (8u << 8);
	answers[{0x80000001, ~0u}][2] |= 1u << 1;
	identify_boot_cpu();
	EXPECT_EQ(boot_cpu_data.phys_proc_id, 3);
	EXPECT_EQ(boot_cpu_data.cpu_core_id, 0);
	EXPECT_EQ(smp_num_siblings, 1);
	EXPECT_EQ(host_log_take(), "<6>CPU: Physical Processor ID: 3\n<6>CPU: Processor Core ID: 0\n");
	answers[{0x80000001, ~0u}][2] &= ~(1u << 1);

	// The extended-topology leaf already placed the processor.
	reset();
	hook_xtopology = true;
	answers[{1, ~0u}][1] = (6u << 24) | (2u << 16) | (8u << 8);
	identify_boot_cpu();
	EXPECT_EQ(boot_cpu_data.phys_proc_id, 6);
	EXPECT_EQ(smp_num_siblings, 2);
	EXPECT_EQ(host_log_take(), "");

	// More siblings than processors: reported, and treated as one.
	reset();
	answers[{1, ~0u}][1] = (64u << 16) | (8u << 8);
	identify_boot_cpu();
	EXPECT_EQ(smp_num_siblings, 1);
	EXPECT_EQ(host_log_take(), "<4>CPU: Unsupported number of siblings 64");
}

TEST(Identify, ClearedFeaturesStayClearedOnEveryProcessor)
{
	reset();
	intel_table(0xd, true);
	EXPECT_EQ(host_run_setup("clearcpuid=", "288"), 0);
	EXPECT_EQ(host_run_setup("clearcpuid=", ""), 0);
	EXPECT_EQ(host_run_setup("clearcpuid=", "31"), 1);
	identify_boot_cpu();
	EXPECT_FALSE(cpu_has(&boot_cpu_data, X86_FEATURE_PBE));
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_XMM));

	// A secondary without SSE takes it away from the common set.
	x86_cpuinfo secondary = {};
	answers[{1, ~0u}][3] &= ~EDX_SSE;
	answers[{1, ~0u}][3] |= EDX_PBE;
	identify_secondary_cpu(&secondary);
	EXPECT_FALSE(cpu_has(&secondary, X86_FEATURE_XMM));
	EXPECT_FALSE(cpu_has(&secondary, X86_FEATURE_PBE)) << "clearcpuid applies to secondaries";
	EXPECT_FALSE(cpu_has(&boot_cpu_data, X86_FEATURE_XMM));
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_FPU));
}

// Under VMware every processor's counter runs at a constant, reliable
// rate, whatever its own CPUID says; another hypervisor gets nothing.
TEST(Identify, VMwareGuestsGetAReliableCounter)
{
	struct Row {
		const char *sig;
		u8 vendor;
	};
	const Row rows[] = {{"VMwareVMware", X86_HYPER_VENDOR_VMWARE}, {"KVMKVMKVM\0\0\0", X86_HYPER_VENDOR_NONE}};
	for (const Row &r : rows) {
		reset();
		intel_table(0xd, true);
		answers[{1, ~0u}][2] |= 1u << 31;
		answers[{0x40000000, ~0u}] = {0x40000010, word(r.sig), word(r.sig + 4), word(r.sig + 8)};
		identify_boot_cpu();
		bool vmware = r.vendor == X86_HYPER_VENDOR_VMWARE;
		EXPECT_EQ(boot_cpu_data.hyper_vendor, r.vendor) << r.sig;
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_TSC_RELIABLE), vmware) << r.sig;

		// A secondary that does not show the hypervisor leaf.
		answers[{1, ~0u}][2] &= ~(1u << 31);
		x86_cpuinfo secondary = {};
		identify_secondary_cpu(&secondary);
		EXPECT_EQ(secondary.hyper_vendor, X86_HYPER_VENDOR_NONE) << r.sig;
		EXPECT_EQ(cpu_has(&secondary, X86_FEATURE_CONSTANT_TSC), vmware) << r.sig;
		EXPECT_EQ(cpu_has(&secondary, X86_FEATURE_TSC_RELIABLE), vmware) << r.sig;
	}
}

// "show_msr=N" dumps the readable MSRs of the first N processors.
TEST(Identify, ShowMsrDumpsTheFirstProcessors)
{
	reset();
	intel_table(0xd, true);
	identify_boot_cpu();
	EXPECT_EQ(host_run_setup("show_msr=", "0"), 1);
	host_log_take();
	print_cpu_info(&boot_cpu_data);
	EXPECT_EQ(host_log_take().find("MSR"), std::string::npos) << "0 leaves the dump off";
	EXPECT_EQ(host_run_setup("show_msr=", "2"), 1);
	const std::string dump = "<6> MSR00000010: 0000000000001234\n<6> MSRc0010015: 0000000001000010\n";
	for (u16 cpu = 0; cpu < 3; cpu++) {
		boot_cpu_data.cpu_index = cpu;
		print_cpu_info(&boot_cpu_data);
		std::string out = host_log_take();
		EXPECT_EQ(out.find(dump) != std::string::npos, cpu < 2) << cpu << ": " << out;
	}
	show_msr = 0;
	boot_cpu_data.cpu_index = 0;
}
