#pragma once
// Program execution: the program record that exec builds and the
// registered binary formats that load it (fs/exec/exec.cc, fs/binfmt_*.cc).
#include "asm/page.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct cred;
struct file;
struct mm_struct;
struct module;
struct pt_regs;
struct regs_frame;
struct vm_area_struct;
struct coredump_params;
struct task_struct;

#define BINPRM_BUF_SIZE 128
// Longest single argument or environment string, NUL included.
#define MAX_ARG_STRLEN (PAGE_SIZE * 32)
#define MAX_ARG_STRINGS 0x7FFFFFFF

// interp_flags
#define BINPRM_FLAGS_ENFORCE_NONDUMP_BIT 0
#define BINPRM_FLAGS_ENFORCE_NONDUMP (1 << BINPRM_FLAGS_ENFORCE_NONDUMP_BIT)
#define BINPRM_FLAGS_EXECFD_BIT 1
#define BINPRM_FLAGS_EXECFD (1 << BINPRM_FLAGS_EXECFD_BIT)

// unsafe
#define LSM_UNSAFE_SHARE 1
#define LSM_UNSAFE_PTRACE 2
#define LSM_UNSAFE_PTRACE_CAP 4

// One record per execve, zeroed on allocation, owned by do_execve.
struct binprm {
	char buf[BINPRM_BUF_SIZE];
	struct vm_area_struct *vma;
	unsigned long vma_pages;
	struct mm_struct *mm;
	unsigned long p;
	unsigned int cred_prepared : 1, cap_effective : 1;
	unsigned int recursion_depth;
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;
	int argc, envc;
	const char *filename;
	const char *interp;
	unsigned interp_flags;
	unsigned interp_data;
	unsigned long loader, exec;
};

// A registered binary format. load_binary returns -ENOEXEC for "not mine".
struct binfmt {
	list_head lh;
	struct module *module;
	int (*load_binary)(binprm *bprm, regs_frame *regs);
	int (*load_shlib)(struct file *file);
	int (*core_dump)(coredump_params *cprm);
	unsigned long min_coredump;
	int hasvdso;
};

__BEGIN_C
[[nodiscard]] int __register_binfmt(binfmt *fmt, int insert);
void unregister_binfmt(binfmt *fmt);
[[nodiscard]] static inline int register_binfmt(binfmt *fmt) { return __register_binfmt(fmt, 0); }
[[nodiscard]] static inline int insert_binfmt(binfmt *fmt) { return __register_binfmt(fmt, 1); }

[[nodiscard]] int do_execve(const char *filename, const char *const *argv,
			    const char *const *envp, regs_frame *regs);
[[nodiscard]] int search_binary_handler(binprm *bprm, regs_frame *regs);
[[nodiscard]] int prepare_binprm(binprm *bprm);
[[nodiscard]] int kernel_read(file *file, loff_t offset, char *addr, unsigned long count);
file *open_exec(const char *name);
[[nodiscard]] int bprm_change_interp(const char *interp, binprm *bprm);
[[nodiscard]] int flush_old_exec(binprm *bprm);
// Maps the vDSO into the new program's address space (arch/x86/vdso).
[[nodiscard]] int arch_setup_additional_pages(binprm *bprm, int uses_interp);
void setup_new_exec(binprm *bprm);
void install_exec_creds(binprm *bprm);
void set_binfmt(binfmt *new_fmt);

// The argument pages (fs/exec/exec_args.cc).
[[nodiscard]] int bprm_mm_init(binprm *bprm);
[[nodiscard]] int count_arg_vector(const char *const *argv, int max);
[[nodiscard]] int copy_strings(int argc, const char *const *argv, binprm *bprm);
// The same for the 32-bit pointer vectors of a 32-bit exec.
[[nodiscard]] int compat_count_arg_vector(const u32 *argv, int max);
[[nodiscard]] int compat_copy_strings(int argc, const u32 *argv, binprm *bprm);
[[nodiscard]] int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm);
[[nodiscard]] int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack);
[[nodiscard]] int remove_arg_zero(binprm *bprm);
void acct_arg_size(binprm *bprm, unsigned long pages);

// Whether an argument area of size bytes may grow, with the given soft
// stack limit: 32 pages always, beyond that a quarter of the limit.
static inline bool arg_area_allowed(unsigned long size, unsigned long stack_limit)
{
	return size <= MAX_ARG_STRLEN || size <= stack_limit / 4;
}

void set_task_comm(struct task_struct *tsk, const char *buf);
char *get_task_comm(char *buf, struct task_struct *tsk);
void set_dumpable(mm_struct *mm, int value);
int get_dumpable(mm_struct *mm);
__END_C

// Stack modes for setup_arg_pages.
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2
