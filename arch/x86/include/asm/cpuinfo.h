#pragma once
// The per-processor identification record and the vendor records.
#include "asm/cpufeature.h"
#include "asm/percpu.h"
#include "vorix/compiler.h"
#include "vorix/cpumask.h"
#include "vorix/types.h"

#define X86_VENDOR_INTEL 0
#define X86_VENDOR_AMD 2
#define X86_VENDOR_CENTAUR 5
#define X86_VENDOR_NUM 9
#define X86_VENDOR_UNKNOWN 0xff

#define X86_HYPER_VENDOR_NONE 0
#define X86_HYPER_VENDOR_VMWARE 1

struct x86_cpuinfo {
	u8 family;
	u8 vendor;
	u8 model;
	u8 stepping;
	int tlb_size;
	u8 virt_bits;
	u8 phys_bits;
	u8 coreid_bits;
	u32 extended_cpuid_level;
	int cpuid_level;	/* negative: no CPUID */
	u32 capability[NCAPINTS];
	char vendor_id[16];
	char model_id[64];
	int cache_size;		/* KB, -1 until a cache report */
	int cache_alignment;
	u32 power;
	unsigned long loops_per_jiffy;
	cpumask_t llc_shared_map;
	u16 max_cores;
	u16 apicid;
	u16 initial_apicid;
	u16 clflush_size;
	u16 booted_cores;
	u16 phys_proc_id;
	u16 cpu_core_id;
	u16 cpu_index;
	u32 hyper_vendor;
} __aligned(64);

struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(x86_cpuinfo *c);
	void (*c_init)(x86_cpuinfo *c);
	int c_x86_vendor;
};

// A vendor record joins the table that early_cpu_init reads; the table
// is sorted by the order argument.
#ifdef VORIX_HOST
// Host links have no sorting script: the records go to one section the
// host linker bounds (__start_host_cpu_devs, __stop_host_cpu_devs).
#define cpu_dev_register(dev, order)                                   \
	static const cpu_dev *const __cpu_dev_##dev __used             \
		__section("host_cpu_devs") = &dev
#else
#define cpu_dev_register(dev, order)                                   \
	static const cpu_dev *const __cpu_dev_##dev __used             \
		__section(".x86_cpu_dev.init." #order) = &dev
#endif

__BEGIN_C
extern x86_cpuinfo boot_cpu_data;
extern const cpu_dev *const __x86_cpu_dev_start[], *const __x86_cpu_dev_end[];
extern u32 cpu_caps_cleared[NCAPINTS];
extern int smp_num_siblings;

void early_cpu_init(void);
void identify_boot_cpu(void);
void identify_secondary_cpu(x86_cpuinfo *c);
void print_cpu_info(x86_cpuinfo *c);
void init_hypervisor(x86_cpuinfo *c);
void init_hypervisor_platform(void);
void display_cacheinfo(x86_cpuinfo *c);
void detect_extended_topology(x86_cpuinfo *c);
void get_cpu_cap(x86_cpuinfo *c);
bool cpu_has_amd_erratum(const int *erratum);
extern const int amd_erratum_400[];
int amd_get_nb_id(int cpu);
__END_C

__BEGIN_C
DECLARE_PER_CPU(x86_cpuinfo, cpu_info);
__END_C

static inline bool cpu_has(const x86_cpuinfo *c, unsigned bit)
{
	return (__atomic_load_n(&c->capability[bit / 32], __ATOMIC_RELAXED) >> (bit % 32)) & 1;
}
static inline void set_cpu_cap(x86_cpuinfo *c, unsigned bit)
{
	__atomic_fetch_or(&c->capability[bit / 32], 1u << (bit % 32), __ATOMIC_SEQ_CST);
}
static inline void clear_cpu_cap(x86_cpuinfo *c, unsigned bit)
{
	__atomic_fetch_and(&c->capability[bit / 32], ~(1u << (bit % 32)), __ATOMIC_SEQ_CST);
}
// A removed feature stays removed on every processor identified later.
static inline void setup_clear_cpu_cap(unsigned bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
	cpu_caps_cleared[bit / 32] |= 1u << (bit % 32);
}
#define boot_cpu_has(bit) cpu_has(&boot_cpu_data, (bit))
