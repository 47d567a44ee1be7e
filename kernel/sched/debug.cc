// The scheduler's state as text: /proc/sched_debug, /proc/schedstat, the
// per-process "sched" file and the debugfs switch file "sched_features".
#include "kernel/sched/internal.h"
#include "asm/irqflags.h"
#include "asm/tsc.h"
#include "vorix/bug.h"
#include "vorix/debugfs.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/ktime.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/signal.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"
#include "vorix/utsname.h"
#include "vorix/proc_task.h"

// Nanoseconds as milliseconds with six decimals; a value above -1 ms
// shows no sign.
static long long nsec_high(long long nsec)
{
	if (nsec < 0)
		return -((-nsec) / 1000000);
	return nsec / 1000000;
}

// The fraction carries no sign, since nsec_high supplies it: -1500000 gives -1 and 500000, printed
// as -1.500000. Callers pad to six digits, so 1000042 prints as 1.000042 and not 1.42.
static long nsec_low(long long nsec)
{
	if (nsec < 0)
		nsec = -nsec;
	return (long)(nsec % 1000000);
}

// Expands to two arguments for a "%lld.%06ld" pair and evaluates x twice, so x must have no side
// effects.
#define SPLIT_NS(x) nsec_high((long long)(x)), nsec_low((long long)(x))


extern "C" {

// ---- sched_features ----

static int sched_feat_show(seq_file *m, void *)
{
	for (unsigned i = 0; i < (unsigned)__SCHED_FEAT_NR; i++) {
		// Bit i belongs to sched_feat_names[i], so the names must stay in bit order. A clear bit
		// is shown with the same NO_ prefix that sched_feat_write accepts.
		if (!(sysctl_sched_features & (1U << i)))
			seq_puts(m, "NO_");
		seq_printf(m, "%s ", sched_feat_names[i]);
	}
	seq_puts(m, "\n");
	return 0;
}

static ssize_t sched_feat_write(file *filp, const char *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[64];
	// Leaves the last byte of buf for the terminator stored below.
	if (cnt > 63)
		cnt = 63;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	// Drops the newline that echo appends, which would otherwise make the exact strcmp fail.
	char *cmp = strstrip(buf);
	bool neg = false;
	if (!strncmp(cmp, "NO_", 3)) {
		neg = true;
		cmp += 3;
	}
	unsigned i;
	for (i = 0; i < (unsigned)__SCHED_FEAT_NR; i++) {
		if (!strcmp(cmp, sched_feat_names[i])) {
			if (neg)
				sysctl_sched_features &= ~(1U << i);
			else
				sysctl_sched_features |= 1U << i;
			break;
		}
	}
	// A match leaves the loop with i below the count, so reaching the count means that no name
	// matched and no bit was changed.
	if (i == (unsigned)__SCHED_FEAT_NR)
		return -EINVAL;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static int sched_feat_open(inode *, file *filp) { return single_open(filp, sched_feat_show, nullptr); }

static constinit const file_operations sched_feat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_feat_write,
	.open = sched_feat_open,
	.release = single_release,
};

static int __init sched_init_debug(void)
{
	(void)debugfs_create_file("sched_features", 0644, nullptr, nullptr, &sched_feat_fops);
	return 0;
}
late_initcall(sched_init_debug);

// ---- schedstat ----

static int show_schedstat(seq_file *seq, void *)
{
	// Readers of schedstat pick the column layout by this number, so it has to change whenever the
	// fields below do.
	seq_printf(seq, "version %d\n", 15);
	seq_printf(seq, "timestamp %lu\n", jiffies);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		struct rq *rq = cpu_rq((int)cpu);
		seq_printf(seq, "cpu%u %u %u %u %u %u %u %llu %llu %lu", cpu, rq_yld_count_snapshot(rq),
			   rq_sched_switch_snapshot(rq), rq_sched_count_snapshot(rq), rq_sched_goidle_snapshot(rq),
			   rq_ttwu_count_snapshot(rq), rq_ttwu_local_snapshot(rq), rq_rq_cpu_time_snapshot(rq),
			   rq_rq_sched_info_run_delay_snapshot(rq), (unsigned long)rq_rq_sched_info_pcount_snapshot(rq));
		seq_puts(seq, "\n");
		int dcount = 0;
		// The domain tree can be replaced while it is walked; RCU keeps the domains valid until
		// the unlock.
		rcu_read_lock();
		sched_domain *sd;
		for_each_domain((int)cpu, sd) {
			// The mask prints as hex, one digit for four processors plus separators: 64 processors
			// give 24 bytes for 17 characters and the terminator.
			char mask_str[NR_CPUS / 4 + 8];
			cpumask_scnprintf(mask_str, sizeof(mask_str), sched_domain_span(sd));
			seq_printf(seq, "domain%d %s", dcount++, mask_str);
			for (int itype = 0; itype < CPU_MAX_IDLE_TYPES; itype++)
				seq_printf(seq, " %u %u %u %u %u %u %u %u", sd->lb_count[itype], sd->lb_balanced[itype],
					   sd->lb_failed[itype], sd->lb_imbalance[itype], sd->lb_gained[itype],
					   sd->lb_hot_gained[itype], sd->lb_nobusyq[itype], sd->lb_nobusyg[itype]);
			seq_printf(seq, " %u %u %u %u %u %u %u %u %u %u %u %u\n", sd->alb_count, sd->alb_failed,
				   sd->alb_pushed, sd->sbe_count, sd->sbe_balanced, sd->sbe_pushed, sd->sbf_count,
				   sd->sbf_balanced, sd->sbf_pushed, sd->ttwu_wake_remote, sd->ttwu_move_affine,
				   sd->ttwu_move_balance);
		}
		rcu_read_unlock();
	}
	return 0;
}

static int schedstat_open(inode *, file *file) { return single_open(file, show_schedstat, nullptr); }

static constinit const file_operations proc_schedstat_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = schedstat_open,
	.release = single_release,
};

// ---- sched_debug ----

static void task_group_path(task_group *tg, char *buf, int buflen)
{
	// Falls back to "/" when the group has no cgroup or its path cannot be produced, so buf holds
	// a printable string either way.
	cgroup *cgrp = tg->css.cgroup;
	if (!cgrp || cgroup_path(cgrp, buf, buflen) < 0)
		strlcpy(buf, "/", (size_t)buflen);
}

static void print_task(seq_file *m, struct rq *rq, task_struct *p)
{
	// The current task is read without the run-queue lock, which is enough because the pointer is
	// only compared and never followed.
	SEQ_printf(m, "%s", rq_curr_hint(rq) == p ? "R" : " ");
	SEQ_printf(m, "%15s %5d %9lld.%06ld %9lld %5d ", p->comm, p->pid, SPLIT_NS(p->se.vruntime),
		   (long long)(p->nvcsw + p->nivcsw), p->prio);
	SEQ_printf(m, "%9lld.%06ld %9lld.%06ld %9lld.%06ld", SPLIT_NS(p->se.vruntime), SPLIT_NS(p->se.sum_exec_runtime),
		   SPLIT_NS(p->se.sum_sleep_runtime));
	char path[64];
	task_group_path(task_group_of_task(p), path, sizeof(path));
	SEQ_printf(m, " %s", path);
	SEQ_printf(m, "\n");
}

static void print_rq(seq_file *m, struct rq *rq, int rq_cpu)
{
	SEQ_printf(m, "\nrunnable tasks:\n            task   PID         tree-key  switches  prio     exec-runtime"
		      "         sum-exec        sum-sleep\n----------------------------------------------------------"
		      "------------------------------------------------\n");
	unsigned long flags;
	// Keeps threads from leaving the list during the walk. The run-queue lock is not held, so
	// tasks may still move between processors while they are printed.
	read_lock_irqsave(&tasklist_lock, flags);
	task_struct *g, *p;
	do_each_thread(g, p) {
		// The continue lands on the condition of while_each_thread, which steps to the next
		// thread.
		if (!p->se.on_rq || task_cpu(p) != rq_cpu)
			continue;
		print_task(m, rq, p);
	} while_each_thread(g, p);
	read_unlock_irqrestore(&tasklist_lock, flags);
}

static void print_cfs_rq(seq_file *m, int cpu, cfs_rq *cfs_rq)
{
	char path[128];
	task_group_path(cfs_rq->tg ? cfs_rq->tg : &init_task_group, path, sizeof(path));
	SEQ_printf(m, "\ncfs_rq[%d]:%s\n", cpu, path);

	struct rq *rq = cpu_rq(cpu);
	// -1 stands for an empty tree. Both ends then print as 0.000001, because the sign is lost
	// below one millisecond, and the spread comes out as 0.
	s64 MIN_vruntime = -1, max_vruntime = -1;
	unsigned long flags;
	// The values are copied under the lock and formatted after it is dropped, so they belong to
	// one moment and the slow printing does not run with interrupts off.
	spin_lock_irqsave(&rq->lock, flags);
	cfs_rq_on(rq, cfs_rq);
	u64 exec_clock = cfs_rq->exec_clock;
	// The tree is ordered by vruntime: the cached leftmost node holds the smallest and rb_last
	// finds the largest.
	if (cfs_rq->rb_leftmost)
		MIN_vruntime = (s64)rb_entry(cfs_rq->rb_leftmost, sched_entity, run_node)->vruntime;
	rb_tree_node *last = rb_last(&cfs_rq->tasks_timeline);
	if (last)
		max_vruntime = (s64)rb_entry(last, sched_entity, run_node)->vruntime;
	s64 min_vruntime = (s64)cfs_rq->min_vruntime;
	// Read as a snapshot because a run-queue lock is already held here; taking processor 0's as
	// well would nest two of them, or deadlock when cpu is 0.
	s64 rq0_min_vruntime = (s64)cfs_rq_min_vruntime_snapshot(&cpu_rq(0)->cfs);
	unsigned long nr_running = cfs_rq->nr_running, load = cfs_rq->load.weight, shares = cfs_rq->shares;
	unsigned int nr_spread_over = cfs_rq->nr_spread_over;
	spin_unlock_irqrestore(&rq->lock, flags);
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "exec_clock", SPLIT_NS(exec_clock));
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "MIN_vruntime", SPLIT_NS(MIN_vruntime));
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "min_vruntime", SPLIT_NS(min_vruntime));
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "max_vruntime", SPLIT_NS(max_vruntime));
	// Distance between the first and last queued entity: 5 ms and 8 ms give 3.000000. With a
	// single entity it is 0.
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "spread", SPLIT_NS(max_vruntime - MIN_vruntime));
	// Signed lead over processor 0's queue; a queue that lags behind it shows a negative value.
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "spread0", SPLIT_NS(min_vruntime - rq0_min_vruntime));
	SEQ_printf(m, "  .%-30s: %ld\n", "nr_running", (long)nr_running);
	SEQ_printf(m, "  .%-30s: %ld\n", "load", (long)load);
	SEQ_printf(m, "  .%-30s: %d\n", "nr_spread_over", nr_spread_over);
	SEQ_printf(m, "  .%-30s: %lu\n", "shares", shares);
	task_group *tg = cfs_rq->tg;
	// A group without an entity on this processor has nothing more to print.
	sched_entity *se = tg ? tg->se[cpu] : nullptr;
	if (!se)
		return;
// The label is the argument's own text, such as se->vruntime, so renaming a field also changes the
// output.
#define PN(F) SEQ_printf(m, "  .%-30s: %lld.%06ld\n", #F, SPLIT_NS(F))
#define P(F) SEQ_printf(m, "  .%-30s: %lld\n", #F, (long long)F)
	PN(se->exec_start);
	PN(se->vruntime);
	PN(se->sum_exec_runtime);
	PN(se->wait_start);
	PN(se->sleep_start);
	PN(se->block_start);
	PN(se->sleep_max);
	PN(se->block_max);
	PN(se->exec_max);
	PN(se->slice_max);
	PN(se->wait_max);
	PN(se->wait_sum);
	P(se->wait_count);
	P(se->load.weight);
#undef PN
#undef P
}

static void print_rt_rq(seq_file *m, int cpu, rt_rq *rt_rq)
{
	char path[128];
	task_group_path(rt_rq->tg ? rt_rq->tg : &init_task_group, path, sizeof(path));
	SEQ_printf(m, "\nrt_rq[%d]:%s\n", cpu, path);
	SEQ_printf(m, "  .%-30s: %lld\n", "rt_nr_running", (long long)rt_rq_nr_running_snapshot(rt_rq));
	SEQ_printf(m, "  .%-30s: %lld\n", "rt_throttled", (long long)rt_throttled_snapshot(rt_rq));
	unsigned long flags;
	// Time used and time allowed are copied together, so the printed pair is consistent. The two
	// counters above are separate snapshots and may be from a slightly different moment.
	spin_lock_irqsave(&rt_rq->rt_runtime_lock, flags);
	u64 rt_time = rt_rq->rt_time, rt_runtime = rt_rq->rt_runtime;
	spin_unlock_irqrestore(&rt_rq->rt_runtime_lock, flags);
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "rt_time", SPLIT_NS(rt_time));
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "rt_runtime", SPLIT_NS(rt_runtime));
}

static void print_cpu(seq_file *m, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	// cpu_khz of 2400123 prints as 2400.123 MHz.
	SEQ_printf(m, "\ncpu#%d, %u.%03u MHz\n", cpu, cpu_khz / 1000, cpu_khz % 1000);
#define P(x) SEQ_printf(m, "  .%-30s: %lld\n", #x, (long long)(rq->x))
#define PN(x) SEQ_printf(m, "  .%-30s: %lld.%06ld\n", #x, SPLIT_NS(rq->x))
// Pastes the name into an accessor, so PS(nr_running) calls rq_nr_running_snapshot; a new field
// printed this way needs an accessor of that form. The signed cast lets a negative
// nr_uninterruptible show as such.
#define PS(x) SEQ_printf(m, "  .%-30s: %lld\n", #x, (long long)rq_##x##_snapshot(rq))
	PS(nr_running);
	SEQ_printf(m, "  .%-30s: %lu\n", "load", rq_load_weight_snapshot(rq));
	PS(nr_switches);
	PS(nr_load_updates);
	PS(nr_uninterruptible);
	PN(next_balance);
	// Under the lock: the running task is not freed before its switch away.
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	long long curr_pid = rq->curr ? rq->curr->pid : 0;
	// Must be released before the queue walk below, since print_cfs_rq takes the same lock.
	spin_unlock_irqrestore(&rq->lock, flags);
	SEQ_printf(m, "  .%-30s: %lld\n", "curr->pid", curr_pid);
	SEQ_printf(m, "  .%-30s: %lld.%06ld\n", "clock", SPLIT_NS(rq_clock_snapshot(rq)));
#define PL(i) SEQ_printf(m, "  .%-30s: %lld\n", "cpu_load[" #i "]", (long long)rq_cpu_load_hint(rq, i))
	PL(0);
	PL(1);
	PL(2);
	PL(3);
	PL(4);
#undef P
#undef PN
#undef PS
#undef PL
// P now means an accessor call printed as an int, unlike the definition above that read the field
// directly; hence the #undef between them.
#define P(n) SEQ_printf(m, "  .%-30s: %d\n", #n, (int)rq_##n##_snapshot(rq))
	P(yld_count);
	P(sched_switch);
	P(sched_count);
	P(sched_goidle);
	SEQ_printf(m, "  .%-30s: %lld\n", "avg_idle", (long long)rq_avg_idle_snapshot(rq));
	P(ttwu_count);
	P(ttwu_local);
	P(bkl_count);
#undef P
	// Groups can be removed while their queues are listed; RCU keeps the entries of both leaf
	// lists valid until they are printed.
	rcu_read_lock();
	cfs_rq *q;
	list_for_each_entry(q, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list)
		print_cfs_rq(m, cpu, q);
	rt_rq *rq_rt;
	list_for_each_entry(rq_rt, &rq->leaf_rt_rq_list, leaf_rt_rq_list)
		print_rt_rq(m, cpu, rq_rt);
	rcu_read_unlock();
	print_rq(m, rq, cpu);
}

static int sched_debug_show(seq_file *m, void *)
{
	u64 now = (u64)ktime_get_ns();
	new_utsname *u = init_utsname();
	// Keeps only the first word of the version: "#1 SMP" gives a length of 2 and prints "#1".
	// Without a space the whole string is used.
	const char *space = strchr(u->version, ' ');
	int vlen = space ? (int)(space - u->version) : (int)strlen(u->version);
	SEQ_printf(m, "Sched Debug Version: v0.09, %s %.*s\n", u->release, vlen, u->version);
	SEQ_printf(m, "now at %llu.%06ld msecs\n", (unsigned long long)nsec_high((long long)now),
		   nsec_low((long long)now));
	SEQ_printf(m, "  .%-40s: %lld\n", "jiffies", (long long)jiffies);
#define PN(x) SEQ_printf(m, "  .%-40s: %lld.%06ld\n", #x, SPLIT_NS(x))
	PN(sysctl_sched_latency);
	PN(sysctl_sched_min_granularity);
	PN(sysctl_sched_wakeup_granularity);
	PN(sysctl_sched_child_runs_first);
#undef PN
	SEQ_printf(m, "  .%-40s: %lld\n", "sysctl_sched_features", (long long)sysctl_sched_features);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			print_cpu(m, (int)cpu);
	SEQ_printf(m, "\n");
	return 0;
}

// There is no seq_file here, so whatever sched_debug_show reaches has to print through SEQ_printf
// and must not use m itself.
extern "C" void sysrq_sched_debug_show(void) { (void)sched_debug_show(nullptr, nullptr); }

static int sched_debug_open(inode *, file *filp) { return single_open(filp, sched_debug_show, nullptr); }

static constinit const file_operations sched_debug_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = sched_debug_open,
	.release = single_release,
};

static int __init proc_schedstat_init(void)
{
	(void)proc_create("schedstat", 0444, nullptr, &proc_schedstat_operations);
	return 0;
}
device_initcall(proc_schedstat_init);

static int __init init_sched_debug_procfs(void)
{
	if (!proc_create("sched_debug", 0444, nullptr, &sched_debug_fops))
		return -ENOMEM;
	return 0;
}
device_initcall(init_sched_debug_procfs);

// ---- the per-process "sched" file ----

static void proc_sched_show_task(task_struct *p, seq_file *m)
{
	int nr_threads = 1;
	unsigned long flags;
	// Fails when the task has already given up its signal state on exit; the count then stays at 1
	// instead of reading a signal struct that may be gone.
	if (lock_task_sighand(p, &flags)) {
		nr_threads = atomic_read(&p->signal->count);
		unlock_task_sighand(p, &flags);
	}
	seq_printf(m, "%s (%d, #threads: %d)\n", p->comm, p->pid, nr_threads);
	seq_printf(m, "---------------------------------------------------------\n");
// Fields are named relative to the task, so PN(se.vruntime) reads p->se.vruntime and prints
// "se.vruntime" as its label.
#define PN(F) seq_printf(m, "%-35s:%14lld.%06ld\n", #F, SPLIT_NS((long long)p->F))
#define P(F) seq_printf(m, "%-35s:%21lld\n", #F, (long long)p->F)
	PN(se.exec_start);
	PN(se.vruntime);
	PN(se.sum_exec_runtime);
	PN(se.avg_overlap);
	PN(se.avg_wakeup);
	PN(se.avg_running);
	PN(se.wait_start);
	PN(se.sleep_start);
	PN(se.block_start);
	PN(se.sleep_max);
	PN(se.block_max);
	PN(se.exec_max);
	PN(se.slice_max);
	PN(se.wait_max);
	PN(se.wait_sum);
	P(se.wait_count);
	PN(se.iowait_sum);
	P(se.iowait_count);
	P(sched_info.bkl_count);
	P(se.nr_migrations);
	P(se.nr_migrations_cold);
	P(se.nr_failed_migrations_affine);
	P(se.nr_failed_migrations_running);
	P(se.nr_failed_migrations_hot);
	P(se.nr_forced_migrations);
	P(se.nr_forced2_migrations);
	P(se.nr_wakeups);
	P(se.nr_wakeups_sync);
	P(se.nr_wakeups_migrate);
	P(se.nr_wakeups_local);
	P(se.nr_wakeups_remote);
	P(se.nr_wakeups_affine);
	P(se.nr_wakeups_affine_attempts);
	P(se.nr_wakeups_passive);
	P(se.nr_wakeups_idle);
	{
		// Average run time per switch and per migration: 10000000 ns over 4 switches prints
		// 2.500000. With a zero divisor the value stays at -1, which prints as 0.000001.
		u64 avg_atom = (u64)-1, avg_per_cpu = (u64)-1;
		u64 nr_switches = p->nvcsw + p->nivcsw;
		if (nr_switches)
			avg_atom = p->se.sum_exec_runtime / nr_switches;
		if (p->se.nr_migrations)
			avg_per_cpu = p->se.sum_exec_runtime / p->se.nr_migrations;
		seq_printf(m, "%-35s:%14lld.%06ld\n", "avg_atom", SPLIT_NS((long long)avg_atom));
		seq_printf(m, "%-35s:%14lld.%06ld\n", "avg_per_cpu", SPLIT_NS((long long)avg_per_cpu));
		seq_printf(m, "%-35s:%21lld\n", "nr_switches", (long long)nr_switches);
	}
	seq_printf(m, "%-35s:%21lld\n", "nr_voluntary_switches", (long long)p->nvcsw);
	seq_printf(m, "%-35s:%21lld\n", "nr_involuntary_switches", (long long)p->nivcsw);
	P(se.load.weight);
	P(policy);
	P(prio);
#undef PN
#undef P
	// A reader runs with interrupts on; cpu_clock keeps the processor for each read.
	int cpu = raw_smp_processor_id();
	// Two readings in a row, so the difference shows about what one cpu_clock call costs.
	u64 t0 = cpu_clock(cpu), t1 = cpu_clock(cpu);
	seq_printf(m, "%-35s:%21lld\n", "clock-delta", (long long)(t1 - t0));
}

// Clears statistics only. The vruntime, exec_start, load weight, policy and priority stay because
// they steer scheduling, and the start stamps stay so that a wait or sleep in progress is still
// measured.
static void proc_sched_set_task(task_struct *p)
{
	p->se.wait_max = 0;
	p->se.wait_sum = 0;
	p->se.wait_count = 0;
	p->se.iowait_sum = 0;
	p->se.iowait_count = 0;
	p->se.sleep_max = 0;
	p->se.sum_sleep_runtime = 0;
	p->se.block_max = 0;
	p->se.exec_max = 0;
	p->se.slice_max = 0;
	p->se.nr_migrations = 0;
	p->se.nr_migrations_cold = 0;
	p->se.nr_failed_migrations_affine = 0;
	p->se.nr_failed_migrations_running = 0;
	p->se.nr_failed_migrations_hot = 0;
	p->se.nr_forced_migrations = 0;
	p->se.nr_forced2_migrations = 0;
	p->se.nr_wakeups = 0;
	p->se.nr_wakeups_sync = 0;
	p->se.nr_wakeups_migrate = 0;
	p->se.nr_wakeups_local = 0;
	p->se.nr_wakeups_remote = 0;
	p->se.nr_wakeups_affine = 0;
	p->se.nr_wakeups_affine_attempts = 0;
	p->se.nr_wakeups_passive = 0;
	p->se.nr_wakeups_idle = 0;
	p->sched_info.bkl_count = 0;
	// Cleared together with its previous value, as a difference between the two would wrap if only
	// this one went to 0. task_utime scales this field, but its maximum with prev_utime keeps the
	// reported time from dropping.
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->nvcsw = 0;
	p->nivcsw = 0;
}

static int sched_show(seq_file *m, void *)
{
	// The inode that sched_open handed to single_open.
	auto *inode = (struct inode *)m->private_;
	// Takes a reference that keeps the task struct valid while it is printed, dropped by
	// put_task_struct. Null means that the process is gone.
	task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	proc_sched_show_task(p, m);
	put_task_struct(p);
	return 0;
}

// The write itself is the command: the buffer is not read, and whatever it holds resets the
// statistics. Returning the full count keeps the writer from sending a remainder.
static ssize_t sched_write(file *file, const char *, size_t count, loff_t *offset)
{
	task_struct *p = get_proc_task(file->f_path.dentry->d_inode);
	if (!p)
		return -ESRCH;
	proc_sched_set_task(p);
	put_task_struct(p);
	return (ssize_t)count;
}

static int sched_open(inode *inode, file *filp) { return single_open(filp, sched_show, inode); }

constinit const file_operations proc_pid_sched_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = sched_write,
	.open = sched_open,
	.release = single_release,
};
}

// ---- kernel/sched_domain: each domain's tunables ----

static sysctl_table sd_ctl_dir[] = {
	{.name = "sched_domain", .mode = 0555},
	{},
};

// The names here and in sd_ctl_dir are literals and the arrays are static, so freeing has to start
// at sd_ctl_dir[0].child and never at these tables.
static sysctl_table sd_ctl_root[] = {
	{.name = "kernel", .mode = 0555, .child = sd_ctl_dir},
	{},
};

// Non-null while the tree is registered.
static sysctl_table_header *sd_sysctl_header;
// Limits for the index tunables. Table entries keep pointers to both, so they need static storage.
static int min_load_idx = 0;
static int max_load_idx = CPU_LOAD_IDX_MAX - 1;

// Zeroed entries matter: a mode of 0 ends a table, both for the spare last entry and for one left
// half built after a failed allocation.
static sysctl_table *sd_alloc_ctl_entry(int n)
{
	return (sysctl_table *)kcalloc((size_t)n, sizeof(sysctl_table), GFP_KERNEL);
}

// Directory entries (no handler) own their copied names.
extern "C" void sd_free_ctl_entry(sysctl_table **tablep)
{
	// Stops at the first entry with mode 0, so each real entry needs a nonzero mode or the rest of
	// its table would leak.
	for (sysctl_table *entry = *tablep; entry->mode; entry++) {
		// Children go first, while the entry that points to them still exists; the call also nulls
		// the child pointer.
		if (entry->child)
			sd_free_ctl_entry(&entry->child);
		// Only directory names come from kasprintf. Entries with a handler carry string literals,
		// which must not reach kfree.
		if (!entry->handler)
			kfree(entry->name);
	}
	kfree(*tablep);
	*tablep = nullptr;
}

// The name is stored, not copied, and must outlive the table. An entry with a handler should get a
// literal, since sd_free_ctl_entry leaves its name alone.
static void set_table_entry(sysctl_table *entry, const char *name, void *data, int maxlen, u16 mode,
			    proc_handler *handler, bool load_idx)
{
	entry->name = name;
	entry->data = data;
	entry->maxlen = maxlen;
	entry->mode = mode;
	entry->handler = handler;
	// The minmax handler refuses values outside extra1 to extra2, here 0 to CPU_LOAD_IDX_MAX - 1.
	// Other entries keep null limits and are not range checked.
	if (load_idx) {
		entry->extra1 = &min_load_idx;
		entry->extra2 = &max_load_idx;
	}
}

// The entries point straight into sd, so a write takes effect in the live domain, and the tree
// must be unregistered before sd is freed.
static sysctl_table *sd_alloc_ctl_domain_table(sched_domain *sd)
{
	// Twelve tunables, 0 to 11, and the terminator; adding one means raising this count too.
	sysctl_table *table = sd_alloc_ctl_entry(13);
	if (!table)
		return nullptr;
	// Size and handler must match the field: the two intervals are longs with the unsigned long
	// handler, the numeric tunables below are ints.
	set_table_entry(&table[0], "min_interval", &sd->min_interval, sizeof(long), 0644, proc_doulongvec_minmax,
			false);
	set_table_entry(&table[1], "max_interval", &sd->max_interval, sizeof(long), 0644, proc_doulongvec_minmax,
			false);
	set_table_entry(&table[2], "busy_idx", &sd->busy_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[3], "idle_idx", &sd->idle_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[4], "newidle_idx", &sd->newidle_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[5], "wake_idx", &sd->wake_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[6], "forkexec_idx", &sd->forkexec_idx, sizeof(int), 0644, proc_dointvec_minmax, true);
	set_table_entry(&table[7], "busy_factor", &sd->busy_factor, sizeof(int), 0644, proc_dointvec_minmax, false);
	set_table_entry(&table[8], "imbalance_pct", &sd->imbalance_pct, sizeof(int), 0644, proc_dointvec_minmax,
			false);
	set_table_entry(&table[9], "cache_nice_tries", &sd->cache_nice_tries, sizeof(int), 0644,
			proc_dointvec_minmax, false);
	set_table_entry(&table[10], "flags", &sd->flags, sizeof(int), 0644, proc_dointvec_minmax, false);
	// Read-only, because the data is the name string itself and not a number in sd.
	set_table_entry(&table[11], "name", (void *)sd->name, 128, 0444, proc_dostring, false);
	// table[12] ends it.
	return table;
}

// Builds one directory per domain of cpu. It walks the domains twice, to count and to fill, so
// they must not change in between; the caller's sched_domains_mutex sees to that. A processor
// without domains gets a table with just the terminator.
static sysctl_table *sd_alloc_ctl_cpu_table(int cpu)
{
	sched_domain *sd;
	int domain_num = 0;

	for_each_domain(cpu, sd)
		domain_num++;
	sysctl_table *table = sd_alloc_ctl_entry(domain_num + 1);
	if (!table)
		return nullptr;
	int i = 0;
	for_each_domain(cpu, sd) {
		// On failure the mode is still 0, so the table simply ends here and the domains already
		// filled in remain usable.
		table[i].name = kasprintf(GFP_KERNEL, "domain%d", i);
		if (!table[i].name)
			break;
		table[i].mode = 0555;
		// May be null when memory is short; the directory then has no entries, and freeing skips
		// the missing child.
		table[i].child = sd_alloc_ctl_domain_table(sd);
		i++;
	}
	return table;
}

// Called with sched_domains_mutex held, after every partition.
extern "C" void register_sched_domain_sysctl(void)
{
	// Counts possible processors rather than taking the highest number: with 0 and 2 possible, the
	// table has two entries, cpu0 and cpu2, and a terminator.
	int cpu_num = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		cpu_num += cpu_possible(cpu);
	// The previous tree must have been taken down first.
	if (WARN_ON_AT(sd_sysctl_header || sd_ctl_dir[0].child, "kernel/sched_debug", __LINE__))
		return;
	sysctl_table *entry = sd_alloc_ctl_entry(cpu_num + 1);
	// Linked in before it is filled, so that unregister_sched_domain_sysctl can find and free the
	// table. If the allocation failed this stays null and a later call may try again.
	sd_ctl_dir[0].child = entry;
	if (!entry)
		return;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		entry->name = kasprintf(GFP_KERNEL, "cpu%u", cpu);
		// As in the per-processor table, the unset mode ends the list, and the processors before
		// this one are still registered.
		if (!entry->name)
			break;
		entry->mode = 0555;
		entry->child = sd_alloc_ctl_cpu_table((int)cpu);
		// Advances only for possible processors, which leaves no gap that would end the table
		// early.
		entry++;
	}
	sd_sysctl_header = register_sysctl_table(sd_ctl_root);
}

// Does nothing when no tree exists, so it can be called before the first registration or twice in
// a row.
extern "C" void unregister_sched_domain_sysctl(void)
{
	// Must come before the free below: while registered, the sysctl code can still reach these
	// tables.
	if (sd_sysctl_header)
		unregister_sysctl_table(sd_sysctl_header);
	sd_sysctl_header = nullptr;
	// Checked apart from the header, since a failed registration leaves tables but no header. The
	// call also nulls the child, which lets register_sched_domain_sysctl pass its check next time.
	if (sd_ctl_dir[0].child)
		sd_free_ctl_entry(&sd_ctl_dir[0].child);
}
