#pragma once
// Signal numbers, the signal-information record user space receives, and
// the sending entry points the trap handlers use.
#include "vorix/compiler.h"

#define SIGINT 2
#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGSEGV 11
#define SIGCHLD 17
#define SIGSTOP 19

#define ILL_ILLOPN 2
#define FPE_INTDIV 1
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7
#define BUS_ADRALN 1
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int pad[28];
		struct {
			void *addr;
		} sigfault;
	} fields;
};
typedef siginfo siginfo_t;
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, fields) == 16);
#define si_addr fields.sigfault.addr

#include "vorix/signal_types.h"

struct task_struct;
struct regs_frame;

__BEGIN_C
int force_sig_info(int sig, siginfo *info, task_struct *t);
void force_sig(int sig, task_struct *t);
// True when the task neither handles nor ignores the signal.
int unhandled_signal(task_struct *t, int sig);
void send_sigtrap(task_struct *t, regs_frame *regs, int error_code, int si_code);
void do_notify_resume(regs_frame *regs, void *unused, u32 thread_info_flags);
// The mapping holding ip, for fault log lines ("<prefix>file[start+size]").
void print_vma_addr(const char *prefix, unsigned long ip);
[[noreturn]] void do_exit(long code);
__END_C
