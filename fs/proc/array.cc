// The "stat", "status" and "statm" files of process and thread
// directories: the values are gathered here, the texts are proc_text.cc's.
#include "vorix/cpuset.h"
#include "fs/proc/internal.h"
#include "fs/proc/proc_text.h"
#include "vorix/binfmts.h"
#include "vorix/cred.h"
#include "vorix/fdtable.h"
#include "vorix/freezer.h"
#include "vorix/mm.h"
#include "vorix/memory_model.h"
#include "asm/pgtable_64_types.h"
#include "vorix/pid.h"
#include "vorix/resource.h"
#include "vorix/seq_file.h"
#include "vorix/signal.h"
#include "vorix/string.h"
#include "vorix/tty.h"
#include "vorix/utrace.h"
#include "asm/ptrace.h"

extern "C" {
int task_nice(const task_struct *p);
int task_prio(const task_struct *p);
}

// Divides by 10 and rounds down, so 1239 becomes 123 and anything under 10 becomes 0.
static unsigned long jiffies_to_clock(unsigned long j) { return j / (1000 / 100); }

// Resident size in pages. The two counters are read one after the other, so the sum can mix two
// moments while the process is faulting.
static unsigned long mm_rss(mm_struct *mm)
{
	return (unsigned long)(atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss));
}

// All results are in pages. The text range is widened to whole pages: with 4 KiB pages, code from
// 0x400100 to 0x402010 counts as 0x400000 to 0x403000, which is 3 pages. The data figure still
// includes the stack, unlike VmData in task_mem.
static unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
				unsigned long *resident)
{
	*shared = (unsigned long)atomic64_read(&mm->file_rss);
	*text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	// One snapshot feeds both the total and the subtraction, so the two figures belong together.
	mm_vm_counts vm = mm_vm_counts_snapshot(mm);
	*data = vm.total - vm.shared;
	*resident = *shared + (unsigned long)atomic64_read(&mm->anon_rss);
	return vm.total;
}

static void task_mem(seq_file *m, mm_struct *mm)
{
	// These counts are in pages and are shifted to kB when printed; text is the exception, being a
	// byte range shifted straight to kB.
	mm_vm_counts vm = mm_vm_counts_snapshot(mm);
	unsigned long hiwater_vm = mm_hiwater_vm_snapshot(mm);
	// The stored peak can lag behind the present size, so the larger of the two is shown; the
	// resident peak below is treated the same way.
	hiwater_vm = vm.total > hiwater_vm ? vm.total : hiwater_vm;
	unsigned long rss = mm_rss(mm);
	unsigned long hiwater_rss = mm_hiwater_rss_snapshot(mm);
	hiwater_rss = rss > hiwater_rss ? rss : hiwater_rss;
	unsigned long data = vm.total - vm.shared - vm.stack;
	unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
	unsigned long exec = vm.exec << (PAGE_SHIFT - 10);
	// The text's last page may be shared with data and not executable.
	unsigned long lib = exec > text ? exec - text : 0;
	seq_printf(m,
		   "VmPeak:\t%8lu kB\n"
		   "VmSize:\t%8lu kB\n"
		   "VmLck:\t%8lu kB\n"
		   "VmHWM:\t%8lu kB\n"
		   "VmRSS:\t%8lu kB\n"
		   "VmData:\t%8lu kB\n"
		   "VmStk:\t%8lu kB\n"
		   "VmExe:\t%8lu kB\n"
		   "VmLib:\t%8lu kB\n"
		   "VmPTE:\t%8lu kB\n",
		   hiwater_vm << (PAGE_SHIFT - 10), (vm.total - vm.reserved) << (PAGE_SHIFT - 10),
		   vm.locked << (PAGE_SHIFT - 10), hiwater_rss << (PAGE_SHIFT - 10), rss << (PAGE_SHIFT - 10),
		   data << (PAGE_SHIFT - 10), vm.stack << (PAGE_SHIFT - 10), text, lib,
		   (PTRS_PER_PTE * sizeof(unsigned long) * mm_nr_ptes_snapshot(mm)) >> 10);
}

// Merges the low five state bits with the exit state, so that one word selects the text for
// running, sleeping and exited tasks alike. No lock is taken, so the answer is a momentary one.
static unsigned long task_state_word(task_struct *p)
{
	return ((unsigned long)p->state & 0x1f) | (unsigned long)task_exit_state_hint(p);
}

// Signal n is bit n - 1, so signal 2 sets 0x2. A signal with the default action appears in neither
// mask. Callers hold the sighand lock, which keeps p->sighand and its table in place during the
// walk.
static void collect_sigign_sigcatch(task_struct *p, u64 *ign, u64 *catcher)
{
	*ign = 0;
	*catcher = 0;
	k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa_handler == SIG_IGN)
			*ign |= 1ULL << (i - 1);
		else if (k->sa_handler != SIG_DFL)
			*catcher |= 1ULL << (i - 1);
	}
}

// The saved user registers are the last thing in the kernel stack area. The cast binds before the
// subtraction, so the -1 steps back one whole regs_frame from the stack's end, not one byte.
static regs_frame *task_user_regs(task_struct *p)
{
	return (regs_frame *)((unsigned long)p->stack + THREAD_SIZE) - 1;
}

// Fills one task_stat_values for a thread (whole is 0) or for its whole process, then prints it in
// a single call. Values that need the signal state are taken under the sighand lock; the rest are
// read without it and may be slightly newer.
static int do_task_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task, int whole)
{
	task_stat_values v;
	memset(&v, 0, sizeof(v));
	// Decides whether the reader sees addresses: the instruction and stack pointers, the code and
	// stack bounds and wchan all depend on it.
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ);
	char tcomm[TASK_COMM_LEN];

	// Takes a reference that the mmput at the end gives back. A task without user memory yields
	// null, and its memory fields keep the zeros from the memset.
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		v.vsize = mm_vm_counts_snapshot(mm).total << PAGE_SHIFT;
		if (permitted) {
			regs_frame *regs = task_user_regs(task);
			v.eip = regs->ip;
			v.esp = KSTK_ESP(task);
		}
	}
	get_task_comm(tcomm, task);
	v.comm = tcomm;
	v.ppid = 0;
	// These defaults remain in the output if the sighand lock cannot be taken below; tpgid also
	// stays -1 for a process with no terminal.
	v.pgrp = v.session = v.tpgid = -1;
	unsigned long cutime = 0, cstime = 0, cgtime = 0, utime = 0, stime = 0, gtime = 0;
	unsigned long flags;
	// Fails once the task has been released. The signal fields, the parent and the thread count
	// then stay at their defaults, and the file is still printed.
	sighand_struct *sh = lock_task_sighand(task, &flags);
	if (sh) {
		signal_struct *sig = task->signal;
		signal_siglock_held(sig, task);
		if (sig->tty) {
			// Held, as TIOCSPGRP drops the old group's reference.
			struct pid *fg = tty_get_pgrp(sig->tty);
			v.tpgid = fg ? pid_nr_ns(fg, ns) : -1;
			put_pid(fg);
			v.tty_nr = (int)new_encode_dev(tty_devnum(sig->tty));
		}
		v.num_threads = atomic_read(&sig->count);
		u64 ign, cat;
		collect_sigign_sigcatch(task, &ign, &cat);
		v.sigignore = (unsigned long)ign;
		v.sigcatch = (unsigned long)cat;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		v.cmin_flt = sig->cmin_flt;
		v.cmaj_flt = sig->cmaj_flt;
		v.rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
		if (whole) {
			// The totals kept in the signal structure are the starting point, and each thread
			// still in the group is added to them.
			unsigned long min_flt = sig->min_flt, maj_flt = sig->maj_flt;
			gtime = sig->gtime;
			task_struct *t = task;
			// The threads form a ring, so the walk starts at task itself and ends on coming back
			// to it; a single-threaded process runs the body once.
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
				t = next_thread(t);
			} while (t != task);
			v.min_flt = min_flt;
			v.maj_flt = maj_flt;
			thread_group_times(task, &utime, &stime);
		}
		v.session = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
		// The parent pointer can change when the parent exits, so it is followed inside an RCU
		// section.
		rcu_read_lock();
		v.ppid = task_tgid_nr_ns(task_real_parent_rcu(task), ns);
		rcu_read_unlock();
		v.pgrp = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
		unlock_task_sighand(task, &flags);
	}
	// A wait channel belongs to one thread, so a process with two or more threads reports ~0UL, as
	// does a reader without permission.
	if (permitted && (!whole || v.num_threads < 2))
		v.wchan = get_wchan(task);
	else
		v.wchan = ~0UL;
	// A single thread reports its own counters, which need no signal state and so are filled in
	// even when the lock above failed.
	if (!whole) {
		v.min_flt = task->min_flt;
		v.maj_flt = task->maj_flt;
		utime = task_utime(task);
		stime = task_stime(task);
		gtime = task->gtime;
	}
	v.pid = pid_nr_ns(pid, ns);
	// Only the first letter of the state text goes into this file; "status" prints the whole text.
	v.state = task_state_text(task_state_word(task))[0];
	v.flags = task->flags | READ_ONCE(task->spread_flags) | (frozen(task) ? PF_FROZEN : 0);
	v.utime = jiffies_to_clock(utime);
	v.stime = jiffies_to_clock(stime);
	v.cutime = (long)jiffies_to_clock(cutime);
	v.cstime = (long)jiffies_to_clock(cstime);
	v.priority = task_prio(task);
	v.nice = task_nice(task);
	// Nanoseconds to hundredths of a second: 2500000000 becomes 250.
	v.start_time = task->real_start_time / (1000000000ULL / 100);
	if (mm) {
		v.rss = (long)mm_rss(mm);
		// A reader without permission gets 1 for the code bounds but 0 for the stack start.
		v.start_code = permitted ? mm->start_code : 1;
		v.end_code = permitted ? mm->end_code : 1;
		v.start_stack = permitted ? mm_layout_snapshot(mm).start_stack : 0;
	}
	v.signal = (unsigned long)task_pending_snapshot(task).sig[0];
	v.blocked = (unsigned long)task_blocked_snapshot(task).sig[0];
	v.exit_signal = task_exit_signal_hint(task);
	v.processor = (int)task_thread_info(task)->cpu;
	v.rt_priority = task->rt_priority;
	v.policy = task->policy;
	v.gtime = jiffies_to_clock(gtime);
	v.cgtime = (long)jiffies_to_clock(cgtime);
	proc_task_stat_text(m, &v);
	if (mm)
		mmput(mm);
	return 0;
}

extern "C" {
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 0);
}

int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 1);
}

// A task without user memory prints a line of zeros, not an error.
int proc_pid_statm(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		size = task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	proc_statm_text(m, size, resident, shared, text, data);
	return 0;
}

int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
	char tcomm[TASK_COMM_LEN];
	get_task_comm(tcomm, task);
	seq_puts(m, "Name:\t");
	// Backslash and newline are escaped because a task can choose its own name; a raw newline
	// would let it add lines that look like fields of this file. The loop also stops at the
	// buffer's size.
	for (int i = 0; i < TASK_COMM_LEN && tcomm[i]; i++) {
		if (tcomm[i] == '\\')
			seq_puts(m, "\\\\");
		else if (tcomm[i] == '\n')
			seq_puts(m, "\\n");
		else
			seq_putc(m, tcomm[i]);
	}
	seq_putc(m, '\n');

	rcu_read_lock();
	// A task already detached from its pid reports parent 0.
	int ppid = task->pids[PIDTYPE_PID].pid ? task_tgid_nr_ns(task_real_parent_rcu(task), ns) : 0;
	int tpid = 0;
	task_struct *tracer = task_parent_rcu(task);
	// The tracing thread's own number: any thread of a process may trace.
	if (task_ptrace_hint(task) && tracer)
		tpid = __task_pid_nr_ns(tracer, PIDTYPE_PID, ns);
	// The credentials are valid only inside this RCU section, so all uses of c, the group list
	// included, come before the unlock.
	const cred *c = __task_cred(task);
	seq_printf(m,
		   "State:\t%s\nTgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\n",
		   task_state_text(task_state_word(task)), task_tgid_nr_ns(task, ns), pid_nr_ns(pid, ns), ppid, tpid,
		   c->uid, c->euid, c->suid, c->fsuid, c->gid, c->egid, c->sgid, c->fsgid);
	task_utrace_proc_status(m, task);
	// The task lock keeps the file table from being detached between the test and the read; a task
	// that has given up its files shows 0.
	task_lock(task);
	unsigned fdsize = 0;
	if (task->files)
		fdsize = files_fdtable(task->files)->max_fds;
	task_unlock(task);
	seq_printf(m, "FDSize:\t%d\nGroups:\t", (int)fdsize);
	group_info *gi = c->group_info;
	int ngroups = gi ? gi->ngroups : 0;
	// At most NGROUPS_SMALL groups are printed; a longer list is cut there.
	for (int g = 0; g < ngroups && g < NGROUPS_SMALL; g++)
		seq_printf(m, "%d ", (int)GROUP_AT(gi, g));
	seq_putc(m, '\n');
	// Copied by value because the capability lines are printed after the RCU section has ended.
	kernel_cap_t cap_inh = c->cap_inheritable, cap_prm = c->cap_permitted, cap_eff = c->cap_effective,
		     cap_bnd = c->cap_bset;
	rcu_read_unlock();

	// Done outside the RCU section, since mmput may sleep when it drops the last reference.
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		task_mem(m, mm);
		mmput(mm);
	}

	// A task whose sighand lock can no longer be taken prints these zeros, including a thread
	// count of 0.
	u64 pending = 0, shpending = 0, blocked = 0, ignored = 0, caught = 0;
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;
	unsigned long flags;
	if (lock_task_sighand(task, &flags)) {
		pending = task->pending.signal.sig[0];
		signal_siglock_held(task->signal, task);
		shpending = task->signal->shared_pending.signal.sig[0];
		blocked = task->blocked.sig[0];
		collect_sigign_sigcatch(task, &ignored, &caught);
		num_threads = atomic_read(&task->signal->count);
		// The queued count belongs to the user and so covers all of that user's processes, while
		// the limit beside it is this process's own.
		qsize = (unsigned long)atomic_read(&__task_cred(task)->user->sigpending);
		qlim = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
		unlock_task_sighand(task, &flags);
	}
	seq_printf(m, "Threads:\t%d\n", num_threads);
	seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
	render_sigset_text(m, "SigPnd:\t", pending);
	render_sigset_text(m, "ShdPnd:\t", shpending);
	render_sigset_text(m, "SigBlk:\t", blocked);
	render_sigset_text(m, "SigIgn:\t", ignored);
	render_sigset_text(m, "SigCgt:\t", caught);

	// The first word holds the low 32 capabilities: words 0x1 and 0x2 join to 0x200000001. The
	// cast comes before the shift so that the high word is not lost.
	auto cap64 = [](const kernel_cap_t &k) { return ((u64)k.cap[1] << 32) | k.cap[0]; };
	render_cap_text(m, "CapInh:\t", cap64(cap_inh));
	render_cap_text(m, "CapPrm:\t", cap64(cap_prm));
	render_cap_text(m, "CapEff:\t", cap64(cap_eff));
	render_cap_text(m, "CapBnd:\t", cap64(cap_bnd));
	char mask[128];	/* the list form of NR_CPUS processors fits */
	// Stops the build if the processor limit grows, so that the size of mask is looked at again.
	static_assert(NR_CPUS <= 32);
	cpumask_scnprintf(mask, sizeof(mask), &task->cpus_allowed);
	seq_printf(m, "Cpus_allowed:\t%s\n", mask);
	cpulist_scnprintf(mask, sizeof(mask), &task->cpus_allowed);
	seq_printf(m, "Cpus_allowed_list:\t%s\n", mask);
	cpuset_task_status_allowed(m, task);
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
	return 0;
}
}
