#pragma once
// A task's namespace set and the setns operation tables (kernel/task/nsproxy.cc,
// kernel/task/utsname.cc). Sets are shared by reference and replaced, never
// edited.
#include "vorix/atomic.h"
#include "vorix/compiler.h"

struct task_struct;
struct fs_struct;
struct uts_namespace;
struct kref;
struct pid_namespace;
struct file;
struct inode;

struct nsproxy {
	atomic_t count;
	uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	pid_namespace *pid_ns;
	struct net *net_ns;
};

#define CLONE_NEWNS_ALL 0x6c020000UL

// The setns type code: the first three bytes of the type's name.
struct ns_operations {
	unsigned int word_0;	/* bytes of the caller's type code compared with name */
	const char *name;
	unsigned long word_2;
	void *(*get)(task_struct *task);
	void (*put)(void *ns);
	int (*install)(nsproxy *nsproxy, void *ns);
};

// What a namespace file of the proc "ns" directory holds.
struct proc_ns {
	void *ns;
	const ns_operations *ns_ops;
};

__BEGIN_C
extern nsproxy init_nsproxy;
extern const ns_operations utsns_operations;
extern const ns_operations pidns_operations;
extern const ns_operations ipcns_operations;
extern const ns_operations *const ns_entries[];

void nsproxy_cache_init(void);
[[nodiscard]] int copy_namespaces(unsigned long flags, task_struct *tsk);
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy **new_nsp,
					     fs_struct *new_fs);
[[nodiscard]] int clone_nsproxy_namespaces(unsigned long flags, nsproxy **new_nsp, fs_struct *new_fs);
nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, fs_struct *new_fs);
void switch_task_namespaces(task_struct *p, nsproxy *new_ns);
void exit_task_namespaces(task_struct *p);
void free_nsproxy(nsproxy *ns);
[[nodiscard]] long sys_setns(int nstype, int fd);
// 1 when the type code names this table (0 names every type).
int ns_type_matches(const ns_operations *ops, int nstype);

uts_namespace *copy_utsname(unsigned long flags, uts_namespace *old_ns);
void put_uts_ns(uts_namespace *ns);
// The release of a name namespace's last reference.
void free_uts_ns(struct kref *kref);

// The proc "ns" files (procfs): the file for fd or an error pointer, and
// what a namespace file's inode holds.
file *proc_ns_fget(int fd);
proc_ns *get_proc_ns(inode *inode);
__END_C
