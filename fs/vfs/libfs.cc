// The simple-file-system library: the pieces memory-only file systems are
// assembled from. Directories live purely in the dentry cache (a name
// exists while its dentry is pinned); a reader keeps its place with a
// cursor dentry on the child list, so the cache lock can be dropped around
// every fill-dir call. Callers of the inode operations hold the directory
// i_mutex.
#include "vorix/fs.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/file.h"
#include "vorix/mount.h"
#include "vorix/mutex.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"

extern "C" {

// Supplies ready-made operations for file systems that live in memory. get_sb_pseudo and
// simple_fill_super build a super block with its root; simple_link takes a dentry reference that
// simple_unlink later drops, and that reference keeps the name alive. Directory, attribute and
// transaction files keep their per-open state in private_data until release. simple_write_begin
// hands out a page that simple_write_end completes and lets go, and the remaining helpers share
// mounts, copy out of buffers and decode file handles.
int simple_getattr(vfsmount *, dentry *dentry, kstat *stat)
{
	struct inode *inode = dentry->d_inode;
	generic_fillattr(inode, stat);
	// Cached pages are counted in 512-byte units: with 4096-byte pages the shift is 3, so 3 pages
	// give 24 blocks.
	stat->blocks = mapping_nrpages(inode->i_mapping) << (PAGE_SHIFT - 9);
	return 0;
}

// Sets the type, block size and name limit and leaves the other fields of buf as they were.
int simple_statfs(dentry *dentry, kstatfs *buf)
{
	buf->f_type = (long)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

} // extern "C"

// Nobody keeps a name nobody holds.
static int simple_delete_dentry(dentry *) { return 1; }

extern "C" {

constinit const dentry_operations simple_dentry_operations = {
	.d_delete = simple_delete_dentry,
};

dentry *simple_lookup(inode *dir, dentry *dentry, nameidata *)
{
	if (dentry->d_name.len > NAME_MAX)
		return ERR_PTR(-ENAMETOOLONG);
	// The operations go in before d_add hashes the dentry, so no other lookup finds it without its
	// delete rule. The null inode records that the name does not exist, and returning null tells
	// the caller to go on with the dentry it passed.
	dentry->d_op = &simple_dentry_operations;
	d_add(dentry, nullptr);
	return nullptr;
}

int simple_sync_file(file *, dentry *, int) { return 0; }

int dcache_dir_open(inode *, file *file)
{
	static const qstr cursor_name = {0, 1, (const unsigned char *)"."};
	// The cursor is allocated as a child of the directory but is neither hashed nor given an
	// inode, so the scans below and simple_empty pass over it.
	file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, file *file)
{
	dput((struct dentry *)file->private_data);
	return 0;
}

// Takes origin 0 (absolute) and 1 (relative); seeking from the end is refused, as is a negative
// result. i_mutex keeps the position and the cursor in step.
loff_t dcache_dir_lseek(file *file, loff_t offset, int origin)
{
	mutex_guard g(&file->f_path.dentry->d_inode->i_mutex);
	switch (origin) {
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		// Positions 0 and 1 stand for the two dot entries and need no cursor; dcache_readdir puts
		// it at the front when it reaches position 2.
		if (file->f_pos >= 2) {
			struct dentry *cursor = (struct dentry *)file->private_data;
			// Position 5 gives n = 3: three live children are passed and the cursor is put before
			// the next list entry. If the list runs out first, the cursor lands at its end.
			loff_t n = file->f_pos - 2;

			spin_guard dg(&dcache_lock);
			list_del(&cursor->d_u.d_child);
			list_head *p = file->f_path.dentry->d_subdirs.next;
			while (n && p != &file->f_path.dentry->d_subdirs) {
				struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
				if (!d_unhashed(next) && next->d_inode)
					n--;
				p = p->next;
			}
			list_add_tail(&cursor->d_u.d_child, p);
		}
	}
	return offset;
}

// The file type sits in the top four bits of the mode, and the DT_ values use the same numbers: a
// directory's 0040000 gives 4, which is DT_DIR.
static inline unsigned char dt_type(inode *inode) { return (inode->i_mode >> 12) & 15; }

// Emits the two dot entries and then the children from the cursor on. When filldir refuses an
// entry, f_pos has not moved past it, so the next call offers it again; the return value is 0
// either way.
int dcache_readdir(file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	struct dentry *cursor = (struct dentry *)filp->private_data;
	list_head *p, *q = &cursor->d_u.d_child;
	unsigned long ino;
	// The whole position: a cut to int would read 2^32 as ".".
	loff_t i = filp->f_pos;

	switch (i) {
	case 0:
		ino = dentry->d_inode->i_ino;
		if (filldir(dirent, ".", 1, i, ino, DT_DIR) < 0)
			break;
		filp->f_pos++;
		i++;
		[[fallthrough]];
	case 1:
		// d_lock holds d_parent steady while the parent's inode number is read.
		spin_lock(&dentry->d_lock);
		ino = dentry->d_parent->d_inode->i_ino;
		spin_unlock(&dentry->d_lock);
		if (filldir(dirent, "..", 2, i, ino, DT_DIR) < 0)
			break;
		filp->f_pos++;
		i++;
		[[fallthrough]];
	default:
		spin_lock(&dcache_lock);
		// The first child is due, so the cursor goes to the head of the list, wherever an earlier
		// pass left it.
		if (filp->f_pos == 2)
			list_move(q, &dentry->d_subdirs);
		for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
			struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
			if (d_unhashed(next) || !next->d_inode)
				continue;
			spin_unlock(&dcache_lock);
			// This return leaves with dcache_lock already dropped, unlike the loop's normal end,
			// which unlocks below.
			if (filldir(dirent, (const char *)next->d_name.name, next->d_name.len, filp->f_pos,
				    next->d_inode->i_ino, dt_type(next->d_inode)) < 0)
				return 0;
			spin_lock(&dcache_lock);
			// The cursor follows the entry just emitted.
			list_move(q, p);
			// Continue from the cursor's new place, so that p->next is the entry after the one
			// emitted.
			p = q;
			filp->f_pos++;
		}
		spin_unlock(&dcache_lock);
	}
	return 0;
}

ssize_t generic_read_dir(file *, char *, size_t, loff_t *) { return -EISDIR; }

constinit const file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.readdir = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = simple_sync_file,
};

constinit const inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

constinit const super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

// Builds a super block for a kernel-internal file system, with a root directory as inode 1. On
// success mnt refers to it; on failure the super block is given up again.
int get_sb_pseudo(fs_type *fs_type, const char *name, const super_operations *ops, unsigned long magic,
		  vfsmount *mnt)
{
	// With no test function sget has nothing to match, so each call gets a new super block.
	super_block *s = sget(fs_type, nullptr, set_anon_super, nullptr);
	struct dentry *dentry;
	struct inode *root;
	qstr d_name;

	if (IS_ERR(s))
		return PTR_ERR(s);

	// MS_NOUSER keeps the file system from being mounted from user space.
	s->s_flags = MS_NOUSER;
	s->s_maxbytes = MAX_LFS_FILESIZE;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = ops ? ops : &simple_super_operations;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		goto Enomem;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_uid = root->i_gid = 0;
	root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
	d_name.name = (const unsigned char *)name;
	d_name.len = (unsigned)strlen(name);
	d_name.hash = 0;
	dentry = d_alloc(nullptr, &d_name);
	if (!dentry) {
		// The inode is not attached to a dentry yet, so it must be released on its own.
		iput(root);
		goto Enomem;
	}
	// A dentry allocated without a parent inherits no super block, so both links are set by hand;
	// a root is its own parent.
	dentry->d_sb = s;
	dentry->d_parent = dentry;
	d_instantiate(dentry, root);
	s->s_root = dentry;
	// The super block is marked active only once its root is in place.
	s->s_flags |= MS_ACTIVE;
	simple_set_mnt(mnt, s);
	return 0;

Enomem:
	deactivate_locked_super(s);
	return -ENOMEM;
}

int simple_link(dentry *old_dentry, inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;

	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	inc_nlink(inode);
	// The new name holds its own inode reference, which d_instantiate takes over. The dget after
	// it pins the dentry, since nothing on disk could bring the name back.
	atomic_inc(&inode->i_count);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

// A child counts when it has an inode and is hashed, so negative dentries, removed names and
// readdir cursors do not make a directory full.
int simple_empty(dentry *dentry)
{
	struct dentry *child;

	spin_guard g(&dcache_lock);
	list_for_each_entry(child, &dentry->d_subdirs, d_u.d_child)
		if (child->d_inode && !d_unhashed(child))
			return 0;
	return 1;
}

int simple_unlink(inode *dir, dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
	drop_nlink(inode);
	// Drops the pin taken when the name was made; the inode lives on while others still use it.
	dput(dentry);
	return 0;
}

int simple_rmdir(inode *dir, dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// A directory has two links, its name and its own dot entry. This drops one and simple_unlink
	// the other, taking 2 to 0; the parent then loses the link of the child's dotdot entry.
	drop_nlink(dentry->d_inode);
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

// Adjusts link counts and times and removes a replaced target; it does not move the dentry itself.
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	int they_are_dirs = S_ISDIR(old_dentry->d_inode->i_mode);

	// A target that does not exist or is a plain file has no children and passes this test.
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;

	if (new_dentry->d_inode) {
		simple_unlink(new_dir, new_dentry);
		// A directory replacing a directory leaves new_dir's count alone, one dotdot link going
		// and one coming, so just old_dir loses a link.
		if (they_are_dirs)
			drop_nlink(old_dir);
	} else if (they_are_dirs) {
		// Without a target the moved directory's dotdot link passes from the old parent to the
		// new.
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}

	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(old_dir->i_sb);
	return 0;
}

int simple_readpage(file *, page *page)
{
	// There is no backing store to read from, so a page not yet in the cache is all zeros by
	// definition.
	memset(page_address(page), 0, PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int simple_prepare_write(file *, page *page, unsigned from, unsigned to)
{
	if (!PageUptodate(page)) {
		char *kaddr = (char *)page_address(page);
		// Clears what the write will not cover. For bytes 100 to 149 of a 4096-byte page, 0 to 99
		// and 150 to 4095 are zeroed; a write of the whole page needs nothing.
		if (to - from != PAGE_SIZE) {
			memset(kaddr, 0, from);
			memset(kaddr + to, 0, PAGE_SIZE - to);
		}
	}
	return 0;
}

int simple_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		       page **pagep, void **)
{
	// Split the position into page and offset: with 4096-byte pages, 5000 is page 1, offset 904.
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));

	// The page comes back locked and with a reference held; simple_write_end undoes both.
	page *page = grab_cache_page_write_begin(mapping, index, flags);
	if (!page)
		return -ENOMEM;
	*pagep = page;
	return simple_prepare_write(file, page, from, from + len);
}

int simple_write_end(file *, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *page,
		     void *)
{
	struct inode *inode = page->mapping->host;
	loff_t last_pos = pos + copied;
	(void)mapping;

	// A short copy into a page that was not up to date leaves stale
	// bytes: zero the rest of the range. A page with data keeps its own.
	if (!PageUptodate(page)) {
		if (copied < len) {
			unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
			// With offset 100, len 50 and copied 20, bytes 120 to 149 are zeroed. Together with
			// the clearing in simple_prepare_write that makes the whole page valid.
			memset((char *)page_address(page) + from + copied, 0, len - copied);
		}
		SetPageUptodate(page);
	}
	// The size grows by what was really copied, not by what was asked, and it never shrinks here.
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
	return copied;
}

int simple_fill_super(super_block *s, int magic, const tree_descr *files)
{
	struct inode *inode;
	struct dentry *root;
	struct dentry *dentry;
	int i;

	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;

	inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	// The root is inode 1; the table's indexes are the files' numbers.
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	// Two links for an empty directory: its name and its own dot entry.
	inode->i_nlink = 2;
	root = d_alloc_root(inode);
	if (!root) {
		iput(inode);
		return -ENOMEM;
	}
	// The table ends at an entry whose name has zero length. An entry with a null name is skipped
	// but still advances i, so later files keep their index as inode number.
	for (i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		// Index 1 would give a file the same inode number as the root.
		if (unlikely(i == 1))
			printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", __func__,
			       s->s_type->name);
		dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = S_IFREG | files->mode;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
		inode->i_fop = files->ops;
		inode->i_ino = i;
		d_add(dentry, inode);
	}
	s->s_root = root;
	return 0;
out:
	// The files made so far are pinned children of the root: drop them
	// with it as an unmount would, not leave them behind a freed parent.
	d_genocide(root);
	// The teardown below starts from s_root, so the root must be attached even though the fill
	// failed.
	s->s_root = root;
	shrink_dcache_for_umount(s);
	return -ENOMEM;
}

} // extern "C"

// Guards the mount pointer and the count of the pin and release calls. Being a spinlock, it has to
// be dropped while a mount is made.
static DEFINE_SPINLOCK(pin_fs_lock);

extern "C" {

// Shares one internal mount among many users: the first pin makes it, and each pin adds one to the
// count and one mount reference.
int simple_pin_fs(fs_type *type, vfsmount **mount, int *count)
{
	vfsmount *mnt = nullptr;
	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, 0, type->name, nullptr);
		if (IS_ERR(mnt))
			return PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		// Another caller may have mounted while the lock was dropped; the first to get here wins
		// and the loser's mount is not stored.
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	// Gives back the reference from vfs_kern_mount. For the first pin the count of references goes
	// 1, 2 with mntget, and back to 1; a mount that lost the race is released here.
	mntput(mnt);
	return 0;
}

void simple_release_fs(vfsmount **mount, int *count)
{
	vfsmount *mnt;
	spin_lock(&pin_fs_lock);
	mnt = *mount;
	// The last release clears the pointer, so the next pin mounts afresh. The reference itself is
	// dropped after the lock.
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

// Copies from a kernel buffer of available bytes to user space and advances *ppos by what arrived.
// At or past the end it returns 0.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (pos >= (loff_t)available || !count)
		return 0;
	if (count > available - pos)
		count = available - pos;
	size_t ret = copy_to_user(to, (const char *)from + pos, count);
	// A copy that moved nothing is an error, but a partial one counts: with 10 asked and 4 left
	// uncopied, 6 is returned. The zero-count check above keeps an empty read from looking like a
	// fault.
	if (ret == count)
		return -EFAULT;
	count -= ret;
	*ppos = pos + count;
	return count;
}

// The same windowing as simple_read_from_buffer for a kernel destination, where the copy cannot
// fall short.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (pos >= (loff_t)available)
		return 0;
	if (count > available - pos)
		count = available - pos;
	memcpy(to, (const char *)from + pos, count);
	*ppos = pos + count;
	return count;
}
EXPORT_SYMBOL(memory_read_from_buffer);

} // extern "C"

// Files that show one number.
struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	// Room for the largest u64, which has 20 decimal digits, with a newline and the terminator.
	char get_buf[24] __guarded_by(mutex);
	char set_buf[24] __guarded_by(mutex);
	void *data;
	const char *fmt;
	struct mutex mutex;
};

extern "C" {

int simple_attr_open(inode *inode, file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt)
{
	simple_attr *attr = (simple_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	// The inode's private pointer is what get and set receive as their first argument.
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}
EXPORT_SYMBOL(simple_attr_open);

int simple_attr_release(inode *, file *file)
{
	kfree(file->private_data);
	return 0;
}
EXPORT_SYMBOL(simple_attr_release);

ssize_t simple_attr_read(file *file, char *buf, size_t len, loff_t *ppos)
{
	simple_attr *attr = (simple_attr *)file->private_data;
	size_t size;
	ssize_t ret;

	if (!attr->get)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	// A read that continues at a later position uses the text already formatted, so a value read
	// in small pieces does not change halfway. Reading at position 0 calls get again.
	if (*ppos) {
		size = strlen(attr->get_buf);
	} else {
		u64 val;
		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		// The format is the file's own, fixed when it was opened.
		size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
#pragma GCC diagnostic pop
	}
	ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
	mutex_unlock(&attr->mutex);
	return ret;
}
EXPORT_SYMBOL(simple_attr_read);

ssize_t simple_attr_write(file *file, const char *buf, size_t len, loff_t *)
{
	simple_attr *attr = (simple_attr *)file->private_data;
	u64 val;
	size_t size;
	ssize_t ret;

	if (!attr->set)
		return -EACCES;
	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;
	ret = -EFAULT;
	// One byte is kept for the terminator, so at most 23 characters of the input are looked at.
	size = min(sizeof(attr->set_buf) - 1, len);
	if (copy_from_user(attr->set_buf, buf, size))
		goto out;
	attr->set_buf[size] = '\0';
	// Base 0 takes the base from the prefix: both 16 and 0x10 give sixteen.
	val = simple_strtoll(attr->set_buf, nullptr, 0);
	ret = attr->set(attr->data, val);
	// Success reports the whole len as written, so the caller does not send the remainder as a
	// second value.
	if (ret == 0)
		ret = len;
out:
	mutex_unlock(&attr->mutex);
	return ret;
}
EXPORT_SYMBOL(simple_attr_write);

} // extern "C"

// Transaction files: one request written, one answer read per open.
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(struct simple_transaction_argresp))
// Header of a single page that holds first the request and then the answer, both in data. size is
// the length of the answer.
struct simple_transaction_argresp {
	ssize_t size;
	char data[0];
};
static DEFINE_SPINLOCK(simple_transaction_lock);

extern "C" {

// Copies the request into a fresh page and returns its text for the caller to parse and overwrite
// with the answer. Errors come back as ERR_PTR values.
char *simple_transaction_get(file *file, const char *buf, size_t size)
{
	// With 4096-byte pages and an 8-byte header the limit is 4088, so a request has at most 4087
	// bytes. The page starts zeroed, which leaves the text terminated.
	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return ERR_PTR(-EFBIG);
	simple_transaction_argresp *ar = (simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return ERR_PTR(-ENOMEM);
	spin_lock(&simple_transaction_lock);
	// Testing and setting private_data under the lock lets one writer win; a second write on the
	// same open file gets EBUSY.
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page((unsigned long)ar);
		return ERR_PTR(-EBUSY);
	}
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);
	// On a failed copy the page stays in private_data and is freed at release.
	if (copy_from_user(ar->data, buf, size))
		return ERR_PTR(-EFAULT);
	return ar->data;
}
EXPORT_SYMBOL(simple_transaction_get);

// Publishes n bytes of answer. Until then size is 0 from the zeroed page, so a read returns
// nothing.
void simple_transaction_set(file *file, size_t n)
{
	simple_transaction_argresp *ar = (simple_transaction_argresp *)file->private_data;
	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	// Readers must see the answer before its size.
	__sync_synchronize();
	ar->size = n;
}
EXPORT_SYMBOL(simple_transaction_set);

ssize_t simple_transaction_read(file *file, char *buf, size_t size, loff_t *pos)
{
	simple_transaction_argresp *ar = (simple_transaction_argresp *)file->private_data;
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}
EXPORT_SYMBOL(simple_transaction_read);

int simple_transaction_release(inode *, file *file)
{
	free_page((unsigned long)file->private_data);
	return 0;
}
EXPORT_SYMBOL(simple_transaction_release);

// Finds the object itself from a file handle: word 0 is the inode number and word 1 the
// generation. Types 1 and 2 both start this way, and fh_len counts 32-bit words.
dentry *generic_fh_to_dentry(super_block *sb, u32 *fid, int fh_len, int fh_type,
			     inode *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
	struct inode *inode = nullptr;
	if (fh_len < 2)
		return nullptr;
	switch (fh_type) {
	case 1:
	case 2:
		inode = get_inode(sb, fid[0], fid[1]);
		break;
	}
	return d_obtain_alias(inode);
}
EXPORT_SYMBOL(generic_fh_to_dentry);

// Finds the parent, which type 2 handles alone carry, in words 2 and 3. A handle of exactly three
// words has no parent generation, and 0 is passed instead.
dentry *generic_fh_to_parent(super_block *sb, u32 *fid, int fh_len, int fh_type,
			     inode *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
	struct inode *inode = nullptr;
	if (fh_len <= 2)
		return nullptr;
	switch (fh_type) {
	case 2:
		inode = get_inode(sb, fid[2], (fh_len > 3 ? fid[3] : 0));
		break;
	}
	return d_obtain_alias(inode);
}
EXPORT_SYMBOL(generic_fh_to_parent);

} // extern "C"
