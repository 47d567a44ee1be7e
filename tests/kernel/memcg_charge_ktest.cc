// The memory controller's charge path on one page in a group of its own:
// the test thread joins a new group made by cgroup_clone.
#include "mm/memcontrol_internal.h"
#include "vorix/cgroup.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/eventfd.h"
#include "vorix/file.h"
#include "vorix/jiffies.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/oom.h"
#include "vorix/sched.h"
#include "vorix/swapfile.h"

// The test thread in a new group below the top of a fresh hierarchy.
static mem_cgroup *memcg_join(const char *name, vfsmount **mnt)
{
	*mnt = do_kern_mount("cgroup", 0, "none", (void *)"memory");
	if (IS_ERR(*mnt))
		return nullptr;
	if (cgroup_clone(current, &mem_cgroup_subsys, name))
		return nullptr;
	mem_cgroup *mem = mem_cgroup_from_task(current);
	return mem != root_mem_cgroup ? mem : nullptr;
}

// Back to the top, the group removed and the hierarchy unmounted.
static bool memcg_leave(vfsmount *mnt)
{
	cgroup *grp = task_cgroup(current, mem_cgroup_subsys_id);
	cgroup_lock();
	bool ok = cgroup_attach_task(grp->parent, current) == 0;
	cgroup_unlock();
	dentry *d = dget(grp->dentry);
	inode *dir = d->d_parent->d_inode;
	mutex_lock(&dir->i_mutex);
	ok = vfs_rmdir(dir, d) == 0 && ok;
	mutex_unlock(&dir->i_mutex);
	dput(d);
	mntput(mnt);
	return ok;
}

KTEST(memcg_second_charge_of_a_charged_page_is_cancelled)
{
	vfsmount *mnt = nullptr;
	mem_cgroup *mem = memcg_join("charge", &mnt);
	KEXPECT(mem);
	if (!mem)
		return;
	// A kernel thread's page cache is charged through init_mm's owner.
	task_struct *owner = init_mm.owner;
	init_mm.owner = current;
	page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(pg);
	if (pg) {
		int refs = atomic_read(&mem->css.refcnt);
		KEXPECT(mem_cgroup_cache_charge(pg, &init_mm, GFP_KERNEL) == 0);
		KEXPECT(mem->res.usage == PAGE_SIZE);
		KEXPECT(atomic_read(&mem->css.refcnt) == refs + 1);
		// The record is in use already: the new charge and its
		// reference go again.
		KEXPECT(mem_cgroup_cache_charge(pg, &init_mm, GFP_KERNEL) == 0);
		KEXPECT(mem->res.usage == PAGE_SIZE);
		KEXPECT(!do_swap_account || mem->memsw.usage == PAGE_SIZE);
		KEXPECT(atomic_read(&mem->css.refcnt) == refs + 1);
		KEXPECT(mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_CACHE) == 1);
		mem_cgroup_uncharge_cache_page(pg);
		KEXPECT(mem->res.usage == 0);
		KEXPECT(!do_swap_account || mem->memsw.usage == 0);
		KEXPECT(atomic_read(&mem->css.refcnt) == refs);
		__free_page(pg);
	}
	init_mm.owner = owner;
	KEXPECT(memcg_leave(mnt));
}

KTEST(memcg_oom_victim_allocates_uncharged)
{
	vfsmount *mnt = nullptr;
	mem_cgroup *mem = memcg_join("victim", &mnt);
	KEXPECT(mem);
	if (!mem)
		return;
	task_struct *owner = init_mm.owner;
	init_mm.owner = current;
	page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(pg);
	if (pg) {
		// Chosen by the OOM killer: it must get to its exit.
		set_tsk_thread_flag(current, THR_MEMDIE);
		KEXPECT(mem_cgroup_newpage_charge(pg, &init_mm, GFP_KERNEL) == 0);
		clear_tsk_thread_flag(current, THR_MEMDIE);
		page_cgroup *pc = page_cgroup_of(pg);
		KEXPECT(pc && !PageCgroupUsed(pc));
		KEXPECT(mem->res.usage == 0);
		KEXPECT(mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_RSS) == 0);
		__free_page(pg);
	}
	init_mm.owner = owner;
	KEXPECT(memcg_leave(mnt));
}

// An anonymous page goes out to a slot and comes back: the slot names
// the group while the page is out and holds its memory-plus-swap charge;
// on the way in the page is charged again and the slot's charge goes.
KTEST(memcg_swap_out_and_in_moves_the_charge_through_the_slot)
{
	if (!do_swap_account)
		KTEST_SKIP("swap is not accounted");
	vfsmount *mnt = nullptr;
	mem_cgroup *mem = memcg_join("slot", &mnt);
	KEXPECT(mem);
	if (!mem)
		return;
	// An area no boot of the test image swaps on.
	int type = MAX_SWAPFILES - 1;
	KEXPECT(swap_cgroup_swapon(type, 2048) == 0);
	unsigned long ent = swp_entry((unsigned long)type, 5).val;
	task_struct *owner = init_mm.owner;
	init_mm.owner = current;
	page *pg = alloc_page(GFP_HIGHUSER_MOVABLE);
	KEXPECT(pg);
	if (pg) {
		SetPageSwapBacked(pg);
		KEXPECT(mem_cgroup_newpage_charge(pg, &init_mm, GFP_KERNEL) == 0);
		int refs = atomic_read(&mem->refcnt);
		// Written out: the swap cache lets go of the page.
		mem_cgroup_uncharge_swapcache(pg, ent, true);
		KEXPECT(mem->res.usage == 0 && mem->memsw.usage == PAGE_SIZE);
		KEXPECT(lookup_swap_cgroup(ent) == css_id(&mem->css));
		KEXPECT(mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_SWAPOUT) == 1);
		KEXPECT(atomic_read(&mem->refcnt) == refs + 1);

		// Read back into the swap cache and faulted in.
		SetPageSwapCache(pg);
		set_page_private(pg, ent);
		mem_cgroup *ptr = nullptr;
		KEXPECT(mem_cgroup_try_charge_swapin(&init_mm, pg, GFP_KERNEL, &ptr) == 0);
		KEXPECT(ptr == mem);
		mem_cgroup_commit_charge_swapin(pg, ptr);
		KEXPECT(mem->res.usage == PAGE_SIZE && mem->memsw.usage == PAGE_SIZE);
		KEXPECT(lookup_swap_cgroup(ent) == 0);
		KEXPECT(mem_cgroup_read_stat(mem, MEM_CGROUP_STAT_SWAPOUT) == 0);
		KEXPECT(atomic_read(&mem->refcnt) == refs);

		set_page_private(pg, 0);
		ClearPageSwapCache(pg);
		mem_cgroup_uncharge_page(pg);
		KEXPECT(mem->res.usage == 0 && mem->memsw.usage == 0);
		ClearPageSwapBacked(pg);
		__free_page(pg);
	}
	init_mm.owner = owner;
	swap_cgroup_swapoff(type);
	KEXPECT(memcg_leave(mnt));
}

// A group's record is held by each threshold watching its usage, and the
// page-fault OOM path leaves the kill to the group for a tenth of a second
// after the group's own OOM handling.
KTEST(memcg_threshold_holds_the_record_and_oom_grace_lasts_a_tenth)
{
	vfsmount *mnt = nullptr;
	mem_cgroup *mem = memcg_join("watch", &mnt);
	KEXPECT(mem);
	if (!mem)
		return;
	cgroup *grp = task_cgroup(current, mem_cgroup_subsys_id);
	static const char usage_name[] = "memory.usage_in_bytes";
	mutex_lock(&grp->dentry->d_inode->i_mutex);
	dentry *d = lookup_one_len(usage_name, grp->dentry, (int)sizeof(usage_name) - 1);
	mutex_unlock(&grp->dentry->d_inode->i_mutex);
	KEXPECT(!IS_ERR(d) && d->d_inode);
	file *ef = eventfd_file_create(0, 0);
	KEXPECT(!IS_ERR(ef));
	if (!IS_ERR(d) && d->d_inode && !IS_ERR(ef)) {
		auto *cft = (cftype *)d->d_fsdata;
		eventfd_ctx *ctx = eventfd_ctx_fileget(ef);
		int refs = atomic_read(&mem->refcnt);
		KEXPECT(cft->register_event(grp, cft, ctx, "4096") == 0);
		KEXPECT(cft->register_event(grp, cft, ctx, "8192") == 0);
		KEXPECT(atomic_read(&mem->refcnt) == refs + 2);
		cft->unregister_event(grp, cft, ctx);
		KEXPECT(atomic_read(&mem->refcnt) == refs);
		eventfd_ctx_put(ctx);
	}
	if (!IS_ERR(ef))
		fput(ef);
	if (!IS_ERR(d))
		dput(d);

	task_struct *owner = init_mm.owner;
	init_mm.owner = current;
	mem->last_oom_jiffies = jiffies;
	KEXPECT(mem_cgroup_oom_called(current));
	mem->last_oom_jiffies = jiffies - HZ / 10 - 1;
	KEXPECT(!mem_cgroup_oom_called(current));
	init_mm.owner = owner;
	KEXPECT(memcg_leave(mnt));
}
