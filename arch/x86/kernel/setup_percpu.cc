// Per-CPU areas in their final memory, and the default APIC-id lookups.
#include "arch/x86/kernel/setup_percpu.h"
#include "asm/apic.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/sections.h"
#include "vorix/cpumask.h"
#include "vorix/bootmem.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/panic.h"
#include "vorix/printk.h"

#define PERCPU_MODULE_RESERVE 0x2000
#define PERCPU_DYNAMIC_RESERVE 0x5000
#define PMD_ATOM 0x200000
#define IRQ_STACK_SIZE 16384
#define BAD_APICID 0xffff

extern "C" {
// Until the per-CPU areas are set up, every processor uses the image copy.
unsigned long __per_cpu_offset[NR_CPUS] = {
	(unsigned long)__per_cpu_load, (unsigned long)__per_cpu_load, (unsigned long)__per_cpu_load,
	(unsigned long)__per_cpu_load, (unsigned long)__per_cpu_load, (unsigned long)__per_cpu_load,
	(unsigned long)__per_cpu_load, (unsigned long)__per_cpu_load,
};

DEFINE_PER_CPU(unsigned long, this_cpu_off) = (unsigned long)__per_cpu_load;
DEFINE_PER_CPU(int, cpu_number);
DEFINE_PER_CPU(u16, x86_cpu_to_apicid) = BAD_APICID;
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid) = BAD_APICID;
DEFINE_PER_CPU(char *, irq_stack_ptr);

u16 x86_cpu_to_apicid_early_map[NR_CPUS] __initdata = {BAD_APICID, BAD_APICID, BAD_APICID,
	BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};
u16 x86_bios_cpu_apicid_early_map[NR_CPUS] __initdata = {BAD_APICID, BAD_APICID, BAD_APICID,
	BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};
u16 *x86_cpu_to_apicid_early_ptr = x86_cpu_to_apicid_early_map;
u16 *x86_bios_cpu_apicid_early_ptr = x86_bios_cpu_apicid_early_map;

const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};
int pcpu_chosen_fc = PCPU_FC_AUTO;
physid_mask_t phys_cpu_present_map;
}

// The first per-CPU object: the interrupt stack, whose bottom also holds
// the stack-protector canary at %gs:40.
union irq_stack_union {
	char irq_stack[IRQ_STACK_SIZE];
	struct {
		char gs_base[40];
		unsigned long stack_canary;
	};
};
extern "C" {
DEFINE_PER_CPU_FIRST(irq_stack_union, irq_stack_union) __aligned(4096);
}

static void per_cpu_offset_set(unsigned cpu, unsigned long off) { __per_cpu_offset[cpu] = off; }

static int __init pcpu_cpu_distance(unsigned int from, unsigned int to) { return 10; }

static void *__init pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	return __alloc_bootmem_nopanic(size, align, __pa(MAX_DMA_ADDRESS));
}

static void __init pcpu_fc_free(void *ptr, size_t size) { free_bootmem(__pa(ptr), size); }

static void __init pcpup_populate_pte(unsigned long addr) { populate_extra_pte(addr); }

extern "C" void __init setup_per_cpu_areas(void)
{
	int rc = -EINVAL;

	printk(KERN_INFO "NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%d nr_node_ids:%d\n", NR_CPUS,
	       NR_CPUS, nr_cpu_ids, 1);

	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PMD_ATOM,
					    pcpu_cpu_distance, pcpu_fc_alloc, pcpu_fc_free);
		if (rc < 0)
			printk(KERN_WARNING "PERCPU: %s allocator failed (%d), falling back to page size\n",
			       pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0)
		rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_fc_alloc, pcpu_fc_free,
					   pcpup_populate_pte);
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		per_cpu_offset_set(cpu, delta + pcpu_unit_offsets[cpu]);
		per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
		per_cpu(cpu_number, cpu) = (int)cpu;
		per_cpu(x86_cpu_to_apicid, cpu) = x86_cpu_to_apicid_early_map[cpu];
		per_cpu(x86_bios_cpu_apicid, cpu) = x86_bios_cpu_apicid_early_map[cpu];
		per_cpu(irq_stack_ptr, cpu) =
			(char *)&per_cpu(irq_stack_union, cpu) + IRQ_STACK_SIZE - 64;
		// The boot processor moves to its final area at once.
		if (cpu == 0)
			switch_to_new_gdt(cpu);
	}

	x86_cpu_to_apicid_early_ptr = nullptr;
	x86_bios_cpu_apicid_early_ptr = nullptr;

	setup_cpu_local_masks();
}

extern "C" int default_cpu_present_to_apicid(int mps_cpu)
{
	if (mps_cpu >= 0 && (unsigned)mps_cpu < nr_cpu_ids && cpu_present((unsigned)mps_cpu))
		return (int)per_cpu(x86_bios_cpu_apicid, mps_cpu);
	return BAD_APICID;
}

extern "C" int default_check_phys_apicid_present(int phys_apicid)
{
	return physid_isset(phys_apicid, &phys_cpu_present_map);
}

