#pragma once
// The proc file system: the tree of /proc nodes that subsystems create and
// remove, the inodes that show them, and the per-process directories.
//
// Adding a file: proc_create_data(name, mode, parent, &fops, data) with a
// seq_file-based fops (single_open/seq_open), or create_proc_entry() and
// fill read_proc/write_proc. Remove with remove_proc_entry(name, parent)
// before the data goes away; it waits for calls still running.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/fs.h"
#include "vorix/list.h"
#include "vorix/mm_types.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct completion;
struct pid;
struct pid_namespace;
struct seq_file;
struct sysctl_table;
struct sysctl_table_header;
struct task_struct;
struct mm_struct;
struct vfsmount;
struct ns_operations;

#define PROC_SUPER_MAGIC 0x9fa0
#define PROC_DYNAMIC_FIRST 0xF0000000U
#define PROC_NDYNAMIC 0x10000000U
#define PROC_ROOT_INO 1

typedef int(read_proc_t)(char *page, char **start, long off, int count, int *eof, void *data);
typedef int(write_proc_t)(file *file, const char *buffer, unsigned long count, void *data);

// The tree's links: a directory's entries and their order.
extern "C" spinlock_t proc_subdir_lock;

// ino, the name, mode, owner, operations and parent are set by the
// creator before proc_register links the entry, and fixed after;
// create_proc_entry's callers may fill read_proc, write_proc, data and
// size once it is linked, a reader before then finding them unset.
// proc_fops is cleared when removal begins, under pde_unload_lock.
struct proc_dir_entry {
	unsigned int ino;
	unsigned short name_len;
	const char *name;
	umode_t mode;
	unsigned long nlink __guarded_by(proc_subdir_lock);
	uid_t uid;
	gid_t gid;
	loff_t size;
	const inode_operations *proc_iops;
	const file_operations *proc_fops;	/* null once removal began */
	proc_dir_entry *next __guarded_by(proc_subdir_lock), *parent, *subdir __guarded_by(proc_subdir_lock);
	void *data;
	read_proc_t *read_proc;
	write_proc_t *write_proc;
	atomic_t count;
	int pde_users __guarded_by(pde_unload_lock); // calls into the operations running
	spinlock_t pde_unload_lock;
	completion *pde_unload_completion __guarded_by(pde_unload_lock);
	list_head pde_openers __guarded_by(pde_unload_lock);
};

// The link count for stat, which a concurrent change may leave a moment old.
static inline unsigned long pde_nlink_snapshot(const proc_dir_entry *de) __no_lock_analysis { return READ_ONCE(de->nlink); }
// The link count of an entry being created, which no one else reaches yet.
static inline unsigned long &pde_nlink_unshared(proc_dir_entry *de) __no_lock_analysis { return de->nlink; }

union proc_op {
	int (*proc_get_link)(inode *, struct path *);
	int (*proc_read)(task_struct *task, char *page);
	int (*proc_show)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
};

struct proc_inode {
	struct pid *pid;
	int fd;
	union proc_op op;
	proc_dir_entry *pde;
	sysctl_table_header *sysctl;
	sysctl_table *sysctl_entry;
	void *ns;
	const ns_operations *ns_ops;
	struct inode vfs_inode;
};

static inline proc_inode *PROC_I(const inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), proc_inode, vfs_inode);
}
static inline proc_dir_entry *PDE(const inode *inode) { return PROC_I(inode)->pde; }
static inline struct pid *proc_pid(inode *inode) { return PROC_I(inode)->pid; }

__BEGIN_C
extern proc_dir_entry proc_root;
extern spinlock_t proc_subdir_lock;
extern vfsmount *proc_mnt;

proc_dir_entry *create_proc_entry(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
				 const file_operations *proc_fops, void *data);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_net_mkdir(void *net, const char *name, proc_dir_entry *parent);
void remove_proc_entry(const char *name, proc_dir_entry *parent);

proc_dir_entry *de_get(proc_dir_entry *de);
void de_put(proc_dir_entry *de);
void pde_users_dec(proc_dir_entry *pde);

dentry *proc_lookup(inode *dir, dentry *dentry, nameidata *nd);
dentry *proc_lookup_de(proc_dir_entry *de, inode *dir, dentry *dentry);
int proc_readdir(file *filp, void *dirent, filldir_t filldir);
int proc_readdir_de(proc_dir_entry *de, file *filp, void *dirent, filldir_t filldir);

inode *proc_get_inode(super_block *sb, unsigned int ino, proc_dir_entry *de);
[[nodiscard]] int proc_fill_super(super_block *s);
[[nodiscard]] int pid_ns_prepare_proc(pid_namespace *ns);
void pid_ns_release_proc(pid_namespace *ns);
void proc_root_init(void);

// Per-process directories.
dentry *proc_pid_lookup(inode *dir, dentry *dentry, nameidata *nd);
int proc_pid_readdir(file *filp, void *dirent, filldir_t filldir);
void proc_flush_task(task_struct *task);
inode *proc_pid_make_inode(super_block *sb, task_struct *task);
mm_struct *mm_for_maps(task_struct *task);

// The executable file of an address space (/proc/PID/exe).
void set_mm_exe_file(mm_struct *mm, file *new_exe_file) __requires(mm->mmap_sem);
file *get_mm_exe_file(mm_struct *mm);

// The tracing-permission rule: may current read (mode 1) or attach to
// (mode 2) task?
#define PTRACE_MODE_READ 1
#define PTRACE_MODE_ATTACH 2
bool ptrace_may_access(task_struct *task, unsigned int mode);

// /proc/tty (called by the terminal core).
struct tty_driver;
void proc_tty_register_driver(tty_driver *driver);
void proc_tty_unregister_driver(tty_driver *driver);
extern proc_dir_entry *proc_tty_ldisc, *proc_tty_driver;
__END_C

static inline proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
					  const file_operations *proc_fops)
{
	return proc_create_data(name, mode, parent, proc_fops, nullptr);
}
