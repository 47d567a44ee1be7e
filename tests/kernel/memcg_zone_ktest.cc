// Soft-limit reclaim of a memory group works on one zone: the group holds
// clean page-cache pages in both the DMA and the DMA32 zone and is over
// its soft limit; reclaim for DMA32 frees only DMA32 pages, and the
// one-zone shrink of DMA then frees DMA pages and leaves the others.
// The test thread joins a new group made by cgroup_clone.
#include "ktest_mm.h"
#include "mm/memcontrol_internal.h"
#include "vorix/cgroup.h"
#include "vorix/delay.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/mmzone.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/swap.h"
#include "vorix/wait.h"

static const address_space_operations zone_aops = {
	.set_page_dirty = __set_page_dirty_no_writeback,
};

static super_block zone_sb;
static inode zone_inode;

#define PER_ZONE 64

// The mapping's pages in zone z.
static unsigned long pages_in(address_space *m, struct zone *z)
{
	unsigned long n = 0;
	for (unsigned long i = 0; i < 2 * PER_ZONE; i++) {
		page *pg = find_get_page(m, i);
		if (pg) {
			n += page_zone(pg) == z;
			put_page(pg);
		}
	}
	return n;
}

KTEST(memcg_soft_reclaim_stays_in_its_zone)
{
	vfsmount *mnt = do_kern_mount("cgroup", 0, "none", (void *)"memory");
	KEXPECT(!IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	KEXPECT(cgroup_clone(current, &mem_cgroup_subsys, "zone") == 0);
	mem_cgroup *mem = mem_cgroup_from_task(current);
	KEXPECT(mem && mem != root_mem_cgroup);
	if (!mem || mem == root_mem_cgroup)
		return;

	// kswapd balancing any zone shrinks the DMA zone below it too, which
	// would take the group's DMA pages behind the test's back: no
	// wake-ups while the zones are compared, and the thread back at rest.
	pg_data_t *pgdat = NODE_DATA(0);
	task_struct *kswapd = pgdat->kswapd;
	pgdat->kswapd = nullptr;
	for (int i = 0; i < 2000 && kswapd && !waitqueue_active(&pgdat->kswapd_wait); i++)
		msleep(1);

	struct zone *dma = &NODE_DATA(0)->node_zones[ZONE_DMA];
	struct zone *dma32 = &NODE_DATA(0)->node_zones[ZONE_DMA32];
	address_space *m = ktest_mapping(&zone_inode, &zone_sb, &zone_aops, 0);
	// A kernel thread's page cache is charged through init_mm's owner.
	task_struct *owner = init_mm.owner;
	init_mm.owner = current;
	for (unsigned long i = 0; i < 2 * PER_ZONE; i++) {
		page *pg = alloc_page(i < PER_ZONE ? (GFP_KERNEL | __GFP_DMA) : (GFP_KERNEL | __GFP_DMA32));
		KEXPECT(pg);
		if (!pg)
			break;
		KEXPECT(add_to_page_cache_lru(pg, m, i, GFP_KERNEL) == 0);
		SetPageUptodate(pg);
		unlock_page(pg);
		put_page(pg);
	}
	init_mm.owner = owner;
	lru_add_drain();
	KEXPECT(pages_in(m, dma) == PER_ZONE && pages_in(m, dma32) == PER_ZONE);
	KEXPECT(mem->res.usage >= 2 * PER_ZONE * PAGE_SIZE);
	// Each page reached the inactive file list through a per-processor
	// vector: the group's count and its copy of the scan statistics hold
	// it, zone by zone.
	struct zone *both[] = {dma, dma32};
	for (struct zone *z : both) {
		KEXPECT(mem_cgroup_zone_nr_pages(mem, z, LRU_INACTIVE_FILE) == PER_ZONE);
		KEXPECT(mem_cgroup_get_reclaim_stat(mem, z)->recent_scanned[1] == PER_ZONE);
		KEXPECT(mem_cgroup_get_reclaim_stat(mem, z)->recent_rotated[1] == 0);
	}

	// Everything above nothing is excess.
	mem->res.soft_limit = 0;
	int got = mem_cgroup_hierarchical_reclaim(mem, dma32, GFP_KERNEL, MEM_CGROUP_RECLAIM_SOFT);
	unsigned long left_dma = pages_in(m, dma), left_dma32 = pages_in(m, dma32);
	if (left_dma != PER_ZONE || left_dma32 == PER_ZONE)
		printk("memcg zone: soft reclaim for DMA32 took %d, left %lu DMA and %lu DMA32 pages\n", got, left_dma,
		       left_dma32);
	KEXPECT(got > 0);
	KEXPECT(left_dma32 < PER_ZONE);
	KEXPECT(left_dma == PER_ZONE);

	unsigned long freed = mem_cgroup_shrink_node_zone(mem, GFP_KERNEL, true, 60, dma, 0);
	KEXPECT(freed > 0 && pages_in(m, dma) < PER_ZONE);
	KEXPECT(pages_in(m, dma32) == left_dma32);

	truncate_inode_pages(m, 0);
	KEXPECT(m->nrpages == 0);
	pgdat->kswapd = kswapd;
	// Back to the top, the group removed and the hierarchy unmounted.
	cgroup *grp = task_cgroup(current, mem_cgroup_subsys_id);
	cgroup_lock();
	KEXPECT(cgroup_attach_task(grp->parent, current) == 0);
	cgroup_unlock();
	dentry *d = dget(grp->dentry);
	inode *dir = d->d_parent->d_inode;
	mutex_lock(&dir->i_mutex);
	KEXPECT(vfs_rmdir(dir, d) == 0);
	mutex_unlock(&dir->i_mutex);
	dput(d);
	mntput(mnt);
}
