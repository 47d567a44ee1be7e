// The memory controller's per-frame records: one table per present
// memory section, reached through the section descriptor with a bias so
// that adding the frame number gives the record. They are built at boot,
// so every user page is charged from the first one on.
#include "vorix/bootmem.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/memcontrol.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/swapfile.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/vmalloc.h"

static unsigned long total_usage;

extern "C" {
int mem_cgroup_ready;
}

extern "C" int do_swap_account;

extern "C" page_cgroup *lookup_page_cgroup(page *pg)
{
	unsigned long pfn = page_to_pfn(pg);
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!ms || !ms->page_cgroup)
		return nullptr;
	return ms->page_cgroup + pfn;
}

extern "C" int init_section_page_cgroup(unsigned long pfn)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!ms || ms->page_cgroup)
		return 0;
	// A section that memory ends in gets records only up to that end:
	// no frame beyond it is ever looked up.
	unsigned long start = pfn & PAGE_SECTION_MASK;
	unsigned long nr = max_pfn - start < PAGES_PER_SECTION ? max_pfn - start : PAGES_PER_SECTION;
	size_t table_size = sizeof(page_cgroup) * nr;
	auto *base = (page_cgroup *)alloc_pages_exact(table_size, GFP_KERNEL | __GFP_NOWARN);
	if (!base)
		base = (page_cgroup *)vmalloc(table_size);
	if (!base) {
		printk(KERN_ERR "page cgroup allocation failure\n");
		return -ENOMEM;
	}
	for (unsigned long index = 0; index < nr; index++) {
		page_cgroup *pc = base + index;
		pc->flags = 0;
		pc->mem_cgroup = nullptr;
		pc->page = pfn_valid(start + index) ? pfn_to_page(start + index) : nullptr;
		INIT_LIST_HEAD(&pc->lru);
	}
	// Lookups without a lock see no table or a whole one.
	smp_wmb();
	ms->page_cgroup = base - start;
	total_usage += table_size;
	return 0;
}

extern "C" void __init page_cgroup_init(void)
{
	if (mem_cgroup_disabled())
		return;
	for (unsigned long pfn = 0; pfn < max_pfn; pfn += PAGES_PER_SECTION) {
		if (!pfn_present(pfn))
			continue;
		if (init_section_page_cgroup(pfn)) {
			printk(KERN_CRIT "try 'cgroup_disable=memory' boot option\n");
			panic("Out of memory");
		}
	}
	smp_wmb();
	mem_cgroup_ready = 1;
	printk(KERN_INFO "allocated %ld bytes of page_cgroup\n", (long)total_usage);
	printk(KERN_INFO "please try 'cgroup_disable=memory' option if you don't want memory cgroups\n");
}

extern "C" void pgdat_page_cgroup_init(pglist_data *) {}

// ---- swap slots' owners ----

#define SC_PER_PAGE (PAGE_SIZE / sizeof(unsigned short))

struct swap_cgroup_ctrl {
	page **map;
	unsigned long length;
};

static swap_cgroup_ctrl swap_cgroup_ctrl[MAX_SWAPFILES];
static DEFINE_MUTEX(swap_cgroup_mutex);

extern "C" int swap_cgroup_swapon(int type, unsigned long max_pages)
{
	if (!do_swap_account)
		return 0;
	unsigned long length = max_pages / SC_PER_PAGE + 1;
	auto **map = (page **)vzalloc(length * sizeof(page *));
	if (!map)
		goto nomem;
	mutex_lock(&swap_cgroup_mutex);
	swap_cgroup_ctrl[type].length = length;
	swap_cgroup_ctrl[type].map = map;
	for (unsigned long idx = 0; idx < length; idx++) {
		map[idx] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!map[idx]) {
			for (unsigned long i = 0; i < idx; i++)
				__free_page(map[i]);
			vfree(map);
			swap_cgroup_ctrl[type].map = nullptr;
			swap_cgroup_ctrl[type].length = 0;
			mutex_unlock(&swap_cgroup_mutex);
			goto nomem;
		}
	}
	mutex_unlock(&swap_cgroup_mutex);
	return 0;
nomem:
	printk(KERN_INFO "couldn't allocate enough memory for swap_cgroup.\n");
	printk(KERN_INFO "swap_cgroup can be disabled by noswapaccount boot option\n");
	return -ENOMEM;
}

extern "C" void swap_cgroup_swapoff(int type)
{
	mutex_lock(&swap_cgroup_mutex);
	page **map = swap_cgroup_ctrl[type].map;
	unsigned long length = swap_cgroup_ctrl[type].length;
	swap_cgroup_ctrl[type].map = nullptr;
	swap_cgroup_ctrl[type].length = 0;
	mutex_unlock(&swap_cgroup_mutex);
	if (!map)
		return;
	for (unsigned long i = 0; i < length; i++)
		if (map[i])
			__free_page(map[i]);
	vfree(map);
}

// The slot's entry, none for an area without records.
static unsigned short *swap_cgroup_entry(unsigned long ent)
{
	swp_entry_t entry = {ent};
	struct swap_cgroup_ctrl *ctrl = &swap_cgroup_ctrl[swp_type(entry)];
	unsigned long offset = swp_offset(entry);
	if (!ctrl->map || offset / SC_PER_PAGE >= ctrl->length)
		return nullptr;
	return (unsigned short *)page_address(ctrl->map[offset / SC_PER_PAGE]) + offset % SC_PER_PAGE;
}

extern "C" unsigned short swap_cgroup_record(unsigned long ent, unsigned short id)
{
	unsigned short *sc = swap_cgroup_entry(ent);
	if (!sc)
		return 0;
	unsigned short old = *sc;
	*sc = id;
	return old;
}

extern "C" unsigned short lookup_swap_cgroup(unsigned long ent)
{
	unsigned short *sc = swap_cgroup_entry(ent);
	return sc ? *sc : 0;
}
