// The proc file system type: one super block per pid namespace, the root
// directory that joins the node tree with the per-process directories,
// start-up and the "exiting_bays" file.
#include "fs/proc/internal.h"
#include "net/net_namespace.h"
#include "vorix/capability.h"
#include "vorix/dcache.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/stat.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Mounts one proc instance per pid namespace and fills the tree at start-up. The namespace is the
// key of a super block: proc_test_super finds an existing one, while proc_set_super claims a new
// one with a reference that proc_kill_sb gives back. The root directory joins two sources, with
// the node tree asked first and the process directories second. proc_root_init registers and
// mounts the type before it creates entries and starts the net, tty and sysctl parts.
void proc_init_inodecache(void);

extern "C" {
vfsmount *proc_mnt;

// Constant initialisation makes the root usable before any start-up code runs. It is its own
// parent, so a walk upwards never meets null.
constinit proc_dir_entry proc_root = {
	.ino = PROC_ROOT_INO,
	.name_len = 5,
	.name = "/proc",
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.nlink = 2,
	.proc_iops = &proc_root_inode_operations,
	.proc_fops = &proc_root_operations,
	.parent = &proc_root,
	.count = ATOMIC_INIT(1),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
	.pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
};
}

static int proc_test_super(super_block *sb, void *data) { return sb->s_fs_info == data; }

static int proc_set_super(super_block *sb, void *data)
{
	int err = set_anon_super(sb, nullptr);
	if (!err) {
		auto *ns = (pid_namespace *)data;
		// The initial namespace is not counted here; any other must outlive its super block.
		if (ns != &init_pid_ns)
			atomic_inc(&ns->kref);
		sb->s_fs_info = ns;
	}
	return err;
}

static int proc_get_sb(fs_type *fs_type, int flags, const char *, void *data, vfsmount *mnt)
{
	// A kernel mount names its namespace in data; a user's mount gets the caller's own and ignores
	// data.
	pid_namespace *ns = (flags & MS_KERNMOUNT) ? (pid_namespace *)data : task_active_pid_ns(current);
	super_block *sb = sget(fs_type, proc_test_super, proc_set_super, ns);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);

	// A missing root means that sget has just made this super block; an existing one is already
	// filled.
	if (!sb->s_root) {
		sb->s_flags = (unsigned long)flags;
		int err = proc_fill_super(sb);
		if (err) {
			// Drops the super block, which sget returned locked.
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= MS_ACTIVE;
		ns->proc_mnt = mnt;
	}

	proc_inode *ei = PROC_I(sb->s_root->d_inode);
	// The first mount can happen before the namespace has a process 1, so a later mount tries
	// again. The RCU read lock covers the gap between finding the pid and taking a reference.
	if (!ei->pid) {
		rcu_read_lock();
		ei->pid = get_pid(find_pid_ns(1, ns));
		rcu_read_unlock();
	}
	simple_set_mnt(mnt, sb);
	return 0;
}

static void proc_kill_sb(super_block *sb)
{
	// Read before kill_anon_super, after which sb may no longer exist; the namespace is put last.
	auto *ns = (pid_namespace *)sb->s_fs_info;
	kill_anon_super(sb);
	put_pid_ns(ns);
}

static constinit fs_type proc_fs_type = {
	.name = "proc",
	.get_sb = proc_get_sb,
	.kill_sb = proc_kill_sb,
};

static int proc_root_getattr(vfsmount *mnt, dentry *dentry, kstat *stat)
{
	generic_fillattr(dentry->d_inode, stat);
	// Process directories are not nodes of the tree, so they are added to its link count.
	stat->nlink = (unsigned)pde_nlink_snapshot(&proc_root) + (unsigned)nr_processes();
	return 0;
}

static dentry *proc_root_lookup(inode *dir, dentry *dentry, nameidata *nd)
{
	struct dentry *res = proc_lookup(dir, dentry, nd);
	// Fixed names win over process numbers; after any error the result of the pid lookup is final.
	if (!IS_ERR(res))
		return res;
	return proc_pid_lookup(dir, dentry, nd);
}

static int proc_root_readdir(file *filp, void *dirent, filldir_t filldir)
{
	if (filp->f_pos < FIRST_PROCESS_ENTRY) {
		int result = proc_readdir(filp, dirent, filldir);
		// An error or a full buffer stops here with f_pos still in the node tree, so the next call
		// goes on there.
		if (result <= 0)
			return result;
		// Marks the node tree as done, so later calls go straight to the processes.
		filp->f_pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(filp, dirent, filldir);
}

extern "C" {
constinit const file_operations proc_root_operations = {
	.read = generic_read_dir,
	.readdir = proc_root_readdir,
};
constinit const inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};
}

static ssize_t proc_read_exiting_bays(file *file, char *buf, size_t count, loff_t *ppos)
{
	char tmp[21];
	// Reads one byte of the page, so the value lies between 0 and 255; it is 0 when the page is
	// not set up.
	unsigned v = syspage_kaddr ? ((const u8 *)syspage_kaddr)[7] : 0;
	int len = snprintf(tmp, sizeof(tmp), "%u\n", v);
	return simple_read_from_buffer(buf, count, ppos, tmp, (size_t)len);
}

static ssize_t proc_write_exiting_bays(file *file, const char *buf, size_t count, loff_t *ppos)
{
	char tmp[21];
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	memset(tmp, 0, sizeof(tmp));
	// At most 20 characters are taken, which leaves the zeroed last byte as terminator for
	// simple_strtol.
	if (count > sizeof(tmp) - 1)
		count = sizeof(tmp) - 1;
	if (copy_from_user(tmp, buf, count))
		return -EFAULT;
	char *end;
	// Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal.
	long v = simple_strtol(tmp, &end, 0);
	if (*end == '\n')
		end++;
	set_syspage_exiting_bays(end == tmp ? 0 : (unsigned)v);
	if (end == tmp)
		return -EIO;
	// Reports the characters used, including one newline: "3\n" gives 2. Trailing text is left for
	// the writer's next call.
	return end - tmp;
}

static constinit const file_operations proc_exiting_bays_operations = {
	.read = proc_read_exiting_bays,
	.write = proc_write_exiting_bays,
};

extern "C" {
// The namespace travels as mount data to proc_get_sb, which stores the new mount in ns->proc_mnt.
int pid_ns_prepare_proc(pid_namespace *ns)
{
	vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	return 0;
}

void pid_ns_release_proc(pid_namespace *ns)
{
	if (ns->proc_mnt)
		mntput((vfsmount *)ns->proc_mnt);
}

void proc_root_init(void)
{
	// The inode cache has to exist first, because mounting allocates the root inode.
	proc_init_inodecache();
	if (register_filesystem(&proc_fs_type))
		return;
	proc_mnt = kern_mount_data(&proc_fs_type, &init_pid_ns);
	if (IS_ERR(proc_mnt)) {
		(void)unregister_filesystem(&proc_fs_type);
		// Leaves null rather than an error pointer in the global.
		proc_mnt = nullptr;
		return;
	}
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_create("exiting_bays", S_IFREG | 0644, nullptr, &proc_exiting_bays_operations);
	proc_net_init();
	proc_mkdir("sysvipc", nullptr);
	// Must precede "fs/nfsd", which is created inside it.
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_mkdir("fs/nfsd", nullptr);
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
}
}
