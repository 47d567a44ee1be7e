// The memory controller's per-frame records: one table per present
// memory section, reached through the section descriptor with a bias so
// that adding the frame number gives the record. They cost 1% of memory,
// so they are built when the controller is first mounted, not at boot:
// pages older than the tables stay uncharged, which every path allows.
#include "vorix/bootmem.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/memcontrol.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/vmalloc.h"

static unsigned long total_usage;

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

static DEFINE_MUTEX(page_cgroup_mutex);
static bool page_cgroup_built;

// The start-up step: nothing until the controller is mounted.
extern "C" void __init page_cgroup_init(void) {}

extern "C" int page_cgroup_build(void)
{
	if (mem_cgroup_disabled())
		return 0;
	mutex_lock(&page_cgroup_mutex);
	int err = 0;
	for (unsigned long pfn = 0; !page_cgroup_built && pfn < max_pfn; pfn += PAGES_PER_SECTION) {
		if (!pfn_present(pfn))
			continue;
		err = init_section_page_cgroup(pfn);
		if (err)
			break;
	}
	if (!page_cgroup_built && !err) {
		page_cgroup_built = true;
		printk(KERN_INFO "allocated %ld bytes of page_cgroup\n", (long)total_usage);
		printk(KERN_INFO "please try 'cgroup_disable=memory' option if you don't want memory cgroups\n");
	}
	mutex_unlock(&page_cgroup_mutex);
	return err;
}

extern "C" void pgdat_page_cgroup_init(pglist_data *) {}
