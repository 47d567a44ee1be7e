// /proc/sys: the registered sysctl tables as directories and files. Every
// lookup, listing and read consults the tables again, so tables come and
// go at once.
#include "fs/proc/internal.h"
#include "vorix/bug.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/namei.h"
#include "vorix/security.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/timekeeping.h"

// Presents sysctl tables as a directory tree without a node of its own per entry. An inode stores
// a table header and a table entry, both null for the top directory. Lookup, listing, handler
// calls, permission checks and getattr hold a header between grab_header and sysctl_head_finish,
// so that the table stays in place while it is used. A directory's content is its own table plus
// those of the headers attached to it. The dentry operations retire cached names once their header
// is unregistering.
#define MAY_EXEC_ 1
#define MAY_WRITE_ 2
#define MAY_READ_ 4

extern const dentry_operations proc_sys_dentry_operations;
extern const file_operations proc_sys_file_operations;
extern const inode_operations proc_sys_inode_operations;

// The extra count on the header belongs to the inode and outlasts the caller's grab, so the dentry
// operations can still read the header after the table is unregistered.
static inode *proc_sys_make_inode(super_block *sb, sysctl_table_header *head, sysctl_table *table)
{
	inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	sysctl_head_get(head);
	proc_inode *ei = PROC_I(inode);
	ei->sysctl = head;
	ei->sysctl_entry = table;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
	inode->i_flags |= S_PRIVATE;
	inode->i_mode = table->mode;
	// A table entry with a child table is a directory; one without is a file.
	if (!table->child) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		// No count of subdirectories is kept, so the usual two plus children is not reported.
		inode->i_nlink = 0;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
	}
	return inode;
}

// A table ends at the entry whose number and name are both zero. An entry with a number but no
// name is skipped and does not end the search.
static sysctl_table *find_in_table(sysctl_table *p, qstr *name)
{
	for (; p->number || p->name; p++) {
		if (!p->name)
			continue;
		size_t len = strlen(p->name);
		if (len != name->len)
			continue;
		if (memcmp(p->name, name->name, len) != 0)
			continue;
		return p;
	}
	return nullptr;
}

// Returns a held header, or an ERR_PTR when the inode's table can no longer be used. An inode
// without a header, the top directory, gets the first header on the list. Each successful grab
// needs one sysctl_head_finish.
static sysctl_table_header *grab_header(inode *inode)
{
	if (PROC_I(inode)->sysctl)
		return sysctl_head_grab(PROC_I(inode)->sysctl);
	return sysctl_head_next(nullptr);
}

static dentry *proc_sys_lookup(inode *dir, dentry *dentry, nameidata *)
{
	sysctl_table_header *head = grab_header(dir);
	sysctl_table *table = PROC_I(dir)->sysctl_entry;
	sysctl_table_header *h = nullptr;
	qstr *name = &dentry->d_name;
	struct dentry *err = ERR_PTR(-ENOENT);
	inode *inode;
	sysctl_table *p;

	if (IS_ERR(head))
		return ERR_CAST(head);
	if (table && !table->child) {
		WARN_AT(1, "fs/proc/proc_sysctl", 90, "sysctl lookup in a file entry\n");
		goto out;
	}
	// The top directory has no entry of its own and starts from the header's root table.
	table = table ? table->child : head->table;
	p = find_in_table(table, name);
	if (!p) {
		// A break leaves h held, and it is finished after the inode is made; running off the end
		// leaves h null, with only head to release.
		for (h = sysctl_head_next(nullptr); h; h = sysctl_head_next(h)) {
			if (h->attached_to != table)
				continue;
			p = find_in_table(h->attached_by, name);
			if (p)
				break;
		}
	}
	if (!p)
		goto out;
	err = ERR_PTR(-ENOMEM);
	// The inode must record the header that owns the entry, since proc_sys_revalidate judges the
	// dentry by that header.
	inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
	if (h)
		sysctl_head_finish(h);
	if (!inode)
		goto out;
	err = nullptr;
	// Set before d_add, so that the compare and revalidate rules apply as soon as the dentry can
	// be found.
	dentry->d_op = &proc_sys_dentry_operations;
	d_add(dentry, inode);
out:
	sysctl_head_finish(head);
	return err;
}

static ssize_t proc_sys_call_handler(file *filp, void *buf, size_t count, loff_t *ppos, int write)
{
	inode *inode = filp->f_path.dentry->d_inode;
	// Grabbed anew for each read or write, so a file kept open across the removal of its table
	// gets an error here.
	sysctl_table_header *head = grab_header(inode);
	sysctl_table *table = PROC_I(inode)->sysctl_entry;
	ssize_t error;
	size_t res;
	if (IS_ERR(head))
		return PTR_ERR(head);
	error = -EPERM;
	// Access is tested at each call and not just at open, so a change of rights affects open files
	// too.
	if (sysctl_perm(head->root, table, write ? MAY_WRITE_ : MAY_READ_))
		goto out;
	error = -EINVAL;
	if (!table->handler)
		goto out;
	// The handler gets the buffer size in res and leaves the number of bytes handled there. With a
	// count of 4096 and res set to 3, a return of 0 becomes 3; a nonzero return is passed on
	// unchanged.
	res = count;
	error = table->handler(table, write, buf, &res, ppos);
	if (!error)
		error = (ssize_t)res;
out:
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(file *filp, char *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

static ssize_t proc_sys_write(file *filp, const char *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call_handler(filp, (void *)buf, count, ppos, 1);
}

// Emits one table entry and makes sure it has a dentry, so that the listed inode number is the one
// a lookup would give. Returns 0 to go on, 1 when filldir refused the entry and -ENOMEM when no
// dentry or inode could be made.
static int proc_sys_fill_cache(file *filp, void *dirent, filldir_t filldir, sysctl_table_header *head,
			       sysctl_table *table)
{
	dentry *dir = filp->f_path.dentry;
	qstr qname;
	qname.name = (const unsigned char *)table->name;
	qname.len = (unsigned)strlen(table->name);
	qname.hash = full_name_hash(qname.name, qname.len);

	dentry *child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (child) {
			inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
			if (!inode) {
				dput(child);
				return -ENOMEM;
			}
			child->d_op = &proc_sys_dentry_operations;
			d_add(child, inode);
		} else {
			return -ENOMEM;
		}
	}
	// The number and type are copied before dput, after which child may be gone.
	inode *inode = child->d_inode;
	u64 ino = inode->i_ino;
	// The file type bits of a mode shifted down by 12 equal the DT_ values: 0040000 gives 4
	// (DT_DIR) and 0100000 gives 8 (DT_REG).
	unsigned type = inode->i_mode >> 12;
	dput(child);
	return !!filldir(dirent, qname.name ? (const char *)qname.name : "", (int)qname.len, filp->f_pos, ino, type);
}

// Lists one table, with *pos running on across calls so that joined tables share one numbering. If
// the first table has three entries they take positions 2, 3 and 4, and the next table starts at
// 5. Nameless entries use up a position as well.
static int scan(sysctl_table_header *head, sysctl_table *table, unsigned long *pos, file *file, void *dirent,
		filldir_t filldir)
{
	for (; table->number || table->name; table++, (*pos)++) {
		if (!table->name)
			continue;
		if (*pos < (unsigned long)file->f_pos)
			continue;
		int res = proc_sys_fill_cache(file, dirent, filldir, head, table);
		if (res)
			return res;
		// Moves past the entry only once it is accepted, so the next call repeats a refused one.
		file->f_pos = (loff_t)(*pos + 1);
	}
	return 0;
}

static int proc_sys_readdir(file *filp, void *dirent, filldir_t filldir)
{
	dentry *dentry = filp->f_path.dentry;
	inode *inode = dentry->d_inode;
	sysctl_table_header *head = grab_header(inode);
	sysctl_table *table = PROC_I(inode)->sysctl_entry;
	int ret;
	unsigned long pos;
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	if (table && !table->child) {
		WARN_AT(1, "fs/proc/proc_sysctl", 230, "sysctl listing of a file entry\n");
		ret = -EINVAL;
		goto out;
	}
	table = table ? table->child : head->table;
	ret = 0;
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, filp->f_pos, inode->i_ino, DT_DIR) < 0)
			goto out;
		filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		if (filldir(dirent, "..", 2, filp->f_pos, dentry->d_parent->d_inode->i_ino, DT_DIR) < 0)
			goto out;
		filp->f_pos++;
	}
	// Counting restarts at 2 on each call, after the dot entries; scan skips whatever lies below
	// f_pos.
	pos = 2;
	ret = scan(head, table, &pos, filp, dirent, filldir);
	if (ret)
		goto out;
	for (sysctl_table_header *h = sysctl_head_next(nullptr); h; h = sysctl_head_next(h)) {
		if (h->attached_to != table)
			continue;
		ret = scan(h, h->attached_by, &pos, filp, dirent, filldir);
		if (ret) {
			// Leaving the loop early keeps h held, so it is released by hand.
			sysctl_head_finish(h);
			break;
		}
	}
	ret = 1;
out:
	sysctl_head_finish(head);
	return ret;
}

static int proc_sys_permission(inode *inode, int mask)
{
	// Files are never executable, whatever the table's mode says; no header is needed to decide
	// that.
	if ((mask & MAY_EXEC_) && S_ISREG(inode->i_mode))
		return -EACCES;
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	sysctl_table *table = PROC_I(inode)->sysctl_entry;
	int error;
	// The top directory has no table entry to ask: reading and searching are allowed, writing is
	// refused.
	if (!table)
		error = (mask & MAY_WRITE_) ? -EACCES : 0;
	else
		error = sysctl_perm(head->root, table, mask);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(dentry *dentry, iattr *attr)
{
	inode *inode = dentry->d_inode;
	// Mode and owner are governed by the table, so only other changes, such as times, go on to the
	// generic code.
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int error = inode_change_ok(inode, attr);
	if (!error)
		error = inode_setattr(inode, attr);
	return error;
}

static int proc_sys_getattr(vfsmount *mnt, dentry *dentry, kstat *stat)
{
	inode *inode = dentry->d_inode;
	sysctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	sysctl_table *table = PROC_I(inode)->sysctl_entry;
	generic_fillattr(inode, stat);
	// The permission bits come from the table as it is now, because the inode's copy dates from
	// its creation; the type bits are kept.
	if (table)
		stat->mode = (stat->mode & S_IFMT) | table->mode;
	sysctl_head_finish(head);
	return 0;
}

constinit const file_operations proc_sys_file_operations = {
	.read = proc_sys_read,
	.write = proc_sys_write,
};

constinit const inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

extern "C" {
constinit const file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.readdir = proc_sys_readdir,
};
constinit const inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};
}

// Zero tells the dentry cache that the name is stale and has to be looked up again.
static int proc_sys_revalidate(dentry *dentry, nameidata *)
{
	return !PROC_I(dentry->d_inode)->sysctl->unregistering;
}

// Nonzero makes the last dput discard the dentry instead of caching it.
static int proc_sys_delete(dentry *dentry) { return !!PROC_I(dentry->d_inode)->sysctl->unregistering; }

// Zero means a match. Beyond the name, the header must be visible to the caller, so equal names
// from different tables are kept apart. A dentry that has no inode yet matches by name alone.
static int proc_sys_compare(dentry *dir, qstr *have, qstr *name)
{
	if (have->len != name->len)
		return 1;
	if (memcmp(have->name, name->name, name->len))
		return 1;
	// have is the name embedded in a dentry, which makes this step back to the dentry valid.
	dentry *d = container_of(have, struct dentry, d_name);
	return d->d_inode ? !sysctl_is_seen(PROC_I(d->d_inode)->sysctl) : 0;
}

constinit const dentry_operations proc_sys_dentry_operations = {
	.d_revalidate = proc_sys_revalidate,
	.d_compare = proc_sys_compare,
	.d_delete = proc_sys_delete,
};

extern "C" void proc_sys_init(void)
{
	proc_dir_entry *sys = proc_mkdir("sys", nullptr);
	if (!sys)
		return;
	// Replaces the generic directory methods, so everything below this node is resolved from the
	// tables.
	sys->proc_iops = &proc_sys_dir_operations;
	sys->proc_fops = &proc_sys_dir_file_operations;
	spin_guard g(&proc_subdir_lock);
	sys->nlink = 0;
}
