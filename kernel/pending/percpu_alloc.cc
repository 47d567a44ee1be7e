// Stand-in until the per-CPU allocator is built: the first chunk is
// adopted only as far as start-up needs it (each processor's unit offset
// and the chunk base); nothing is allocated from it later.
#include "asm/page.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"

static unsigned long unit_offsets[NR_CPUS];

extern "C" {
void *pcpu_base_addr;
const unsigned long *pcpu_unit_offsets = unit_offsets;
bool cpu_possible(unsigned cpu);

int pcpu_setup_first_chunk(const pcpu_alloc_info *ai, void *base_addr)
{
	bool seen[NR_CPUS] = {};
	BUG_ON(ai->nr_groups <= 0 || !ai->static_size || !base_addr);

	for (int group = 0; group < ai->nr_groups; group++) {
		const pcpu_group_info *gi = &ai->groups[group];
		for (int i = 0; i < gi->nr_units; i++) {
			unsigned int cpu = gi->cpu_map[i];
			if (cpu == PCPU_EMPTY_UNIT)
				continue;
			BUG_ON(cpu >= NR_CPUS || !cpu_possible(cpu) || seen[cpu]);
			seen[cpu] = true;
			unit_offsets[cpu] = gi->base_offset + i * ai->unit_size;
		}
	}
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		BUG_ON(cpu_possible(cpu) && !seen[cpu]);

	pcpu_dump_alloc_info(KERN_INFO, ai);
	pcpu_base_addr = base_addr;
	return 0;
}

void pcpu_free_alloc_info(pcpu_alloc_info *ai) { free_bootmem(__pa(ai), ai->__ai_size); }
}
