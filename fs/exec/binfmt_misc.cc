// Miscellaneous binary formats: programs recognised by rules that user
// space registers through the "binfmt_misc" file system (a magic byte
// string at an offset, or a file-name extension) run through the rule's
// interpreter.
#include "fs/exec/binfmt_misc.h"

#include "vorix/binfmts.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/mutex.h"
#include "vorix/namei.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"

namespace {

// At most five interpreter levels for one execve.
constexpr unsigned int MAX_RECURSION = 4;

LIST_HEAD(entries);	/* newest first, under entries_lock */
DEFINE_RWLOCK(entries_lock);
int enabled = 1;
vfsmount *bm_mnt;
int entry_count;
int bm_get_sb(fs_type *type, int flags, const char *, void *data, vfsmount *mnt);
fs_type bm_fs_type = {
	.name = "binfmt_misc",
	.fs_flags = 0,
	.get_sb = bm_get_sb,
	.kill_sb = kill_litter_super,
};

// The first matching enabled rule's interpreter and flags, copied so no
// lock is held across file operations.
bool find_rule(binprm *bprm, char *interp, unsigned long *flags)
{
	read_guard g(&entries_lock);
	misc_entry *e;
	list_for_each_entry(e, &entries, list) {
		if (misc_entry_matches(e, bprm->buf, bprm->interp)) {
			strlcpy(interp, e->interpreter, MISC_BUF_SIZE);
			*flags = e->flags;
			return true;
		}
	}
	return false;
}

int load_misc_binary(binprm *bprm, regs_frame *regs)
{
	if (!enabled || bprm->recursion_depth > MAX_RECURSION)
		return -ENOEXEC;
	char iname[MISC_BUF_SIZE];
	unsigned long flags;
	if (!find_rule(bprm, iname, &flags))
		return -ENOEXEC;

	int retval;
	int fd_binary = -1;
	if (!(flags & (1UL << MISC_FMT_PRESERVE_ARGV0))) {
		retval = remove_arg_zero(bprm);
		if (retval)
			return retval;
	}
	if (flags & (1UL << MISC_FMT_OPEN_BINARY)) {
		// The interpreter gets the program as an open descriptor.
		fd_binary = get_unused_fd_flags(0);
		if (fd_binary < 0)
			return fd_binary;
		fd_install((unsigned)fd_binary, bprm->file);
		// A program the caller may not read must not be dumped.
		if (file_permission(bprm->file, MAY_READ))
			bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
		allow_write_access(bprm->file);
		bprm->file = nullptr;
		bprm->interp_flags |= BINPRM_FLAGS_EXECFD;
		bprm->interp_data = (unsigned)fd_binary;
	} else {
		allow_write_access(bprm->file);
		fput(bprm->file);
		bprm->file = nullptr;
	}

	{
		retval = copy_strings_kernel(1, &bprm->interp, bprm);
		if (retval < 0)
			goto error;
		bprm->argc++;
		const char *i = iname;
		retval = copy_strings_kernel(1, &i, bprm);
		if (retval < 0)
			goto error;
		bprm->argc++;
		retval = bprm_change_interp(iname, bprm);
		if (retval < 0)
			goto error;

		file *interp_file = open_exec(iname);
		retval = (int)PTR_ERR(interp_file);
		if (IS_ERR(interp_file))
			goto error;
		bprm->file = interp_file;
		if (flags & (1UL << MISC_FMT_CREDENTIALS)) {
			// The credentials stay those of the program; only the header
			// is the interpreter's.
			memset(bprm->buf, 0, BINPRM_BUF_SIZE);
			retval = kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
		} else {
			retval = prepare_binprm(bprm);
		}
		if (retval < 0)
			goto error;
		bprm->recursion_depth++;
		retval = search_binary_handler(bprm, regs);
		if (retval < 0)
			goto error;
		return retval;
	}
error:
	if (fd_binary >= 0)
		(void)sys_close((unsigned)fd_binary);
	bprm->interp_flags = 0;
	bprm->interp_data = 0;
	return retval;
}

binfmt misc_format = {
	.lh = LIST_HEAD_INIT(misc_format.lh),
	.module = nullptr,
	.load_binary = load_misc_binary,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
	.hasvdso = 0,
};

// ---- The file system -------------------------------------------------

inode *bm_get_inode(super_block *sb, int mode)
{
	inode *ino = new_inode(sb);
	if (ino) {
		ino->i_mode = (umode_t)mode;
		ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	}
	return ino;
}

void bm_clear_inode(inode *ino) { kfree(ino->i_private); }

void kill_node(misc_entry *e)
{
	write_lock(&entries_lock);
	dentry *d = e->dentry;
	if (d) {
		list_del_init(&e->list);
		e->dentry = nullptr;
	}
	write_unlock(&entries_lock);
	if (d) {
		d->d_inode->i_nlink--;
		d_drop(d);
		dput(d);
		simple_release_fs(&bm_mnt, &entry_count);
	}
}

// Reads and writes of whole small texts.
ssize_t text_read(char *buf, size_t nbytes, loff_t *ppos, const char *text, size_t len)
{
	return simple_read_from_buffer(buf, nbytes, ppos, text, len);
}

int read_command(const char *buf, size_t count)
{
	char s[4];
	if (count > 3)
		return -EINVAL;
	if (copy_from_user(s, buf, count))
		return -EFAULT;
	return misc_parse_command(s, count);
}

ssize_t bm_entry_read(file *f, char *buf, size_t nbytes, loff_t *ppos)
{
	misc_entry *e = (misc_entry *)f->f_path.dentry->d_inode->i_private;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	size_t len = misc_entry_status(e, enabled, page);
	ssize_t res = text_read(buf, nbytes, ppos, page, len);
	free_page((unsigned long)page);
	return res;
}

ssize_t bm_entry_write(file *f, const char *buf, size_t count, loff_t *)
{
	dentry *root;
	misc_entry *e = (misc_entry *)f->f_path.dentry->d_inode->i_private;
	int res = read_command(buf, count);
	switch (res) {
	case 1:
		set_bit(MISC_ENABLED, &e->flags);
		break;
	case 2:
		clear_bit(MISC_ENABLED, &e->flags);
		break;
	case 3:
		root = dget(f->f_path.mnt->mnt_sb->s_root);
		mutex_lock(&root->d_inode->i_mutex);
		kill_node(e);
		mutex_unlock(&root->d_inode->i_mutex);
		dput(root);
		break;
	default:
		return res;
	}
	return (ssize_t)count;
}

const file_operations bm_entry_operations = {
	.read = bm_entry_read,
	.write = bm_entry_write,
};

ssize_t bm_register_write(file *f, const char *buf, size_t count, loff_t *)
{
	if (count < MISC_REG_MIN || count > MISC_REG_MAX)
		return -EINVAL;
	misc_entry *e = (misc_entry *)kmalloc(sizeof(misc_entry) + count + 9, GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	char *text = (char *)(e + 1);
	if (copy_from_user(text, buf, count)) {
		kfree(e);
		return -EFAULT;
	}
	int err = misc_parse_entry(e, text, count);
	if (err) {
		kfree(e);
		return err;
	}

	super_block *sb = f->f_path.mnt->mnt_sb;
	dentry *root = dget(sb->s_root);
	mutex_lock(&root->d_inode->i_mutex);
	dentry *d = lookup_one_len(e->name, root, (int)strlen(e->name));
	err = (int)PTR_ERR(d);
	if (!IS_ERR(d)) {
		err = -EEXIST;
		if (!d->d_inode) {
			inode *ino = bm_get_inode(sb, S_IFREG | 0644);
			err = -ENOMEM;
			if (ino) {
				err = simple_pin_fs(&bm_fs_type, &bm_mnt, &entry_count);
				if (err) {
					iput(ino);
				} else {
					e->dentry = dget(d);
					ino->i_private = e;
					ino->i_fop = &bm_entry_operations;
					d_instantiate(d, ino);
					write_lock(&entries_lock);
					list_add(&e->list, &entries);
					write_unlock(&entries_lock);
					err = 0;
				}
			}
		}
		dput(d);
	}
	mutex_unlock(&root->d_inode->i_mutex);
	dput(root);
	if (err) {
		kfree(e);
		return err;
	}
	return (ssize_t)count;
}

const file_operations bm_register_operations = {
	.write = bm_register_write,
};

ssize_t bm_status_read(file *, char *buf, size_t nbytes, loff_t *ppos)
{
	const char *s = enabled ? "enabled\n" : "disabled\n";
	return text_read(buf, nbytes, ppos, s, strlen(s));
}

ssize_t bm_status_write(file *f, const char *buf, size_t count, loff_t *)
{
	dentry *root;
	int res = read_command(buf, count);
	switch (res) {
	case 1:
		enabled = 1;
		break;
	case 2:
		enabled = 0;
		break;
	case 3:
		root = dget(f->f_path.mnt->mnt_sb->s_root);
		mutex_lock(&root->d_inode->i_mutex);
		while (!list_empty(&entries))
			kill_node(list_entry(entries.next, misc_entry, list));
		mutex_unlock(&root->d_inode->i_mutex);
		dput(root);
		break;
	default:
		return res;
	}
	return (ssize_t)count;
}

const file_operations bm_status_operations = {
	.read = bm_status_read,
	.write = bm_status_write,
};

const super_operations bm_super_operations = {
	.statfs = simple_statfs,
	.clear_inode = bm_clear_inode,
};

int bm_fill_super(super_block *sb, void *, int)
{
	static const tree_descr bm_files[] = {
		{nullptr, nullptr, 0},
		{nullptr, nullptr, 0},
		{"status", &bm_status_operations, S_IWUSR | S_IRUGO},
		{"register", &bm_register_operations, S_IWUSR},
		{"", nullptr, 0},
	};
	int err = simple_fill_super(sb, BINFMT_MISC_MAGIC, bm_files);
	if (!err)
		sb->s_op = &bm_super_operations;
	return err;
}

int bm_get_sb(fs_type *type, int flags, const char *, void *data, vfsmount *mnt)
{
	return get_sb_single(type, flags, data, bm_fill_super, mnt);
}

int __init init_misc_binfmt(void)
{
	int err = register_filesystem(&bm_fs_type);
	if (err)
		return err;
	return insert_binfmt(&misc_format);
}

} // namespace

// After the script and ELF formats are in (first level), so that the
// rules are tried before both.
postcore_initcall(init_misc_binfmt);
