#pragma once
// The system-call table and the routines it dispatches to that have no
// subsystem header of their own.
#include "asm/unistd_64.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct regs_frame;

// Slots hold routines of differing signatures; the entry calls each with
// the six argument registers and takes the 64-bit result.
typedef void (*sys_call_ptr_t)(void);

__BEGIN_C
extern const sys_call_ptr_t sys_call_table[NR_syscalls];

long sys_ni_syscall(void);
long sys_msa(void);
long sys_setvrf(void);
long sys_getvrf(void);
long sys_setns(int fd, int nstype);
long sys_sched_yield(void);

// Calls that read or change the whole frame; the table holds the entry
// stubs, which pass the frame as the last argument.
long sys_clone(unsigned long flags, unsigned long newsp, void *parent_tid, void *child_tid,
	       regs_frame *regs);
long sys_fork(regs_frame *regs);
long sys_vfork(regs_frame *regs);
long sys_execve(const char *name, const char *const *argv, const char *const *envp,
		regs_frame *regs);
long sys_rt_sigreturn(regs_frame *regs);
long sys_sigaltstack(const void *uss, void *uoss, regs_frame *regs);
long sys_iopl(unsigned int level, regs_frame *regs);
void stub_clone(void);
void stub_fork(void);
void stub_vfork(void);
void stub_execve(void);
void stub_rt_sigreturn(void);
void stub_sigaltstack(void);
void stub_iopl(void);

long syscall_trace_enter(regs_frame *regs);
void syscall_trace_leave(regs_frame *regs);

// Formats every slot's routine as a symbol text for the tracer.
void wkr_dump_sys_call_table(void *unused);
__END_C
