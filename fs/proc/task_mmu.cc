// The address-space files of a process: maps, smaps, pagemap, clear_refs.
#include "fs/proc/internal.h"
#include "asm/pgtable.h"
#include "asm/pgtable_user.h"
#include "asm/pgalloc.h"
#include "asm/tlbflush.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/memory_model.h"
#include "vorix/pagemap.h"
#include "vorix/pagewalk.h"
#include "vorix/hugetlb.h"
#include "vorix/swap.h"
#include "vorix/swapops.h"
#include "vorix/page-flags.h"
#include "vorix/rmap.h"
#include "vorix/rwsem.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// The vsyscall page's region, which no address space lists.
extern "C" vm_area_struct *get_gate_vma(task_struct *tsk);

// State of one open maps or smaps file, allocated by do_maps_open and freed on release. The pid
// stays the same while the file is open, but the task is looked up by m_start and dropped by
// m_stop, so it is null between reads.
struct proc_maps_private {
	struct pid *pid;
	task_struct *task;
	vm_area_struct *tail_vma;	/* the gate region, shown after the last */
};

// "maps": the region list as a sequence, resumable by the last start shown.
// Returns holding mmap_sem for reading only when it returns a region of
// the list (not the gate region), as vma_stop expects.
static void *m_start(seq_file *m, loff_t *pos) __no_lock_analysis
{
	auto *priv = (proc_maps_private *)m->private_;
	// The version carries the start of the last region shown over to the next read. 0 means there
	// is none to resume from, and ~0UL means the listing is complete.
	unsigned long last_addr = (unsigned long)m->version;
	loff_t l = *pos;
	if (last_addr == ~0UL)
		return nullptr;
	// This reference is dropped in m_stop, which runs even when null is returned further down.
	priv->task = get_pid_task(priv->pid, PIDTYPE_PID);
	if (!priv->task)
		return nullptr;
	vm_area_struct *tail_vma = get_gate_vma(priv->task);
	priv->tail_vma = tail_vma;
	// The reference that comes with the mm is given back by mmput, either below or in vma_stop.
	// Without an mm nothing has been locked, and the null result keeps m_stop from unlocking.
	mm_struct *mm = mm_for_maps(priv->task);
	if (!mm)
		return nullptr;
	down_read(&mm->mmap_sem);
	vm_area_struct *vma = nullptr;
	// Resume after the last region shown, wherever the list put it now;
	// after the last one only the gate region is left.
	if (last_addr && (vma = find_vma(mm, last_addr))) {
		// find_vma gives the first region ending above last_addr, which is the one shown last if
		// it still exists, so its successor is due. With no successor the list is done.
		if ((vma = vma->vm_next))
			return vma;
		goto regions_done;
	}
	m->version = 0;
	// With no address to resume from, the position decides. For 5 regions, positions 0 to 4 walk
	// the list, 5 stands for the gate region and 6 is past everything.
	if (l < mm->map_count) {
		vma = mm->mmap;
		while (l-- && vma) {
			vma = vma->vm_next;
			cond_resched();
		}
		if (vma)
			return vma;
	} else if (l != mm->map_count) {
		tail_vma = nullptr;	/* past the gate region too */
	}
regions_done:
	// The regions are done: the gate region, if not shown yet, ends it.
	m->version = tail_vma ? 0 : ~0UL;
	// The gate region is shown without the lock or the mm. m_next and m_stop recognise it by
	// tail_vma and do not release them a second time.
	up_read(&mm->mmap_sem);
	mmput(mm);
	return tail_vma;
}

// A region of the list being shown: m_start kept its mm read-locked
// across the callbacks. No code.
static inline void maps_region_held(const vm_area_struct *vma) __asserts_shared_held(vma->vm_mm->mmap_sem)
{
	(void)vma;
}

// Drops the mmap_sem m_start kept, held only while a region of the list is shown.
static void vma_stop(proc_maps_private *priv, vm_area_struct *vma) __no_lock_analysis
{
	// For a null or gate region the lock was given up earlier, and another up_read would unbalance
	// mmap_sem.
	if (!vma || vma == priv->tail_vma)
		return;
	// Read before the unlock, since the region itself may be freed once mmap_sem is released.
	mm_struct *mm = vma->vm_mm;
	up_read(&mm->mmap_sem);
	mmput(mm);
}

static void *m_next(seq_file *m, void *v, loff_t *pos)
{
	auto *priv = (proc_maps_private *)m->private_;
	auto *vma = (vm_area_struct *)v;
	vm_area_struct *tail_vma = priv->tail_vma;
	(*pos)++;
	if (vma != tail_vma && vma->vm_next)
		return vma->vm_next;
	// Once the last listed region is done the lock goes, even if the gate region follows. m_stop
	// then receives the gate region or null, and vma_stop ignores both.
	vma_stop(priv, vma);
	return vma != tail_vma ? tail_vma : nullptr;
}

static void m_stop(seq_file *m, void *v)
{
	auto *priv = (proc_maps_private *)m->private_;
	if (v)
		vma_stop(priv, (vm_area_struct *)v);
	if (priv->task)
		put_task_struct(priv->task);
	// Cleared so that a later m_start that returns before setting the task does not lead to a
	// second put of the same reference.
	priv->task = nullptr;
}

static void pad_len_spaces(seq_file *m, int len)
{
	// With 8-byte pointers this is 73 - len: a prefix of 49 characters gets 24 spaces, so the
	// names line up. A longer prefix still gets one space as a separator.
	len = 25 + (int)sizeof(void *) * 6 - len;
	if (len < 1)
		len = 1;
	seq_printf(m, "%*c", len, ' ');
}

static void show_map_vma(seq_file *m, vm_area_struct *vma)
{
	mm_struct *mm = vma->vm_mm;
	file *file = vma->vm_file;
	unsigned long flags = vma->vm_flags;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	dev_t dev = 0;
	int len = 0;
	if (file) {
		inode *inode = file->f_path.dentry->d_inode;
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	}
	// A copy for display only. It moves up one page for a downward-growing region unless another
	// such region ends right where it starts, so 0x7000 would be shown as 0x8000. The name tests
	// further down use the real vm_start.
	unsigned long start = vma->vm_start;
	// The stack guard page is not shown.
	if ((flags & VM_GROWSDOWN) &&
	    !(vma->vm_prev && vma->vm_prev->vm_end == start && (vma->vm_prev->vm_flags & VM_GROWSDOWN)))
		start += PAGE_SIZE;
	// The closing %n stores the length printed so far in len, from which pad_len_spaces works out
	// the gap before the name.
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu %n", start, vma->vm_end,
		   flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-', flags & VM_EXEC ? 'x' : '-',
		   flags & VM_MAYSHARE ? 's' : 'p', pgoff, MAJOR(dev), MINOR(dev), ino, &len);
	if (file) {
		pad_len_spaces(m, len);
		(void)seq_path(m, &file->f_path, "\n");
	} else {
		const char *name = nullptr;
		// The gate test and the null mm test must stay first, because the tests after them read
		// through mm.
		if (vma == get_gate_vma(nullptr)) {
			name = "[vsyscall]";
		} else if (!mm) {
			name = "[vdso]";
		} else if (vma->vm_start == (unsigned long)mm->context.vdso) {
			name = "[vdso]";
		} else if (mm_layout l = mm_layout_snapshot(mm); vma->vm_start <= l.brk && vma->vm_end >= l.start_brk) {
			name = "[heap]";
		} else if (vma->vm_start <= l.start_stack && vma->vm_end >= l.start_stack) {
			// The snapshot l is still in scope here, so heap and stack are judged by the same set
			// of addresses.
			name = "[stack]";
		}
		if (name) {
			pad_len_spaces(m, len);
			seq_puts(m, name);
		}
	}
	seq_putc(m, '\n');
}

static int show_map(seq_file *m, void *v)
{
	auto *vma = (vm_area_struct *)v;
	show_map_vma(m, vma);
	// The region is remembered only if its row fitted. A row that filled the buffer is discarded
	// and shown again, and moving the version on would make m_start skip it. The gate region
	// resets it to 0, leaving the position to decide.
	if (m->count < m->size)
		m->version = vma != get_gate_vma(nullptr) ? vma->vm_start : 0;
	return 0;
}

static const seq_operations proc_pid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_map,
};

// Totals for one region, in bytes. Only pss is scaled, by 1 << 12, so that dividing a page among
// its mappers does not lose the fraction each time.
struct mem_size_stats {
	vm_area_struct *vma;
	unsigned long resident, shared_clean, shared_dirty, private_clean, private_dirty, referenced, swap;
	u64 pss;
};

// The walk may call this several times for one region, so it only adds to the totals, which
// show_smap zeroes beforehand.
static int smaps_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
{
	auto *mss = (mem_size_stats *)walk->private_;
	vm_area_struct *vma = mss->vma;
	spinlock_t *ptl = pte_lockptr(walk->mm, pmd);
	spin_lock(ptl);
	pte_t *pte = pte_offset_map(pmd, addr);
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;
		if (is_swap_pte(ptent)) {
			// A swapped-out page counts under Swap alone and not as resident.
			mss->swap += PAGE_SIZE;
			continue;
		}
		// A page mapped without access rights (protnone) is resident.
		if (!pte_mapped(ptent))
			continue;
		// Counted before the page lookup, so a mapping without an ordinary page behind it raises
		// Rss but none of the shared, private or Pss figures.
		mss->resident += PAGE_SIZE;
		page *pg = vm_normal_page(vma, addr, ptent);
		if (!pg)
			continue;
		if (pte_young(ptent) || PageReferenced(pg))
			mss->referenced += PAGE_SIZE;
		int mapcount = page_mapcount(pg);
		// A map count of 0 takes the private branch too, which keeps it out of the division below.
		if (mapcount >= 2) {
			if (pte_dirty(ptent))
				mss->shared_dirty += PAGE_SIZE;
			else
				mss->shared_clean += PAGE_SIZE;
			// With 4096-byte pages and three mappers a page adds 16777216 / 3 = 5592405. Three
			// such pages make 16777215, which show_smap shifts right by 22 to get 3 kB, while a
			// page with one mapper gives exactly 4 kB.
			mss->pss += ((u64)PAGE_SIZE << 12) / (u64)mapcount;
		} else {
			if (pte_dirty(ptent))
				mss->private_dirty += PAGE_SIZE;
			else
				mss->private_clean += PAGE_SIZE;
			mss->pss += (u64)PAGE_SIZE << 12;
		}
	}
	spin_unlock(ptl);
	// Comes after the unlock because it may sleep, which is not allowed while holding a spinlock.
	cond_resched();
	return 0;
}

static int show_smap(seq_file *m, void *v)
{
	auto *vma = (vm_area_struct *)v;
	mem_size_stats mss;
	memset(&mss, 0, sizeof(mss));
	mss.vma = vma;
	mm_walk smaps_walk = {.pmd_entry = smaps_pte_range, .mm = vma->vm_mm, .private_ = &mss};
	// A region without an mm or one of huge pages is not walked. It still gets all its rows, with
	// the counters from the walk at zero.
	if (vma->vm_mm && !is_vm_hugetlb_page(vma)) {
		maps_region_held(vma);
		mm_sem_read_as(vma->vm_mm, smaps_walk.mm);
		(void)walk_page_range(vma->vm_start, vma->vm_end, &smaps_walk);
	}
	show_map_vma(m, vma);
	seq_printf(m,
		   "Size:           %8lu kB\n"
		   "Rss:            %8lu kB\n"
		   "Pss:            %8lu kB\n"
		   "Shared_Clean:   %8lu kB\n"
		   "Shared_Dirty:   %8lu kB\n"
		   "Private_Clean:  %8lu kB\n"
		   "Private_Dirty:  %8lu kB\n"
		   "Referenced:     %8lu kB\n"
		   "Swap:           %8lu kB\n"
		   "KernelPageSize: %8lu kB\n"
		   "MMUPageSize:    %8lu kB\n",
		   (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10, (unsigned long)(mss.pss >> (10 + 12)),
		   mss.shared_clean >> 10, mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10,
		   mss.referenced >> 10, mss.swap >> 10, vma_kernel_pagesize(vma) >> 10, vma_mmu_pagesize(vma) >> 10);
	// Same rule as in show_map: a record that did not fit leaves the version alone, so the region
	// is shown again in full.
	if (m->count < m->size)
		m->version = vma != get_gate_vma(nullptr) ? vma->vm_start : 0;
	return 0;
}

static const seq_operations proc_pid_smaps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_smap,
};

static int do_maps_open(inode *inode, file *file, const seq_operations *ops)
{
	// Zeroed memory matters here: m_stop tests the task even if m_start returned before setting
	// it.
	auto *priv = (proc_maps_private *)kzalloc(sizeof(proc_maps_private), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	priv->pid = proc_pid(inode);
	int ret = seq_open(file, ops);
	// seq_open is what sets file->private_data, so the state can be attached only after it
	// succeeds. From then on seq_release_private frees it.
	if (!ret) {
		((seq_file *)file->private_data)->private_ = priv;
	} else {
		kfree(priv);
	}
	return ret;
}

static int maps_open(inode *inode, file *file) { return do_maps_open(inode, file, &proc_pid_maps_op); }
static int smaps_open(inode *inode, file *file) { return do_maps_open(inode, file, &proc_pid_smaps_op); }

extern "C" {
constinit const file_operations proc_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = maps_open,
	.release = seq_release_private,
};
constinit const file_operations proc_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = smaps_open,
	.release = seq_release_private,
};
}

static int clear_refs_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
{
	auto *vma = (vm_area_struct *)walk->private_;
	spinlock_t *ptl = pte_lockptr(walk->mm, pmd);
	spin_lock(ptl);
	pte_t *pte = pte_offset_map(pmd, addr);
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		if (!pte_mapped(*pte))
			continue;
		page *pg = vm_normal_page(vma, addr, *pte);
		if (!pg)
			continue;
		// Both marks have to go, since smaps_pte_range counts a page as referenced if either one
		// is set.
		ptep_test_and_clear_young(vma, addr, pte);
		ClearPageReferenced(pg);
	}
	spin_unlock(ptl);
	cond_resched();
	return 0;
}

// Takes a number from the user and clears the referenced marks of the task's pages: 1 covers all
// regions except huge-page ones, 2 only those without a file and 3 only those with one.
static ssize_t clear_refs_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	char buffer[13];
	memset(buffer, 0, sizeof(buffer));
	// Keeps the last of the 13 bytes zero so that the text is terminated. A longer write is cut to
	// 12 bytes, and the cut count is what gets returned.
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	long type;
	// Stripping the white space lets a number with a trailing newline parse.
	if (strict_strtol(strstrip(buffer), 10, &type))
		return -EINVAL;
	if (type < 1 || type > 3)
		return -EINVAL;
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	if (!task)
		return -ESRCH;
	mm_struct *mm = get_task_mm(task);
	// A task without an address space has nothing to clear, and the write still reports success.
	if (mm) {
		mm_walk clear_refs_walk = {.pmd_entry = clear_refs_pte_range, .mm = mm};
		down_read(&mm->mmap_sem);
		mm_sem_read_as(mm, clear_refs_walk.mm);
		for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (is_vm_hugetlb_page(vma))
				continue;
			if (type == 2 && vma->vm_file)
				continue;
			if (type == 3 && !vma->vm_file)
				continue;
			clear_refs_walk.private_ = vma;
			(void)walk_page_range(vma->vm_start, vma->vm_end, &clear_refs_walk);
		}
		// The processor may hold translations cached with the accessed bit already set, and would
		// not set it in the table again. Flushing them makes the next access show up.
		flush_tlb_mm(mm);
		up_read(&mm->mmap_sem);
		mmput(mm);
	}
	put_task_struct(task);
	return (ssize_t)count;
}

extern "C" constinit const file_operations proc_clear_refs_operations = {
	.write = clear_refs_write,
};

// Layout of one 64-bit entry: bit 63 for present, bit 62 for swapped, the page shift from bit 55
// up, and the frame number or swap location in the low 55 bits. Programs decode these bits, so
// they are part of the file's format.
#define PM_ENTRY_BYTES sizeof(u64)
#define PM_PRESENT (1ULL << 63)
#define PM_SWAP (1ULL << 62)
#define PM_PSHIFT(x) ((u64)(x) << 55)
#define PM_PFRAME_MASK ((1ULL << 55) - 1)
#define PM_NOT_PRESENT PM_PSHIFT(PAGE_SHIFT)
// Positive, so that it stops the walk like an error yet pagemap_read can tell it from a real,
// negative one.
#define PM_END_OF_BUFFER 1

struct pagemapread {
	u64 *out, *end;
};

// Stores first and checks for room afterwards, so the buffer must hold at least one entry.
// pagemap_read sees to that by refusing sizes that are not a multiple of 8 and returning early for
// 0. After a fault the out pointer has not moved, so it counts stored entries only.
static int add_to_pagemap(u64 pfn, pagemapread *pm)
{
	if (put_user(pfn, pm->out))
		return -EFAULT;
	pm->out++;
	if (pm->out >= pm->end)
		return PM_END_OF_BUFFER;
	return 0;
}

static u64 pte_to_pagemap_entry(pte_t pte)
{
	if (pte_mapped(pte))
		return PM_PRESENT | PM_PSHIFT(PAGE_SHIFT) | (pte_pfn(pte) & PM_PFRAME_MASK);
	if (is_swap_pte(pte)) {
		// The area in the low 5 bits, the slot above them.
		swp_entry_t e = pte_to_swp_entry(pte);
		// Type 1 with offset 3 gives 1 | (3 << 5) = 97 in the low bits.
		return PM_SWAP | PM_PSHIFT(PAGE_SHIFT) | ((swp_type(e) | (swp_offset(e) << 5)) & PM_PFRAME_MASK);
	}
	// An empty table entry yields 0, without the page shift that PM_NOT_PRESENT carries. In both,
	// the present and swap bits are clear.
	return 0;
}

// A hole still needs one entry per page, because a reader finds an address by its offset in the
// file and skipping any would shift all that follow.
static int pagemap_pte_hole(unsigned long addr, unsigned long end, mm_walk *walk)
{
	auto *pm = (pagemapread *)walk->private_;
	for (; addr < end; addr += PAGE_SIZE) {
		int err = add_to_pagemap(PM_NOT_PRESENT, pm);
		if (err)
			return err;
	}
	return 0;
}

// Entries are read without the table's lock: a store into the reader's
// buffer must not run under a spinlock, and one entry is read at once.
static int pagemap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
	__requires_shared(walk->mm->mmap_sem)
{
	auto *pm = (pagemapread *)walk->private_;
	vm_area_struct *vma = find_vma(walk->mm, addr);
	pte_t *pte = pte_offset_map(pmd, addr);
	int err = 0;
	for (; addr != end && !err; addr += PAGE_SIZE, pte++) {
		// The region is looked up again only when the address leaves it. find_vma may return one
		// that starts higher up, so the test below also compares vm_start.
		if (vma && addr >= vma->vm_end)
			vma = find_vma(walk->mm, addr);
		u64 pfn = PM_NOT_PRESENT;
		if (vma && vma->vm_start <= addr && !is_vm_hugetlb_page(vma))
			pfn = pte_to_pagemap_entry(*pte);
		err = add_to_pagemap(pfn, pm);
	}
	cond_resched();
	return err;
}

static int pagemap_hugetlb_range(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
				 mm_walk *walk) __requires_shared(walk->mm->mmap_sem)
{
	auto *pm = (pagemapread *)walk->private_;
	vm_area_struct *vma = find_vma(walk->mm, addr);
	int err = 0;
	for (; addr != end && !err; addr += PAGE_SIZE) {
		if (vma && addr >= vma->vm_end)
			vma = find_vma(walk->mm, addr);
		u64 pfn = PM_NOT_PRESENT;
		if (vma && vma->vm_start <= addr && is_vm_hugetlb_page(vma)) {
			pfn = 0;
			// The table entry describes the whole huge page, so the frame of a small page is the
			// base plus its index inside. In a 2 MB page, an address 0x5000 past the start gives
			// the base plus 5.
			if (pte_mapped(*pte))
				pfn = PM_PRESENT | PM_PSHIFT(PAGE_SHIFT) |
				      ((pte_pfn(*pte) + ((addr & ~hmask) >> PAGE_SHIFT)) & PM_PFRAME_MASK);
		}
		err = add_to_pagemap(pfn, pm);
	}
	cond_resched();
	return err;
}

static ssize_t pagemap_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
	ssize_t ret = -ESRCH;
	if (!task)
		return ret;
	ret = -EACCES;
	if (!ptrace_may_access(task, PTRACE_MODE_READ))
		goto out_task;
	ret = -EINVAL;
	// Only whole entries can be read, since the start address is derived from the entry index.
	if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
		goto out_task;
	ret = 0;
	if (!count)
		goto out_task;
	{
		mm_struct *mm = get_task_mm(task);
		// ret is still 0 here, so a task without an address space reads as an empty file.
		if (!mm)
			goto out_task;
		// The user buffer is written while the task's tables are walked: fault
		// it in first so that the copies do not take the mapping semaphore.
		unsigned long uaddr = (unsigned long)buf & PAGE_MASK;
		// Rounding both ends outwards covers each page touched: 16 bytes at 0x1ff8 span 0x1000 to
		// 0x3000, which is two pages.
		unsigned long uend = PAGE_ALIGN((unsigned long)buf + count);
		int nr = (int)((uend - uaddr) >> PAGE_SHIFT);
		int pagecount = 0;
		page **pages = (page **)kcalloc((size_t)nr, sizeof(page *), GFP_KERNEL);
		ret = -ENOMEM;
		if (!pages)
			goto out_mm;
		down_read(&current_mm()->mmap_sem);
		pagecount = get_user_pages(current, current_mm(), uaddr, nr, 1, 0, pages, nullptr);
		up_read(&current_mm()->mmap_sem);
		if (pagecount < 0) {
			ret = pagecount;
			goto out_free;
		}
		// Part of the buffer could not be pinned. The pages that were pinned are still released on
		// the way out.
		if (pagecount != nr) {
			ret = -EFAULT;
			goto out_pages;
		}
		{
			pagemapread pm;
			pm.out = (u64 *)buf;
			pm.end = (u64 *)(buf + count);
			// With 4096-byte pages, offset 8192 is entry 1024 and so address 0x400000.
			unsigned long start_vaddr = (unsigned long)(*ppos / PM_ENTRY_BYTES) << PAGE_SHIFT;
			// A 32-bit task's space ends at its limit, which the
			// reader's personality places.
			unsigned long end_vaddr = test_tsk_thread_flag(task, THR_IA32)
							  ? TASK_SIZE_32_OF(current->personality)
							  : TASK_SIZE_64;
			if (start_vaddr > end_vaddr)
				start_vaddr = end_vaddr;
			mm_walk pagemap_walk = {.pmd_entry = pagemap_pte_range,
						.pte_hole = pagemap_pte_hole,
						.hugetlb_entry = pagemap_hugetlb_range,
						.mm = mm,
						.private_ = &pm};
			down_read(&mm->mmap_sem);
			mm_sem_read_as(mm, pagemap_walk.mm);
			int err = walk_page_range(start_vaddr, end_vaddr, &pagemap_walk);
			up_read(&mm->mmap_sem);
			// The result is how far the out pointer moved, so an error after some entries gives a
			// short read. The error itself is returned only if nothing was stored.
			ret = (char *)pm.out - buf;
			*ppos += ret;
			if (err && err != PM_END_OF_BUFFER && !ret)
				ret = err;
		}
	// The labels fall through in reverse order of acquisition: pages, array, mm, task. Each jump
	// above enters at the first thing already held.
	out_pages:
		for (int i = 0; i < pagecount; i++) {
			// The entries were stored in these pages, so they are marked dirty before the pin is
			// dropped. Otherwise the new contents could be lost when the memory is reclaimed.
			if (!PageReserved(pages[i]))
				set_page_dirty_lock(pages[i]);
			put_page(pages[i]);
		}
	out_free:
		kfree(pages);
	out_mm:
		mmput(mm);
	}
out_task:
	put_task_struct(task);
	return ret;
}

extern "C" constinit const file_operations proc_pagemap_operations = {
	.llseek = mem_lseek,
	.read = pagemap_read,
};
