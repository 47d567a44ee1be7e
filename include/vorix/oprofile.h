#pragma once
// The system-wide profiler as its back ends see it: the operations a back
// end fills in, the calls that log samples from interrupt or NMI context,
// and the file-creation services of the profiler's file system.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct super_block;
struct dentry;
struct file_operations;
struct regs_frame;

// The stream's escape word and the codes that follow it.
#define ESCAPE_CODE (~0UL)
#define CTX_SWITCH_CODE 1
#define CPU_SWITCH_CODE 2
#define COOKIE_SWITCH_CODE 3
#define KERNEL_ENTER_SWITCH_CODE 4
#define KERNEL_EXIT_SWITCH_CODE 5
#define MODULE_LOADED_CODE 6
#define CTX_TGID_CODE 7
#define TRACE_BEGIN_CODE 8

struct oprofile_operations {
	// Adds the back end's own files; the mount goes on when it fails.
	int (*create_files)(super_block *sb, dentry *root);
	int (*setup)(void);
	void (*shutdown)(void);
	int (*start)(void);
	void (*stop)(void);
	// 0: done; 1: also run the generic one; other: failure.
	int (*sync_start)(void);
	int (*sync_stop)(void);
	void (*backtrace)(regs_frame *regs, unsigned int depth);
	int (*switch_events)(void);
	const char *cpu_type;
};

// One extended record being written into this CPU's sample buffer.
struct ring_buffer_event;
struct op_sample;
struct op_entry {
	ring_buffer_event *event;
	op_sample *sample;
	unsigned long size;
	unsigned long *data;
};

__BEGIN_C
// Context: NMI or interrupt, on the CPU whose sample it is.
void oprofile_add_sample(regs_frame *regs, unsigned long event);
void oprofile_add_ext_sample(unsigned long pc, regs_frame *regs, unsigned long event, int is_kernel);
void oprofile_add_pc(unsigned long pc, int is_kernel, unsigned long event);
void oprofile_add_trace(unsigned long eip);
// An extended record of `size` data words after its code and address;
// a failed reserve leaves entry->event null and the adds do nothing.
void oprofile_write_reserve(op_entry *entry, regs_frame *regs, unsigned long pc, int code, int size);
int oprofile_add_data(op_entry *entry, unsigned long val);
int oprofile_add_data64(op_entry *entry, u64 val);
int oprofile_write_commit(op_entry *entry);
void oprofile_put_buff(unsigned long *buf, unsigned int start, unsigned int stop, unsigned int max);
void oprofile_cpu_buffer_inc_smpl_lost(void);
unsigned long oprofile_get_cpu_buffer_size(void);
int oprofile_syscall_trace_boundary(void);

// Back ends, at boot: fill ops, or fail so that the timer is used.
int oprofile_arch_init(oprofile_operations *ops);
void oprofile_arch_exit(void);
int oprofile_timer_init(oprofile_operations *ops);

// The profiler file system; each returns 0 or -EFAULT.
int oprofilefs_create_file(super_block *sb, dentry *root, const char *name, const file_operations *fops);
int oprofilefs_create_file_perm(super_block *sb, dentry *root, const char *name, const file_operations *fops,
				int perm);
int oprofilefs_create_ulong(super_block *sb, dentry *root, const char *name, unsigned long *val);
int oprofilefs_create_ro_ulong(super_block *sb, dentry *root, const char *name, unsigned long *val);
int oprofilefs_create_ro_atomic(super_block *sb, dentry *root, const char *name, atomic_t *val);
dentry *oprofilefs_mkdir(super_block *sb, dentry *root, const char *name);
ssize_t oprofilefs_str_to_user(const char *str, char *buf, size_t count, loff_t *offset);
ssize_t oprofilefs_ulong_to_user(unsigned long val, char *buf, size_t count, loff_t *offset);
int oprofilefs_ulong_from_user(unsigned long *val, const char *buf, size_t count);
int oprofilefs_register(void);
void oprofilefs_unregister(void);
__END_C
