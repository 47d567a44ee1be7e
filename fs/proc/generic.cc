// The tree of /proc nodes: creation, lookup, listing, the page-based
// read_proc/write_proc protocol and removal that waits for running calls.
#include "fs/proc/internal.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/completion.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/idr.h"
#include "vorix/mm.h"
#include "vorix/namei.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {
// Keeps a tree of named nodes, each with a singly linked list of children, and serves lookups,
// listings, reads and writes from it. proc_subdir_lock guards the links between nodes, while each
// node's pde_unload_lock guards its users, openers and removal state. A node is built by
// __proc_create and becomes visible in proc_register. Calls through the page-based handlers are
// bracketed by pde_enter and pde_users_dec, so remove_proc_entry can unlink a node, refuse new
// calls and wait for running ones. The memory goes when the last reference is dropped through
// de_put.
DEFINE_SPINLOCK(proc_subdir_lock);
}
static DEFINE_IDA(proc_inum_ida);
static DEFINE_SPINLOCK(proc_inum_lock);

// The most that read_proc is asked for at once; 1024 bytes of the page lie beyond that count.
#define PROC_BLOCK_SIZE (PAGE_SIZE - 1024)

// The length is compared first, so name may be one component inside a longer path and needs no NUL
// after it.
static int proc_match(unsigned len, const char *name, const proc_dir_entry *de)
{
	return de->name_len == len && !memcmp(name, de->name, len);
}

// Entry into a node's operations: false once its removal began.
static bool pde_enter(proc_dir_entry *pde)
{
	spin_lock(&pde->pde_unload_lock);
	if (!pde->proc_fops) {
		spin_unlock(&pde->pde_unload_lock);
		return false;
	}
	pde->pde_users++;
	spin_unlock(&pde->pde_unload_lock);
	return true;
}

extern "C" void pde_users_dec(proc_dir_entry *pde)
{
	spin_lock(&pde->pde_unload_lock);
	pde->pde_users--;
	// The last user to leave wakes the remover; with no removal pending, the completion pointer is
	// null.
	if (pde->pde_unload_completion && pde->pde_users == 0)
		complete(pde->pde_unload_completion);
	spin_unlock(&pde->pde_unload_lock);
}

// The directory that holds the last component of name, and that component.
static int xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual)
{
	const char *cp = name;
	proc_dir_entry *de = *ret ? *ret : &proc_root;
	spin_guard g(&proc_subdir_lock);
	for (;;) {
		const char *next = strchr(cp, '/');
		if (!next)
			break;
		unsigned len = (unsigned)(next - cp);
		for (de = de->subdir; de; de = de->next)
			if (proc_match(len, cp, de))
				break;
		if (!de)
			return -ENOENT;
		cp += len + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

// Returns 0 for failure, so 0 is never a valid number here. The first id, 0, becomes
// PROC_DYNAMIC_FIRST.
static unsigned int get_inode_number(void)
{
	int i;
	for (;;) {
		// Memory is set aside before taking the spinlock, because a GFP_KERNEL allocation may
		// sleep. Another caller can use it up first; ida_get_new then gives -EAGAIN and the loop
		// starts over.
		if (ida_pre_get(&proc_inum_ida, GFP_KERNEL) == 0)
			return 0;
		spin_lock(&proc_inum_lock);
		int error = ida_get_new(&proc_inum_ida, &i);
		spin_unlock(&proc_inum_lock);
		if (error == -EAGAIN)
			continue;
		if (error)
			return 0;
		break;
	}
	// An id past the range must go back to the ida or it would stay taken.
	if ((unsigned)i >= PROC_NDYNAMIC) {
		spin_lock(&proc_inum_lock);
		ida_remove(&proc_inum_ida, i);
		spin_unlock(&proc_inum_lock);
		return 0;
	}
	return PROC_DYNAMIC_FIRST + (unsigned)i;
}

static void release_inode_number(unsigned int inum)
{
	spin_lock(&proc_inum_lock);
	ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST));
	spin_unlock(&proc_inum_lock);
}

// The old page-based read protocol (read_proc); see create_proc_entry.
static ssize_t __proc_file_read(file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	inode *inode = file->f_path.dentry->d_inode;
	proc_dir_entry *dp = PDE(inode);
	ssize_t retval = 0;
	int eof = 0;
	loff_t pos = *ppos;

	// Positions stop at 0x7fffffff, the same limit as in proc_file_lseek; cutting nbytes keeps a
	// read that starts below it from going past.
	if (pos > 0x7fffffff)
		return 0;
	if (nbytes > (size_t)(0x7fffffff - pos))
		nbytes = (size_t)(0x7fffffff - pos);
	char *page = (char *)__get_free_page(GFP_TEMPORARY);
	if (!page)
		return -ENOMEM;

	while (nbytes > 0 && !eof) {
		int count = (int)(nbytes < PROC_BLOCK_SIZE ? nbytes : PROC_BLOCK_SIZE);
		char *start = nullptr;
		long n;
		if (!dp->read_proc)
			break;
		n = dp->read_proc(page, &start, (long)pos, count, &eof, dp->data);
		if (n == 0)
			break;
		// An error is reported only if nothing has been copied yet; otherwise the caller gets the
		// bytes so far.
		if (n < 0) {
			if (retval == 0)
				retval = n;
			break;
		}
		if (!start) {
			if (n > (long)PAGE_SIZE) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = PAGE_SIZE;
			}
			// n counts from the start of the file, so the part before pos is taken off. With pos
			// 100, n 150 and count 200, 50 bytes go out from page + 100; the next round has
			// nothing left and stops.
			n -= pos;
			if (n <= 0)
				break;
			if (n > count)
				n = count;
			start = page + pos;
		} else if (start < page) {
			if (n > (long)PAGE_SIZE) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = PAGE_SIZE;
			}
			if (n > count)
				printk(KERN_WARNING "proc_file_read: Read count exceeded\n");
			// Never copy more than was asked for.
			if ((size_t)n > nbytes)
				n = (long)nbytes;
		} else {
			// start == page counts as inside the page: cut to page and request.
			unsigned long startoff = (unsigned long)(start - page);
			if (n > (long)(PAGE_SIZE - startoff)) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = (long)(PAGE_SIZE - startoff);
			}
			if (n > count)
				n = count;
		}
		char *from = start < page ? page : start;
		unsigned long left = copy_to_user(buf, from, (unsigned long)n);
		// copy_to_user returns the bytes it could not copy: n 40 with 10 left counts as 30. Only a
		// copy that moves nothing ends the loop here.
		n -= (long)left;
		if (n == 0) {
			if (retval == 0)
				retval = -EFAULT;
			break;
		}
		// With the integer form, start 1 and n 40 move the file position by 1 although 40 bytes
		// were delivered.
		pos += start < page ? (long)(unsigned long)start : n;
		nbytes -= (size_t)n;
		buf += n;
		retval += n;
	}
	*ppos = pos;
	free_page((unsigned long)page);
	return retval;
}

static ssize_t proc_file_read(file *file, char *buf, size_t nbytes, loff_t *ppos)
{
	proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	if (!pde_enter(pde))
		return -EIO;
	ssize_t rv = __proc_file_read(file, buf, nbytes, ppos);
	pde_users_dec(pde);
	return rv;
}

// Needs write_proc, else -EIO. The buffer is still a user pointer and count is not limited, so
// write_proc has to copy and check both itself.
static ssize_t proc_file_write(file *file, const char *buffer, size_t count, loff_t *ppos)
{
	proc_dir_entry *pde = PDE(file->f_path.dentry->d_inode);
	if (!pde->write_proc)
		return -EIO;
	if (!pde_enter(pde))
		return -EIO;
	ssize_t rv = pde->write_proc(file, buffer, count, pde->data);
	pde_users_dec(pde);
	return rv;
}

static loff_t proc_file_lseek(file *file, loff_t offset, int orig)
{
	loff_t retval = -EINVAL;
	switch (orig) {
	// A relative seek is turned into an absolute one and shares its range check. A refused seek
	// leaves f_pos as it was.
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset < 0 || offset > 0x7fffffff)
			break;
		file->f_pos = retval = offset;
	}
	return retval;
}

// The new owner and mode are copied from the inode back to the entry, but only after the inode
// accepted them, so that the two agree.
static int proc_notify_change(dentry *dentry, iattr *iattr)
{
	inode *inode = dentry->d_inode;
	proc_dir_entry *de = PDE(inode);
	TRY(inode_change_ok(inode, iattr));
	TRY(inode_setattr(inode, iattr));
	de->uid = inode->i_uid;
	de->gid = inode->i_gid;
	de->mode = inode->i_mode;
	return 0;
}

static int proc_getattr(vfsmount *mnt, dentry *dentry, kstat *stat)
{
	inode *inode = dentry->d_inode;
	proc_dir_entry *de = PDE(inode);
	// Subdirectories come and go in the entry's count, so the inode is refreshed from it. A count
	// of 0, as left by remove_proc_entry, keeps the inode's old value.
	unsigned long nlink = de ? pde_nlink_snapshot(de) : 0;
	if (nlink)
		inode->i_nlink = (unsigned)nlink;
	generic_fillattr(inode, stat);
	return 0;
}

static void *proc_follow_link(dentry *dentry, nameidata *nd)
{
	proc_dir_entry *de = PDE(dentry->d_inode);
	nd_set_link(nd, (char *)de->data);
	return nullptr;
}

// A result of 1 makes the dcache drop an unused dentry at once, so the next access looks the name
// up in the tree again.
static int proc_delete_dentry(dentry *) { return 1; }

extern "C" {
constinit const file_operations proc_file_operations = {
	.llseek = proc_file_lseek,
	.read = proc_file_read,
	.write = proc_file_write,
};
constinit const inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};
constinit const inode_operations proc_link_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = proc_follow_link,
};
constinit const dentry_operations proc_dentry_operations = {
	.d_delete = proc_delete_dentry,
};

dentry *proc_lookup_de(proc_dir_entry *de, inode *dir, dentry *dentry)
{
	spin_lock(&proc_subdir_lock);
	for (de = de->subdir; de; de = de->next) {
		if (!proc_match(dentry->d_name.len, (const char *)dentry->d_name.name, de))
			continue;
		unsigned ino = de->ino;
		// The reference must be taken before the lock is dropped, or a removal could free the
		// entry while proc_get_inode works on it. It is put back here only if no inode results.
		de_get(de);
		spin_unlock(&proc_subdir_lock);
		inode *inode = proc_get_inode(dir->i_sb, ino, de);
		if (!inode) {
			de_put(de);
			return ERR_PTR(-EINVAL);
		}
		dentry->d_op = &proc_dentry_operations;
		d_add(dentry, inode);
		return nullptr;
	}
	spin_unlock(&proc_subdir_lock);
	return ERR_PTR(-ENOENT);
}

dentry *proc_lookup(inode *dir, dentry *dentry, nameidata *)
{
	return proc_lookup_de(PDE(dir), dir, dentry);
}

// Position 0 is ".", 1 is ".." and children start at 2, so f_pos 5 skips three of them. Returns 0
// when filldir has no more room, with f_pos still on the entry that did not fit, and 1 at the end.
int proc_readdir_de(proc_dir_entry *de, file *filp, void *dirent, filldir_t filldir)
{
	inode *inode = filp->f_path.dentry->d_inode;
	unsigned ino = (unsigned)inode->i_ino;
	unsigned i = (unsigned)filp->f_pos;

	switch (i) {
	case 0:
		if (filldir(dirent, ".", 1, i, ino, DT_DIR) < 0)
			return 0;
		i++;
		filp->f_pos++;
		[[fallthrough]];
	case 1: {
		struct dentry *d = filp->f_path.dentry;
		spin_lock(&d->d_lock);
		unsigned long pino = d->d_parent->d_inode->i_ino;
		spin_unlock(&d->d_lock);
		if (filldir(dirent, "..", 2, i, pino, DT_DIR) < 0)
			return 0;
		i++;
		filp->f_pos++;
	}
		[[fallthrough]];
	default:
		spin_lock(&proc_subdir_lock);
		de = de->subdir;
		i -= 2;
		for (;;) {
			if (!de) {
				spin_unlock(&proc_subdir_lock);
				return 1;
			}
			if (!i)
				break;
			de = de->next;
			i--;
		}
		do {
			// filldir may fault on user memory and so runs without the spinlock; the reference
			// keeps de valid meanwhile. The shift turns the mode into a directory entry type:
			// 0040000 >> 12 is 4, DT_DIR.
			de_get(de);
			spin_unlock(&proc_subdir_lock);
			if (filldir(dirent, de->name, de->name_len, filp->f_pos, de->ino, de->mode >> 12) < 0) {
				de_put(de);
				return 0;
			}
			spin_lock(&proc_subdir_lock);
			filp->f_pos++;
			// next is read after the lock is retaken. If de was removed in the gap its next is
			// null and this call ends the listing.
			proc_dir_entry *next = de->next;
			de_put(de);
			de = next;
		} while (de);
		spin_unlock(&proc_subdir_lock);
	}
	return 1;
}

int proc_readdir(file *filp, void *dirent, filldir_t filldir)
{
	return proc_readdir_de(PDE(filp->f_path.dentry->d_inode), filp, dirent, filldir);
}

constinit const file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.readdir = proc_readdir,
};
constinit const inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};
}

// Fails only when no inode number is left, before ino is set or dp is linked, so callers can free
// dp directly. The number comes first because getting it may sleep.
static int proc_register(proc_dir_entry *dir, proc_dir_entry *dp)
{
	unsigned int i = get_inode_number();
	if (i == 0)
		return -EAGAIN;
	dp->ino = i;

	if (S_ISDIR(dp->mode)) {
		// Operations set by the creator are kept; the defaults only fill gaps according to the
		// file type.
		if (!dp->proc_iops) {
			dp->proc_fops = &proc_dir_operations;
			dp->proc_iops = &proc_dir_inode_operations;
		}
	} else if (S_ISLNK(dp->mode)) {
		if (!dp->proc_iops)
			dp->proc_iops = &proc_link_inode_operations;
	} else if (S_ISREG(dp->mode)) {
		if (!dp->proc_fops)
			dp->proc_fops = &proc_file_operations;
		if (!dp->proc_iops)
			dp->proc_iops = &proc_file_inode_operations;
	}

	spin_guard g(&proc_subdir_lock);
	for (proc_dir_entry *tmp = dir->subdir; tmp; tmp = tmp->next)
		if (strcmp(tmp->name, dp->name) == 0) {
			WARN_AT(1, "fs/proc/generic", 558, KERN_WARNING "proc_dir_entry '%s/%s' already registered\n",
				dir->name, dp->name);
			break;
		}
	dp->next = dir->subdir;
	dp->parent = dir;
	dir->subdir = dp;
	if (S_ISDIR(dp->mode))
		dir->nlink++;
	return 0;
}

// *parent is replaced by the directory that will hold the entry. The result is not yet visible and
// has one reference, which remove_proc_entry drops in the end.
static proc_dir_entry *__proc_create(proc_dir_entry **parent, const char *name, umode_t mode,
				     unsigned long nlink)
{
	const char *fn = name;
	if (!name || !*name)
		return nullptr;
	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	if (strchr(fn, '/'))
		return nullptr;
	size_t len = strlen(fn);
	// The name sits right behind the structure, so one kfree frees both. "rtc" adds 4 bytes, its
	// NUL included.
	auto *ent = (proc_dir_entry *)kmalloc(sizeof(proc_dir_entry) + len + 1, GFP_KERNEL);
	if (!ent)
		return nullptr;
	memset(ent, 0, sizeof(*ent));
	memcpy((char *)(ent + 1), fn, len + 1);
	ent->name = (const char *)(ent + 1);
	ent->name_len = (unsigned short)len;
	ent->mode = mode;
	pde_nlink_unshared(ent) = nlink;
	atomic_set(&ent->count, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	return ent;
}

// Numbers below PROC_DYNAMIC_FIRST don't come from get_inode_number, and such entries are not
// freed. For a symlink, data is the copy of the target made by proc_symlink.
static void free_proc_entry(proc_dir_entry *de)
{
	unsigned int ino = de->ino;
	if (ino < PROC_DYNAMIC_FIRST)
		return;
	release_inode_number(ino);
	if (S_ISLNK(de->mode))
		kfree(de->data);
	kfree(de);
}

// Fills in what the caller left out: mode 0 becomes a regular file with 0444, and a directory
// without permission bits gets 0555. Directories start with two links, others with one.
static umode_t default_mode(umode_t mode, unsigned long *nlink)
{
	if (S_ISDIR(mode)) {
		if ((mode & S_IALLUGO) == 0)
			mode |= S_IRUGO | S_IXUGO;
		*nlink = 2;
	} else {
		if ((mode & S_IFMT) == 0)
			mode |= S_IFREG;
		if ((mode & S_IALLUGO) == 0)
			mode |= S_IRUGO;
		*nlink = 1;
	}
	return mode;
}

extern "C" {
proc_dir_entry *de_get(proc_dir_entry *de)
{
	atomic_inc(&de->count);
	return de;
}

void de_put(proc_dir_entry *de)
{
	if (!atomic_read(&de->count)) {
		printk("de_put: entry %s already free!\n", de->name);
		return;
	}
	if (atomic_dec_and_test(&de->count))
		free_proc_entry(de);
}

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest)
{
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
	if (!ent)
		return nullptr;
	size_t len = strlen(dest);
	ent->data = kmalloc(len + 1, GFP_KERNEL);
	if (ent->data) {
		memcpy(ent->data, dest, len + 1);
		ent->size = (loff_t)len;
		// A failed registration leaves ino at 0, for which free_proc_entry would return without
		// freeing, so target and entry are freed by hand.
		if (proc_register(parent, ent) < 0) {
			kfree(ent->data);
			kfree(ent);
			ent = nullptr;
		}
	} else {
		kfree(ent);
		ent = nullptr;
	}
	return ent;
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent)
{
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (ent && proc_register(parent, ent) < 0) {
		kfree(ent);
		ent = nullptr;
	}
	return ent;
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
	return proc_mkdir_mode(name, S_IRUGO | S_IXUGO, parent);
}

proc_dir_entry *proc_net_mkdir(void *net, const char *name, proc_dir_entry *parent)
{
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (ent) {
		// data is set before registration because a lookup can find the entry as soon as it is
		// linked.
		ent->data = net;
		if (proc_register(parent, ent) < 0) {
			kfree(ent);
			ent = nullptr;
		}
	}
	return ent;
}

// The entry is already visible on return, with the default file operations if it is a regular
// file. A read before the caller has set read_proc just returns 0 bytes.
proc_dir_entry *create_proc_entry(const char *name, umode_t mode, proc_dir_entry *parent)
{
	unsigned long nlink;
	mode = default_mode(mode, &nlink);
	proc_dir_entry *ent = __proc_create(&parent, name, mode, nlink);
	if (ent && proc_register(parent, ent) < 0) {
		kfree(ent);
		ent = nullptr;
	}
	return ent;
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
				 const file_operations *proc_fops, void *data)
{
	unsigned long nlink;
	mode = default_mode(mode, &nlink);
	proc_dir_entry *pde = __proc_create(&parent, name, mode, nlink);
	if (!pde)
		return nullptr;
	// Set before proc_register so that the first open already finds the right operations and data.
	pde->proc_fops = proc_fops;
	pde->data = data;
	if (proc_register(parent, pde) < 0) {
		kfree(pde);
		return nullptr;
	}
	return pde;
}

// Works in a fixed order: unlink the entry so that no new lookup finds it, clear proc_fops so that
// no new call enters, wait for running calls, release files still open, then drop the tree's
// reference. It can sleep, so callers must not hold a spinlock. An unknown name is ignored.
void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
	const char *fn = name;
	if (xlate_proc_name(name, &parent, &fn) != 0)
		return;
	unsigned len = (unsigned)strlen(fn);

	proc_dir_entry *de = nullptr;
	spin_lock(&proc_subdir_lock);
	for (proc_dir_entry **p = &parent->subdir; *p; p = &(*p)->next) {
		if (proc_match(len, fn, *p)) {
			de = *p;
			*p = de->next;
			// A listing that holds a reference to this entry reads null here and stops, instead of
			// following a link that may no longer be valid.
			de->next = nullptr;
			if (S_ISDIR(de->mode))
				parent->nlink--;
			break;
		}
	}
	spin_unlock(&proc_subdir_lock);
	if (!de)
		return;

	spin_lock(&de->pde_unload_lock);
	de->proc_fops = nullptr;
	if (de->pde_users > 0) {
		DECLARE_COMPLETION_ONSTACK(c);
		if (!de->pde_unload_completion)
			de->pde_unload_completion = &c;
		completion *wait = de->pde_unload_completion;
		// The lock has to be free during the wait, since pde_users_dec needs it to count down and
		// signal.
		spin_unlock(&de->pde_unload_lock);
		wait_for_completion(wait);
		spin_lock(&de->pde_unload_lock);
	}
	while (!list_empty(&de->pde_openers)) {
		pde_opener *op = list_first_entry(&de->pde_openers, pde_opener, lh);
		// The opener is taken off the list before the lock is dropped, so nobody else can find and
		// release it. The list is read from its head again on each pass because release runs
		// unlocked.
		list_del(&op->lh);
		spin_unlock(&de->pde_unload_lock);
		op->release(op->inode, op->file);
		kfree(op);
		spin_lock(&de->pde_unload_lock);
	}
	spin_unlock(&de->pde_unload_lock);

	{
		// A creator that found de before it was unlinked may still add to it.
		spin_guard g(&proc_subdir_lock);
		de->nlink = 0;
		if (de->subdir)
			WARN_AT(1, "fs/proc/generic", 848,
				KERN_WARNING "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
				"remove_proc_entry", de->parent->name, de->name, de->subdir->name);
	}
	// Inodes or listings may still hold references, so the memory can outlive this call.
	de_put(de);
}
}
