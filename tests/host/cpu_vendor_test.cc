// The vendor processor hooks over captured CPUID answers and a modelled
// MSR file: feature fix-ups, errata work-arounds, topology, the erratum
// test and the frequency-scaling hook.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/x86_init.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/kobject.h"
#include "vorix/pci.h"
#include "vorix/sysdev.h"

using Regs = std::array<u32, 4>;	// eax, ebx, ecx, edx
// Keyed by leaf and subleaf. A subleaf of ~0u matches any subleaf that has no entry of its own,
// and a leaf with no entry at all reads as zeros.
static std::map<std::pair<u32, u32>, Regs> answers;
// A register exists only while it has an entry here. A test must therefore enter each register
// that the hooks touch unguarded, even if its value is 0.
static std::map<u32, u64> msrs;
struct msr_write {
	u32 msr;
	u64 val;
	u32 edi;
};
// Successful writes in order. An attempt on a missing register is not recorded, so an empty list
// alone does not show that nothing was tried.
static std::vector<msr_write> writes;
// Registers read successfully without the guarded form, which shows whether a hook checked for a
// register before it went to it.
static std::vector<u32> plain_reads;
static u32 pci_nb_68;
// The revision register is loaded by a CPUID leaf 1 after it is cleared.
static u64 microcode;
// Leaf 0's answer once the firmware's leaf limit is lifted (0: no limit).
static u32 unlimited_level;
// Successive answers of the descriptor leaf 2, the last one repeated
// (empty: the answers table's).
static std::vector<Regs> leaf2_calls;
static size_t leaf2_next;

struct sched_domain;

extern "C" {
// Takes leaf and subleaf from *eax and *ecx and overwrites all four words with the answer. The
// inputs are used up before the first store, since they share their places with the outputs.
void host_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	if (*eax == 1) {
		// A test that leaves microcode at 0 gets no revision register from this, so an unguarded
		// read of it still fails the test.
		if (microcode)
			msrs[MSR_IA32_UCODE_REV] = microcode;
	}
	auto it = answers.find({*eax, *ecx});
	if (it == answers.end())
		it = answers.find({*eax, ~0u});
	Regs r = it == answers.end() ? Regs{0, 0, 0, 0} : it->second;
	// The index stops at the last answer, so further calls repeat it. This replaces whatever the
	// table held for leaf 2.
	if (*eax == 2 && !leaf2_calls.empty())
		r = leaf2_calls[std::min(leaf2_next++, leaf2_calls.size() - 1)];
	*eax = r[0];
	*ebx = r[1];
	*ecx = r[2];
	*edx = r[3];
}

// Both forms give 0 and -EIO for a missing register, but only the unguarded one fails the test.
// That way a hook may probe for a register with the guarded form.
int host_rdmsr(u32 msr, u64 *val, bool safe, u32 edi)
{
	auto it = msrs.find(msr);
	if (it == msrs.end()) {
		// The kernel would oops on an unguarded read of a missing register.
		if (!safe)
			ADD_FAILURE() << std::hex << "unguarded read of missing MSR 0x" << msr;
		*val = 0;
		return -EIO;
	}
	if (!safe)
		plain_reads.push_back(msr);
	*val = it->second;
	return 0;
}

int host_wrmsr(u32 msr, u64 val, bool safe, u32 edi)
{
	// The check has to come before the assignment below, because indexing the map would create the
	// register.
	if (!msrs.count(msr)) {
		if (!safe)
			ADD_FAILURE() << std::hex << "unguarded write of missing MSR 0x" << msr;
		return -EIO;
	}
	writes.push_back({msr, val, edi});
	msrs[msr] = val;
	// Clearing bit 22 takes effect at once: the next read of leaf 0 gives the higher limit. It
	// changes the wildcard entry, which is where processor() puts leaf 0.
	if (msr == MSR_IA32_MISC_ENABLE && !(val & (1ULL << 22)) && unlimited_level)
		answers[{0, ~0u}][0] = unlimited_level;
	return 0;
}

unsigned long __per_cpu_offset[NR_CPUS];
unsigned int nr_cpu_ids = NR_CPUS;
x86_platform_ops x86_platform;
int vgetcpu_mode;
int sched_clock_stable;
static int tsc_unstable;
int check_tsc_unstable(void) { return tsc_unstable; }
void mcheck_init(x86_cpuinfo *) {}
unsigned long max_pfn_mapped, max_low_pfn_mapped;
static std::vector<unsigned long> split_pages;
int set_memory_4k(unsigned long addr, int numpages)
{
	split_pages.push_back(addr);
	return 0;
}
// Only one register is modelled, and any other address reads as all ones, as an absent PCI device
// does.
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	return bus == 0 && slot == 24 && func == 0 && offset == 0x68 ? pci_nb_68 : ~0u;
}
// The two hooks add 10 and 1, so a total of 11 shows that each ran once, which a plain count could
// not tell from one of them running repeatedly.
static int mmconf_checks;
void check_enable_amd_mmconf_dmi(void) { mmconf_checks += 10; }
void fam10h_check_enable_mmcfg(void) { mmconf_checks++; }
// Cache enumeration runs for real; its directories are not made here.
pci_dev **k8_northbridges;
int num_k8_northbridges;
int capable(int) { return 1; }
sys_device *get_cpu_sysdev(unsigned) { return nullptr; }
int kobject_init_and_add(kobject *, kobj_type *, kobject *, const char *, ...) { return -EINVAL; }
void kobject_put(kobject *) {}
int kobject_uevent(kobject *, kobject_action) { return 0; }
int pci_read_config_dword(pci_dev *, int, u32 *val)
{
	*val = 0;
	return 0;
}
int pci_write_config_dword(pci_dev *, int, u32) { return 0; }
// The callback is never run and the caller gets an error, so nothing that depends on work done on
// another processor can succeed here.
int smp_call_function_single(int, void (*)(void *), void *, int) { return -ENXIO; }
void wbinvd_on_cpu(int) {}
// 589 differs from the 1024 expected with the counters present, so the result tells whether the
// hook fell back to this default.
unsigned long default_scale_smt_power(sched_domain *, int) { return 589; }
unsigned long default_scale_freq_power(sched_domain *, int) { return 1024; }
unsigned long arch_scale_smt_power(sched_domain *sd, int cpu);
unsigned long arch_scale_freq_power(sched_domain *sd, int cpu);
extern const cpu_dev *const __start_host_cpu_devs[], *const __stop_host_cpu_devs[];
extern const cpu_dev *host_dev_table[X86_VENDOR_NUM];
extern unsigned short num_cache_leaves;
unsigned int init_intel_cacheinfo(x86_cpuinfo *c);
}
DECLARE_PER_CPU(u16, cpu_llc_id);

// The table identification walks, filled from the registered records.
asm(".pushsection .data\n"
    ".balign 8\n"
    ".globl host_dev_table, __x86_cpu_dev_start, __x86_cpu_dev_end\n"
    "host_dev_table:\n"
    "__x86_cpu_dev_start:\n"
    " .zero 24\n"
    "__x86_cpu_dev_end:\n"
    " .zero 48\n"
    ".popsection\n");

// Packs four characters into a register image in memory order, so the first one lands in the low
// byte on x86. The string must have four bytes to read.
static u32 word(const char *s) { u32 v; memcpy(&v, s, 4); return v; }

// Builds leaf 1's EAX. Family 6, model 0x1a, stepping 5 gives 0x106a5: the model's high digit goes
// to bits 16 and up, its low digit to bits 4 to 7. Families above 15 store 15 and put the rest in
// bits 20 and up, so 0x10/2/1 gives 0x100f21.
#define FMS(fam, model, step)                                                                    \
	((((fam) > 15 ? (fam) - 15 : 0) << 20) | (((model) >> 4) << 16) | (((fam) > 15 ? 15 : (fam)) << 8) | \
	 (((model) & 15) << 4) | (step))

#define EDX_PSE (1u << 3)
#define EDX_APIC (1u << 9)
#define EDX_PAT (1u << 16)
#define EDX_CLFLUSH (1u << 19)
#define EDX_DS (1u << 21)
#define EDX_PBE (1u << 31)
#define ECX_VMX (1u << 5)
#define EXT_LAHF (1u << 0)
#define EXT_OSVW (1u << 9)
#define EXT_NODEID (1u << 19)

// Starts a new answer table, so it must come before any other answer of the test is entered.
// Leaves not given here or added later read as zeros.
static void processor(const char *vendor, u32 max_leaf, u32 fms, u32 edx, u32 ecx = 0, u32 max_ext = 0x80000001)
{
	answers.clear();
	// CPUID returns the vendor string in EBX, EDX, ECX order, hence the last four characters in
	// the third place.
	answers[{0, ~0u}] = {max_leaf, word(vendor), word(vendor + 8), word(vendor + 4)};
	// EBX bits 8 to 15 give the CLFLUSH line in units of 8 bytes, so 8 means 64 bytes. That is
	// where the expected alignment of 64 starts from.
	answers[{1, ~0u}] = {fms, 8u << 8, ecx, edx | EDX_CLFLUSH};
	answers[{0x80000000, ~0u}] = {max_ext, 0, 0, 0};
}

// Spreads the name over three leaves of 16 bytes. All 48 bytes are read whatever the length of the
// text, so the caller must pass a full, padded buffer.
static void set_brand(const char *brand48)
{
	for (u32 i = 0; i < 3; i++) {
		const char *p = brand48 + 16 * i;
		answers[{0x80000002 + i, ~0u}] = {word(p), word(p + 4), word(p + 8), word(p + 12)};
	}
}

// Brings the modelled machine and the kernel globals back to a cold start. The CPUID answers are
// left for processor() to clear, and the mapped-memory limits stay as the last test set them.
// Settings such as tsc_unstable or microcode must be made after this call, or they are lost.
static void reset()
{
	// Copies the linker-collected records to the start of host_dev_table, where the walk expects
	// them.
	for (const cpu_dev *const *d = __start_host_cpu_devs; d < __stop_host_cpu_devs; d++)
		host_dev_table[d - __start_host_cpu_devs] = *d;
	// The assembly above places the end label 24 bytes in, room for three pointers. With another
	// number of records the walk would miss some or meet null entries. A failure here returns from
	// reset() only, not from the test that called it.
	ASSERT_EQ(__stop_host_cpu_devs - __start_host_cpu_devs, 3);
	memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
	memset(cpu_caps_cleared, 0, sizeof(cpu_caps_cleared));
	smp_num_siblings = 1;
	msrs.clear();
	writes.clear();
	plain_reads.clear();
	split_pages.clear();
	pci_nb_68 = 0;
	unlimited_level = 0;
	sched_clock_stable = 0;
	tsc_unstable = 0;
	mmconf_checks = 0;
	num_cache_leaves = 0;
	microcode = 0;
	leaf2_calls.clear();
	leaf2_next = 0;
	// 0xff is a marker that no expected cache id uses, so a test can see that the id was never
	// set.
	per_cpu(cpu_llc_id, 0) = 0xff;
	host_log_take();
}

// The boot order: the early pass picks the vendor, then the full one.
static void boot()
{
	early_cpu_init();
	// Drops the early pass's messages, so that the log a test takes holds only those of the full
	// pass.
	host_log_take();
	identify_boot_cpu();
}

// Names the set features in the order of the list given, not in bit order, so the expected strings
// have to follow that list. Features outside the list are ignored.
static std::string flags_of(const x86_cpuinfo &c, const std::vector<std::pair<const char *, u32>> &names)
{
	std::string s;
	for (auto &n : names)
		if (cpu_has(&c, n.second))
			s += std::string(s.empty() ? "" : " ") + n.first;
	return s;
}
#define F(x) {#x, X86_FEATURE_##x}

TEST(IntelHooks, FeatureFixupsByFamilyModelAndPowerWord)
{
	const std::vector<std::pair<const char *, u32>> names = {F(PSE), F(PAT), F(CONSTANT_TSC), F(NONSTOP_TSC),
								 F(SYSENTER32), F(REP_GOOD), F(LFENCE_RDTSC)};
	// The rows sit on both sides of each model or stepping limit, so that a limit moved by one
	// breaks a row. The flags string must list exactly the named features that are set.
	struct Case {
		u32 fam, model, step, power;
		const char *flags;
		int phys_bits, cache_alignment, sched_stable;
	} cases[] = {
		// Before model 0x0e the TSC varies with the clock and PAT is unusable.
		{6, 0x0d, 6, 0, "PSE SYSENTER32 REP_GOOD LFENCE_RDTSC", 40, 64, 0},
		{6, 0x0e, 8, 0, "PSE CONSTANT_TSC SYSENTER32 REP_GOOD LFENCE_RDTSC", 40, 64, 0},
		{6, 0x0f, 2, 0, "PSE PAT CONSTANT_TSC SYSENTER32 REP_GOOD LFENCE_RDTSC", 40, 64, 0},
		// Family 15: constant from model 3; models 3 steppings 3/4 have 36 bits.
		{15, 2, 9, 0, "PSE PAT SYSENTER32 LFENCE_RDTSC", 40, 128, 0},
		{15, 3, 4, 0, "PSE PAT CONSTANT_TSC SYSENTER32 LFENCE_RDTSC", 36, 128, 0},
		{15, 3, 5, 0, "PSE PAT CONSTANT_TSC SYSENTER32 LFENCE_RDTSC", 40, 128, 0},
		// An invariant TSC runs through every state.
		{6, 0x1a, 5, 1u << 8, "PSE PAT CONSTANT_TSC NONSTOP_TSC SYSENTER32 REP_GOOD LFENCE_RDTSC", 40, 64, 1},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << k.fam << "/" << k.model << "/" << k.step);
		reset();
		processor("GenuineIntel", 2, FMS(k.fam, k.model, k.step), EDX_PSE | EDX_PAT, 0, 0x80000008);
		// The low byte, 0x28, reports 40 physical address bits and the next, 0x30, 48 virtual
		// ones. The 36 expected for family 15, model 3, stepping 4 must therefore come from the
		// fix-up, not from CPUID.
		answers[{0x80000008, ~0u}] = {0x3028, 0, 0, 0};
		// EDX bit 8 of this leaf reports the invariant TSC, which the last case sets.
		answers[{0x80000007, ~0u}] = {0, 0, 0, k.power};
		msrs[MSR_IA32_MISC_ENABLE] = 0;
		boot();
		EXPECT_EQ(flags_of(boot_cpu_data, names), k.flags);
		EXPECT_EQ(boot_cpu_data.phys_bits, k.phys_bits);
		EXPECT_EQ(boot_cpu_data.cache_alignment, k.cache_alignment);
		EXPECT_EQ(sched_clock_stable, k.sched_stable);
	}

	// An unstable TSC is not trusted for the scheduler clock.
	reset();
	tsc_unstable = 1;
	processor("GenuineIntel", 2, FMS(6, 0x1a, 5), 0, 0, 0x80000007);
	answers[{0x80000007, ~0u}] = {0, 0, 0, 1u << 8};
	msrs[MSR_IA32_MISC_ENABLE] = 0;
	boot();
	// The feature describes the hardware and stays set. What changes is the decision to rely on
	// it, which also asks check_tsc_unstable().
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_NONSTOP_TSC));
	EXPECT_EQ(sched_clock_stable, 0);
}

TEST(IntelHooks, AtomLargePageErratumByMicrocodeRevision)
{
	// The two revisions lie on either side of the limit: 0x20d still loses large pages and logs
	// the warning, 0x20e keeps them and logs nothing.
	for (u64 rev : {0x20dULL, 0x20eULL}) {
		SCOPED_TRACE(rev);
		reset();
		processor("GenuineIntel", 0xa, FMS(6, 0x1c, 2), EDX_PSE);
		msrs[MSR_IA32_MISC_ENABLE] = 0;
		// The register has to exist before boot() because the hook writes 0 to it first. The CPUID
		// that follows then fills in the revision.
		msrs[MSR_IA32_UCODE_REV] = 0;
		// The revision sits in the upper half of the register, so 0x20e is stored as
		// 0x20e00000000.
		microcode = rev << 32;
		boot();
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_PSE), rev > 0x20d);
		std::string log = host_log_take();
		EXPECT_EQ(log.find("<4>Atom PSE erratum detected, BIOS microcode update recommended\n") != std::string::npos,
			  rev <= 0x20d) << log;
		// The revision register is cleared, then loaded by a CPUID.
		ASSERT_FALSE(writes.empty());
		bool cleared = false;
		for (auto &w : writes)
			cleared |= w.msr == MSR_IA32_UCODE_REV && w.val == 0;
		EXPECT_TRUE(cleared);
	}
	// A later stepping is not checked at all.
	reset();
	// No revision register is entered for this stepping, so an unguarded access to it would fail
	// the test by itself.
	processor("GenuineIntel", 0xa, FMS(6, 0x1c, 3), EDX_PSE);
	msrs[MSR_IA32_MISC_ENABLE] = 0;
	boot();
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_PSE));
	EXPECT_TRUE(writes.empty());
}

TEST(IntelHooks, FirmwareLeafLimitIsLifted)
{
	reset();
	processor("GenuineIntel", 2, FMS(6, 0x17, 6), 0);
	// The low byte gives version 2 and the next one two counters, just enough for ARCH_PERFMON.
	// Leaf 0 first reports 2 as the highest leaf, so this answer counts only if the level is read
	// again after the limit goes.
	answers[{0xa, ~0u}] = {0x07280202, 0, 0, 0};
	unlimited_level = 0xd;
	// Bits 0 and 11 have nothing to do with the limit. They are set to show that the hook changes
	// one bit and writes the rest back.
	msrs[MSR_IA32_MISC_ENABLE] = (1ULL << 22) | (1ULL << 11) | 1;
	boot();
	EXPECT_EQ(boot_cpu_data.cpuid_level, 0xd);
	EXPECT_EQ(msrs[MSR_IA32_MISC_ENABLE], (1ULL << 11) | 1) << "only the limit bit goes";
	EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_ARCH_PERFMON)) << "leaf 0xa is now read";

	// A family-6 model below 0x0d is left limited.
	reset();
	processor("GenuineIntel", 2, FMS(6, 0x0c, 0), 0);
	unlimited_level = 0xd;
	msrs[MSR_IA32_MISC_ENABLE] = 1ULL << 22;
	boot();
	EXPECT_EQ(boot_cpu_data.cpuid_level, 2);
	EXPECT_TRUE(writes.empty());
}

TEST(IntelHooks, InitHookFeaturesFromLeavesAndMsrs)
{
	const std::vector<std::pair<const char *, u32>> names = {
		F(ARCH_PERFMON), F(APERFMPERF), F(BTS), F(PEBS), F(CLFLUSH_MONITOR),
		F(TPR_SHADOW), F(VNMI), F(FLEXPRIORITY), F(EPT), F(VPID)};
	// For leaf 0xa, 0x07300402 means version 2 with four counters, 0x07300102 has one counter and
	// 0x07300400 has version 0. In the VMX words a control counts if it is set in the low half or
	// 32 bits higher: bit 53 stands for bit 21, the TPR shadow, and bits 32, 33 and 37 of the
	// second word for its bits 0, 1 and 5.
	struct Case {
		const char *what;
		u32 model, leaf_a, leaf6_ecx, ecx1, edx1;
		u64 misc, procbased, procbased2;
		const char *flags;
	} cases[] = {
		{"perfmon needs a version and two counters", 0x1a, 0x07300402, 0, 0, 0, 0, 0, 0, "ARCH_PERFMON"},
		{"one counter is not enough", 0x1a, 0x07300102, 0, 0, 0, 0, 0, 0, ""},
		{"version 0", 0x1a, 0x07300400, 0, 0, 0, 0, 0, 0, ""},
		{"the frequency counters", 0x1a, 0, 1, 0, 0, 0, 0, 0, "APERFMPERF"},
		{"debug store, both units", 0x1a, 0, 0, 0, EDX_DS, 0, 0, 0, "BTS PEBS"},
		{"debug store, units switched off", 0x1a, 0, 0, 0, EDX_DS, (1 << 11) | (1 << 12), 0, 0, ""},
		{"the MONITOR erratum model", 0x1d, 0, 0, 0, 0, 0, 0, 0, "CLFLUSH_MONITOR"},
		// Allowed-1 settings in the high half count as well.
		{"VMX without secondary controls", 0x1a, 0, 0, ECX_VMX, 0, 0, (1ULL << 53) | (1ULL << 22), 0,
		 "TPR_SHADOW VNMI"},
		{"VMX secondary controls", 0x1a, 0, 0, ECX_VMX, 0, 0, (1u << 31) | (1u << 21),
		 (1ULL << 32) | (1ULL << 33) | (1ULL << 37), "TPR_SHADOW FLEXPRIORITY EPT VPID"},
		{"flexpriority needs the TPR shadow", 0x1a, 0, 0, ECX_VMX, 0, 0, 1u << 31, 1, ""},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		reset();
		processor("GenuineIntel", 0xb, FMS(6, k.model, 1), k.edx1, k.ecx1);
		answers[{0xa, ~0u}] = {k.leaf_a, 0, 0, 0};
		answers[{6, ~0u}] = {0, 0, k.leaf6_ecx, 0};
		msrs[MSR_IA32_MISC_ENABLE] = k.misc;
		msrs[MSR_IA32_VMX_PROCBASED_CTLS] = k.procbased;
		// Entered for every case, even where the primary word does not announce it, so a wrong
		// read would succeed unnoticed. The scan of plain_reads below is what catches it.
		msrs[MSR_IA32_VMX_PROCBASED_CTLS2] = k.procbased2;
		boot();
		EXPECT_EQ(flags_of(boot_cpu_data, names), k.flags);
		// The secondary controls exist only when the primary says so.
		bool read2 = false;
		for (u32 m : plain_reads)
			read2 |= m == MSR_IA32_VMX_PROCBASED_CTLS2;
		// This compares in both directions: the register must be read when bit 31 is set and left
		// alone when it is not.
		EXPECT_EQ(read2, (k.procbased & (1u << 31)) != 0);
	}
}

TEST(IntelHooks, CoresFromLeafFourAndExtendedTopology)
{
	// Leaf 4 without leaf 0xb: cores from EAX bits 31..26.
	reset();
	processor("GenuineIntel", 0xa, FMS(6, 0x17, 6), 0);
	// The field in bits 26 to 31 holds the core count less one, so 3 means four cores. The low
	// five bits, here 1, are the cache type and must not be 0 for the leaf to count.
	answers[{4, 0}] = {(3u << 26) | 0x121, 0, 0, 0};
	msrs[MSR_IA32_MISC_ENABLE] = 0;
	boot();
	EXPECT_EQ(boot_cpu_data.max_cores, 4);
	EXPECT_FALSE(cpu_has(&boot_cpu_data, X86_FEATURE_XTOPOLOGY));

	// Leaf 4 with no cache type: one core.
	reset();
	processor("GenuineIntel", 0xa, FMS(6, 0x17, 6), 0);
	// The same core field as above with type 0, which shows that the type is checked before the
	// field is used.
	answers[{4, 0}] = {3u << 26, 0, 0, 0};
	msrs[MSR_IA32_MISC_ENABLE] = 0;
	boot();
	EXPECT_EQ(boot_cpu_data.max_cores, 1);

	// Each sub-leaf holds the shift to the next level, the logical processors at this level, the
	// level type in bits 8 to 15, and the APIC ID. In the first case 0x13 shifted right by 1 and
	// masked with 7 gives core 1, shifted by 4 gives package 1, and 8 logical processors over 2
	// threads make 4 cores.
	struct Case {
		const char *what;
		Regs sub0, sub1, sub2;
		u32 max_cores, core_id, pkg_id, siblings;
		const char *log;
	} cases[] = {
		{"threads then cores: APIC ID 0x13, 2 threads, 8 logical per package",
		 {1, 2, 0x100, 0x13}, {4, 8, 0x201, 0x13}, {0, 0, 0, 0x13}, 4, 1, 1, 2,
		 "<6>CPU: Physical Processor ID: 1\n<6>CPU: Processor Core ID: 1\n"},
		{"no core level: the core values are the thread values",
		 {1, 2, 0x100, 0x5}, {0, 0, 1, 0x5}, {0, 0, 0, 0x5}, 1, 0, 2, 2,
		 "<6>CPU: Physical Processor ID: 2\n"},
		{"a core level after an unknown one",
		 {0, 1, 0x100, 0x6}, {2, 4, 0x301, 0x6}, {3, 4, 0x202, 0x6}, 4, 6 & 7, 0, 1,
		 "<6>CPU: Physical Processor ID: 0\n<6>CPU: Processor Core ID: 6\n"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		reset();
		processor("GenuineIntel", 0xb, FMS(6, 0x1a, 5), 0);
		// Leaf 4 claims eight cores here, a number no case expects, so a result taken from it
		// would show.
		answers[{4, 0}] = {(7u << 26) | 0x121, 0, 0, 0};
		answers[{0xb, 0}] = k.sub0;
		answers[{0xb, 1}] = k.sub1;
		answers[{0xb, 2}] = k.sub2;
		msrs[MSR_IA32_MISC_ENABLE] = 0;
		boot();
		EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_XTOPOLOGY));
		EXPECT_EQ(boot_cpu_data.initial_apicid, k.sub0[3]);
		EXPECT_EQ(boot_cpu_data.max_cores, k.max_cores) << "leaf 4 is not used";
		EXPECT_EQ(boot_cpu_data.cpu_core_id, k.core_id);
		EXPECT_EQ(boot_cpu_data.phys_proc_id, k.pkg_id);
		EXPECT_EQ(smp_num_siblings, (int)k.siblings);
		// The cache report follows (here of a one-byte leaf).
		EXPECT_EQ(host_log_take().substr(0, strlen(k.log)), k.log);
	}

	// A leaf 0xb whose first level is not the thread level is ignored.
	reset();
	processor("GenuineIntel", 0xb, FMS(6, 0x1a, 5), 0);
	// Type 2 is the core level, while the first sub-leaf has to be of type 1, the thread level.
	answers[{0xb, 0}] = {4, 8, 0x200, 0x3};
	msrs[MSR_IA32_MISC_ENABLE] = 0;
	boot();
	EXPECT_FALSE(cpu_has(&boot_cpu_data, X86_FEATURE_XTOPOLOGY));
}

// Builds on processor(), so the caller can change single answers afterwards. PBE is switched on
// for each such processor, and the family test expects it gone, which shows that the vendor hook
// clears it.
static void amd(u32 fam, u32 model, u32 step, u32 edx = EDX_APIC, u32 ext_ecx = 0, u32 max_ext = 0x80000008)
{
	processor("AuthenticAMD", 5, FMS(fam, model, step), edx | EDX_PBE, 0, max_ext);
	answers[{0x80000001, ~0u}] = {0, 0, ext_ecx, 0};
	// ECX holds the core count less one and, in bits 12 to 15, the width of the core id. The value
	// 1 means two cores with no width given.
	answers[{0x80000008, ~0u}] = {0x3028, 0, 1, 0};
	// Present for all families, because the family 15 hook reads and writes it unguarded.
	msrs[MSR_K7_HWCR] = 0;
}

TEST(AmdHooks, FeatureFixupsByFamily)
{
	const std::vector<std::pair<const char *, u32>> names = {
		F(K8), F(FXSAVE_LEAK), F(SYSCALL32), F(REP_GOOD), F(MFENCE_RDTSC), F(ARAT), F(PBE), F(EXTD_APICID)};
	// 15/4/7 and 15/4/8 encode as 0x0f47 and 0x0f48, 15/5/7 and 15/5/8 as 0x0f57 and 0x0f58, the
	// edges of the fast-string ranges. EXTD_APICID takes both bits 17 and 18 of the northbridge
	// register: the family 0x10 row sets only bit 17 and does not get it.
	struct Case {
		u32 fam, model, step, nb68;
		const char *flags;
		u64 hwcr;
		unsigned leaves;
	} cases[] = {
		// Family 15 revisions: fast string moves from 0x0f48..0x0f4f and above 0x0f57.
		{15, 4, 7, 0, "K8 FXSAVE_LEAK SYSCALL32 MFENCE_RDTSC", 1 << 6, 4},
		{15, 4, 8, 0, "K8 FXSAVE_LEAK SYSCALL32 REP_GOOD MFENCE_RDTSC", 1 << 6, 4},
		{15, 5, 7, 0, "K8 FXSAVE_LEAK SYSCALL32 MFENCE_RDTSC", 1 << 6, 4},
		{15, 5, 8, 3u << 17, "K8 FXSAVE_LEAK SYSCALL32 REP_GOOD MFENCE_RDTSC EXTD_APICID", 1 << 6, 4},
		{0x10, 2, 2, 1u << 17, "K8 FXSAVE_LEAK SYSCALL32 REP_GOOD MFENCE_RDTSC", 0, 4},
		{0x11, 3, 1, 0, "K8 FXSAVE_LEAK SYSCALL32 REP_GOOD MFENCE_RDTSC", 0, 4},
		{0x17, 1, 2, 0, "FXSAVE_LEAK SYSCALL32 MFENCE_RDTSC ARAT", 0, 4},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << k.fam << "/" << k.model << "/" << k.step);
		reset();
		amd(k.fam, k.model, k.step);
		pci_nb_68 = k.nb68;
		// A nonzero associativity in bits 12 to 15 of EDX announces an L3, which brings the leaf
		// count from three to four.
		answers[{0x80000006, ~0u}] = {0, 0, 0, 0x4000};
		boot();
		EXPECT_EQ(flags_of(boot_cpu_data, names), k.flags);
		EXPECT_EQ(msrs[MSR_K7_HWCR], k.hwcr);
		EXPECT_EQ(num_cache_leaves, k.leaves);
		// 11 means that both configuration-space hooks ran once each. Other families must call
		// neither.
		EXPECT_EQ(mmconf_checks, k.fam == 0x10 ? 11 : 0);
	}
	// The L3 leaf counts only from family 15 when leaf 0x80000006 has an L3.
	reset();
	amd(0x10, 2, 2);
	answers[{0x80000006, ~0u}] = {0, 0, 0, 0};
	boot();
	EXPECT_EQ(num_cache_leaves, 3);
}

TEST(AmdHooks, EarlyK8LosesLahfAndANamelessOneIsHammer)
{
	// Model 0x13 is the last that loses the feature and 0x14 the first that keeps it. One row has
	// no control register, where the flag must still go and the access must be a guarded one.
	struct Case {
		u32 model;
		bool lahf_msr;
		const char *brand;
		bool lahf;
		const char *name;
	} cases[] = {
		{0x13, true, nullptr, false, "Hammer"},
		{0x13, false, nullptr, false, "Hammer"},
		{0x14, true, nullptr, true, "Hammer"},
		{0x05, true, "AMD Sample Processor 240\0", false, "AMD Sample Processor 240"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.model);
		reset();
		amd(15, k.model, 1, EDX_APIC, EXT_LAHF);
		if (k.brand) {
			// Zeroed and full length, because set_brand() reads all 48 bytes.
			char b[48] = {};
			strcpy(b, k.brand);
			set_brand(b);
		}
		if (k.lahf_msr)
			msrs[MSR_AMD64_LAHF_CTL] = (1ULL << 32) | (1ULL << 40) | 5;
		boot();
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_LAHF_LM), k.lahf);
		EXPECT_STREQ(boot_cpu_data.model_id, k.name);
		bool written = false;
		for (auto &w : writes)
			if (w.msr == MSR_AMD64_LAHF_CTL) {
				written = true;
				EXPECT_EQ(w.val, (1ULL << 40) | 5);
				// This register is opened by a code passed in EDI, so the value alone is not
				// enough to prove a correct write.
				EXPECT_EQ(w.edi, AMD_MSR_ACCESS_CODE);
			}
		EXPECT_EQ(written, k.lahf_msr && !k.lahf);
	}
}

TEST(AmdHooks, CoresAndNodesFromApicIdAndNodeRegister)
{
	// Without a width in bits 12 to 15, six cores need three bits, so APIC ID 0x0d splits into
	// core 5 and package 1. With two nodes, twelve cores make six per node, and id 7 becomes core
	// 7 modulo 6, which is 1. The node number then serves as cache id in place of the package.
	struct Case {
		const char *what;
		u32 ecx8, apicid;
		bool nodeid;
		u64 nb_cfg;
		u16 core, pkg, llc, cores, coreid_bits;
		bool dcm;
	} cases[] = {
		{"explicit core-id width", 0x4003, 0x13, false, 0, 3, 1, 1, 4, 4, false},
		{"width from the core count", 0x0005, 0x0d, false, 0, 5, 1, 1, 6, 3, false},
		// Twelve cores in two nodes: six per node, the node is the cache id.
		{"two nodes, second half", 0x400b, 0x07, true, (1 << 3) | 1, 1, 0, 1, 12, 4, true},
		{"two nodes, first half", 0x400b, 0x03, true, (1 << 3) | 0, 3, 0, 0, 12, 4, true},
		{"one node", 0x400b, 0x17, true, 0, 7, 1, 1, 12, 4, false},
		{"node register missing", 0x400b, 0x17, true, ~0ULL, 7, 1, 1, 12, 4, false},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		reset();
		amd(0x10, 9, 1, EDX_APIC, k.nodeid ? EXT_NODEID : 0);
		answers[{0x80000008, ~0u}] = {0x3030, 0, k.ecx8, 0};
		// Replaces EBX of leaf 1 to put the APIC ID in its top byte, and repeats the CLFLUSH size
		// that processor() had stored there.
		answers[{1, ~0u}][1] = (k.apicid << 24) | (8u << 8);
		// ~0ULL marks the case without the register, which then gets no entry, so that the guarded
		// read fails and one node is assumed.
		if (k.nb_cfg != ~0ULL)
			msrs[MSR_AMD64_NB_CFG_NODES] = k.nb_cfg;
		boot();
		EXPECT_EQ(boot_cpu_data.max_cores, k.cores);
		EXPECT_EQ(boot_cpu_data.coreid_bits, k.coreid_bits);
		EXPECT_EQ(boot_cpu_data.cpu_core_id, k.core);
		EXPECT_EQ(boot_cpu_data.phys_proc_id, k.pkg);
		EXPECT_EQ(amd_get_nb_id(0), k.llc);
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_AMD_DCM), k.dcm);
	}
}

TEST(AmdHooks, SmmRegionPageAndBankFourMask)
{
	reset();
	// Counted in 4 KiB pages. The region at 0x3fe00000 starts 2 MiB below this limit and so lies
	// inside the low mapping.
	max_low_pfn_mapped = 0x40000;	// 1 GiB
	max_pfn_mapped = 0x140000;
	amd(0x10, 2, 1);
	msrs[MSR_K8_TSEG_ADDR] = 0x3fe00000;
	msrs[MSR_AMD64_MC4_MASK] = 0x3;
	boot();
	EXPECT_NE(host_log_take().find("<7>tseg: 003fe00000\n"), std::string::npos);
	ASSERT_EQ(split_pages.size(), 1u);
	// The page is split through its kernel virtual address, not the physical one the register
	// holds.
	EXPECT_EQ(split_pages[0], (unsigned long)__va(0x3fe00000));
	// Bit 10 is added to the 0x3 already there, so the mask must be updated rather than replaced.
	EXPECT_EQ(msrs[MSR_AMD64_MC4_MASK], 0x403u);

	// Above the low mapping and below 4 GiB the page stays as it is.
	reset();
	max_low_pfn_mapped = 0x40000;
	max_pfn_mapped = 0x140000;
	amd(0x10, 2, 1);
	// Page 0x7fe00 is above the low limit of 0x40000 but below max_pfn_mapped, 0x140000. Comparing
	// it with max_pfn_mapped alone would split a page in the hole between the two mappings.
	msrs[MSR_K8_TSEG_ADDR] = 0x7fe00000;
	boot();
	EXPECT_TRUE(split_pages.empty());
	// Neither register present: both steps are skipped quietly.
	reset();
	amd(0x10, 2, 1);
	boot();
	EXPECT_EQ(host_log_take().find("tseg"), std::string::npos);
	EXPECT_TRUE(split_pages.empty());
}

TEST(AmdErratum, RangesAndTheOsVisibleWorkaroundBits)
{
	// The first rows walk the edges of the model table, such as stepping 1 against 2 of model
	// 0x41. In the last three, a length of 4 covers this erratum's id and bit 1 of the status
	// decides. A length of 1 covers id 0 alone, so the table decides again and gives true.
	struct Case {
		const char *vendor;
		u32 fam, model, step;
		bool osvw;
		u64 osvw_len, osvw_status;
		bool expect;
	} cases[] = {
		{"AuthenticAMD", 0x0f, 0x41, 1, false, 0, 0, false},
		{"AuthenticAMD", 0x0f, 0x41, 2, false, 0, 0, true},
		{"AuthenticAMD", 0x0f, 0xff, 15, false, 0, 0, true},
		{"AuthenticAMD", 0x10, 0x02, 0, false, 0, 0, false},
		{"AuthenticAMD", 0x10, 0x02, 1, false, 0, 0, true},
		{"AuthenticAMD", 0x11, 0x03, 1, false, 0, 0, false},
		{"GenuineIntel", 0x0f, 0x41, 2, false, 0, 0, false},
		// The workaround bits override the model table when they cover the id.
		{"AuthenticAMD", 0x10, 0x02, 1, true, 4, 0, false},
		{"AuthenticAMD", 0x11, 0x03, 1, true, 4, 2, true},
		{"AuthenticAMD", 0x10, 0x02, 1, true, 1, 0, true},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << k.vendor << std::hex << " " << k.fam << "/" << k.model << "/"
						<< k.step << " osvw " << k.osvw);
		reset();
		if (k.vendor[0] == 'A') {
			amd(k.fam, k.model, k.step, EDX_APIC, k.osvw ? EXT_OSVW : 0);
		} else {
			processor(k.vendor, 5, FMS(k.fam, k.model, k.step), 0);
			// The other vendor's hook reads this register unguarded, just as the family 15 hook
			// needs the one that amd() enters.
			msrs[MSR_IA32_MISC_ENABLE] = 0;
		}
		if (k.osvw) {
			msrs[MSR_AMD64_OSVW_ID_LENGTH] = k.osvw_len;
			msrs[MSR_AMD64_OSVW_STATUS] = k.osvw_status;
		}
		boot();
		EXPECT_EQ(cpu_has_amd_erratum(amd_erratum_400), k.expect);
	}
}

TEST(CentaurHooks, UnitsSwitchedOnAndTheExtraWord)
{
	// In edx, bits 6 and 2 say that the crypto unit and the random number generator exist, bits 7
	// and 3 that they are already on. The first row has only the former, so both units get
	// switched on and logged. The second has all four, so neither register changes and the log
	// stays empty.
	struct Case {
		u32 model, edx;
		u64 fcr, rng;
		const char *log;
		int alignment;
		bool rep_good;
	} cases[] = {
		{0x0f, (1 << 6) | (1 << 2), 1ULL << 28 | 1, 1ULL << 6, "<6>CPU: Enabled ACE h/w crypto\n<6>CPU: Enabled h/w RNG\n", 128,
		 true},
		{0x0a, (1 << 6) | (1 << 7) | (1 << 2) | (1 << 3), 1, 0, "", 64, false},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.model);
		reset();
		processor("CentaurHauls", 1, FMS(6, k.model, 2), 0);
		answers[{0xc0000000, ~0u}] = {0xc0000001, 0, 0, 0};
		answers[{0xc0000001, ~0u}] = {0, 0, 0, k.edx};
		// Starts at 1 so that the expected value, bit 28 plus bit 0, shows the old bits being
		// kept.
		msrs[0x1107] = 1;
		msrs[0x110b] = 0;
		boot();
		EXPECT_EQ(host_log_take(), k.log);
		EXPECT_EQ(msrs[0x1107], k.fcr);
		EXPECT_EQ(msrs[0x110b], k.rng);
		// The extra word is kept as CPUID gave it, even where the hook has just switched the units
		// on.
		EXPECT_EQ(boot_cpu_data.capability[5], k.edx);
		EXPECT_EQ(boot_cpu_data.cache_alignment, k.alignment);
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_REP_GOOD), k.rep_good);
		EXPECT_EQ(cpu_has(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC), k.model >= 0x0f);
		EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_LFENCE_RDTSC));
		EXPECT_TRUE(cpu_has(&boot_cpu_data, X86_FEATURE_SYSENTER32));
	}
	// Without the Centaur leaves the extra word stays empty.
	reset();
	// Leaf 0xc0000000 has no answer and reads as 0, so the extra range is not recognised. The two
	// control registers are missing as well, and an unguarded access to them would fail the test.
	processor("CentaurHauls", 1, FMS(6, 0x0f, 2), 0);
	boot();
	EXPECT_EQ(boot_cpu_data.capability[5], 0u);
	EXPECT_TRUE(writes.empty());
}

TEST(FrequencyScaling, RatioOfTheCountersSinceTheLastCall)
{
	reset();
	processor("GenuineIntel", 6, FMS(6, 0x1a, 5), 0);
	msrs[MSR_IA32_MISC_ENABLE] = 0;
	boot();
	// Leaf 6 has no answer here, so the counters count as absent. They have no register entries
	// either, so an unguarded read of them would also fail the test.
	EXPECT_EQ(arch_scale_freq_power(nullptr, 3), 1024u) << "the default without the counters";
	EXPECT_EQ(arch_scale_smt_power(nullptr, 3), 589u);
	EXPECT_TRUE(plain_reads.empty() || plain_reads.back() != MSR_IA32_APERF);

	reset();
	processor("GenuineIntel", 7, FMS(6, 0x1a, 5), 0);
	answers[{6, ~0u}] = {0, 0, 1, 0};
	msrs[MSR_IA32_MISC_ENABLE] = 0;
	boot();
	EXPECT_EQ(arch_scale_smt_power(nullptr, 3), 1024u);
	// The ratio is the APERF difference divided by the MPERF difference over 1024, so 1024 means
	// the reference rate. From the second step to the third, APERF grows by 2000 * 1024 and MPERF
	// by 1000 * 1024, which gives 2048. The steps depend on their order, because each call also
	// stores the readings for the next one.
	struct Step {
		u64 aperf, mperf;
		unsigned long ratio;
	} steps[] = {
		{0, 0, 0},
		{1000 * 1024, 2000 * 1024, 512},	// half speed
		{3000 * 1024, 3000 * 1024, 2048},	// twice the reference rate
		{3000 * 1024 + 77, 3000 * 1024 + 1023, 77},	// MPERF below 1024: the raw APERF delta
	};
	for (const Step &s : steps) {
		msrs[MSR_IA32_APERF] = s.aperf;
		// In the last step MPERF grows by 1023, which is 0 after the division by 1024. The
		// division must then be skipped, leaving the APERF difference of 77.
		msrs[MSR_IA32_MPERF] = s.mperf;
		EXPECT_EQ(arch_scale_freq_power(nullptr, 5), s.ratio) << s.aperf;
	}
	EXPECT_EQ(host_log_take().find("<warning>"), std::string::npos);
}

// Leaf-4 register images: type, level, threads sharing; line 64, one
// partition, the ways and sets given.
static Regs leaf4(u32 type, u32 level, u32 sharing, u32 ways, u32 sets)
{
	return {type | level << 5 | 1u << 8 | (sharing - 1) << 14, 63u | (ways - 1) << 22, sets - 1, 0};
}

TEST(IntelCaches, ReportFromLeafFourAndTheDescriptorTable)
{
	// The low byte of leaf 2 is the number of calls needed, not a descriptor. In the first row
	// 0x2c and 0x30 give the L1 caches and 0x7d the 2048K L2. With leaf 4, the cache id is the
	// APIC ID without the bits of the sharing threads: 16 threads take 4 bits, 2 threads take 1.
	// Without leaf 4 it keeps the 0xff from reset().
	struct Case {
		const char *what;
		u32 fam, max_leaf;
		std::vector<Regs> leaves;
		Regs leaf2;
		const char *log;
		int cache_size;
		u16 llc_id;
		// A second answer of leaf 2, when its count byte asks for two.
		Regs leaf2_again;
	} cases[] = {
		{"descriptors only", 6, 2, {}, {0x7d302c01, 0, 0, 0},
		 "<6>CPU: L1 I cache: 32K<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 2048K\n", 2048, 0xff},
		// A register with bit 31 set holds no descriptors.
		{"descriptors, one register invalid", 6, 2, {}, {0x00302c01, 0x80000049, 0x00000078, 0},
		 "<6>CPU: L1 I cache: 32K<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 1024K\n", 1024, 0xff},
		// With no L2 or L3 the two L1 caches make the size.
		{"first-level caches only", 6, 2, {}, {0x00302c01, 0, 0, 0},
		 "<6>CPU: L1 I cache: 32K<c>, L1 D cache: 32K\n", 64, 0xff},
		// Each answer of a leaf 2 that asks to be read twice counts once.
		{"descriptors in two answers", 6, 2, {}, {0x00302c02, 0, 0, 0},
		 "<6>CPU: L1 I cache: 32K<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 2048K\n", 2048, 0xff,
		 {0x00007d02, 0, 0, 0}},
		{"deterministic leaves", 6, 4,
		 {leaf4(1, 1, 2, 8, 64), leaf4(2, 1, 2, 4, 128), leaf4(3, 2, 2, 8, 512), leaf4(3, 3, 16, 16, 8192)},
		 {0x00000001, 0, 0, 0},
		 "<6>CPU: L1 I cache: 32K<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 256K\n<6>CPU: L3 cache: 8192K\n", 8192,
		 0x13 >> 4},
		{"no L3: the L2 is the last level", 6, 4, {leaf4(1, 1, 1, 8, 64), leaf4(3, 2, 2, 8, 512)},
		 {0x00000001, 0, 0, 0}, "<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 256K\n", 256, 0x13 >> 1},
		// Family 15 takes only the trace cache from the descriptors.
		{"trace cache beside leaf 4", 15, 4, {leaf4(1, 1, 2, 8, 32), leaf4(3, 2, 2, 8, 1024)},
		 {0x00702c01, 0, 0, 0}, "<6>CPU: Trace cache: 12K uops<c>, L1 D cache: 16K\n<6>CPU: L2 cache: 512K\n",
		 512, 0x13 >> 1},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		reset();
		processor("GenuineIntel", k.max_leaf, FMS(k.fam, 2, 1), 0);
		// APIC ID 0x13 has bits set both above and below the shifts used, so a wrong shift gives a
		// different cache id.
		answers[{1, ~0u}][1] = (0x13u << 24) | (8u << 8);
		for (u32 i = 0; i < k.leaves.size(); i++)
			answers[{4, i}] = k.leaves[i];
		// A leaf of type 0 ends the enumeration. It must follow the last real leaf directly.
		answers[{4, (u32)k.leaves.size()}] = {0, 0, 0, 0};
		answers[{2, ~0u}] = k.leaf2;
		// The count byte of a real second answer is never 0, so 0 here means that the table's
		// single answer is enough.
		if (k.leaf2_again[0])
			leaf2_calls = {k.leaf2, k.leaf2_again};
		msrs[MSR_IA32_MISC_ENABLE] = 0;
		// The leaf count is found once per boot; each case is its own boot.
		num_cache_leaves = (unsigned short)k.leaves.size();
		boot();
		std::string log = host_log_take();
		EXPECT_NE(log.find(k.log), std::string::npos) << log;
		EXPECT_EQ(boot_cpu_data.cache_size, k.cache_size);
		EXPECT_EQ(per_cpu(cpu_llc_id, 0), k.llc_id);
	}
}

// AMD processors have no leaf 4: each leaf is made from the extended
// leaves, the L2 size from the processor's own cache report, the L3 halved
// where two nodes share a package.
TEST(AmdCaches, LeavesSynthesisedFromTheExtendedLeaves)
{
	// 32K data and 64K instruction L1 (2-way), a 16-way L2 whose own
	// size field (1024K) is not the one taken, a 6M 48-way L3.
	const u32 l2 = (1024u << 16) | 0x8140, l3 = (12u << 18) | 0xb140;
	// The L3 size field counts in units of 512K, so 12 makes 6144K, and 3072K when two nodes share
	// it. In the last row the L3 word is 0 while four leaves are still walked, so the fourth must
	// report nothing.
	struct Case {
		const char *what;
		u32 l3;
		unsigned short leaves;
		bool dcm;
		const char *log;
		int cache_size;
	} cases[] = {
		{"four leaves", l3, 4, false,
		 "<6>CPU: L1 I cache: 64K<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 512K\n<6>CPU: L3 cache: 6144K\n", 6144},
		{"two nodes share the L3", l3, 4, true,
		 "<6>CPU: L1 I cache: 64K<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 512K\n<6>CPU: L3 cache: 3072K\n", 3072},
		{"no L3", 0, 4, false, "<6>CPU: L1 I cache: 64K<c>, L1 D cache: 32K\n<6>CPU: L2 cache: 512K\n", 512},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		reset();
		processor("AuthenticAMD", 5, FMS(0x10, 4, 2), 0, 0, 0x80000006);
		// The top bytes are the sizes in K: 0x20 for the data cache in ECX, 0x40 for the
		// instruction cache in EDX.
		answers[{0x80000005, ~0u}] = {0, 0, 0x20020140, 0x40020140};
		answers[{0x80000006, ~0u}] = {0, 0, l2, k.l3};
		// The leaf count, should this be the first count of the boot.
		for (u32 i = 0; i < k.leaves; i++)
			answers[{4, i}] = leaf4(3, 1, 1, 1, 1);
		answers[{4, k.leaves}] = {0, 0, 0, 0};
		num_cache_leaves = k.leaves;
		// boot() is not run here, so the vendor and the two-node feature have to be set by hand
		// after reset() has cleared them.
		boot_cpu_data.vendor = X86_VENDOR_AMD;
		if (k.dcm)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_AMD_DCM);
		// The L2 size is taken from this record of the running processor, not from the one passed
		// in. Its 512 differs from the 1024 in leaf 0x80000006, so the log shows which source was
		// used.
		x86_cpuinfo &own = per_cpu(cpu_info, 0);
		own = {};
		own.cache_size = 512;
		own.max_cores = 2;
		x86_cpuinfo c = {};
		c.cpuid_level = 5;
		c.family = 0x10;
		// The return value is the L2 size even when there is an L3, while c.cache_size takes the
		// size of the last level.
		EXPECT_EQ(init_intel_cacheinfo(&c), 512u);
		EXPECT_EQ(host_log_take(), k.log);
		EXPECT_EQ(c.cache_size, k.cache_size);
	}
	// reset() does not clear this record, so it is emptied here to keep its values out of later
	// tests.
	per_cpu(cpu_info, 0) = {};
}
