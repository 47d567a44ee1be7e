// Processor caches in the deterministic-cache-parameters form of CPUID
// leaf 4 (synthesised from the extended leaves on AMD): the boot report,
// the record's cache size and last-level-cache id, and one sysfs
// directory per processor and cache.
#include "arch/x86/kernel/cpu/amd_l3.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "vorix/bitops.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kobject.h"
#include "vorix/notifier.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/sysdev.h"
#include "vorix/sysfs.h"

// Turns CPUID's cache descriptions into a boot report and a sysfs tree. Both paths read a cache
// through cpuid4_cache_lookup_regs, which takes leaf 4 or the imitation of it built for AMD.
// During processor setup init_intel_cacheinfo reports the sizes and stores the last-level-cache
// id; later cache_sysfs_init and the hot-plug notifier call cache_add_dev, which has an array of
// leaves filled on the processor in question and hangs directories on it. num_cache_leaves sizes
// those arrays and bounds the loops over them, so it must be settled before the first
// cache_add_dev and not change afterwards.
enum cache_kind { LVL_1_INST = 1, LVL_1_DATA, LVL_2, LVL_3, LVL_TRACE };

// Gives the meaning of one descriptor byte of CPUID leaf 2. The size is in KB, or in thousands of
// uops for LVL_TRACE.
struct _cache_table {
	unsigned char descriptor;
	char cache_type;
	short size;
};

// Searched from the top until descriptor 0, which must stay last because the search in
// init_intel_cacheinfo has no other bound. A zero byte from CPUID therefore matches nothing.
static const _cache_table cache_table[] = {
	{0x06, LVL_1_INST, 8},
	{0x08, LVL_1_INST, 16},
	{0x09, LVL_1_INST, 32},
	{0x0A, LVL_1_DATA, 8},
	{0x0C, LVL_1_DATA, 16},
	{0x0D, LVL_1_DATA, 16},
	{0x21, LVL_2, 256},
	{0x22, LVL_3, 512},
	{0x23, LVL_3, 1024},
	{0x25, LVL_3, 2048},
	{0x29, LVL_3, 4096},
	{0x2C, LVL_1_DATA, 32},
	{0x30, LVL_1_INST, 32},
	{0x39, LVL_2, 128},
	{0x3A, LVL_2, 192},
	{0x3B, LVL_2, 128},
	{0x3C, LVL_2, 256},
	{0x3D, LVL_2, 384},
	{0x3E, LVL_2, 512},
	{0x3F, LVL_2, 256},
	{0x41, LVL_2, 128},
	{0x42, LVL_2, 256},
	{0x43, LVL_2, 512},
	{0x44, LVL_2, 1024},
	{0x45, LVL_2, 2048},
	{0x46, LVL_3, 4096},
	{0x47, LVL_3, 8192},
	{0x49, LVL_3, 4096},
	{0x4A, LVL_3, 6144},
	{0x4B, LVL_3, 8192},
	{0x4C, LVL_3, 12288},
	{0x4D, LVL_3, 16384},
	{0x4E, LVL_2, 6144},
	{0x60, LVL_1_DATA, 16},
	{0x66, LVL_1_DATA, 8},
	{0x67, LVL_1_DATA, 16},
	{0x68, LVL_1_DATA, 32},
	{0x70, LVL_TRACE, 12},
	{0x71, LVL_TRACE, 16},
	{0x72, LVL_TRACE, 32},
	{0x73, LVL_TRACE, 64},
	{0x78, LVL_2, 1024},
	{0x79, LVL_2, 128},
	{0x7A, LVL_2, 256},
	{0x7B, LVL_2, 512},
	{0x7C, LVL_2, 1024},
	{0x7D, LVL_2, 2048},
	{0x7F, LVL_2, 512},
	{0x82, LVL_2, 256},
	{0x83, LVL_2, 512},
	{0x84, LVL_2, 1024},
	{0x85, LVL_2, 2048},
	{0x86, LVL_2, 512},
	{0x87, LVL_2, 1024},
	{0xD0, LVL_3, 512},
	{0xD1, LVL_3, 1024},
	{0xD2, LVL_3, 2048},
	{0xD6, LVL_3, 1024},
	{0xD7, LVL_3, 2048},
	{0xD8, LVL_3, 4096},
	{0xDC, LVL_3, 2048},
	{0xDD, LVL_3, 4096},
	{0xDE, LVL_3, 8192},
	{0xE2, LVL_3, 2048},
	{0xE3, LVL_3, 4096},
	{0xE4, LVL_3, 8192},
	{0xEA, LVL_3, 12288},
	{0xEB, LVL_3, 18432},
	{0xEC, LVL_3, 24576},	{0x00, 0, 0},
};

enum _cache_type { CACHE_TYPE_NULL = 0, CACHE_TYPE_DATA = 1, CACHE_TYPE_INST = 2, CACHE_TYPE_UNIFIED = 3 };

// The registers are kept raw and decoded by the leaf_ helpers, while size is worked out once, in
// bytes. shared_cpu_map is not filled by the lookup but by cache_shared_cpu_map_setup, which also
// edits the maps of other processors' leaves.
struct cache_leaf_info {
	u32 eax, ebx, ecx;
	unsigned long size;
	bool can_disable;
	u32 l3_indices;
	cpumask_t shared_cpu_map;
};

static unsigned leaf_type(const cache_leaf_info *l) { return l->eax & 0x1f; }
static unsigned leaf_level(const cache_leaf_info *l) { return (l->eax >> 5) & 7; }
// Holds the number of threads sharing the cache minus one. The line, partition and way fields
// below are also stored minus one, so their users add it back.
static unsigned leaf_sharing(const cache_leaf_info *l) { return (l->eax >> 14) & 0xfff; }
static unsigned leaf_line(const cache_leaf_info *l) { return l->ebx & 0xfff; }
static unsigned leaf_partitions(const cache_leaf_info *l) { return (l->ebx >> 12) & 0x3ff; }
static unsigned leaf_ways(const cache_leaf_info *l) { return (l->ebx >> 22) & 0x3ff; }

extern "C" {
extern unsigned short num_cache_leaves;
DECLARE_PER_CPU(u16, cpu_llc_id);
}

// Ways for the 4-bit associativity code of the extended leaves: code 6 means 8 ways, code 15 gives
// the marker 0xffff for fully associative. A 0 makes amd_cpuid4 report no cache.
static const unsigned short assocs[16] = {0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff};
// Indexed, like types, by the leaf number: 0 is L1 data, 1 is L1 instruction, 2 is L2 and 3 is L3,
// the last two unified.
static const unsigned char levels[] = {1, 1, 2, 3};
static const unsigned char types[] = {1, 2, 3, 3};

// Codes above the table's range read as "no associativity known".
static unsigned short assoc_of(unsigned code) { return code < 16 ? assocs[code] : 0; }

// Builds the registers leaf 4 would return. They are zeroed first, so an absent cache, an unknown
// associativity or a leaf above 3 reads as CACHE_TYPE_NULL. The sharing field stays 0; the sharers
// of the L3 come from llc_shared_map in cache_shared_cpu_map_setup instead. CPUID and the record
// are those of the running processor, so this must run on the one being described.
static void amd_cpuid4(int leaf, u32 *eax, u32 *ebx, u32 *ecx)
{
	u32 dummy, l1d, l1i, l2, l3;
	unsigned line_size, lines_per_tag, assoc, size_in_kb;
	const x86_cpuinfo *c = &per_cpu(cpu_info, (unsigned)smp_processor_id());

	*eax = *ebx = *ecx = 0;
	cpuid(0x80000005, &dummy, &dummy, &l1d, &l1i);
	cpuid(0x80000006, &dummy, &dummy, &l2, &l3);

	switch (leaf) {
	case 0:
	case 1: {
		u32 l1 = leaf == 0 ? l1d : l1i;
		if (!l1)
			return;
		line_size = l1 & 0xff;
		lines_per_tag = (l1 >> 8) & 0xff;
		assoc = (l1 >> 16) & 0xff;
		// Codes past the table's end are numbers of ways, 0xff
		// meaning fully associative.
		assoc = assoc < 16 ? assocs[assoc] : assoc == 0xff ? 0xffff : assoc;
		size_in_kb = l1 >> 24;
		break;
	}
	case 2:
		if (!l2)
			return;
		line_size = l2 & 0xff;
		lines_per_tag = (l2 >> 8) & 0xf;
		assoc = assoc_of((l2 >> 12) & 0xf);
		// Taken from the processor's record and not from l2, so cache_size must already hold the
		// L2 size in KB.
		size_in_kb = (unsigned)c->cache_size;
		break;
	case 3:
		if (!l3)
			return;
		line_size = l3 & 0xff;
		lines_per_tag = (l3 >> 8) & 0xf;
		assoc = assoc_of((l3 >> 12) & 0xf);
		// The field counts units of 512 KB: a value of 12 gives 6144 KB.
		size_in_kb = ((l3 >> 18) & 0x3fff) * 512;
		// Size and ways are halved together, which leaves the number of sets as it was: 12288 KB
		// with 48 ways becomes 6144 KB with 24.
		if (cpu_has(&boot_cpu_data, 3 * 32 + 27)) {
			size_in_kb >>= 1;
			assoc >>= 1;
		}
		break;
	default:
		return;
	}
	if (!line_size || !assoc)
		return;

	// Leaf 4 stores counts minus one. An L2 of 512 KB with 64-byte lines, 16 ways and 4 cores
	// gives ways 15, eax 0x0C000143 and ecx 524288 / 64 / 16 - 1 = 511. A fully associative cache
	// is written as one way, with bit 9 of eax set and its lines counted as sets.
	u32 ways = assoc == 0xffff ? 0 : assoc - 1;
	*eax = types[leaf] | (u32)levels[leaf] << 5 | 1u << 8 | (assoc == 0xffff ? 1u << 9 : 0) |
	       ((u32)(c->max_cores ? c->max_cores - 1 : 0) & 0x3f) << 26;
	*ebx = ((line_size - 1) & 0xfff) | ((lines_per_tag - 1) & 0x3ff) << 12 | (ways & 0x3ff) << 22;
	*ecx = (size_in_kb * 1024) / line_size / (ways + 1) - 1;
}

// Describes cache number index of the running processor. Returns -EIO with leaf untouched when
// there is no such cache. shared_cpu_map is left alone, so a caller that goes on to use it must
// pass it in zeroed.
static int cpuid4_cache_lookup_regs(int index, cache_leaf_info *leaf)
{
	u32 eax, ebx, ecx, edx;

	if (boot_cpu_data.vendor == X86_VENDOR_AMD)
		amd_cpuid4(index, &eax, &ebx, &ecx);
	else
		cpuid_count(4, (u32)index, &eax, &ebx, &ecx, &edx);
	if ((eax & 0x1f) == CACHE_TYPE_NULL)
		return -EIO;
	leaf->eax = eax;
	leaf->ebx = ebx;
	leaf->ecx = ecx;
	// The product of sets, line size, partitions and ways, with the one added back to each field:
	// 64 sets of 64-byte lines, 1 partition and 8 ways make 32768 bytes.
	leaf->size = (unsigned long)(ecx + 1) * (leaf_line(leaf) + 1) * (leaf_partitions(leaf) + 1) *
		     (leaf_ways(leaf) + 1);
	leaf->can_disable = false;
	leaf->l3_indices = 0;
	if (boot_cpu_data.vendor == X86_VENDOR_AMD)
		leaf->can_disable = amd_check_l3_disable(index, &leaf->l3_indices);
	return 0;
}

// Leaf 4 has no count of its own, so subleaves are tried until one has the null type. Its index is
// the count: with 0 to 3 valid, subleaf 4 ends the loop and 4 is returned.
static int find_num_cache_leaves(void)
{
	int i = -1;
	u32 eax, ebx, ecx, edx;
	do {
		++i;
		cpuid_count(4, (u32)i, &eax, &ebx, &ecx, &edx);
	} while ((eax & 0x1f) != CACHE_TYPE_NULL);
	return i;
}

// Smallest k for which 1 << k is at least n: 1 gives 0, 6 gives 3, 8 gives 3. n must not exceed 1
// << 31 or the loop has no end; the callers pass at most 4096, from a 12-bit field plus one.
static unsigned get_count_order(unsigned n)
{
	unsigned k = 0;
	while ((1u << k) < n)
		k++;
	return k;
}

// Prefers leaf 4 and falls back on the leaf 2 descriptors, then reports, sets c->cache_size and
// returns the L2 size in KB, 0 if none was found. It issues CPUID directly, so it has to run on
// the processor that c describes.
extern "C" unsigned int init_intel_cacheinfo(x86_cpuinfo *c)
{
	unsigned trace = 0, l1i = 0, l1d = 0, l2 = 0, l3 = 0;
	unsigned new_l1d = 0, new_l1i = 0, new_l2 = 0, new_l3 = 0;
	unsigned l2_id = 0, l3_id = 0;
	// The leaves are counted for the first processor that gets here, and the count then serves the
	// later ones too.
	static bool is_initialized;

	if (c->cpuid_level > 3) {
		if (!is_initialized) {
			num_cache_leaves = (unsigned short)find_num_cache_leaves();
			is_initialized = true;
		}
		for (int i = 0; i < num_cache_leaves; i++) {
			cache_leaf_info leaf;
			if (cpuid4_cache_lookup_regs(i, &leaf) < 0)
				continue;
			// Processors sharing a cache have equal APIC ids once the bits that tell the sharers
			// apart are shifted out. With 16 sharers the shift is 4, so ids 0x10 to 0x1f all give
			// cache id 1.
			unsigned id_shift = get_count_order(leaf_sharing(&leaf) + 1);
			switch (leaf_level(&leaf)) {
			case 1:
				if (leaf_type(&leaf) == CACHE_TYPE_DATA)
					new_l1d = (unsigned)(leaf.size / 1024);
				else if (leaf_type(&leaf) == CACHE_TYPE_INST)
					new_l1i = (unsigned)(leaf.size / 1024);
				break;
			case 2:
				new_l2 = (unsigned)(leaf.size / 1024);
				l2_id = c->apicid >> id_shift;
				break;
			case 3:
				new_l3 = (unsigned)(leaf.size / 1024);
				l3_id = c->apicid >> id_shift;
				break;
			}
		}
	}

	// Leaf 2 is the fallback when no leaves were counted. Family 15 reads it even with leaves
	// present, for the trace cache; only_trace then keeps the other descriptors out of the sums.
	if ((num_cache_leaves == 0 || c->family == 15) && c->cpuid_level > 1) {
		bool only_trace = num_cache_leaves != 0;
		u32 regs[4];
		cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
		// The low byte of EAX tells how many times leaf 2 has to be run, including the run just
		// made. The loop therefore skips the call when i is 0.
		int n = regs[0] & 0xff;
		for (int i = 0; i < n; i++) {
			if (i)
				cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
			for (int j = 0; j < 3; j++)
				if (regs[j] & (1u << 31))
					regs[j] = 0;
			// The registers are walked as 16 descriptor bytes in memory order. Byte 0 is the run
			// count and not a descriptor, hence the start at 1.
			const unsigned char *dp = (const unsigned char *)regs;
			for (int j = 1; j < 16; j++) {
				unsigned char des = dp[j];
				for (int k = 0; cache_table[k].descriptor; k++) {
					if (cache_table[k].descriptor != des)
						continue;
					if (only_trace && cache_table[k].cache_type != LVL_TRACE)
						break;
					switch (cache_table[k].cache_type) {
					case LVL_1_INST: l1i += (unsigned)cache_table[k].size; break;
					case LVL_1_DATA: l1d += (unsigned)cache_table[k].size; break;
					case LVL_2: l2 += (unsigned)cache_table[k].size; break;
					case LVL_3: l3 += (unsigned)cache_table[k].size; break;
					case LVL_TRACE: trace += (unsigned)cache_table[k].size; break;
					}
					break;
				}
			}
		}
	}

	// A size found through leaf 4 replaces the sum from the descriptors. Where leaf 4 gave
	// nothing, the sum stands.
	if (new_l1d)
		l1d = new_l1d;
	if (new_l1i)
		l1i = new_l1i;
	if (new_l2) {
		l2 = new_l2;
		// Stands only if there is no L3, because the L3 block below overwrites it. Swapping the
		// two blocks would leave the L2 id in place as the last-level one.
		per_cpu(cpu_llc_id, c->cpu_index) = (u16)l2_id;
	}
	if (new_l3) {
		l3 = new_l3;
		per_cpu(cpu_llc_id, c->cpu_index) = (u16)l3_id;
	}

	// A trace cache is reported in place of the L1 instruction cache. The L1 data size or a bare
	// newline then finishes this line.
	if (trace)
		printk("<6>CPU: Trace cache: %dK uops", trace);
	else if (l1i)
		printk("<6>CPU: L1 I cache: %dK", l1i);
	if (l1d)
		printk("<c>, L1 D cache: %dK\n", l1d);
	else
		printk("<c>\n");
	if (l2)
		printk("<6>CPU: L2 cache: %dK\n", l2);
	if (l3)
		printk("<6>CPU: L3 cache: %dK\n", l3);

	// Size of the outermost level found, in KB; the two L1 caches are added together if there is
	// nothing beyond them. The trace cache does not count, being measured in uops.
	c->cache_size = (int)(l3 ? l3 : (l2 ? l2 : (l1i + l1d)));
	return l2;
}

// ---- sysfs ----

static DEFINE_PER_CPU(cache_leaf_info *, cpuid4_info);
static DEFINE_PER_CPU(kobject *, cache_kobject);

// Directory of one cache. cpu and index lead from the kobject sysfs hands back to the leaf in
// cpuid4_info.
struct _index_kobject {
	kobject kobj;
	unsigned int cpu;
	unsigned short index;
};
static DEFINE_PER_CPU(_index_kobject *, index_kobject);
// Processors whose directories were built completely. cache_remove_dev relies on it to leave
// half-built or absent ones alone.
static cpumask_t cache_dev_map;

// Checks nothing: the processor's cpuid4_info must be non-null and idx below num_cache_leaves.
static cache_leaf_info *leaf_of(unsigned cpu, unsigned idx) { return &per_cpu(cpuid4_info, cpu)[idx]; }

// Records sharing in both directions: the sharers go into this leaf's map, and this processor goes
// into the maps of sharers that already have leaves. A processor detected later adds itself in the
// same way, so the order of detection does not matter.
static void cache_shared_cpu_map_setup(unsigned cpu, int index)
{
	cache_leaf_info *this_leaf = leaf_of(cpu, (unsigned)index);
	const x86_cpuinfo *c = &per_cpu(cpu_info, cpu);

	// The AMD registers carry no sharing count, so the L3's sharers come from llc_shared_map. The
	// map is refreshed for each sharer that has leaves, which includes this processor when it is
	// in the map.
	if (c->vendor == X86_VENDOR_AMD && index == 3) {
		for (unsigned i = 0; i < NR_CPUS; i++) {
			if (!cpumask_test_cpu(i, &c->llc_shared_map) || !per_cpu(cpuid4_info, i))
				continue;
			cache_leaf_info *l = leaf_of(i, (unsigned)index);
			for (unsigned sibling = 0; sibling < NR_CPUS; sibling++)
				if (cpumask_test_cpu(sibling, &c->llc_shared_map) && cpu_online(sibling))
					cpumask_set_cpu(sibling, &l->shared_cpu_map);
		}
		return;
	}
	unsigned num_threads_sharing = 1 + leaf_sharing(this_leaf);
	if (num_threads_sharing == 1) {
		cpumask_set_cpu(cpu, &this_leaf->shared_cpu_map);
		return;
	}
	// Two threads per cache give a shift of 1: APIC ids 4 and 5 both become 2 and match, while 6
	// becomes 3 and is passed over.
	unsigned index_msb = get_count_order(num_threads_sharing);
	for (unsigned i = 0; i < NR_CPUS; i++) {
		if (!cpu_online(i) || (per_cpu(cpu_info, i).apicid >> index_msb) != (c->apicid >> index_msb))
			continue;
		cpumask_set_cpu(i, &this_leaf->shared_cpu_map);
		if (i != cpu && per_cpu(cpuid4_info, i))
			cpumask_set_cpu(cpu, &leaf_of(i, (unsigned)index)->shared_cpu_map);
	}
}

// Takes cpu out of the maps of its sharers, which it finds through its own map. That map must
// therefore still be allocated; it is not itself changed.
static void cache_remove_shared_cpu_map(unsigned cpu, int index)
{
	cache_leaf_info *this_leaf = leaf_of(cpu, (unsigned)index);
	for (unsigned sibling = 0; sibling < NR_CPUS; sibling++) {
		if (sibling == cpu || !cpumask_test_cpu(sibling, &this_leaf->shared_cpu_map) ||
		    !per_cpu(cpuid4_info, sibling))
			continue;
		cpumask_clear_cpu(cpu, &leaf_of(sibling, (unsigned)index)->shared_cpu_map);
	}
}

struct detect_work {
	unsigned cpu;
	int err;
};

// Runs on w->cpu as a cross-processor call, because CPUID describes the processor executing it.
// The array must already be allocated, since a call like this cannot sleep.
static void get_cpu_leaves(void *info)
{
	auto *w = (detect_work *)info;
	for (int j = 0; j < num_cache_leaves; j++) {
		w->err = cpuid4_cache_lookup_regs(j, leaf_of(w->cpu, (unsigned)j));
		if (w->err) {
			// Only the leaves before j have been entered in the sharers' maps. They are withdrawn
			// here because the caller frees the array on error.
			for (int i = 0; i < j; i++)
				cache_remove_shared_cpu_map(w->cpu, i);
			return;
		}
		cache_shared_cpu_map_setup(w->cpu, j);
	}
}

static int detect_cache_attributes(unsigned cpu)
{
	if (num_cache_leaves == 0)
		return -ENOENT;
	// Zeroed memory is needed: the sharing maps are only ever added to during detection. The
	// pointer is published before the call, since get_cpu_leaves reaches the array through it.
	per_cpu(cpuid4_info, cpu) = (cache_leaf_info *)kzalloc(sizeof(cache_leaf_info) * num_cache_leaves, GFP_KERNEL);
	if (!per_cpu(cpuid4_info, cpu))
		return -ENOMEM;
	detect_work w = {cpu, 0};
	// w lives on this stack and its err is read straight afterwards, so the call has to wait for
	// completion. The call itself can fail too, in which case w.err means nothing.
	int err = smp_call_function_single((int)cpu, get_cpu_leaves, &w, 1);
	if (!err)
		err = w.err;
	if (err) {
		kfree(per_cpu(cpuid4_info, cpu));
		per_cpu(cpuid4_info, cpu) = nullptr;
	}
	return err;
}

// Wraps the generic attribute so that cache_show and cache_store can get from it to the typed
// handlers with container_of.
struct _cache_attr {
	attribute attr;
	ssize_t (*show)(cache_leaf_info *, char *);
	ssize_t (*store)(cache_leaf_info *, const char *, size_t count);
};

static ssize_t show_level(cache_leaf_info *l, char *buf) { return sprintf(buf, "%u\n", leaf_level(l)); }
static ssize_t show_coherency_line_size(cache_leaf_info *l, char *buf) { return sprintf(buf, "%u\n", leaf_line(l) + 1); }
static ssize_t show_physical_line_partition(cache_leaf_info *l, char *buf)
{
	return sprintf(buf, "%u\n", leaf_partitions(l) + 1);
}
static ssize_t show_ways_of_associativity(cache_leaf_info *l, char *buf) { return sprintf(buf, "%u\n", leaf_ways(l) + 1); }
static ssize_t show_number_of_sets(cache_leaf_info *l, char *buf) { return sprintf(buf, "%lu\n", (unsigned long)l->ecx + 1); }
static ssize_t show_size(cache_leaf_info *l, char *buf) { return sprintf(buf, "%luK\n", l->size / 1024); }

static ssize_t show_shared_cpu_map_func(cache_leaf_info *l, int type, char *buf)
{
	// Leaves room in the page for the newline and the terminating zero added below.
	int len = (int)PAGE_SIZE - 2;
	int n = type ? cpulist_scnprintf(buf, len, &l->shared_cpu_map) : cpumask_scnprintf(buf, len, &l->shared_cpu_map);
	buf[n++] = '\n';
	buf[n] = '\0';
	return n;
}
static ssize_t show_shared_cpu_map(cache_leaf_info *l, char *buf) { return show_shared_cpu_map_func(l, 0, buf); }
static ssize_t show_shared_cpu_list(cache_leaf_info *l, char *buf) { return show_shared_cpu_map_func(l, 1, buf); }

static ssize_t show_type(cache_leaf_info *l, char *buf)
{
	switch (leaf_type(l)) {
	case CACHE_TYPE_DATA:
		return sprintf(buf, "Data\n");
	case CACHE_TYPE_INST:
		return sprintf(buf, "Instruction\n");
	case CACHE_TYPE_UNIFIED:
		return sprintf(buf, "Unified\n");
	default:
		return sprintf(buf, "Unknown\n");
	}
}

// The name serves three times: as the file name, as the variable and as the suffix of the show_
// function, which must therefore exist under exactly that name.
#define define_one_ro(_name) static _cache_attr _name = {{#_name, nullptr, 0444}, show_##_name, nullptr}

define_one_ro(level);
define_one_ro(type);
define_one_ro(coherency_line_size);
define_one_ro(physical_line_partition);
define_one_ro(ways_of_associativity);
define_one_ro(number_of_sets);
define_one_ro(size);
define_one_ro(shared_cpu_map);
define_one_ro(shared_cpu_list);

static ssize_t show_cache_disable_0(cache_leaf_info *l, char *buf)
{
	return amd_l3_show_disable(&l->shared_cpu_map, l->can_disable, 0, buf);
}
static ssize_t show_cache_disable_1(cache_leaf_info *l, char *buf)
{
	return amd_l3_show_disable(&l->shared_cpu_map, l->can_disable, 1, buf);
}
static ssize_t store_cache_disable_0(cache_leaf_info *l, const char *buf, size_t count)
{
	return amd_l3_store_disable(&l->shared_cpu_map, l->can_disable, l->l3_indices, 0, buf, count);
}
static ssize_t store_cache_disable_1(cache_leaf_info *l, const char *buf, size_t count)
{
	return amd_l3_store_disable(&l->shared_cpu_map, l->can_disable, l->l3_indices, 1, buf, count);
}
static _cache_attr cache_disable_0 = {{"cache_disable_0", nullptr, 0644}, show_cache_disable_0, store_cache_disable_0};
static _cache_attr cache_disable_1 = {{"cache_disable_1", nullptr, 0644}, show_cache_disable_1, store_cache_disable_1};

static attribute *default_attrs[] = {
	&type.attr, &level.attr, &coherency_line_size.attr, &physical_line_partition.attr,
	&ways_of_associativity.attr, &number_of_sets.attr, &size.attr, &shared_cpu_map.attr,
	&shared_cpu_list.attr, nullptr,
};
// The same with the L3 index-disable slots, for leaves where they apply.
static attribute *default_l3_attrs[] = {
	&type.attr, &level.attr, &coherency_line_size.attr, &physical_line_partition.attr,
	&ways_of_associativity.attr, &number_of_sets.attr, &size.attr, &shared_cpu_map.attr,
	&shared_cpu_list.attr, &cache_disable_0.attr, &cache_disable_1.attr, nullptr,
};

// Two steps back with container_of: the attribute gives the handler, the kobject gives processor
// and cache number. The leaf is looked up on each read, so the array must outlive the directory.
static ssize_t cache_show(kobject *kobj, attribute *attr, char *buf)
{
	auto *fattr = container_of(attr, _cache_attr, attr);
	auto *this_leaf = container_of(kobj, _index_kobject, kobj);
	return fattr->show ? fattr->show(leaf_of(this_leaf->cpu, this_leaf->index), buf) : 0;
}

static ssize_t cache_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
	auto *fattr = container_of(attr, _cache_attr, attr);
	auto *this_leaf = container_of(kobj, _index_kobject, kobj);
	return fattr->store ? fattr->store(leaf_of(this_leaf->cpu, this_leaf->index), buf, count) : 0;
}

static const sysfs_ops cache_sysfs_ops = {
	.show = cache_show,
	.store = cache_store,
};

// Frees nothing, because the kobjects lie in memory that cpuid4_cache_sysfs_exit releases.
static void cache_kobj_release(kobject *) {}

static kobj_type ktype_cache = {
	.release = cache_kobj_release,
	.sysfs_ops = &cache_sysfs_ops,
	.default_attrs = default_attrs,
};

// Type of the "cache" directory, whose kobject is a bare one. It has no default attributes, and
// must not get any served by cache_show, which would take the kobject for an _index_kobject and
// read beyond it.
static kobj_type ktype_percpu_entry = {
	.release = cache_kobj_release,
	.sysfs_ops = &cache_sysfs_ops,
};

// Frees what cache_add_dev and detect_cache_attributes allocated. It is also reached with one or
// both kobject pointers null after a failed allocation, but cpuid4_info must be present.
static void cpuid4_cache_sysfs_exit(unsigned cpu)
{
	kfree(per_cpu(cache_kobject, cpu));
	kfree(per_cpu(index_kobject, cpu));
	per_cpu(cache_kobject, cpu) = nullptr;
	per_cpu(index_kobject, cpu) = nullptr;
	// Has to come before cpuid4_info is freed, since the sharers are found through the maps in it.
	for (int i = 0; i < num_cache_leaves; i++)
		cache_remove_shared_cpu_map(cpu, i);
	kfree(per_cpu(cpuid4_info, cpu));
	per_cpu(cpuid4_info, cpu) = nullptr;
}

// Detects the caches first, then creates the "cache" directory and an index directory per leaf
// below it. Returns 0 or a negative error, after which the leaves are freed again and the
// processor is not in cache_dev_map.
static int cache_add_dev(unsigned cpu)
{
	sys_device *sys_dev = get_cpu_sysdev(cpu);
	if (!sys_dev)
		return -ENODEV;
	int retval = detect_cache_attributes(cpu);
	if (retval)
		return retval;

	per_cpu(cache_kobject, cpu) = (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL);
	per_cpu(index_kobject, cpu) = (_index_kobject *)kzalloc(sizeof(_index_kobject) * num_cache_leaves, GFP_KERNEL);
	if (!per_cpu(cache_kobject, cpu) || !per_cpu(index_kobject, cpu)) {
		cpuid4_cache_sysfs_exit(cpu);
		return -ENOMEM;
	}
	retval = kobject_init_and_add(per_cpu(cache_kobject, cpu), &ktype_percpu_entry, &sys_dev->kobj, "%s", "cache");
	if (retval < 0) {
		cpuid4_cache_sysfs_exit(cpu);
		return retval;
	}
	for (unsigned short i = 0; i < num_cache_leaves; i++) {
		_index_kobject *this_object = &per_cpu(index_kobject, cpu)[i];
		this_object->cpu = cpu;
		this_object->index = i;
		// The type object is shared by the index directories, so the list of files is chosen anew
		// before each one is added.
		ktype_cache.default_attrs = leaf_of(cpu, i)->can_disable ? default_l3_attrs : default_attrs;
		retval = kobject_init_and_add(&this_object->kobj, &ktype_cache, per_cpu(cache_kobject, cpu), "index%1lu",
					      (unsigned long)i);
		if (retval) {
			// The index directories already added are put before their parent, and the memory
			// holding them is freed last.
			for (unsigned short j = 0; j < i; j++)
				kobject_put(&per_cpu(index_kobject, cpu)[j].kobj);
			kobject_put(per_cpu(cache_kobject, cpu));
			cpuid4_cache_sysfs_exit(cpu);
			return retval;
		}
		(void)kobject_uevent(&this_object->kobj, KOBJ_ADD);
	}
	// Set after the last step that can fail, so the bit stands for a complete set of directories.
	cpumask_set_cpu(cpu, &cache_dev_map);
	(void)kobject_uevent(per_cpu(cache_kobject, cpu), KOBJ_ADD);
	return 0;
}

static void cache_remove_dev(unsigned cpu)
{
	// Covers a processor whose cache_add_dev failed or was not called. Without the test the loop
	// below would index a null index_kobject.
	if (!per_cpu(cpuid4_info, cpu) || !cpumask_test_cpu(cpu, &cache_dev_map))
		return;
	cpumask_clear_cpu(cpu, &cache_dev_map);
	for (int i = 0; i < num_cache_leaves; i++)
		kobject_put(&per_cpu(index_kobject, cpu)[i].kobj);
	kobject_put(per_cpu(cache_kobject, cpu));
	cpuid4_cache_sysfs_exit(cpu);
}

// A failure to build the directories is ignored, so the processor comes up without them. Removal
// waits for CPU_DEAD, when the processor can no longer run code; it works from the stored leaves
// and needs no CPUID.
static int cacheinfo_cpu_callback(notifier_block *nfb, unsigned long action, void *hcpu)
{
	unsigned cpu = (unsigned)(long)hcpu;
	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		(void)cache_add_dev(cpu);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		cache_remove_dev(cpu);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block cacheinfo_cpu_notifier = {
	.notifier_call = cacheinfo_cpu_callback,
};

static int __init cache_sysfs_init(void)
{
	if (num_cache_leaves == 0)
		return 0;
	for (unsigned i = 0; i < NR_CPUS; i++) {
		if (!cpu_online(i))
			continue;
		int err = cache_add_dev(i);
		if (err)
			return err;
	}
	// Covers processors that come online later. Those online now were handled by the loop, and an
	// error there returns before this point.
	register_cpu_notifier(&cacheinfo_cpu_notifier);
	return 0;
}
device_initcall(cache_sysfs_init);
