// Live dumps: a core file of a running process without ending it. The
// process's leader is sent a SIGKILL that its signal path recognises: it
// makes a stopped copy of itself (same pid object, a duplicate address
// space, its registers), runs on, and the copy writes an ordinary core at
// the requester's priorities and exits.
#include "kernel/kexec/livedump_internal.h"
#include "kernel/signal/signal_internal.h"
#include "vorix/atomic.h"
#include "vorix/capability.h"
#include "vorix/completion.h"
#include "vorix/coredump.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/iocontext.h"
#include "vorix/kref.h"
#include "vorix/ioprio.h"
#include "vorix/livedump.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/proc_fs.h"
#include "vorix/ptrace.h"
#include "vorix/resource.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/uaccess.h"

extern "C" task_struct *livedump_copy_process(unsigned long clone_flags, regs_frame *regs);


// The release of a request's last reference.
extern "C" void livedump_ref_done(struct kref *ref) { kfree(container_of(ref, livedump_request, refs)); }

namespace {

void livedump_put(livedump_request *req) { (void)kref_put(&req->refs, livedump_ref_done); }

regs_frame *user_frame(task_struct *t)
{
	return (regs_frame *)((unsigned long)t->stack + THREAD_SIZE) - 1;
}

task_struct *livedump_clone(livedump_request *req, unsigned long flags, regs_frame *regs)
{
	regs_frame r = *regs;
	task_struct *p = livedump_copy_process(flags, &r);
	if (IS_ERR(p))
		return p;
	// The copy carries the registers of the moment, not a fork's result.
	user_frame(p)->ax = regs->ax;
	// The copy reaps itself: its parent never learns of it. It is listed
	// already, so another thread's wait may look at it.
	write_lock_irq(&tasklist_lock);
	p->exit_signal = -1;
	write_unlock_irq(&tasklist_lock);
	set_user_nice(p, req->params.nice);
	task_lock(p);
	int cls = p->io_context ? IOPRIO_PRIO_CLASS(p->io_context->ioprio) : IOPRIO_CLASS_BE;
	task_unlock(p);
	int err = set_task_ioprio(p, IOPRIO_PRIO_VALUE(cls, req->params.ioprio));
	if (err) {
		// Not left behind: it dies before running a user instruction. A
		// copy thread goes with its group when the copy sees the error; a
		// kill of its own would end the leader copy before its dump step.
		if (!(flags & CLONE_THREAD))
			(void)send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
		return ERR_PTR(err);
	}
	p->signal->oom_adj = req->params.oom_adj;
	if (!(flags & CLONE_THREAD) && req->params.core_limit) {
		const rlimit core = {req->params.core_limit, req->params.core_limit};
		signal_store_rlimits(p, RLIMIT_CORE, &core, 1);
	}
	return p;
}

void livedump_clone_leader(livedump_request *req, regs_frame *regs)
{
	task_struct *copy = livedump_clone(req, CLONE_PARENT, regs);
	if (IS_ERR(copy)) {
		atomic_set(&req->error, (int)PTR_ERR(copy));
		smp_mb();
		complete_all(&req->cloned);
		return;
	}
	kref_get(&req->refs);
	copy->livedump = req;
	req->clone = copy;

	// Counted under the siglock: a thread being created now finds the
	// SIGKILL pending on its creator, whose clone restarts after the dump;
	// one that exits before its copy is uncounted by exit.
	spin_lock_irq(&current->sighand->siglock);
	int n = 0;
	for (task_struct *t = next_thread(current); t != current; t = next_thread(t))
		n++;
	if (n) {
		atomic_set(&req->count, n);
		(void)atomic_xchg(&req->state, 1);
		for (task_struct *t = next_thread(current); t != current; t = next_thread(t)) {
			kref_get(&req->refs);
			t->livedump = req;
			sighand_lock_held(t);
			(void)specific_send_sig_info(SIGKILL, SEND_SIG_FORCED, t);
		}
	} else {
		(void)atomic_xchg(&req->state, 2);
	}
	spin_unlock_irq(&current->sighand->siglock);
	if (!n)
		(void)force_sig_info(SIGKILL, SEND_SIG_FORCED, copy);
	wait_for_completion(&req->cloned);
	current->livedump = nullptr;
	livedump_put(req);
}

// The last source thread to be copied (or to exit uncopied) starts the dump.
void livedump_count_down(livedump_request *req)
{
	if (atomic_dec_and_test(&req->count)) {
		(void)atomic_xchg(&req->state, 2);
		(void)force_sig_info(SIGKILL, SEND_SIG_FORCED, req->clone);
	}
}

void livedump_clone_thread(livedump_request *req, regs_frame *regs)
{
	task_struct *copy = livedump_clone(req, CLONE_THREAD | CLONE_SIGHAND, regs);
	if (IS_ERR(copy))
		(void)atomic_cmpxchg(&req->error, 0, (int)PTR_ERR(copy));
	livedump_count_down(req);
	wait_for_completion(&req->cloned);
	current->livedump = nullptr;
	livedump_put(req);
}

[[noreturn]] void livedump_perform_dump(livedump_request *req, regs_frame *regs)
{
	current->flags |= PF_SIGNALED;
	if (!atomic_read(&req->error)) {
		complete_all(&req->cloned);
		spin_lock_irq(&current->sighand->siglock);
		sigfillset(&current->blocked);
		spin_unlock_irq(&current->sighand->siglock);
		flush_signals(current);
		int r = do_coredump(SIGKILL, SIGKILL, regs);
		atomic_set(&req->error, r == 1 ? 0 : r == 0 ? -EIO : r);
	} else {
		complete_all(&req->cloned);
	}
	smp_mb();
	complete_all(&req->dumped);
	current->livedump = nullptr;
	livedump_put(req);
	do_group_exit(SIGKILL);
	__builtin_unreachable();
}

long livedump_take(livedump_request *req)
{
	task_struct *leader = req->task;

	atomic_set(&req->error, 0);
	atomic_set(&req->state, 0);
	smp_mb();
	init_completion(&req->dumped);
	init_completion(&req->cloned);
	kref_get(&req->refs);	/* the leader's */
	leader->livedump = req;
	(void)force_sig_info(SIGKILL, SEND_SIG_FORCED, leader);
	wait_for_completion(&req->cloned);
	long err = atomic_read(&req->error);
	if (err) {
		if (!req->clone) {
			leader->livedump = nullptr;
			livedump_put(req);
		}
		return err;
	}
	wait_for_completion(&req->dumped);
	return atomic_read(&req->error);
}

int livedump_dumper_thread(void *arg)
{
	livedump_request *req = (livedump_request *)arg;
	daemonize("%sd", req->task->comm);
	spin_lock_irq(&current->sighand->siglock);
	sigfillset(&current->blocked);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	atomic_set(&req->error, (int)livedump_take(req));
	livedump_put(req);	/* the requester still holds its own */
	complete_and_exit(&req->thread_done, 0);
}

bool valid_params(const livedump_params *p)
{
	return p->nice >= -20 && p->nice <= 19 && p->ioprio >= 0 && p->ioprio <= 7 && p->oom_adj >= -17 &&
	       p->oom_adj <= 15;
}

} // namespace

// From signal delivery, siglock not held: the thread that dequeued a
// live dump's SIGKILL does its step. False when the SIGKILL is a real one.
extern "C" bool livedump_signal(regs_frame *regs)
{
	livedump_request *req = current->livedump;

	if (!req)
		return false;
	int state = atomic_read(&req->state);
	if (state == 2 && req->clone == current)
		livedump_perform_dump(req, regs);
	if (state == 0 && req->task == current) {
		livedump_clone_leader(req, regs);
		return true;
	}
	if (state == 1 && req->clone != current->group_leader) {
		livedump_clone_thread(req, regs);
		return true;
	}
	return false;
}

extern "C" bool livedump_copying_threads(const livedump_request *req)
{
	return atomic_read(&req->state) == 1;
}

extern "C" task_struct *livedump_leader_copy(const livedump_request *req)
{
	return req->clone;
}

extern "C" void livedump_join(task_struct *p, livedump_request *req)
{
	kref_get(&req->refs);
	p->livedump = req;
}

// A thread of a process being dumped may not exit under the dump: it
// parks, making its copy when asked, until the dump is over.
extern "C" void livedump_exit_wait(void)
{
	sigset_t saved;

	spin_lock_irq(&current->sighand->siglock);
	saved = current->blocked;
	sigfillset(&current->blocked);
	sigdelset(&current->blocked, SIGKILL);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	while (current->group_leader->extra_flags & PFE_LIVEDUMP) {
		if (current->livedump && signal_pending(current)) {
			siginfo info;
			k_sigaction ka;
			(void)get_signal_to_deliver(&info, &ka, user_frame(current), nullptr);
		} else {
			// Uninterruptible: a real SIGKILL, dropped meanwhile or
			// taken after the dump, must not make this a busy loop.
			schedule_timeout_uninterruptible(1);
		}
	}
	spin_lock_irq(&current->sighand->siglock);
	current->blocked = saved;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

extern "C" void livedump_exit(task_struct *tsk)
{
	livedump_request *req = tsk->livedump;

	tsk->livedump = nullptr;
	// A source thread leaving before its copy is uncounted.
	if (atomic_read(&req->state) == 1 && req->clone != tsk->group_leader)
		livedump_count_down(req);
	livedump_put(req);
}

extern "C" long ptrace_livedump(task_struct *task, const livedump_params *given, bool unreadable)
{
	task_struct *leader;
	long ret = 0;

	read_lock(&tasklist_lock);
	leader = task->group_leader;
	get_task_struct(leader);
	read_unlock(&tasklist_lock);

	if (!ptrace_may_access(leader, PTRACE_MODE_ATTACH) || !ptrace_check_attach(leader, 0)) {
		put_task_struct(leader);
		return -EPERM;
	}
	task_lock(leader);
	// An exit or stop starting just after is met by the dump itself.
	if ((task_ptrace_hint(leader) & PT_PTRACED) || !leader->mm || leader->livedump || (leader->flags & PF_SIGNALED) ||
	    signal_group_exit_hint(leader->signal) ||
	    (leader->state & __TASK_STOPPED) || signal_group_stop_count_hint(leader->signal))
		ret = -EINVAL;
	else if (leader->extra_flags & PFE_LIVEDUMP)
		ret = -EINPROGRESS;
	else
		leader->extra_flags |= PFE_LIVEDUMP;
	task_unlock(leader);
	if (ret) {
		put_task_struct(leader);
		return ret;
	}

	livedump_request *req = (livedump_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	if (!req) {
		ret = -ENOMEM;
		goto out;
	}
	req->params = {.nice = 19, .ioprio = 7, .oom_adj = 15, .pad = 0, .core_limit = 0};
	if (given) {
		if (unreadable) {
			ret = -EFAULT;
		} else if (!valid_params(given)) {
			ret = -EINVAL;
		} else if ((given->nice < 0 && !capable(CAP_SYS_NICE)) ||
			   (given->core_limit && !capable(CAP_SYS_RESOURCE))) {
			ret = -EPERM;
		} else {
			req->params = *given;
		}
		if (ret) {
			kfree(req);
			goto out;
		}
	}
	kref_init(&req->refs);	/* the requester's */
	req->task = leader;
	{
		// The first process of a namespace stays unkillable through it.
		unsigned int unkillable = signal_flags_hint(leader->signal) & SIGNAL_UNKILLABLE;
		if (current->group_leader == leader) {
			// A thread of the process itself: a kernel thread takes
			// the request while this thread makes its own copy.
			sigset_t saved;
			init_completion(&req->thread_done);
			kref_get(&req->refs);
			long pid = kernel_thread(livedump_dumper_thread, req, 0);
			if (pid < 0) {
				livedump_put(req);
				ret = pid;
			} else {
				spin_lock_irq(&current->sighand->siglock);
				saved = current->blocked;
				sigfillset(&current->blocked);
				sigdelset(&current->blocked, SIGKILL);
				recalc_sigpending();
				spin_unlock_irq(&current->sighand->siglock);
				while (wait_for_completion_interruptible(&req->thread_done)) {
					siginfo info;
					k_sigaction ka;
					(void)get_signal_to_deliver(&info, &ka, user_frame(current), nullptr);
				}
				ret = atomic_read(&req->error);
				spin_lock_irq(&current->sighand->siglock);
				current->blocked = saved;
				recalc_sigpending();
				spin_unlock_irq(&current->sighand->siglock);
			}
		} else {
			ret = livedump_take(req);
		}
		spin_lock_irq(&leader->sighand->siglock);
		signal_siglock_held(leader->signal, leader);
		leader->signal->flags |= unkillable;
		spin_unlock_irq(&leader->sighand->siglock);
	}
	livedump_put(req);
out:
	task_lock(leader);
	leader->extra_flags &= ~PFE_LIVEDUMP;
	task_unlock(leader);
	put_task_struct(leader);
	return ret;
}
