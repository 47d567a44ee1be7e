#pragma once
// The process tracer: request numbers, options and the task-side links.

#define PTRACE_TRACEME 0
#define PTRACE_PEEKTEXT 1
#define PTRACE_PEEKDATA 2
#define PTRACE_PEEKUSR 3
#define PTRACE_POKETEXT 4
#define PTRACE_POKEDATA 5
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_KILL 8
#define PTRACE_SINGLESTEP 9
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_GETFPXREGS 18
#define PTRACE_SETFPXREGS 19
#define PTRACE_OLDSETOPTIONS 21
#define PTRACE_SYSCALL 24
#define PTRACE_GET_THREAD_AREA 25
#define PTRACE_SET_THREAD_AREA 26
#define PTRACE_ARCH_PRCTL 30
#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32
#define PTRACE_SINGLEBLOCK 33
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_GETSIGINFO 0x4202
#define PTRACE_SETSIGINFO 0x4203
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define PTRACE_LIVEDUMP 0x4221

#define PTRACE_O_TRACESYSGOOD 0x01
#define PTRACE_O_TRACEFORK 0x02
#define PTRACE_O_TRACEVFORK 0x04
#define PTRACE_O_TRACECLONE 0x08
#define PTRACE_O_TRACEEXEC 0x10
#define PTRACE_O_TRACEVFORKDONE 0x20
#define PTRACE_O_TRACEEXIT 0x40
#define PTRACE_O_MASK 0x7f

#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#define PTRACE_EVENT_EXIT 6

// task_struct.ptrace: traced, the tracer's capability at attach, and the
// options shifted to the event bits fork, exec and exit test.
#define PT_PTRACED 0x00000001
#define PT_TRACESYSGOOD 0x00000004
#define PT_PTRACE_CAP 0x00000008
#define PT_TRACE_FORK 0x00000010
#define PT_TRACE_VFORK 0x00000020
#define PT_TRACE_CLONE 0x00000040
#define PT_TRACE_EXEC 0x00000080
#define PT_TRACE_VFORK_DONE 0x00000100
#define PT_TRACE_EXIT 0x00000200
#define PT_TRACE_MASK 0x000003f4
#define PT_UTRACED 0x00001000	/* traced through the engine layer */

#ifndef PTRACE_MODE_READ
#define PTRACE_MODE_READ 1
#define PTRACE_MODE_ATTACH 2
#endif

#ifdef __cplusplus
#include "vorix/compiler.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct task_struct;
struct siginfo;

__BEGIN_C
[[nodiscard]] long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
[[nodiscard]] long compat_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
// The generic half of the call; the architecture passes what it does not handle.
[[nodiscard]] long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data);
[[nodiscard]] long compat_ptrace_request(task_struct *child, long request, u32 addr, u32 data);
[[nodiscard]] long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data);
[[nodiscard]] long compat_arch_ptrace(task_struct *child, long request, u32 addr, u32 data);
[[nodiscard]] int ptrace_check_attach(task_struct *child, int kill);
// The system call a stopped or sleeping task is in, with up to six
// arguments: 0, -EINVAL, or -EAGAIN when it ran (call number -1: not in one).
[[nodiscard]] int task_current_syscall(task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
				       unsigned long *sp, unsigned long *pc);
// On detach: stepping and system-call stops off.
void ptrace_disable(task_struct *child);
// Task-list lock held for writing.
extern rwlock_t tasklist_lock;
void __ptrace_link(task_struct *child, task_struct *new_parent) __requires(tasklist_lock);
void __ptrace_unlink(task_struct *child) __requires(tasklist_lock);
// Detaches every tracee of an exiting tracer.
void exit_ptrace(task_struct *tracer);
// An event stop of the current task (fork, exec, exit...), when the tracer asked for it.
void ptrace_event(int event, unsigned long message);
// After a successful exec: the event stop, or the classic SIGTRAP.
void ptrace_report_exec(void);
// 0 or -errno: may the caller look at (READ) or attach to (ATTACH) the
// task; the caller holds the task lock. ptrace_may_access takes it.
[[nodiscard]] int __ptrace_may_access(task_struct *task, unsigned int mode);
bool ptrace_may_access(task_struct *task, unsigned int mode);
// One word of the tracee's memory to the tracer's data address / from data.
[[nodiscard]] int generic_ptrace_peekdata(task_struct *tsk, long addr, long data);
[[nodiscard]] int generic_ptrace_pokedata(task_struct *tsk, long addr, long data);
[[nodiscard]] int ptrace_readdata(task_struct *tsk, unsigned long src, char *dst, int len);
[[nodiscard]] int ptrace_writedata(task_struct *tsk, char *src, unsigned long dst, int len);
__END_C
#endif
