// Signal queues on the running thread: arrival order and merging, the
// per-user queue limit, the pending flag against the blocked set, and the
// job-control bookkeeping at send time. Every test blocks all signals
// first so that nothing is delivered, and leaves the thread as it was.
// Last, an exit that faults while exiting.
#include "asm/processor.h"
#include "kernel/kexec/livedump_internal.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/cred.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {

struct saved_signal_state {
	sigset_t blocked;
	k_sigaction action[_NSIG];
	unsigned int flags;
	rlimit sigpending_limit;
};

void block_everything(saved_signal_state *s)
{
	task_struct *t = current;
	spin_lock_irq(&t->sighand->siglock);
	s->blocked = t->blocked;
	memcpy(s->action, t->sighand->action, sizeof(s->action));
	s->flags = t->signal->flags;
	s->sigpending_limit = t->signal->rlim[RLIMIT_SIGPENDING];
	sigfillset(&t->blocked);
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	flush_signals(t);
}

void restore(const saved_signal_state *s)
{
	task_struct *t = current;
	flush_signals(t);
	spin_lock_irq(&t->sighand->siglock);
	memcpy(t->sighand->action, s->action, sizeof(s->action));
	t->signal->flags = s->flags;
	t->signal->rlim[RLIMIT_SIGPENDING] = s->sigpending_limit;
	t->blocked = s->blocked;
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
}

siginfo queued_record(int sig, int value)
{
	siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.si_pid = 4242;
	info.si_int = value;
	return info;
}

// Dequeues one signal of any number.
int take(siginfo *info)
{
	sigset_t none;
	sigemptyset(&none);
	spin_lock_irq(&current->sighand->siglock);
	int sig = dequeue_signal(current, &none, info);
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

bool pending_on_self(int sig)
{
	return sigismember(&current->pending.signal, sig) ||
	       sigismember(&current->signal->shared_pending.signal, sig);
}

} // namespace

KTEST(signal_queue_order_and_merging)
{
	saved_signal_state saved;
	block_everything(&saved);

	// Two SIGUSR1 merge into one; real-time signals queue every
	// instance in arrival order; the lowest number comes out first.
	const struct {
		int sig, value;
	} sends[] = {
		{SIGRTMIN + 1, 1}, {SIGUSR1, 10}, {SIGRTMIN + 1, 2}, {SIGUSR1, 11}, {SIGRTMIN + 1, 3},
		{SIGRTMIN, 7},
	};
	for (const auto &s : sends) {
		siginfo info = queued_record(s.sig, s.value);
		KEXPECT(send_sig_info(s.sig, &info, current) == 0);
	}
	KEXPECT(!signal_pending(current));

	const struct {
		int sig, value;
	} want[] = {
		{SIGUSR1, 10}, {SIGRTMIN, 7}, {SIGRTMIN + 1, 1}, {SIGRTMIN + 1, 2}, {SIGRTMIN + 1, 3},
	};
	for (const auto &w : want) {
		siginfo info;
		KEXPECT(take(&info) == w.sig);
		KEXPECT(info.si_signo == w.sig && info.si_code == SI_QUEUE);
		KEXPECT(info.si_int == w.value);
		// The boot task has no pid of its own: its records lose the pid.
		KEXPECT(info.si_pid == (task_pid_vnr(current) > 0 ? 4242 : 0));
	}
	siginfo info;
	KEXPECT(take(&info) == 0);
	KEXPECT(!pending_on_self(SIGRTMIN + 1) && !pending_on_self(SIGUSR1));

	// A kernel sender's record names no process.
	KEXPECT(send_sig(SIGUSR2, current, 1) == 0);
	KEXPECT(take(&info) == SIGUSR2);
	KEXPECT(info.si_code == SI_KERNEL && info.si_pid == 0);
	restore(&saved);
}

KTEST(signal_queue_limit)
{
	const cred *c = current->real_cred;
	if (!c || !c->user) {
		KEXPECT(c && c->user);	// every task is charged to a user
		return;
	}
	saved_signal_state saved;
	block_everything(&saved);
	// Nothing more may be charged to the user.
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;

	// A real-time signal with its own record fails; without a record it
	// still arrives, bare; standard signals always arrive, and with
	// their record when the kernel or kill made it.
	siginfo rt = queued_record(SIGRTMIN + 2, 5);
	KEXPECT(send_sig_info(SIGRTMIN + 2, &rt, current) == -EAGAIN);
	KEXPECT(!pending_on_self(SIGRTMIN + 2));

	KEXPECT(send_sig_info(SIGRTMIN + 3, SEND_SIG_NOINFO, current) == 0);
	siginfo std_queued = queued_record(SIGUSR1, 6);
	KEXPECT(send_sig_info(SIGUSR1, &std_queued, current) == 0);
	KEXPECT(send_sig_info(SIGUSR2, SEND_SIG_NOINFO, current) == 0);

	siginfo info;
	KEXPECT(take(&info) == SIGUSR1);
	KEXPECT(info.si_code == SI_USER && info.si_int == 0);	// record lost
	KEXPECT(take(&info) == SIGUSR2);
	KEXPECT(info.si_code == SI_USER);
	KEXPECT(info.si_pid == task_tgid_nr_ns(current, task_active_pid_ns(current)));
	KEXPECT(take(&info) == SIGRTMIN + 3);
	KEXPECT(info.si_code == SI_USER && info.si_pid == 0);	// bare
	KEXPECT(take(&info) == 0);
	restore(&saved);
}

KTEST(signal_pending_follows_blocked_set)
{
	saved_signal_state saved;
	block_everything(&saved);

	KEXPECT(send_sig(SIGUSR2, current, 1) == 0);
	KEXPECT(!signal_pending(current));

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	KEXPECT(sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0);
	KEXPECT(signal_pending(current));
	KEXPECT(sigprocmask(SIG_BLOCK, &set, nullptr) == 0);
	KEXPECT(!signal_pending(current));
	KEXPECT(sigprocmask(3, &set, nullptr) == -EINVAL);
	KEXPECT(sigismember(&current->blocked, SIGUSR2));

	// An ignored signal that is not blocked is dropped at send time; a
	// blocked one stays pending.
	current->sighand->action[SIGURG - 1].sa_handler = SIG_IGN;
	KEXPECT(send_sig(SIGURG, current, 1) == 0);
	KEXPECT(pending_on_self(SIGURG));
	flush_signals(current);
	sigemptyset(&set);
	sigaddset(&set, SIGURG);
	KEXPECT(sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0);
	KEXPECT(send_sig(SIGURG, current, 1) == 0);
	KEXPECT(!pending_on_self(SIGURG));

	// Setting a pending signal to "ignore" discards it.
	KEXPECT(send_sig(SIGUSR1, current, 1) == 0);
	k_sigaction ign = {};
	ign.sa_handler = SIG_IGN;
	KEXPECT(do_sigaction(SIGUSR1, &ign, nullptr) == 0);
	KEXPECT(!pending_on_self(SIGUSR1));
	KEXPECT(do_sigaction(SIGKILL, &ign, nullptr) == -EINVAL);
	KEXPECT(do_sigaction(SIGSTOP, nullptr, &ign) == 0);
	restore(&saved);
}

KTEST(signal_job_control_bookkeeping)
{
	saved_signal_state saved;
	block_everything(&saved);
	signal_struct *sig = current->signal;

	// A stop signal cancels a pending SIGCONT and the other way round.
	KEXPECT(send_sig(SIGCONT, current, 1) == 0);
	KEXPECT(send_sig(SIGTSTP, current, 1) == 0);
	KEXPECT(!pending_on_self(SIGCONT) && pending_on_self(SIGTSTP));
	KEXPECT(send_sig(SIGCONT, current, 1) == 0);
	KEXPECT(pending_on_self(SIGCONT) && !pending_on_self(SIGTSTP));
	flush_signals(current);

	// SIGCONT to a stopped process leaves the report for the first thread
	// back; a stop in progress is cancelled and reported as a stop.
	const struct {
		unsigned int flags;
		int stop_count;
		unsigned int want;
	} cases[] = {
		{SIGNAL_STOP_STOPPED, 0, SIGNAL_CLD_CONTINUED | SIGNAL_STOP_CONTINUED},
		{0, 1, SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED},
		{SIGNAL_STOP_DEQUEUED, 0, 0},
	};
	for (const auto &c : cases) {
		spin_lock_irq(&current->sighand->siglock);
		sig->flags = c.flags;
		sig->group_stop_count = c.stop_count;
		sig->group_exit_code = SIGTSTP;
		spin_unlock_irq(&current->sighand->siglock);
		KEXPECT(send_sig(SIGCONT, current, 1) == 0);
		spin_lock_irq(&current->sighand->siglock);
		KEXPECT(sig->flags == c.want);
		KEXPECT(sig->group_stop_count == 0);
		if (c.want)
			KEXPECT(sig->group_exit_code == 0);
		sig->group_stop_count = 0;
		spin_unlock_irq(&current->sighand->siglock);
		flush_signals(current);
	}
	restore(&saved);
}

// The first thread back after a SIGCONT tells the parent what the continue
// found: a completed stop is reported continued, a stop still in progress
// is reported stopped. The process reports to itself here, with every
// signal blocked, so that the parent's SIGCHLD can be read off the queue.
KTEST(signal_continue_reports_to_parent)
{
	saved_signal_state saved;
	block_everything(&saved);
	signal_struct *sig = current->signal;
	task_struct *leader = current->group_leader;

	// A kernel thread ignores SIGCHLD, which would silence the report.
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGCHLD - 1].sa_handler = SIG_DFL;
	current->sighand->action[SIGCHLD - 1].sa_flags = 0;
	spin_unlock_irq(&current->sighand->siglock);
	write_lock_irq(&tasklist_lock);
	task_struct *real_parent = leader->real_parent;
	leader->real_parent = current;
	write_unlock_irq(&tasklist_lock);

	const struct {
		unsigned int flags;
		int stop_count;
		int code, status;
	} cases[] = {
		{SIGNAL_STOP_STOPPED, 0, CLD_CONTINUED, SIGCONT},
		{0, 1, CLD_STOPPED, 0},
	};
	for (const auto &c : cases) {
		spin_lock_irq(&current->sighand->siglock);
		sig->flags = c.flags;
		sig->group_stop_count = c.stop_count;
		sig->group_exit_code = SIGSTOP;
		spin_unlock_irq(&current->sighand->siglock);
		KEXPECT(send_sig(SIGCONT, current, 1) == 0);

		siginfo info = {};
		k_sigaction ka = {};
		KEXPECT(get_signal_to_deliver(&info, &ka, nullptr, nullptr) == 0);
		spin_lock_irq(&current->sighand->siglock);
		KEXPECT(!(sig->flags & SIGNAL_CLD_MASK));
		spin_unlock_irq(&current->sighand->siglock);
		// The private SIGCONT comes out before the group's SIGCHLD.
		KEXPECT(take(&info) == SIGCONT);
		KEXPECT(take(&info) == SIGCHLD);
		KEXPECT(info.si_code == c.code);
		KEXPECT(info.si_status == c.status);
		flush_signals(current);
	}

	write_lock_irq(&tasklist_lock);
	leader->real_parent = real_parent;
	write_unlock_irq(&tasklist_lock);
	restore(&saved);
}

// A kernel thread's own handling: allow takes the signal out of the
// blocked set, disallow ignores it, and numbers outside 1..64 are refused
// before they index the handler table.
KTEST(signal_allow_disallow)
{
	saved_signal_state saved;
	block_everything(&saved);
	static const int bad_numbers[] = {0, -1, _NSIG + 1, 1000};
	for (int bad : bad_numbers) {
		KEXPECT(allow_signal(bad) == -EINVAL);
		KEXPECT(disallow_signal(bad) == -EINVAL);
	}
	KEXPECT(allow_signal(_NSIG) == 0);
	KEXPECT(allow_signal(SIGUSR1) == 0);
	KEXPECT(!sigismember(&current->blocked, SIGUSR1));
	KEXPECT(current->sighand->action[SIGUSR1 - 1].sa_handler == SIG_KTHREAD);
	KEXPECT(disallow_signal(SIGUSR1) == 0);
	KEXPECT(current->sighand->action[SIGUSR1 - 1].sa_handler == SIG_IGN);

	// A signal queued before the disallow is still the one queued: a
	// second send after a new allow merges with it.
	siginfo first = queued_record(SIGUSR1, 1), second = queued_record(SIGUSR1, 2);
	KEXPECT(allow_signal(SIGUSR1) == 0);
	KEXPECT(send_sig_info(SIGUSR1, &first, current) == 0);
	KEXPECT(disallow_signal(SIGUSR1) == 0);
	KEXPECT(pending_on_self(SIGUSR1));
	KEXPECT(allow_signal(SIGUSR1) == 0);
	KEXPECT(send_sig_info(SIGUSR1, &second, current) == 0);
	siginfo info;
	KEXPECT(take(&info) == SIGUSR1 && info.si_int == 1);
	KEXPECT(take(&info) == 0);
	restore(&saved);
}

// While a process is live-dumped it takes SIGKILL only as the steps of the
// dump: at its leader, and at a thread while the threads copy themselves.
// A thread whose copy is made keeps its request until the source may run
// on; a kill reaching it then would end the source after the dump.
KTEST(signal_live_dump_lets_only_its_kills_through)
{
	saved_signal_state saved;
	block_everything(&saved);
	task_struct *self = current;
	task_struct *leader = (task_struct *)kzalloc(sizeof(*leader), GFP_KERNEL);
	livedump_request *req = (livedump_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	KEXPECT(leader && req);
	if (!leader || !req) {
		kfree(req);
		kfree(leader);
		restore(&saved);
		return;
	}
	leader->extra_flags = PFE_LIVEDUMP;
	task_struct *const own_leader = self->group_leader;
	const unsigned int own_extra = self->extra_flags;

	const struct {
		bool is_leader, has_request;
		int state, sig;
		bool taken;
	} cases[] = {
		{true, true, 0, SIGKILL, true},	   {true, true, 0, SIGTERM, false},
		{false, true, 1, SIGKILL, true},   {false, true, 1, SIGUSR1, false},
		{false, true, 2, SIGKILL, false},  {false, true, 0, SIGKILL, false},
		{false, false, 0, SIGKILL, false},
	};
	for (const auto &c : cases) {
		if (c.is_leader) {
			self->group_leader = self;
			self->extra_flags = own_extra | PFE_LIVEDUMP;
		} else {
			self->group_leader = leader;
		}
		atomic_set(&req->state, c.state);
		self->livedump = c.has_request ? req : nullptr;
		KEXPECT(send_sig_info(c.sig, SEND_SIG_FORCED, self) == 0);
		const bool taken = pending_on_self(c.sig);
		if (taken != c.taken)
			printk("ktest: live dump: signal %d to %s in state %d %s\n", c.sig,
			       c.is_leader ? "the leader" : "a thread", c.state, taken ? "let through" : "dropped");
		KEXPECT(taken == c.taken);
		self->livedump = nullptr;
		self->group_leader = own_leader;
		self->extra_flags = own_extra;
		flush_signals(self);
	}
	kfree(req);
	kfree(leader);
	restore(&saved);
}

namespace {
// A store of another process's CPU limit, made from another processor
// once told to.
struct limit_storer {
	task_struct *target;
	rlimit want;
	int go;
	completion done;
};

int store_when_told(void *data)
{
	auto *s = (limit_storer *)data;
	while (!READ_ONCE(s->go))
		cpu_relax();
	signal_store_rlimits(s->target, RLIMIT_CPU, &s->want, 1);
	complete(&s->done);
	return 0;
}
} // namespace

// A limit store waits for the siglock, under which the CPU-time checks
// raise the soft CPU limit from the tick: one landing between their read
// and their write would be undone by it.
KTEST_THREADED(rlimit_store_waits_for_the_siglock)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	task_struct *t = current;
	static limit_storer s;
	s.target = t;
	s.want = {7, 9};
	s.go = 0;
	init_completion(&s.done);
	spin_lock_irq(&t->sighand->siglock);
	const rlimit saved = t->signal->rlim[RLIMIT_CPU];
	spin_unlock_irq(&t->sighand->siglock);

	task_struct *k = kthread_create(store_when_told, &s, "kt-rlimit");
	KEXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	preempt_disable();
	unsigned int other = 0;
	while (other == (unsigned int)raw_smp_processor_id() || !cpu_online(other))
		other++;
	kthread_bind(k, other);
	wake_up_process(k);
	spin_lock_irq(&t->sighand->siglock);
	WRITE_ONCE(s.go, 1);
	mdelay(20);	/* the store is waiting by now */
	// The tick's raise: read, then write back one more.
	unsigned long cur = READ_ONCE(t->signal->rlim[RLIMIT_CPU].rlim_cur);
	KEXPECT(cur == saved.rlim_cur);
	WRITE_ONCE(t->signal->rlim[RLIMIT_CPU].rlim_cur, cur + 1);
	spin_unlock_irq(&t->sighand->siglock);
	preempt_enable();
	wait_for_completion(&s.done);
	KEXPECT(READ_ONCE(t->signal->rlim[RLIMIT_CPU].rlim_cur) == 7);
	KEXPECT(READ_ONCE(t->signal->rlim[RLIMIT_CPU].rlim_max) == 9);
	signal_store_rlimits(t, RLIMIT_CPU, &saved, 1);
}

namespace {
int exit_while_exiting(void *data)
{
	// Kept off the hung-task report: this thread never leaves.
	current->flags |= PF_EXITING | PF_FREEZER_SKIP;
	do_exit(0);
}
} // namespace

// A task that faults while it exits is parked for good: a wake-up does
// not take it through the exit a second time.
KTEST_THREADED(exit_recursive_fault_stays_parked)
{
	task_struct *k = kthread_create(exit_while_exiting, nullptr, "kt-reexit");
	KEXPECT(!IS_ERR(k));
	if (IS_ERR(k))
		return;
	get_task_struct(k);
	wake_up_process(k);
	for (int i = 0; i < 500 && !(READ_ONCE(k->flags) & PF_EXITPIDONE); i++)
		msleep(2);
	msleep(10);
	KEXPECT(READ_ONCE(k->state) == TASK_UNINTERRUPTIBLE);
	wake_up_process(k);
	msleep(50);
	KEXPECT(READ_ONCE(k->state) == TASK_UNINTERRUPTIBLE);
	KEXPECT(READ_ONCE(k->exit_state) == 0);
	// The reference is kept: the task is never released.
}
