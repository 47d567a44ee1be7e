// The process tracer. A tracee stops in the traced state (signal
// delivery, system-call entry and exit, the option events); its tracer
// becomes its parent for wait, reads and writes its memory and registers
// while it is stopped, and resumes it with a signal of its choice.
#include "kernel/signal_internal.h"
#include "asm/thread_info.h"
#include "vorix/capability.h"
#include "vorix/cred.h"
#include "vorix/errno.h"
#include "vorix/livedump.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/pid.h"
#include "vorix/proc_fs.h"
#include "vorix/ptrace.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/smp_lock.h"
#include "vorix/spinlock.h"
#include "vorix/step.h"
#include "vorix/string.h"
#include "vorix/syscalls.h"
#include "vorix/uaccess.h"
#include "vorix/bug.h"

extern "C" {
int copy_siginfo_to_user32(void *uto, const siginfo *from);
int copy_siginfo_from_user32(siginfo *to, const void *ufrom);
}

static inline bool task_is_traced(const task_struct *t) { return (t->state & __TASK_TRACED) != 0; }
static inline bool task_is_stopped(const task_struct *t) { return (t->state & __TASK_STOPPED) != 0; }

extern "C" {

// The callers here hold tasklist_lock for writing. real_parent is not touched, so __ptrace_unlink
// can restore parent from it. A child sits on one tracer's list at most.
void __ptrace_link(task_struct *child, task_struct *new_parent)
{
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
}

void __ptrace_unlink(task_struct *child)
{
	BUG_ON(!child->ptrace);
	child->ptrace = 0;
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);
	if (child->exit_state || !child->sighand)
		return;
	// A tracee left in its trace stop rejoins the group stop or runs.
	spin_lock(&child->sighand->siglock);
	if (task_is_traced(child)) {
		if (child->signal->flags & SIGNAL_STOP_STOPPED)
			__set_task_state(child, TASK_STOPPED);
		else
			signal_wake_up(child, 1);
	}
	spin_unlock(&child->sighand->siglock);
}

// Clears the stepping and system-call modes that ptrace_resume may have set, so the task does not
// go on trapping without a tracer.
void ptrace_disable(task_struct *child)
{
	user_disable_single_step(child);
	clear_tsk_thread_flag(child, THR_SYSCALL_EMU);
	clear_tsk_thread_flag(child, THR_SYSCALL_TRACE);
}
}

static bool ignoring_children(sighand_struct *sigh)
{
	bool ign;
	spin_lock(&sigh->siglock);
	// Signal numbers start at 1, so the table is indexed by number less one. Either setting means
	// that ended children are reaped without a wait.
	ign = sigh->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
	      (sigh->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT);
	spin_unlock(&sigh->siglock);
	return ign;
}

// Task-list lock held for writing. True when the caller must release the
// tracee: a zombie nobody else will wait for.
static bool __ptrace_detach(task_struct *tracer, task_struct *p)
{
	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	// For a zombie with no other threads left, a real parent outside the tracer's group is
	// notified now that the child is its own again. If the tracer's group is the real parent, the
	// zombie stays for its wait, unless the group ignores its children: then exit_signal becomes
	// -1 and the zombie goes straight to EXIT_DEAD.
	if (p->exit_signal != -1 && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer)) {
			(void)do_notify_parent(p, p->exit_signal);
		} else if (ignoring_children(tracer->sighand)) {
			__wake_up_parent(p, tracer);
			p->exit_signal = -1;
		}
	}
	if (p->exit_signal == -1) {
		p->exit_state = EXIT_DEAD;
		return true;
	}
	return false;
}

static int ptrace_traceme(void)
{
	int ret = -EPERM;

	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = security_ptrace_traceme(current->parent);
		// A parent already on its way out would never wait for us:
		// the call succeeds and nothing is traced.
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			__ptrace_link(current, current->real_parent);
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

static int ptrace_attach(task_struct *task)
{
	int ret;

	if (unlikely(task->flags & PF_KTHREAD) || !task->mm)
		return -EPERM;
	if (same_thread_group(task, current))
		return -EPERM;
	// Held from the permission check to the link, so that an exec can't change the credentials in
	// between. If a signal interrupts the wait, -ERESTARTNOINTR has the system call run again.
	if (mutex_lock_interruptible(&task->cred_guard_mutex))
		return -ERESTARTNOINTR;
	ret = -EPERM;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH))
		goto out;
	{
		unsigned int flags = PT_PTRACED | (capable(CAP_SYS_PTRACE) ? PT_PTRACE_CAP : 0);

		write_lock_irq(&tasklist_lock);
		// Tested under the lock, because another tracer may have attached or the task may have
		// exited since the lookup; ret is then still -EPERM. The SIGSTOP is sent but not waited
		// for, so the tracer has to wait for the stop itself.
		if (!task->exit_state && !task->ptrace) {
			task->ptrace = flags;
			__ptrace_link(task, current);
			(void)send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);
			ret = 0;
		}
		write_unlock_irq(&tasklist_lock);
	}
out:
	mutex_unlock(&task->cred_guard_mutex);
	return ret;
}

// The child must be traced by the caller and, unless kill is set, stopped. Both failures give
// -ESRCH.
extern "C" int ptrace_check_attach(task_struct *child, int kill)
{
	int ret = -ESRCH;

	read_lock(&tasklist_lock);
	if ((child->ptrace & PT_PTRACED) && child->parent == current) {
		ret = 0;
		spin_lock_irq(&child->sighand->siglock);
		// A group stop counts: the tracer takes it over as a trace stop.
		if (task_is_stopped(child))
			child->state = TASK_TRACED;
		else if (!task_is_traced(child) && !kill)
			ret = -ESRCH;
		spin_unlock_irq(&child->sighand->siglock);
	}
	read_unlock(&tasklist_lock);
	// Called after the locks are dropped because it may wait. A child is marked traced before it
	// has left its processor, and its saved registers are complete only after that switch.
	if (!ret && !kill && !wait_task_inactive(child, TASK_TRACED))
		ret = -ESRCH;
	return ret;
}

static int ptrace_detach(task_struct *child, unsigned long data)
{
	bool dead = false;

	if (!valid_signal(data))
		return -EIO;
	ptrace_disable(child);
	write_lock_irq(&tasklist_lock);
	if (child->ptrace) {
		// Stored before the unlink, which may wake the child: this is the signal it resumes with,
		// 0 for none.
		child->exit_code = (int)data;
		dead = __ptrace_detach(current, child);
	}
	write_unlock_irq(&tasklist_lock);
	if (dead)
		release_task(child);
	return 0;
}

extern "C" void exit_ptrace(task_struct *tracer)
{
	task_struct *p, *n;
	LIST_HEAD(dead);

	if (likely(list_empty(&tracer->ptraced)))
		return;
	write_lock_irq(&tasklist_lock);
	// The safe form is needed because __ptrace_detach takes p off this list. That leaves
	// ptrace_entry free to gather the dead on a private list, and they are released once
	// tasklist_lock has been dropped.
	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		ptrace_disable(p);
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, &dead);
	}
	write_unlock_irq(&tasklist_lock);
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

// Option bit 0x2, for example, becomes 0x2 << 3 = 0x10 in child->ptrace. Bits outside
// PTRACE_O_MASK give -EINVAL, but the known ones have been applied by then.
static int ptrace_setoptions(task_struct *child, unsigned long data)
{
	unsigned int bits = 0;

	if (data & PTRACE_O_TRACESYSGOOD)
		bits |= PT_TRACESYSGOOD;
	// The other options sit three bits up, one event bit each.
	bits |= (unsigned int)(data & (PTRACE_O_MASK & ~PTRACE_O_TRACESYSGOOD)) << 3;
	child->ptrace = (child->ptrace & ~PT_TRACE_MASK) | bits;
	return (data & ~(unsigned long)PTRACE_O_MASK) ? -EINVAL : 0;
}

// The stop's signal record lives on the tracee's stack while it is traced.
static int ptrace_rw_siginfo(task_struct *child, siginfo *info, bool write)
{
	unsigned long flags;
	int ret = -ESRCH;
	// Under this lock only the kernel copy in info is used, since touching user memory may fault
	// and sleep; the callers move it to or from user space. -ESRCH means the child's signal
	// handling is gone, -EINVAL that it has no signal record at present.
	sighand_struct *sh = lock_task_sighand(child, &flags);

	if (!sh)
		return ret;
	if (child->last_siginfo) {
		if (write)
			memcpy(child->last_siginfo, info, sizeof(*info));
		else
			memcpy(info, child->last_siginfo, sizeof(*info));
		ret = 0;
	} else {
		ret = -EINVAL;
	}
	unlock_task_sighand(child, &flags);
	return ret;
}

// Both thread flags and the step mode are set or cleared on each accepted call, so nothing carries
// over from the request before. PTRACE_SYSEMU_SINGLESTEP, for example, sets THR_SYSCALL_EMU,
// clears THR_SYSCALL_TRACE and turns single step on. Bad signals and unknown requests return
// before the child is changed.
static int ptrace_resume(task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;
	switch (request) {
	case PTRACE_CONT: case PTRACE_SYSCALL: case PTRACE_SINGLESTEP: case PTRACE_SINGLEBLOCK:
	case PTRACE_SYSEMU: case PTRACE_SYSEMU_SINGLESTEP:
		break;
	default:
		return -EIO;
	}
	if (request == PTRACE_SYSCALL)
		set_tsk_thread_flag(child, THR_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, THR_SYSCALL_TRACE);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		set_tsk_thread_flag(child, THR_SYSCALL_EMU);
	else
		clear_tsk_thread_flag(child, THR_SYSCALL_EMU);
	if (request == PTRACE_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);
	// Must be in place before the wake-up, as the child may run at once.
	child->exit_code = (int)data;
	(void)wake_up_state(child, __TASK_TRACED);
	return 0;
}

// Goes through a 128-byte stack buffer, so 300 bytes move as 128 + 128 + 44. If the second piece
// can't be read at all, the result is the 128 already copied; -EIO means nothing was. A fault on
// the caller's buffer gives -EFAULT whatever went before.
extern "C" int ptrace_readdata(task_struct *tsk, unsigned long src, char *dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int retval = access_process_vm(tsk, src, buf, this_len, 0);
		if (!retval) {
			if (copied)
				break;
			return -EIO;
		}
		if (copy_to_user(dst, buf, (unsigned long)retval))
			return -EFAULT;
		copied += retval;
		src += (unsigned long)retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

extern "C" int ptrace_writedata(task_struct *tsk, char *src, unsigned long dst, int len)
{
	int copied = 0;

	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		// On a fault here, earlier pieces have already been written to the tracee.
		if (copy_from_user(buf, src, (unsigned long)this_len))
			return -EFAULT;
		int retval = access_process_vm(tsk, dst, buf, this_len, 1);
		if (!retval) {
			if (copied)
				break;
			return -EIO;
		}
		copied += retval;
		src += retval;
		dst += (unsigned long)retval;
		len -= retval;
	}
	return copied;
}

extern "C" long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	siginfo info;
	unsigned long word;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		if (access_process_vm(child, addr, &word, sizeof(word), 0) != sizeof(word))
			return -EIO;
		// The word goes to the user address in data and is not the call's result, so it can't be
		// mistaken for an error code.
		return put_user(word, (unsigned long *)data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return access_process_vm(child, addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user(child->ptrace_message, (unsigned long *)data);
	case PTRACE_GETSIGINFO: {
		int ret = ptrace_rw_siginfo(child, &info, false);
		if (!ret)
			ret = copy_siginfo_to_user((siginfo *)data, &info);
		return ret;
	}
	case PTRACE_SETSIGINFO:
		if (copy_from_user(&info, (const void *)data, sizeof(info)))
			return -EFAULT;
		return ptrace_rw_siginfo(child, &info, true);
	case PTRACE_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_KILL:
		if (child->exit_state)
			return 0;
		if (task_is_traced(child))
			(void)ptrace_resume(child, PTRACE_CONT, SIGKILL);
		// An event stop does not look at the resume signal: the kill
		// itself ends it.
		(void)send_sig_info(SIGKILL, SEND_SIG_PRIV, child);
		return 0;
	default:
		return ptrace_resume(child, request, data);
	}
}

// Handles requests whose user data differs in size or layout for a 32-bit caller. A peek passed on
// to ptrace_request would store a full unsigned long where the caller has room for 4 bytes.
// Requests such as detach carry plain numbers in data and can go on unchanged.
extern "C" long compat_ptrace_request(task_struct *child, long request, u32 addr, u32 data)
{
	siginfo info;
	u32 word;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		if (access_process_vm(child, addr, &word, sizeof(word), 0) != sizeof(word))
			return -EIO;
		return put_user(word, (u32 *)(unsigned long)data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return access_process_vm(child, addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
	case PTRACE_GETEVENTMSG:
		return put_user((u32)child->ptrace_message, (u32 *)(unsigned long)data);
	case PTRACE_GETSIGINFO: {
		int ret = ptrace_rw_siginfo(child, &info, false);
		if (!ret)
			ret = copy_siginfo_to_user32((void *)(unsigned long)data, &info);
		return ret;
	}
	case PTRACE_SETSIGINFO:
		// Cleared first, so that fields the 32-bit conversion may not fill reach the tracee as
		// zero and not as old stack contents.
		memset(&info, 0, sizeof(info));
		if (copy_siginfo_from_user32(&info, (const void *)(unsigned long)data))
			return -EFAULT;
		return ptrace_rw_siginfo(child, &info, true);
	default:
		return ptrace_request(child, request, addr, data);
	}
}

static long do_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data, bool compat)
{
	task_struct *child;
	long ret;

	if (request == PTRACE_TRACEME)
		return ptrace_traceme();
	rcu_read_lock();
	child = find_task_by_vpid((int)pid);
	// Taken before the RCU section ends, so child stays valid through the request, even when
	// PTRACE_DETACH releases the task. put_task_struct at the end balances it.
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	if (!child)
		return -ESRCH;
	lock_kernel();
	if (request == PTRACE_LIVEDUMP) {
		livedump_params params;
		ret = 0;
		if (compat && data) {
			compat_livedump_params c;
			if (copy_from_user(&c, (const void *)data, sizeof(c)))
				ret = -EFAULT;
			params = {.nice = c.nice, .ioprio = c.ioprio, .oom_adj = c.oom_adj, .pad = 0,
				  .core_limit = c.core_limit};
		} else if (data && copy_from_user(&params, (const void *)data, sizeof(params))) {
			ret = -EFAULT;
		}
		if (!ret)
			ret = ptrace_livedump(child, data ? &params : nullptr);
	} else if (request == PTRACE_ATTACH) {
		ret = ptrace_attach(child);
	} else {
		// Attach is dealt with before this point because the check demands a child that the caller
		// already traces.
		ret = ptrace_check_attach(child, request == PTRACE_KILL);
		if (!ret)
			ret = compat ? compat_arch_ptrace(child, request, (u32)addr, (u32)data)
				     : arch_ptrace(child, request, addr, data);
	}
	unlock_kernel();
	put_task_struct(child);
	return ret;
}

extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	return do_sys_ptrace(request, pid, addr, data, false);
}

extern "C" long compat_sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	// Signed values are sign-extended and addresses zero-extended: 0xffffffff as pid becomes -1,
	// while 0xfffff000 as addr keeps its value.
	return do_sys_ptrace((long)(int)request, (long)(int)pid, (u32)addr, (u32)data, true);
}

extern "C" void ptrace_event(int event, unsigned long message)
{
	// Event 1 tests PT_TRACE_FORK itself and event 3 the bit two places above, so event numbers
	// and option bits must keep the same order. The stop code carries the event above the signal:
	// event 3 with SIGTRAP at 5 gives 0x305. The message is stored before the stop, during which
	// the tracer can fetch it with PTRACE_GETEVENTMSG.
	if (!(current->ptrace & PT_PTRACED) || !(current->ptrace & (PT_TRACE_FORK << (event - 1))))
		return;
	current->ptrace_message = message;
	ptrace_notify((event << 8) | SIGTRAP);
}

extern "C" void ptrace_report_exec(void)
{
	if (!(current->ptrace & PT_PTRACED))
		return;
	// With the option the task enters an event stop right here; without it an ordinary SIGTRAP is
	// sent, which carries no event number.
	if (current->ptrace & PT_TRACE_EXEC)
		ptrace_notify((PTRACE_EVENT_EXEC << 8) | SIGTRAP);
	else
		(void)send_sig(SIGTRAP, current, 0);
}
