#pragma once
// Free-page counts for in-kernel tests that compare before and after, a
// static file mapping and a fresh user address space.
#include "vorix/atomic.h"
#include "vorix/backing-dev.h"
#include "vorix/cpumask.h"
#include "vorix/fs.h"
#include "vorix/file.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/mmzone.h"
#include "vorix/pagemap.h"
#include "vorix/sched.h"
#include "vorix/shmem_fs.h"
#include "vorix/vmstat.h"

// The folding workers move per-processor deltas into the counters at any
// sleep, so only counter plus deltas is exact. Zones, not the global
// total: a worker paused between its zone and global updates leaves the
// zones consistent.
static inline long ktest_exact_free_pages(void)
{
	long x = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		x += atomic64_read(&zone->vm_stat[NR_FREE_PAGES]);
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			if (cpu_online(cpu))
				x += zone->pageset[cpu].vm_stat_diff[NR_FREE_PAGES];
	}
	return x;
}

// A file mapping with no file system behind it: the page cache's own
// paths on a static inode, reset at each call.
static inline address_space *ktest_mapping(inode *in, super_block *sb, const address_space_operations *aops,
					   unsigned int blkbits)
{
	address_space *m = &in->i_data;
	*in = inode{};
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	in->i_sb = sb;
	in->i_mode = S_IFREG | 0644;
	in->i_blkbits = blkbits;
	in->i_mapping = m;
	m->host = in;
	INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
	spin_lock_init(&m->tree_lock);
	spin_lock_init(&m->i_mmap_lock);
	INIT_RAW_PRIO_TREE_ROOT(&m->i_mmap);
	mutex_init(&m->unmap_mutex);	// unmapping a range, as truncation does
	INIT_LIST_HEAD(&m->i_mmap_nonlinear);
	INIT_LIST_HEAD(&m->private_list);
	m->a_ops = aops;
	m->backing_dev_info = &noop_backing_dev_info;
	mapping_set_gfp_mask(m, GFP_HIGHUSER_MOVABLE);
	return m;
}

// A user address space of the 64-bit layout, not yet any task's.
static inline mm_struct *ktest_user_mm(void)
{
	mm_struct *mm = mm_alloc();
	if (!mm)
		return nullptr;
	mm->task_size = TASK_SIZE_64;
	mm->mmap_base = TASK_UNMAPPED_BASE_64;
	mm->get_unmapped_area = arch_get_unmapped_area;
	mm->unmap_area = arch_unmap_area;
	mm->free_area_cache = mm->mmap_base;
	mm->cached_hole_size = ~0UL;
	return mm;
}

// A fresh user address space made current for a test of F's mappings; null
// (and F put) when there is none.
static inline mm_struct *ktest_use_user_mm(file *f)
{
	mm_struct *mm = ktest_user_mm();
	if (!mm) {
		fput(f);
		return nullptr;
	}
	use_mm(mm);
	return mm;
}

// F mapped shared, readable and writable, into the test space (ADDR 0:
// anywhere).
static inline unsigned long ktest_mmap_shared(mm_struct *mm, file *f, unsigned long addr, unsigned long len,
					      unsigned long flags)
{
	down_write(&mm->mmap_sem);
	unsigned long a = do_mmap_pgoff(f, addr, len, PROT_READ | PROT_WRITE, MAP_SHARED | flags, 0);
	up_write(&mm->mmap_sem);
	return a;
}

// A shmem file of LEN bytes mapped shared at ADDR (0: anywhere) into a fresh
// user space made current, its address in *A; null (nothing held) when the
// file or the space cannot be had. ktest_drop_file_space undoes it.
static inline mm_struct *ktest_file_space(const char *name, unsigned long len, unsigned long addr, file **fp,
					  unsigned long *a)
{
	file *f = shmem_file_setup(name, (loff_t)len, VM_NORESERVE);
	if (IS_ERR(f))
		return nullptr;
	mm_struct *mm = ktest_use_user_mm(f);
	if (!mm)
		return nullptr;
	*fp = f;
	*a = ktest_mmap_shared(mm, f, addr, len, addr ? MAP_FIXED : 0);
	return mm;
}

static inline void ktest_drop_file_space(mm_struct *mm, file *f)
{
	unuse_mm(mm);
	mmput(mm);
	fput(f);
}
