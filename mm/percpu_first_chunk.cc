// The first per-CPU chunk at boot: its layout (units per processor, groups
// of nearby processors, units per allocation), the embed builder that puts
// each group's units into the direct mapping from boot memory, and the
// page builder that maps single pages into one early vmalloc area.
#include "vorix/cpumask.h"
#include "vorix/percpu_first_chunk.h"
#include "asm/page.h"
#include "asm/pgtable_64_types.h"
#include "asm/pgtable_types.h"
#include "asm/sections.h"
#include "mm/percpu_internal.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

// The loop body becomes the else branch of the possible-processor test, so a break or continue in
// it still acts on the for loop.
#define for_each_possible_cpu(cpu) \
	for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++) if (!cpu_possible(cpu)) ; else

// An unknown name is reported and leaves pcpu_chosen_fc as it was; the return is still 0. A
// missing value gives -EINVAL.
static int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		printk(KERN_WARNING "PERCPU: unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

static unsigned int pcpu_nr_possible_cpus(void)
{
	unsigned int cpu, n = 0;
	for_each_possible_cpu(cpu)
		n++;
	return n;
}

// Works for any nonzero y, not just powers of two, which the group counts below need:
// roundup_to(5, 3) is 7 / 3 * 3 = 6.
static size_t roundup_to(size_t x, size_t y) { return (x + y - 1) / y * y; }

// One boot block holds the header, the group array and the processor map, so a single free of
// __ai_size bytes releases it all. Only group 0 gets a map pointer here; a caller with more groups
// must point the others into the same array. Returns null on failure.
extern "C" pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	// Rounded up so that the unsigned int map placed right behind the groups is aligned.
	size_t base_size = ALIGN(sizeof(pcpu_alloc_info) + nr_groups * sizeof(pcpu_group_info),
				 alignof(unsigned int));
	size_t ai_size = PFN_ALIGN(base_size + nr_units * sizeof(unsigned int));

	char *ptr = (char *)alloc_bootmem_nopanic(ai_size);
	if (!ptr)
		return nullptr;
	pcpu_alloc_info *ai = (pcpu_alloc_info *)ptr;
	ai->groups[0].cpu_map = (unsigned int *)(ptr + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = PCPU_EMPTY_UNIT;
	ai->nr_groups = nr_groups;
	ai->__ai_size = ai_size;
	return ai;
}

// Units per allocation that split alloc_size into whole pages.
static bool upa_fits(size_t alloc_size, int upa)
{
	// With 4K pages, 2097152 bytes split by 8 into units of 262144 and pass, while 5 leaves a
	// remainder of 2 and fails. upa must not be 0.
	return !(alloc_size % upa) && !((alloc_size / upa) & ~PAGE_MASK);
}

// A positive dyn_size is a minimum, 0 asks for no dynamic area, and a negative one takes just what
// page rounding leaves over. Failure comes back as ERR_PTR(-ENOMEM), not null. The caller owns the
// result and releases it with pcpu_free_alloc_info.
extern "C" pcpu_alloc_info *__init pcpu_layout_first_chunk(size_t static_size, size_t reserved_size,
							    ssize_t dyn_size, size_t atom_size,
							    pcpu_fc_cpu_distance_fn_t cpu_distance_fn)
{
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	// The rounding slack goes to the dynamic area, unless there is none.
	size_t size_sum = PFN_ALIGN(static_size + reserved_size + max_t(ssize_t, dyn_size, 0));
	// For static 20000, reserved 8192 and dynamic 20480 the sum 48672 rounds to 49152, and the
	// dynamic area grows to 20960. With -1 the sum 28192 rounds to 28672 and leaves 480.
	if (dyn_size != 0)
		dyn_size = size_sum - static_size - reserved_size;

	// The smallest multiple of the atom that holds whole-page units of at
	// least min_unit_size, and the most units it can hold.
	size_t min_unit_size = max_t(size_t, size_sum, PCPU_MIN_UNIT_SIZE);
	size_t alloc_size = roundup_to(min_unit_size, atom_size);
	int upa = alloc_size / min_unit_size;
	// With a 2097152-byte atom and a minimum unit of 180224 the division gives 11; 11, 10 and 9 do
	// not divide evenly, so upa ends at 8. An atom of whole pages makes 1 fit, which is what ends
	// the loop.
	while (!upa_fits(alloc_size, upa))
		upa--;
	int max_upa = upa;

	// A processor joins the first group none of whose members is far from it.
	unsigned int cpu, tcpu;
	int nr_groups = 1;
	// If processors 0 and 1 are near each other, and 2 and 3 likewise but far from the first pair,
	// group_map becomes 0, 0, 1, 1 and both counts are 2. A null cpu_distance_fn puts everyone
	// into group 0.
	for_each_possible_cpu(cpu) {
		int group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			// Processors from here on have no group yet; their zero in group_map would be taken
			// for membership of group 0.
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
			     cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				// Try the next group against all earlier processors again. This ends at the latest
				// with a group that has no members yet.
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	// Grow units per allocation while no more than a third of a
	// processor's worth of units is wasted and no more allocations are
	// needed than with a larger value.
	int last_allocs = INT_MAX, best_upa = 1;
	int possible = (int)pcpu_nr_possible_cpus();
	// Two groups of 2 processors, starting at upa 8: 8 wastes 14 units and 4 wastes 4, both above
	// 4 / 3 = 1. 2 needs 2 allocations and wastes none, so it is taken; 1 would need 4 allocations
	// and ends the search.
	for (upa = max_upa; upa; upa--) {
		if (!upa_fits(alloc_size, upa))
			continue;
		int allocs = 0, wasted = 0;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		// One unit per allocation wastes nothing, so the search cannot end with every candidate
		// refused.
		if (wasted > possible / 3)
			continue;
		// Fewer units per allocation cannot lower the number of allocations, so nothing further
		// down can do better. On a tie the smaller upa wins, which gives larger units.
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;

	int nr_units = 0;
	// Each group is padded to whole allocations. The same rounding is used for the map slices and
	// nr_units below, and the three must agree or the BUG_ON at the end fires.
	for (int group = 0; group < nr_groups; group++)
		nr_units += roundup_to(group_cnt[group], upa);

	pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return ERR_PTR(-ENOMEM);

	unsigned int *cpu_map = ai->groups[0].cpu_map;
	// The groups share one map array. With counts 3 and 2 and upa 2, group 0 owns entries 0 to 3
	// and group 1 starts at entry 4; entry 3 keeps PCPU_EMPTY_UNIT.
	for (int group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup_to(group_cnt[group], upa);
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	// Groups back to back for now; the builder sets the real offsets.
	int unit = 0;
	for (int group = 0; group < nr_groups; group++) {
		pcpu_group_info *gi = &ai->groups[group];
		gi->base_offset = unit * ai->unit_size;
		// nr_units serves first as the fill index, which relies on it starting at zero, and is
		// then rounded up to cover the padding.
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		gi->nr_units = roundup_to(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

extern "C" pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, ssize_t dyn_size,
							  size_t atom_size,
							  pcpu_fc_cpu_distance_fn_t cpu_distance_fn)
{
	size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	return pcpu_layout_first_chunk(static_size, reserved_size, dyn_size, atom_size, cpu_distance_fn);
}

// Zero counts as one digit; 128 gives 3.
static int decimal_digits(int v)
{
	int width = 1;
	while (v /= 10)
		width++;
	return width;
}

extern "C" void pcpu_dump_alloc_info(const char *lvl, const pcpu_alloc_info *ai)
{
	int group_width = decimal_digits(ai->nr_groups);
	int cpu_width = decimal_digits((int)pcpu_nr_possible_cpus());
	char empty_str[] = "--------";
	// Cuts the dashes to the width of a processor number, at most 8, so that empty units line up
	// with used ones.
	empty_str[min_t(int, cpu_width, sizeof(empty_str) - 1)] = '\0';

	int upa = ai->alloc_size / ai->unit_size;
	// The 3 covers the brackets and the space around the group number. With upa 8, two-digit
	// processors and a one-digit group the width is 28, so 60 / 28 allows two allocations per
	// line.
	int width = upa * (cpu_width + 1) + group_width + 3;
	int apl = 1;	/* allocations per line: a power of two */
	while (apl * 2 <= max(60 / width, 1))
		apl *= 2;

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
	       ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
	       ai->atom_size);

	int alloc = 0, alloc_end = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		// alloc runs on across groups, so lines break without regard to group borders, while unit
		// restarts at 0 because each cpu_map is indexed from its own group.
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				printk("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			printk("[%0*d] ", group_width, group);
			for (unit_end += upa; unit < unit_end; unit++) {
				if (gi->cpu_map[unit] != PCPU_EMPTY_UNIT)
					printk("%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					printk("%s ", empty_str);
			}
		}
	}
	printk("\n");
}

// Gives back what the embed builder kept of each unit of the first
// nr_groups groups.
static void __init pcpu_embed_release(const pcpu_alloc_info *ai, void *const *areas, int nr_groups,
				      size_t size_sum, pcpu_fc_free_fn_t free_fn)
{
	// Empty units and the tails behind size_sum have already gone back in the builder's loop, so
	// freeing them here would free them twice. Groups at or beyond nr_groups may have no area at
	// all.
	for (int group = 0; group < nr_groups; group++) {
		const pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];
		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size)
			if (gi->cpu_map[i] != PCPU_EMPTY_UNIT)
				free_fn(ptr, size_sum);
	}
}

// On success the units stay allocated as the first chunk; on failure everything taken here is
// given back and a negative error is returned.
extern "C" int __init pcpu_embed_first_chunk(size_t reserved_size, ssize_t dyn_size, size_t atom_size,
					     pcpu_fc_cpu_distance_fn_t cpu_distance_fn,
					     pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn)
{
	pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);

	int rc;
	// Declared outside the loop because the error path uses it as the number of groups fully set
	// up.
	int group = 0;
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));
	// Starts at the highest address so that the first area replaces it.
	char *base = (char *)ULONG_MAX;
	size_t max_distance = 0;
	void **areas = (void **)alloc_bootmem_nopanic(areas_size);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	// Allocate each group whole near its first processor, copy the static
	// data into every used unit and give back the rest.
	for (; group < ai->nr_groups; group++) {
		pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = PCPU_EMPTY_UNIT;
		for (int i = 0; i < gi->nr_units && cpu == PCPU_EMPTY_UNIT; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == PCPU_EMPTY_UNIT);

		char *ptr = (char *)alloc_fn(cpu, gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		base = min(ptr, base);

		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == PCPU_EMPTY_UNIT) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			// A unit of 262144 bytes with a size_sum of 180224 gives back its last 81920 bytes.
			free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	// A second pass, since the lowest area is known only once all groups are allocated. Measuring
	// from it keeps every offset non-negative, replacing the back-to-back ones of the layout.
	for (int g = 0; g < ai->nr_groups; g++) {
		ai->groups[g].base_offset = (char *)areas[g] - base;
		max_distance = max_t(size_t, max_distance, ai->groups[g].base_offset);
	}
	max_distance += ai->unit_size;

	// The dynamic chunks are congruent vmalloc areas of the same spread.
	if (max_distance > (VMALLOC_END - VMALLOC_START) * 3 / 4) {
		printk(KERN_WARNING "PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n",
		       max_distance, VMALLOC_END - VMALLOC_START);
		rc = -EINVAL;
		goto out_free_areas;
	}

	printk(KERN_INFO "PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", PFN_DOWN(size_sum),
	       base, ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	rc = pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	pcpu_embed_release(ai, areas, group, size_sum, free_fn);
// Reached on success too: pcpu_setup_first_chunk has copied the offsets, sizes and unit map it
// keeps, so areas and ai are no longer needed.
out_free:
	if (areas)
		free_bootmem(__pa(areas), areas_size);
	pcpu_free_alloc_info(ai);
	return rc;
}

extern "C" int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
					    pcpu_fc_free_fn_t free_fn,
					    pcpu_fc_populate_pte_fn_t populate_pte_fn)
{
	// Static because it stays linked on vmlist after this function returns.
	static vm_struct vm;
	char psize_str[16];
	snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

	// No dynamic space beyond the rounding slack, and no distance function, hence a single group.
	pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, -1, PAGE_SIZE, nullptr);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);
	unsigned int nr_cpus = pcpu_nr_possible_cpus();
	BUG_ON(ai->nr_groups != 1);
	// The page-sized atom leads to one unit per allocation, so there is no padding and the cpu_map
	// entries below can be used without testing for PCPU_EMPTY_UNIT.
	BUG_ON((unsigned)ai->groups[0].nr_units != nr_cpus);

	int rc;
	int unit_pages = ai->unit_size >> PAGE_SHIFT;
	size_t pages_size = PFN_ALIGN(unit_pages * nr_cpus * sizeof(page *));
	page **pages = (page **)alloc_bootmem(pages_size);

	// Counts the pages stored so far. They lie unit after unit, so the pages of a unit start at
	// unit * unit_pages, as the mapping below expects.
	int j = 0;
	for (unsigned unit = 0; unit < nr_cpus; unit++) {
		unsigned int cpu = ai->groups[0].cpu_map[unit];
		for (int i = 0; i < unit_pages; i++) {
			void *ptr = alloc_fn(cpu, PAGE_SIZE, PAGE_SIZE);
			if (!ptr) {
				printk(KERN_WARNING "PERCPU: failed to allocate %s page for cpu%u\n",
				       psize_str, cpu);
				// With three pages stored this frees entries 2, 1 and 0. The vmalloc area is not
				// registered yet, so nothing else needs undoing.
				while (--j >= 0)
					free_fn(page_address(pages[j]), PAGE_SIZE);
				rc = -ENOMEM;
				goto out_free;
			}
			pages[j++] = virt_to_page(ptr);
		}
	}

	vm.flags = VM_ALLOC;
	// The size must be set before registration, which uses it to reserve the address range.
	vm.size = nr_cpus * ai->unit_size;
	vm_area_register_early(&vm, PAGE_SIZE);

	for (unsigned unit = 0; unit < nr_cpus; unit++) {
		unsigned long unit_addr = (unsigned long)vm.addr + unit * ai->unit_size;
		// The caller's hook runs for each page address of the unit before the range is mapped.
		for (int i = 0; i < unit_pages; i++)
			populate_pte_fn(unit_addr + ((unsigned long)i << PAGE_SHIFT));

		rc = map_kernel_range_noflush(unit_addr, (unsigned long)unit_pages << PAGE_SHIFT,
					      PAGE_KERNEL, &pages[unit * unit_pages]);
		// The area is already on vmlist and this path has no undo, so a failure stops the boot.
		if (rc < 0)
			panic("failed to map percpu area, err=%d\n", rc);
		// Written through the new mapping, so it has to follow the map call.
		memcpy((void *)unit_addr, __per_cpu_load, ai->static_size);
	}

	printk(KERN_INFO "PERCPU: %d %s pages/cpu @%p s%zu r%zu d%zu\n", unit_pages, psize_str, vm.addr,
	       ai->static_size, ai->reserved_size, ai->dyn_size);

	rc = pcpu_setup_first_chunk(ai, vm.addr);
out_free:
	// Releases just the array of page pointers; on success the pages themselves stay mapped as the
	// first chunk.
	free_bootmem(__pa(pages), pages_size);
	pcpu_free_alloc_info(ai);
	return rc;
}

// Hands out vmalloc addresses in rising order. The caller sets vm->size first, passes a power of
// two as align and keeps vm alive, since the list links the structure itself.
extern "C" void __init vm_area_register_early(vm_struct *vm, size_t align)
{
	static size_t vm_init_off __initdata;

	unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
	// The end is rounded to a page, so the next area starts on a fresh one: after a first area of
	// 0x4800 bytes at VMALLOC_START the offset is 0x5000.
	vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
	vm->addr = (void *)addr;
	vm->next = vmlist;
	vmlist = vm;
}
