#pragma once
// Helpers shared by the signal sources (kernel/signal*.cc).
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/string.h"
#include "vorix/task_pgrp.h"

#ifndef PT_PTRACED
#define PT_PTRACED 0x00000001
#endif

// Rate-limit intervals are in jiffies (one per millisecond).
#define HZ_FOR_RATELIMIT 1000

static inline void (*sig_handler(task_struct *t, int sig))(int) __requires(t->sighand->siglock)
{
	return t->sighand->action[sig - 1].sa_handler;
}

static inline bool sig_handler_ignored(void (*handler)(int), int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static inline bool sig_user_defined(task_struct *t, int sig) __requires(t->sighand->siglock)
{
	void (*h)(int) = sig_handler(t, sig);
	return h != SIG_DFL && h != SIG_IGN;
}

// Terminates (or dumps core) by default and has the default handler.
static inline bool sig_fatal(task_struct *t, int sig) __requires(t->sighand->siglock)
{
	return sig_fatal_default(sig) && sig_handler(t, sig) == SIG_DFL;
}

static inline void copy_siginfo(siginfo *to, const siginfo *from)
{
	// A record from user space (negative code) carries all 128 bytes.
	if (from->si_code < 0)
		memcpy(to, from, sizeof(*to));
	else
		memcpy(to, from, SI_KNOWN_SIZE);
}

static inline bool same_thread_group(const task_struct *a, const task_struct *b)
{
	return a->signal == b->signal;
}

static inline bool thread_group_empty(task_struct *p)
{
	return list_empty(&p->thread_group);
}

static inline bool task_is_stopped_or_traced(const task_struct *t)
{
	return (t->state & (__TASK_STOPPED | __TASK_TRACED)) != 0;
}

static inline bool is_global_init(const task_struct *t)
{
	return t->tgid == 1;
}

static inline int task_pid_nr_ns(task_struct *t, pid_namespace *ns)
{
	return __task_pid_nr_ns(t, PIDTYPE_PID, ns);
}

static inline int task_tgid_vnr_of(task_struct *t)
{
	return task_tgid_nr_ns(t, task_active_pid_ns(current));
}

static inline bool user_mode_vm(const regs_frame *regs)
{
	return user_mode(regs);
}

int rm_from_queue_full(sigset_t *mask, sigpending *s);
int rm_from_queue(unsigned long mask, sigpending *s);
// Frees an entry taken off a queue by the current task.
void sigqueue_free_current(sigqueue *q);
