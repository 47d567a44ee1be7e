// Hugetlbfs: files whose pages are huge pages from a pool. A file has no
// content until it is mapped; mapping reserves its pages, faults bring
// them into the page cache, read copies them out and truncation frees
// them. An internal mount provides the unlinked files behind huge-page
// System V shared memory and anonymous huge mappings.
#include "vorix/uaccess.h"
#include "vorix/prio_tree.h"
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/resource.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/hugetlb.h"
#include "vorix/init.h"
#include "vorix/mman.h"
#include "vorix/mount.h"
#include "vorix/pagemap.h"
#include "vorix/parser.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/cmdline.h"
#include "vorix/slab.h"
#include "vorix/string.h"


// Provides a file system held in huge pages, with no disk behind it. A mount parses its options
// into a hugetlbfs_config and keeps the limits in the hugetlbfs_sb_info at s_fs_info; each inode
// allocated is charged to the inode limit there and gives its place back when destroyed. Files get
// their pages through mmap, which reserves them up front, while write_begin refuses. Truncation
// and inode removal meet in truncate_hugepages, which empties the page cache and settles the
// reservation. hugetlb_file_setup makes its files on the mount created by init_hugetlbfs_fs and
// fails while there is none.
struct hugetlbfs_inode_info {
	inode vfs_inode;
};

// Valid only for inodes from hugetlbfs_alloc_inode, which are embedded in the larger record.
// hugetlbfs_destroy_inode uses it to hand the slab the object it gave out.
static inline hugetlbfs_inode_info *HUGETLBFS_I(inode *inode)
{
	return container_of(inode, hugetlbfs_inode_info, vfs_inode);
}

// Lives on the stack of hugetlbfs_fill_super, which sets the defaults before parsing. nr_blocks
// counts huge pages, not bytes, and stays -1 if no size was given.
struct hugetlbfs_config {
	long nr_blocks;
	long nr_inodes;
	uid_t uid;
	gid_t gid;
	umode_t mode;
	struct hstate *hstate;
};

static kmem_cache *hugetlbfs_inode_cachep;
// Set once by init_hugetlbfs_fs and null until then, or for good if the mount fails;
// hugetlb_file_setup tests for that.
static vfsmount *hugetlbfs_vfsmount;
// hugetlbfs_get_inode needs these addresses ahead of the definitions. The extern also gives the
// tables external linkage, which a const object in C++ does not have by itself.
extern const address_space_operations hugetlbfs_aops;
extern const inode_operations hugetlbfs_dir_inode_operations;
extern const inode_operations hugetlbfs_inode_operations;

// There is no device to read ahead from or write back to, so read-ahead is zero and the pages stay
// out of dirty accounting.
static backing_dev_info hugetlbfs_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
	.name = "hugetlbfs",
};

// Reserves the huge pages for the whole mapping, so a shortage shows up here as -ENOMEM rather
// than at a later fault. The inode mutex covers both the reservation and the growth of the file,
// so two mappers cannot interleave between them.
static int hugetlbfs_file_mmap(file *file, vm_area_struct *vma)
{
	inode *inode = file->f_path.dentry->d_inode;
	hstate *h = hstate_file(file);

	vma->vm_flags |= VM_HUGETLB | VM_RESERVED;
	vma->vm_ops = &hugetlb_vm_ops;
	// vm_pgoff counts base pages and must fall on a huge page boundary. With 4 KiB pages and 2 MiB
	// huge pages the mask is 511: offset 512 passes, 513 does not.
	if (vma->vm_pgoff & ((1UL << huge_page_order(h)) - 1))
		return -EINVAL;

	loff_t vma_len = (loff_t)(vma->vm_end - vma->vm_start);
	// End of the mapping as a file offset. A 4 MiB mapping at offset 2 MiB ends at 6 MiB and, with
	// 2 MiB pages, reserves huge pages 1 up to but not including 3.
	loff_t len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);

	mutex_guard g(&inode->i_mutex);
	if (!(file_flags_hint(file) & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	if (hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
				  (long)(len >> huge_page_shift(h)), vma, vma->vm_flags))
		return -ENOMEM;
	// Only a writable mapping extends the file; a read-only one beyond the end leaves the size
	// alone. The file never shrinks here.
	if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
		inode->i_size = len;
	return 0;
}

// Picks an address aligned to the file's huge page size. The caller's hint is tried first, then
// the first gap that fits above a third of the address space. Failures come back as negative error
// codes cast to an address. mmap_sem must be held, as the list of areas is walked.
extern "C" unsigned long hugetlb_get_unmapped_area(file *file, unsigned long addr, unsigned long len,
						   unsigned long, unsigned long flags)
	__requires(current_mm()->mmap_sem)
{
	mm_struct *mm = current_mm();
	mm_sem_held_as(current_mm(), mm);
	hstate *h = hstate_file(file);
	unsigned long size = huge_page_size(h);
	unsigned long task_size = mm->task_size ? mm->task_size : TASK_SIZE_64;

	if (len & ~huge_page_mask(h))
		return (unsigned long)-EINVAL;
	// Also keeps the later task_size - len from wrapping below zero.
	if (len > task_size)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED) {
		if (addr & ~huge_page_mask(h))
			return (unsigned long)-EINVAL;
		return addr;
	}
	if (addr) {
		// A hint is only a wish: it is rounded up to a huge page boundary, and if the range there
		// is taken or runs past the end, the search below goes on without it.
		addr = (addr + size - 1) & huge_page_mask(h);
		vm_area_struct *vma = find_vma(mm, addr);
		if (task_size - len >= addr && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	// Upwards from the base of unmapped areas; the mm's own search
	// caches belong to its allocator and are left alone.
	unsigned long base = (task_size / 3 + PAGE_SIZE - 1) & PAGE_MASK;
	addr = (base + size - 1) & huge_page_mask(h);
	// find_vma gives the first area ending above addr, so the gap from addr to that area's start
	// is free. If len does not fit, addr moves to the area's end, rounded up. With 2 MiB pages, an
	// area ending at 5 MiB makes 6 MiB the next candidate.
	for (vm_area_struct *vma = find_vma(mm, addr);; vma = vma->vm_next) {
		if (task_size - len < addr)
			return (unsigned long)-ENOMEM;
		if (!vma || addr + len <= vma->vm_start)
			return addr;
		addr = (vma->vm_end + size - 1) & huge_page_mask(h);
	}
}

// Copies page by page from the page cache, with the position split into a huge page index and an
// offset inside that page. The inode mutex is the one mmap takes to extend the file. A fault in
// the user buffer ends the read with the bytes copied so far, or with -EFAULT if there are none.
static ssize_t hugetlbfs_read(file *filp, char *buf, size_t len, loff_t *ppos)
{
	hstate *h = hstate_file(filp);
	address_space *mapping = filp->f_mapping;
	inode *inode = mapping->host;
	unsigned long index = (unsigned long)(*ppos >> huge_page_shift(h));
	unsigned long offset = (unsigned long)*ppos & ~huge_page_mask(h);
	ssize_t retval = 0;

	mutex_lock(&inode->i_mutex);
	if (!len)
		goto out;
	{
		loff_t isize = i_size_read(inode);
		if (!isize)
			goto out;
		// Index of the page holding the last byte. The zero size was turned away above, since
		// isize - 1 would be negative.
		unsigned long end_index = (unsigned long)((isize - 1) >> huge_page_shift(h));
		for (;;) {
			unsigned long nr = huge_page_size(h);
			if (index >= end_index) {
				if (index > end_index)
					goto out;
				// The last page may be partly inside the file: with 2 MiB pages a size of 3 MiB
				// gives end_index 1 and 1 MiB of valid bytes there. An offset at or beyond that is
				// end of file.
				nr = (unsigned long)(((isize - 1) & ~huge_page_mask(h)) + 1);
				if (nr <= offset)
					goto out;
			}
			nr -= offset;
			if (nr > len)
				nr = len;

			page *page = find_get_page(mapping, index);
			unsigned long ra;
			if (!page) {
				// A hole reads as zeros.
				ra = nr - clear_user(buf, nr);
				if (!ra) {
					if (!retval)
						retval = -EFAULT;
					goto out;
				}
			} else {
				ra = 0;
				while (ra < nr) {
					unsigned long off = offset + ra;
					// Stops each copy at a base page boundary, as the source address is looked up
					// for one base page at a time. With 4 KiB pages, off 5000 is byte 904 of the
					// second page, leaving a chunk of 3192.
					unsigned long chunk = PAGE_SIZE - (off & (PAGE_SIZE - 1));
					if (chunk > nr - ra)
						chunk = nr - ra;
					char *src = (char *)page_address(page + (off >> PAGE_SHIFT)) +
						    (off & (PAGE_SIZE - 1));
					// copy_to_user returns the bytes it could not copy, so only the difference
					// counts as progress.
					unsigned long left = copy_to_user(buf + ra, src, chunk);
					ra += chunk - left;
					if (left)
						break;
				}
				// Drops the reference from find_get_page, which kept the page in existence during
				// the copy.
				put_page(page);
				if (!ra) {
					if (!retval)
						retval = -EFAULT;
					goto out;
				}
			}
			offset += ra;
			retval += (ssize_t)ra;
			len -= ra;
			buf += ra;
			// Carries a full page over into the index: with 2 MiB pages, an offset that has
			// reached 2 MiB becomes the next index and offset 0.
			index += offset >> huge_page_shift(h);
			offset &= ~huge_page_mask(h);
			// A short step means the user buffer faulted, so going on would skip bytes.
			if (ra != nr || !len)
				break;
		}
	}
// Each exit comes through here, so the position moves by exactly what was copied, even after a
// partial read.
out:
	*ppos = ((loff_t)index << huge_page_shift(h)) + (loff_t)offset;
	mutex_unlock(&inode->i_mutex);
	return retval;
}

// Refuses data written through the page cache.
static int hugetlbfs_write_begin(file *, address_space *, loff_t, unsigned, unsigned, page **,
				 void **)
{
	return -EINVAL;
}

// Cannot follow a write_begin that fails each time, so arriving here is a kernel bug.
static int hugetlbfs_write_end(file *, address_space *, loff_t, unsigned, unsigned, page *, void *)
{
	BUG();
	return -EINVAL;
}

// A huge page is a compound page whose state is kept on its head, whichever of its parts the
// caller passed.
static int hugetlbfs_set_page_dirty(page *page)
{
	SetPageDirty(compound_head(page));
	return 0;
}

// Removes the cached pages from lstart to the end of the file and then returns their reservation.
// lstart must be a multiple of the huge page size, as the shift would round it down.
static void truncate_hugepages(inode *inode, loff_t lstart)
{
	hstate *h = hstate_inode(inode);
	address_space *mapping = &inode->i_data;
	const unsigned long start = (unsigned long)(lstart >> huge_page_shift(h));
	unsigned long next = start;
	long freed = 0;
	page *pages[8];

	// A fault that read the old size may still be adding a page: it has
	// done so, page and reservation, before the mutex is had.
	mutex_guard g(&hugetlb_instantiation_mutex);
	for (;;) {
		// Looks up at most eight pages per round. With pages 0, 1 and 5 cached, the first round
		// moves next to 6, the second finds nothing and goes back to the start, and the third
		// finds nothing from there and ends the loop. Only an empty pass from the start counts as
		// done.
		unsigned n = find_get_pages(mapping, next, 8, pages);
		if (!n) {
			if (next == start)
				break;
			next = start;
			continue;
		}
		for (unsigned i = 0; i < n; i++) {
			page *page = pages[i];
			lock_page(page);
			// The lookup skips holes, so next has to jump to the index found before moving one
			// past it.
			if (page->index > next)
				next = page->index;
			++next;
			ClearPageDirty(page);
			ClearPageUptodate(page);
			remove_from_page_cache(page);
			put_page(page);	/* the cache's reference */
			unlock_page(page);
			freed++;
			put_page(page);	/* the lookup's */
		}
	}
	// Emptying from zero must leave no page at all, because the inode is about to go or the file
	// is now empty.
	if (!lstart)
		BUG_ON(mapping_nrpages(mapping));
	// Passes the count of pages removed along with the starting index, so the reservation can be
	// set against what was really freed.
	hugetlb_unreserve_pages(inode, (long)start, freed);
}

// Reached through generic_delete_inode once the last link and last user are gone. The pages must
// leave the mapping before clear_inode ends the inode's life.
static void hugetlbfs_delete_inode(inode *inode)
{
	truncate_hugepages(inode, 0);
	clear_inode(inode);
}

// Unlinked inodes take the generic route, which calls hugetlbfs_delete_inode. For linked ones
// generic_detach_inode says whether the inode really goes; if not, it stays cached with its pages,
// which are the only copy of the data.
static void hugetlbfs_drop_inode(inode *inode)
{
	if (!inode->i_nlink) {
		generic_delete_inode(inode);
		return;
	}
	// Still linked: only at unmount does it go, pages and all.
	if (!generic_detach_inode(inode))
		return;
	truncate_hugepages(inode, 0);
	clear_inode(inode);
	destroy_inode(inode);
}

// Unmaps the part of each mapping that lies at or beyond pgoff, counted in base pages. The caller
// holds i_mmap_lock, which keeps the tree still during the walk.
static void hugetlb_vmtruncate_list(prio_tree_root *root, unsigned long pgoff)
{
	vm_area_struct *vma;
	prio_tree_iter iter;

	vma_prio_tree_foreach(vma, &iter, root, pgoff, ULONG_MAX) {
		// An area starting past the cut is unmapped whole. Otherwise the offset skips the part
		// that survives: for an area at page 512 and a cut at page 1024, 512 pages of 4 KiB, that
		// is 2 MiB, stay mapped.
		unsigned long v_offset = 0;
		if (vma->vm_pgoff < pgoff)
			v_offset = (pgoff - vma->vm_pgoff) << PAGE_SHIFT;
		if (v_offset > vma->vm_end - vma->vm_start)
			continue;
		__unmap_hugepage_range(vma, vma->vm_start + v_offset, vma->vm_end, nullptr);
	}
}

// A file can only be cut at a huge page boundary: with 2 MiB pages, 4 MiB is accepted and 3 MiB
// gives -EINVAL.
static int hugetlb_vmtruncate(inode *inode, loff_t offset)
{
	hstate *h = hstate_inode(inode);
	address_space *mapping = inode->i_mapping;

	if (offset & ~(loff_t)huge_page_mask(h))
		return -EINVAL;
	unsigned long pgoff = (unsigned long)(offset >> PAGE_SHIFT);
	// The order matters. The new size is stored first so later faults can see it, then the
	// mappings are removed, and only then are the pages freed, when no process has them mapped
	// from before.
	i_size_write(inode, offset);
	spin_lock(&mapping->i_mmap_lock);
	if (!prio_tree_empty(&mapping->i_mmap))
		hugetlb_vmtruncate_list(&mapping->i_mmap, pgoff);
	spin_unlock(&mapping->i_mmap_lock);
	truncate_hugepages(inode, offset);
	return 0;
}

// The size is dealt with here and its bit cleared, so inode_setattr applies only the remaining
// attributes and does not truncate a second time.
static int hugetlbfs_setattr(dentry *dentry, iattr *attr)
{
	inode *inode = dentry->d_inode;
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	if (attr->ia_valid & ATTR_SIZE) {
		TRY(hugetlb_vmtruncate(inode, attr->ia_size));
		attr->ia_valid &= ~(unsigned)ATTR_SIZE;
	}
	return inode_setattr(inode, attr);
}

// Makes an inode of any type, not yet tied to a name. Null means that no inode could be had,
// either because the mount's inode limit is reached or for lack of memory.
static inode *hugetlbfs_get_inode(super_block *sb, uid_t uid, gid_t gid, int mode, dev_t dev)
{
	inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (umode_t)mode;
	inode->i_uid = uid;
	inode->i_gid = gid;
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	inode->i_mapping->backing_dev_info = &hugetlbfs_backing_dev_info;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, (umode_t)mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		// A directory starts with two links, the second for its own "." entry.
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

// Owner and group of a new name: a set-group-ID directory hands down its
// group (and, to a directory, the bit).
static void hugetlbfs_owner(inode *dir, uid_t *uid, gid_t *gid, int *mode)
{
	*uid = current_fsuid();
	if (dir->i_mode & S_ISGID) {
		*gid = dir->i_gid;
		if (S_ISDIR(*mode))
			*mode |= S_ISGID;
	} else {
		*gid = current_fsgid();
	}
}

static int hugetlbfs_mknod(inode *dir, dentry *dentry, int mode, dev_t dev)
{
	uid_t uid;
	gid_t gid;
	hugetlbfs_owner(dir, &uid, &gid, &mode);
	inode *inode = hugetlbfs_get_inode(dir->i_sb, uid, gid, mode, dev);
	// An exhausted inode limit and a failed allocation look alike here, and both are reported as
	// -ENOSPC.
	if (!inode)
		return -ENOSPC;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	// This extra reference pins the dentry. With no disk copy to look the name up from again,
	// dropping the dentry from memory would lose the file.
	dget(dentry);
	return 0;
}

// The parent gains a link for the new directory's "..", but only once the directory exists.
static int hugetlbfs_mkdir(inode *dir, dentry *dentry, int mode)
{
	int retval = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int hugetlbfs_create(inode *dir, dentry *dentry, int mode, nameidata *)
{
	return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int hugetlbfs_symlink(inode *dir, dentry *dentry, const char *symname)
{
	uid_t uid;
	gid_t gid;
	int mode = S_IFLNK | S_IRWXUGO;
	int error = -ENOSPC;
	hugetlbfs_owner(dir, &uid, &gid, &mode);
	inode *inode = hugetlbfs_get_inode(dir->i_sb, uid, gid, mode, 0);
	if (inode) {
		int l = (int)strlen(symname) + 1;
		error = page_symlink(inode, symname, l);
		if (!error) {
			d_instantiate(dentry, inode);
			dget(dentry);
		} else {
			iput(inode);
		}
	}
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	return error;
}

// Figures are in huge pages. Without a size limit there is no subpool, and the block and inode
// counts are left as the caller set them. The subpool lock is taken inside stat_lock, and other
// code taking both must keep that order.
static int hugetlbfs_statfs(dentry *dentry, kstatfs *buf)
{
	hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	hstate *h = hstate_inode(dentry->d_inode);

	buf->f_type = HUGETLBFS_MAGIC;
	buf->f_bsize = (long)huge_page_size(h);
	if (sbinfo) {
		spin_lock(&sbinfo->stat_lock);
		if (sbinfo->spool) {
			spin_lock(&sbinfo->spool->lock);
			buf->f_blocks = (u64)sbinfo->spool->max_hpages;
			long free_pages = sbinfo->spool->max_hpages - sbinfo->spool->used_hpages;
			buf->f_bavail = buf->f_bfree = (u64)free_pages;
			spin_unlock(&sbinfo->spool->lock);
			buf->f_files = (u64)sbinfo->max_inodes;
			buf->f_ffree = (u64)sbinfo->free_inodes;
		}
		spin_unlock(&sbinfo->stat_lock);
	}
	buf->f_namelen = NAME_MAX;
	return 0;
}

static void hugetlbfs_put_super(super_block *sb)
{
	hugetlbfs_sb_info *sbi = HUGETLBFS_SB(sb);
	if (sbi) {
		// The pointer is cleared before the record goes, so nothing finds freed memory through the
		// super block.
		sb->s_fs_info = nullptr;
		if (sbi->spool)
			hugepage_put_subpool(sbi->spool);
		kfree(sbi);
	}
}

// Takes one place from the inode limit. Test and decrement share the lock, so two creators cannot
// both take the last place.
static bool hugetlbfs_dec_free_inodes(hugetlbfs_sb_info *sbinfo)
{
	if (hugetlbfs_inodes_unlimited(sbinfo))
		return true;
	spin_lock(&sbinfo->stat_lock);
	bool ok = sbinfo->free_inodes > 0;
	if (ok)
		sbinfo->free_inodes--;
	spin_unlock(&sbinfo->stat_lock);
	return ok;
}

// Gives back what hugetlbfs_dec_free_inodes took. A null record is accepted and ignored.
static void hugetlbfs_inc_free_inodes(hugetlbfs_sb_info *sbinfo)
{
	if (!sbinfo || hugetlbfs_inodes_unlimited(sbinfo))
		return;
	spin_lock(&sbinfo->stat_lock);
	sbinfo->free_inodes++;
	spin_unlock(&sbinfo->stat_lock);
}

// The place is charged before memory is asked for and returned if there is none, so the count
// matches the inodes in existence. The root counts too: nr_inodes=10 leaves room for nine more.
static inode *hugetlbfs_alloc_inode(super_block *sb)
{
	hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
	if (!hugetlbfs_dec_free_inodes(sbinfo))
		return nullptr;
	hugetlbfs_inode_info *p = (hugetlbfs_inode_info *)kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL);
	if (!p) {
		hugetlbfs_inc_free_inodes(sbinfo);
		return nullptr;
	}
	return &p->vfs_inode;
}

static void hugetlbfs_destroy_inode(inode *inode)
{
	hugetlbfs_inc_free_inodes(HUGETLBFS_SB(inode->i_sb));
	kmem_cache_free(hugetlbfs_inode_cachep, HUGETLBFS_I(inode));
}

constinit const address_space_operations hugetlbfs_aops = {
	.set_page_dirty = hugetlbfs_set_page_dirty,
	.write_begin = hugetlbfs_write_begin,
	.write_end = hugetlbfs_write_end,
};

// Slab constructor: it runs when an object's memory is first set up, not at each allocation, so an
// inode must go back to the cache in this same initial state.
static void init_once(void *foo)
{
	hugetlbfs_inode_info *ei = (hugetlbfs_inode_info *)foo;
	inode_init_once(&ei->vfs_inode);
}

// There is no write operation: contents are changed through a mapping.
extern "C" constinit const file_operations hugetlbfs_file_operations = {
	.read = hugetlbfs_read,
	.mmap = hugetlbfs_file_mmap,
	.fsync = simple_sync_file,
	.get_unmapped_area = hugetlb_get_unmapped_area,
};

constinit const inode_operations hugetlbfs_dir_inode_operations = {
	.create = hugetlbfs_create,
	.lookup = simple_lookup,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
};

constinit const inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};

static constinit const super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.drop_inode = hugetlbfs_drop_inode,
	.delete_inode = hugetlbfs_delete_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
	.show_options = generic_show_options,
};

enum { Opt_size, Opt_nr_inodes, Opt_mode, Opt_uid, Opt_gid, Opt_pagesize, Opt_err };

static const match_table_t tokens = {
	{Opt_size, "size=%s"}, {Opt_nr_inodes, "nr_inodes=%s"}, {Opt_mode, "mode=%o"},
	{Opt_uid, "uid=%u"},   {Opt_gid, "gid=%u"},		{Opt_pagesize, "pagesize=%s"},
	{Opt_err, nullptr},
};

// Applies the words from left to right over the defaults in pconfig; a null string leaves them as
// they are. The size is only noted in the loop, as its meaning depends on the final page size. The
// string is cut up in place.
static int hugetlbfs_parse_options(char *options, hugetlbfs_config *pconfig)
{
	substring args[MAX_OPT_ARGS];
	char *p, *rest;
	int option;
	unsigned long long size = 0;
	enum { NO_SIZE, SIZE_STD, SIZE_PERCENT } setsize = NO_SIZE;

	if (!options)
		return 0;
	while ((p = strsep(&options, ",")) != nullptr) {
		if (!*p)
			continue;
		int token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->uid = (uid_t)option;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				goto bad_val;
			pconfig->gid = (gid_t)option;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				goto bad_val;
			// Keeps the permission and sticky bits; set-user-ID and set-group-ID are dropped.
			pconfig->mode = (umode_t)(option & 01777U);
			break;
		case Opt_size:
			// Must start with a digit: memparse takes anything.
			if (!(*args[0].from >= '0' && *args[0].from <= '9'))
				goto bad_val;
			// rest is left at the first character memparse did not use, which tells "50%" from a
			// plain size.
			size = memparse(args[0].from, &rest);
			setsize = SIZE_STD;
			if (*rest == '%')
				setsize = SIZE_PERCENT;
			break;
		case Opt_nr_inodes:
			if (!(*args[0].from >= '0' && *args[0].from <= '9'))
				goto bad_val;
			// memparse also takes suffixes, so "1k" means 1024 inodes.
			pconfig->nr_inodes = (long)memparse(args[0].from, &rest);
			break;
		case Opt_pagesize: {
			unsigned long ps = (unsigned long)memparse(args[0].from, &rest);
			pconfig->hstate = size_to_hstate(ps);
			if (!pconfig->hstate) {
				printk(KERN_ERR "hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
				return -EINVAL;
			}
			break;
		}
		default:
			printk(KERN_ERR "hugetlbfs: Bad mount option: \"%s\"\n", p);
			return -EINVAL;
		}
	}

	// Evaluated last, so that the page size may follow the size.
	if (setsize == SIZE_PERCENT) {
		// Works out the percentage of the pool in bytes. With 200 huge pages of 2 MiB, "50%"
		// becomes 50 * 2 MiB * 200 / 100 = 200 MiB, which is 100 pages below.
		size <<= huge_page_shift(pconfig->hstate);
		size *= pconfig->hstate->max_huge_pages;
		size /= 100;
	}
	// Rounds down to whole huge pages: a size of 5 MiB allows two pages of 2 MiB.
	if (setsize != NO_SIZE)
		pconfig->nr_blocks = (long)(size >> huge_page_shift(pconfig->hstate));
	return 0;

bad_val:
	printk(KERN_ERR "hugetlbfs: Bad value '%s' for mount option '%s'\n", args[0].from, p);
	return -EINVAL;
}

// The superblock is not mounted yet: nobody else reaches its counts.
static void hugetlbfs_sb_counts_set_up(hugetlbfs_sb_info *sbinfo, long nr_inodes) __no_lock_analysis
{
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->max_inodes = nr_inodes;
	sbinfo->free_inodes = nr_inodes;
}

// Returns 0 with s_root set, or an error with nothing left allocated. The record, its counts and
// s_op must be ready before the root inode is made, because that inode is allocated through
// hugetlbfs_alloc_inode and charged to the limit.
static int hugetlbfs_fill_super(super_block *sb, void *data, int) __requires(sb->s_umount)
{
	hugetlbfs_config config;
	// Must come before parsing, which overwrites the commas in the string; generic_show_options
	// prints the saved copy.
	save_mount_options(sb, (char *)data);
	config.nr_blocks = -1;
	config.nr_inodes = -1;
	config.uid = current_fsuid();
	config.gid = current_fsgid();
	config.mode = 0755;
	config.hstate = default_hstate();
	int ret = hugetlbfs_parse_options((char *)data, &config);
	if (ret)
		return ret;

	hugetlbfs_sb_info *sbinfo = (hugetlbfs_sb_info *)kmalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;
	sbinfo->hstate = config.hstate;
	hugetlbfs_sb_counts_set_up(sbinfo, config.nr_inodes);
	sbinfo->spool = nullptr;
	if (config.nr_blocks != -1) {
		// Made only when a size was given; a null spool stands for no limit.
		sbinfo->spool = hugepage_new_subpool(config.nr_blocks);
		if (!sbinfo->spool)
			goto out_free;
	}
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = huge_page_size(config.hstate);
	sb->s_blocksize_bits = (unsigned char)huge_page_shift(config.hstate);
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	{
		inode *inode = hugetlbfs_get_inode(sb, config.uid, config.gid, S_IFDIR | config.mode, 0);
		if (!inode)
			goto out_free;
		dentry *root = d_alloc_root(inode);
		if (!root) {
			// Put before the jump, because destroying the inode still uses the record that
			// out_free releases.
			iput(inode);
			goto out_free;
		}
		sb->s_root = root;
	}
	return 0;
out_free:
	if (sbinfo->spool)
		kfree(sbinfo->spool);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
	return -ENOMEM;
}

static int hugetlbfs_get_sb(fs_type *fs_type, int flags, const char *, void *data, vfsmount *mnt)
{
	return get_sb_nodev(fs_type, flags, data, hugetlbfs_fill_super, mnt);
}

static fs_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.get_sb = hugetlbfs_get_sb,
	.kill_sb = kill_litter_super,
};

// ---------------------------------------------------------------------
// Files for System V shared memory and anonymous huge mappings.

static int can_do_hugetlb_shm(void)
{
	return capable(CAP_IPC_LOCK) || in_group_p((gid_t)sysctl_hugetlb_shm_group);
}

// Returns an open file of the given size with its huge pages reserved, or an error pointer. If
// *user is set on return, the size has been charged to that user's locked memory and the caller
// owes the matching user_shm_unlock; on failure it is null again.
extern "C" file *hugetlb_file_setup(const char *name, size_t size, int acctflag, user_struct **user,
				    int creat_flags)
{
	int error = -ENOMEM;
	file *file;
	inode *inode;
	dentry *dentry, *root;
	hstate *h;

	*user = nullptr;
	if (!hugetlbfs_vfsmount)
		return ERR_PTR(-ENOENT);
	// Only shared memory segments are checked. A caller without the capability or the configured
	// group may still go on if its locked-memory limit covers the size.
	if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
		*user = current_user();
		if (user_shm_lock(size, *user)) {
			static constinit bool warned;
			if (!warned) {
				warned = true;
				printk(KERN_WARNING "Using mlock ulimits for SHM_HUGETLB deprecated\n");
			}
		} else {
			*user = nullptr;
			return ERR_PTR(-EPERM);
		}
	}

	root = hugetlbfs_vfsmount->mnt_root;
	dentry = d_alloc_name(root, name);
	if (!dentry)
		goto out_shm_unlock;

	error = -ENOSPC;
	inode = hugetlbfs_get_inode(root->d_sb, current_fsuid(), current_fsgid(), S_IFREG | S_IRWXUGO, 0);
	if (!inode)
		goto out_dentry;

	h = hstate_inode(inode);
	error = -ENOMEM;
	// Rounds up: 3 MiB with 2 MiB pages reserves two, although i_size below keeps the exact size.
	if (hugetlb_reserve_pages(inode, 0, (long)((size + huge_page_size(h) - 1) >> huge_page_shift(h)),
				  nullptr, (unsigned long)acctflag))
		goto out_inode;

	d_instantiate(dentry, inode);
	inode->i_size = (loff_t)size;
	// With no links left, the last put of the file deletes the inode and frees its pages.
	inode->i_nlink = 0;

	error = -ENFILE;
	file = get_empty_filp();
	if (!file)
		goto out_dentry;	/* the dentry's put drops the inode */
	// init_file takes the file's own reference on the mount.
	if (init_file(file, hugetlbfs_vfsmount, dentry, FMODE_WRITE | FMODE_READ, &hugetlbfs_file_operations)) {
		mntput(hugetlbfs_vfsmount);
		put_filp(file);
		goto out_dentry;
	}
	file_flags_unshared(file) |= O_RDWR;
	return file;

// Used while the dentry has no inode yet, so each needs its own put. After d_instantiate the
// failures go to out_dentry, where a second iput would be one too many.
out_inode:
	iput(inode);
out_dentry:
	dput(dentry);
out_shm_unlock:
	if (*user) {
		user_shm_unlock(size, *user);
		*user = nullptr;
	}
	return ERR_PTR(error);
}

// The default page size is set up first, because the internal mount at the end reads it in
// hugetlbfs_fill_super. The inode cache must likewise exist before the type is registered, as a
// mount can follow at once.
static int __init init_hugetlbfs_fs(void)
{
	hugetlb_default_hstate_setup();
	int error = bdi_init(&hugetlbfs_backing_dev_info);
	if (error)
		return error;
	error = -ENOMEM;
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache", sizeof(hugetlbfs_inode_info),
						   0, 0, init_once);
	if (!hugetlbfs_inode_cachep)
		goto out2;
	error = register_filesystem(&hugetlbfs_fs_type);
	if (error)
		goto out;
	{
		// Null options mean the internal mount has no size limit of its own.
		vfsmount *vfsmount = vfs_kern_mount(&hugetlbfs_fs_type, MS_NOUSER, hugetlbfs_fs_type.name, nullptr);
		if (!IS_ERR(vfsmount)) {
			hugetlbfs_vfsmount = vfsmount;
			return 0;
		}
		error = (int)PTR_ERR(vfsmount);
		(void)unregister_filesystem(&hugetlbfs_fs_type);
	}
// Undoes the steps in reverse; the labels fall through, so each failure releases just what had
// been set up before it.
out:
	kmem_cache_destroy(hugetlbfs_inode_cachep);
out2:
	bdi_destroy(&hugetlbfs_backing_dev_info);
	return error;
}
module_init(init_hugetlbfs_fs);
