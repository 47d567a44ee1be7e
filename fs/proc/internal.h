#pragma once
// Shared between the files of the proc file system only.
#include "vorix/err.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/proc_task.h"
#include "vorix/sched.h"

struct seq_file;
struct pid_namespace;

#define PROC_NUMBUF 13
#define FIRST_PROCESS_ENTRY 256

// The per-process entry tables.
struct pid_entry {
	const char *name;
	int len;
	umode_t mode;
	const inode_operations *iop;
	const file_operations *fop;
	union proc_op op;
};

extern "C" {
extern const inode_operations proc_dir_inode_operations;
extern const file_operations proc_dir_operations;
extern const inode_operations proc_link_inode_operations;
extern const inode_operations proc_file_inode_operations;
extern const file_operations proc_file_operations;
extern const dentry_operations proc_dentry_operations;
extern const inode_operations proc_root_inode_operations;
extern const file_operations proc_root_operations;
extern const file_operations proc_reg_file_ops;
extern const file_operations proc_reg_file_ops_no_compat;
extern const inode_operations proc_sys_dir_operations;
extern const file_operations proc_sys_dir_file_operations;

// Per-process files (base_files.cc, array.cc, task_mmu.cc).
extern const file_operations proc_info_file_operations;
extern const file_operations proc_single_file_operations;
extern const file_operations proc_environ_operations;
extern const file_operations proc_mem_operations;
extern const file_operations proc_mounts_operations;
extern const file_operations proc_mountinfo_operations;
extern const file_operations proc_mountstats_operations;
extern const file_operations proc_oom_adjust_operations;
extern const file_operations proc_coredump_filter_operations;
extern const file_operations proc_fault_notify_operations;
extern const file_operations proc_times_operations;
extern const file_operations proc_maps_operations;
extern const file_operations proc_smaps_operations;
extern const file_operations proc_pagemap_operations;
extern const file_operations proc_clear_refs_operations;
extern const file_operations proc_pid_attr_operations;
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_fdinfo_operations;
extern const inode_operations proc_pid_link_inode_operations;

int proc_pid_auxv(task_struct *task, char *buffer);
int proc_pid_limits(task_struct *task, char *buffer);
[[nodiscard]] int proc_pid_syscall(task_struct *task, char *buffer);
int proc_pid_cmdline(task_struct *task, char *buffer);
int proc_pid_wchan(task_struct *task, char *buffer);
int proc_pid_schedstat(task_struct *task, char *buffer);
int proc_oom_score(task_struct *task, char *buffer);
[[nodiscard]] int proc_pid_personality(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_statm(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);

loff_t mem_lseek(file *file, loff_t offset, int orig);
void proc_tty_init(void);
void proc_sys_init(void);
[[nodiscard]] int proc_setattr(dentry *dentry, iattr *attr);
[[nodiscard]] int lock_trace(task_struct *task) __try_acquires(0, &task->cred_guard_mutex);
void unlock_trace(task_struct *task) __releases(&task->cred_guard_mutex);
}

// The pid namespace a procfs super block shows.
static inline pid_namespace *proc_sb_ns(super_block *sb) { return (pid_namespace *)sb->s_fs_info; }

// Per-process directory helpers (base.cc).
typedef dentry *instantiate_t(inode *, dentry *, task_struct *, const void *);
int proc_fill_cache(file *filp, void *dirent, filldir_t filldir, const char *name, int len,
		    instantiate_t instantiate, task_struct *task, const void *ptr);
unsigned name_to_int(dentry *dentry);
void proc_task_owner(inode *inode, task_struct *task, bool force);
extern "C" {
extern const dentry_operations pid_dentry_operations;
int pid_revalidate(dentry *dentry, nameidata *nd);
int pid_delete_dentry(dentry *dentry);
int pid_getattr(vfsmount *mnt, dentry *dentry, kstat *stat);
}

// An open file of a node whose operations have a release: the remover
// calls it if the file is still open then.
struct pde_opener {
	struct inode *inode;
	struct file *file;
	int (*release)(struct inode *, struct file *);
	list_head lh;
};
