// The out-of-memory killer: when reclaim cannot satisfy an allocation,
// pick the task whose death frees the most memory at the least cost and
// kill it (preferring one of its children), granting it the reserves so
// that it can exit. Also the platform's OOM statistics: the first 15
// kills, and every task's size at the first kill.
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/cpuset.h"
#include "vorix/cred.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/notifier.h"
#include "vorix/oom.h"
#include "vorix/panic.h"
#include "vorix/posix-timers.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/timekeeping.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

__BEGIN_C
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
void dump_stack(void);
__END_C

extern "C" {
int oom_killer_disabled;
// Zero lets the killer run. With any other value out_of_memory() panics once the notifiers have
// freed nothing, and 2 does so before tasklist_lock is taken. A page-fault shortage panics on any
// nonzero value, unless a memory cgroup has already handled it.
int sysctl_panic_on_oom;
// When set, __out_of_memory() tries the current task first and falls back to scoring only if
// oom_kill_process() returns nonzero.
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks;
}

// Makes the check and the marking of a whole zonelist one step in try_set_zone_oom().
static DEFINE_SPINLOCK(zone_scan_lock);
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);

// Statistics, guarded by oom_stats_lock.
static DEFINE_SPINLOCK(oom_stats_lock);
// Kills recorded so far, which is also the next free slot of oom_table. It stops growing at 15; -1
// means that the proc node could not be made and nothing is recorded.
static int oom_index;
static oom_table_entry oom_table[OOM_TABLE_SIZE];
// Number of entries filled in oom_rss_table.
static int oom_rss_index;
static oom_rss_entry oom_rss_table[OOM_RSS_TABLE_SIZE];
// Maps a rank to an index in oom_rss_table. OOM_RSS_TABLE_SIZE marks a rank with no task.
static int oom_rss_rank[OOM_TABLE_SIZE];

// A task without a signal record counts as neutral, with an adjustment of 0.
static inline int task_oom_adj(task_struct *p) { return p->signal ? p->signal->oom_adj : 0; }
static inline bool task_memdie(task_struct *p) { return test_tsk_thread_flag(p, THR_MEMDIE); }

// A kernel thread that borrowed a user space (aio) frees none of it by
// dying, and ignores the signal anyway: it counts as having none.
static inline mm_struct *task_own_mm(task_struct *p)
{
	return (p->flags & PF_KTHREAD) ? nullptr : task_mm_hint(p);
}

static unsigned long mm_rss(mm_struct *mm)
{
	// The two counters are read one after the other and added as signed values. A sum below zero,
	// say 5 + -8 = -3, becomes 0 instead of a huge unsigned size.
	long v = atomic64_read(&mm->file_rss) + atomic64_read(&mm->anon_rss);
	return v < 0 ? 0 : (unsigned long)v;
}

// The allocator's view of the current task.
extern "C" int current_is_memalloc(void) { return (current->flags & PF_MEMALLOC) != 0; }
extern "C" void current_set_memalloc(int on)
{
	if (on)
		current->flags |= PF_MEMALLOC;
	else
		current->flags &= ~PF_MEMALLOC;
}
extern "C" int current_is_memdie(void) { return task_memdie(current); }
extern "C" int current_is_rt(void) { return rt_task(current); }
extern "C" void current_set_reclaim_state(reclaim_state *rs) { current->reclaim_state = rs; }

// Threads that have exited count too: their times live on in the signal
// record.
static unsigned long thread_group_cpu_jiffies(task_struct *p)
{
	task_cputime t;
	thread_group_cputime(p, &t);
	return (unsigned long)(t.utime + t.stime);
}

// Whether killing p could free memory the current task may use: one of
// its threads shares a node with the current task.
static bool has_intersects_mems_allowed(task_struct *p)
{
	// The thread list is a ring, so the walk checks p first and ends when it comes back to p.
	task_struct *t = p;
	do {
		if (cpuset_mems_allowed_intersects(current, t))
			return true;
	} while ((t = next_thread(t)) != p);
	return false;
}

// Gathers the facts about p into a task_view and leaves the arithmetic to oom_calc::badness(). The
// walk over p's children needs tasklist_lock, which the killer's entry points hold. uptime is in
// seconds.
extern "C" unsigned long badness(task_struct *p, unsigned long uptime)
{
	oom_calc::task_view v = {};
	// An exiting task gives up its mm under this lock, so the size must be read before the unlock.
	// Afterwards mm is only compared with the children's pointers, never followed.
	task_lock(p);
	mm_struct *mm = (p->flags & PF_KTHREAD) ? nullptr : p->mm;
	v.has_mm = mm != nullptr;
	v.oom_adj = task_oom_adj(p);
	if (mm)
		v.total_vm = mm_vm_counts_snapshot(mm).total;
	task_unlock(p);
	if (!v.has_mm || v.oom_adj == OOM_DISABLE)
		return 0;

	v.oom_origin = p->flags & PF_OOM_ORIGIN;
	task_struct *child;
	list_for_each_entry(child, &p->children, sibling) {
		task_lock(child);
		// A child with its own mm adds half its size plus one: 1000 pages add 501. A child sharing
		// p's mm is left out, as those pages are already in total_vm.
		if (child->mm != mm && child->mm)
			v.children_vm_sum += mm_vm_counts_snapshot(child->mm).total / 2 + 1;
		task_unlock(child);
	}
	v.cpu_jiffies = thread_group_cpu_jiffies(p);
	// Nanoseconds to whole seconds, the unit of uptime: 90500000000 gives 90.
	v.start_sec = (unsigned long)(p->start_time / 1000000000ULL);
	v.nice = TASK_NICE(p);
	v.cap_admin_or_resource = has_capability(p, CAP_SYS_ADMIN) || has_capability(p, CAP_SYS_RESOURCE);
	v.cap_rawio = has_capability(p, CAP_SYS_RAWIO);
	v.mems_intersect = has_intersects_mems_allowed(p);
	return oom_calc::badness(v, uptime);
}

// Returns the task with the highest score, null if there is no candidate, or ERR_PTR(-1) if a task
// is already on its way out and the caller should kill nothing. With mem set, only that group's
// tasks are considered. Callers hold tasklist_lock for the walk.
static task_struct *select_bad_process(unsigned long *ppoints, mem_cgroup *mem)
{
	task_struct *p;
	task_struct *chosen = nullptr;
	timespec uptime;
	*ppoints = 0;

	ktime_get_ts(&uptime);
	for_each_process(p) {
		if (!task_own_mm(p))
			continue;
		if (p->pid == 1)
			continue;
		if (mem && !task_in_mem_cgroup(p, mem))
			continue;
		// A victim is still exiting: wait for it rather than kill more.
		if (task_memdie(p))
			return ERR_PTR(-1L);
		// Another task that is exiting will soon give its memory back, so the scan stops without a
		// choice. If the current task is the one exiting, it takes the highest possible score,
		// which no later task can exceed. The scan still goes on, since a later victim or exiting
		// task must end it with the error.
		if (p->flags & PF_EXITING) {
			if (p != current)
				return ERR_PTR(-1L);
			chosen = p;
			*ppoints = ~0UL;
		}
		if (task_oom_adj(p) == OOM_DISABLE)
			continue;
		unsigned long points = badness(p, (unsigned long)uptime.tv_sec);
		// The test for no choice yet lets a task with a score of 0 be picked when nothing better
		// turns up, so null really means that no task was eligible.
		if (points > *ppoints || !chosen) {
			chosen = p;
			*ppoints = points;
		}
	}
	return chosen;
}

// Prints one line per process, not per thread, with sizes in pages. Processes without an mm are
// left out.
static void dump_tasks(mem_cgroup *mem)
{
	task_struct *p;
	printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
	for_each_process(p) {
		if (mem && !task_in_mem_cgroup(p, mem))
			continue;
		// Keeps p->mm in place while its counters are read for the line.
		task_lock(p);
		mm_struct *mm = p->mm;
		if (mm) {
			printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", p->pid,
			       p->real_cred ? (int)task_uid(p) : 0, p->tgid, mm_vm_counts_snapshot(mm).total, mm_rss(mm),
			       task_cpu(p), task_oom_adj(p), p->comm);
		}
		task_unlock(p);
	}
}

static void copy_comm(char *dst, const char *src)
{
	// Copies all 16 bytes whatever the length of the name, then forces the last one to be a
	// terminator.
	memcpy(dst, src, 16);
	dst[15] = '\0';
}

// The statistics of one kill (oom_stats_lock taken here).
static void record_kill(task_struct *p)
{
	// task_lock is taken inside oom_stats_lock below, so the caller must not hold the task lock of
	// any task.
	spin_lock(&oom_stats_lock);
	if (oom_index < 0) {
		spin_unlock(&oom_stats_lock);
		return;
	}
	// Only the first kill takes the snapshot of all threads; later kills leave it as it was.
	if (oom_index == 0) {
		task_struct *g, *t;
		oom_rss_index = 0;
		do_each_thread(g, t) {
			// Stops one short of the table's size, so the last slot stays unused. The goto is
			// needed because do_each_thread is a double loop, and a break would leave only the
			// inner one.
			if (oom_rss_index >= OOM_RSS_TABLE_SIZE - 1)
				goto snap_done;
			task_lock(t);
			if (t->mm) {
				oom_rss_entry *e = &oom_rss_table[oom_rss_index++];
				e->pid = t->pid;
				e->uid = t->real_cred ? (int)task_uid(t) : 0;
				e->tgid = t->tgid;
				e->total_vm = mm_vm_counts_snapshot(t->mm).total;
				e->rss = mm_rss(t->mm);
				e->cpu = task_cpu(t);
				e->oom_adj = task_oom_adj(t);
				copy_comm(e->comm, t->comm);
				e->rank = -1;
			}
			task_unlock(t);
		} while_each_thread(g, t);
	snap_done:
		// Every rank is set to the end marker before ranking, so ranks that get no task stop the
		// printing loop in oom_stats_show().
		for (int i = 0; i < OOM_TABLE_SIZE; i++)
			oom_rss_rank[i] = OOM_RSS_TABLE_SIZE;
		oom_calc::rank(oom_rss_table, oom_rss_index, oom_rss_rank);
	}
	// Slots 0 to 14 take the first 15 kills. Later ones change nothing.
	if (oom_index <= 14) {
		task_lock(p);
		oom_table[oom_index].pid = p->pid;
		copy_comm(oom_table[oom_index].comm, p->comm);
		// Pages to kilobytes at 4 KB a page: 250 pages are stored as 1000. A victim that has
		// already dropped its mm is stored as 0.
		oom_table[oom_index].rss_kb = p->mm ? mm_rss(p->mm) * 4 : 0;
		task_unlock(p);
		oom_index++;
	}
	spin_unlock(&oom_stats_lock);
}

// Marks p as a victim and sends SIGKILL. Init and tasks without a user mm of their own are refused
// with a warning, before anything is recorded or flagged. verbose controls only the message.
static void __oom_kill_task(task_struct *p, int verbose)
{
	if (p->pid == 1) {
		WARN_ON_AT(1, "mm/oom_kill", 396);
		printk(KERN_WARNING "tried to kill init!\n");
		return;
	}
	if (!task_own_mm(p)) {
		WARN_ON_AT(1, "mm/oom_kill", 402);
		printk(KERN_WARNING "tried to kill an mm-less task!\n");
		return;
	}
	if (verbose)
		printk(KERN_ERR "Killed process %d (%s)\n", p->pid, p->comm);

	// Recorded before the signal, while the victim still holds the memory whose size is stored.
	record_kill(p);

	// A full time slice so the victim gets to exit quickly, and the
	// reserves so its exit path can allocate.
	p->rt.time_slice = HZ;
	// Set before the signal, so the victim already has the flag when it wakes to die. The same
	// flag makes select_bad_process() hold off further kills until this task is gone.
	set_tsk_thread_flag(p, THR_MEMDIE);
	force_sig(SIGKILL, p);
}

// Returns 0 even if the kill was refused, so that callers do not go back and pick again.
static int oom_kill_task(task_struct *p) { return __oom_kill_task(p, 1), 0; }

// Returns 0 when the matter is settled and 1 when neither p nor a child could be killed, which
// tells the caller to select again. The caller holds tasklist_lock, which the walk over the
// children relies on.
static int oom_kill_process(task_struct *p, gfp_t gfp_mask, int order, unsigned long points,
			    mem_cgroup *mem, const char *message)
{
	// The limit applies to the report alone; the kill below goes ahead either way.
	if (printk_ratelimit()) {
		printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_adj=%d\n",
		       current->comm, gfp_mask, order, task_oom_adj(current));
		cpuset_print_task_mems_allowed(current);
		dump_stack();
		mem_cgroup_print_oom_info(mem, current);
		show_mem();
		if (sysctl_oom_dump_tasks)
			dump_tasks(mem);
	}

	// An exiting task gets the reserves but no second signal.
	if (p->flags & PF_EXITING) {
		__oom_kill_task(p, 0);
		return 0;
	}

	printk(KERN_ERR "%s: kill process %d (%s) score %li or a child\n", message, p->pid, p->comm,
	       (long)points);

	task_struct *c;
	// Takes the first child that qualifies, not the largest. A child sharing p's mm is passed
	// over, since its death alone would free none of that memory.
	list_for_each_entry(c, &p->children, sibling) {
		if (task_mm_hint(c) == task_mm_hint(p))
			continue;
		// A group's shortage is no reason to kill outside the group.
		if (mem && !task_in_mem_cgroup(c, mem))
			continue;
		if (task_own_mm(c) && task_oom_adj(c) != OOM_DISABLE)
			return oom_kill_task(c);
	}
	// Checked here too, because p may have changed since it was selected, and because the current
	// task arrives without any selection when sysctl_oom_kill_allocating_task is set.
	if (!task_own_mm(p) || task_oom_adj(p) == OOM_DISABLE)
		return 1;
	return oom_kill_task(p);
}

// The callbacks run before any task is chosen and get a pointer to a counter of freed memory. If
// it ends above zero, the kill is called off.
extern "C" int register_oom_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_list, nb);
}

extern "C" int unregister_oom_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

// Returns 1 if the caller now owns the kill for these zones, or 0 if one of them is already
// claimed. The first pass only looks and the second only marks, so a refusal leaves no zone half
// claimed. A caller that got 1 must release with clear_zonelist_oom(), using the same zonelist and
// mask.
extern "C" int try_set_zone_oom(zonelist *zonelist, gfp_t gfp_mask)
{
	zoneref *z;
	struct zone *zone;

	spin_guard g(&zone_scan_lock);
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) {
		if (test_bit(ZONE_OOM_LOCKED, &zone->flags))
			return 0;
	}
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
		set_bit(ZONE_OOM_LOCKED, &zone->flags);
	return 1;
}

extern "C" void clear_zonelist_oom(zonelist *zonelist, gfp_t gfp_mask)
{
	zoneref *z;
	struct zone *zone;
	spin_lock(&zone_scan_lock);
	for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
		clear_bit(ZONE_OOM_LOCKED, &zone->flags);
	spin_unlock(&zone_scan_lock);
}

// tasklist_lock held for reading.
static void __out_of_memory(gfp_t gfp_mask, int order) __requires_shared(tasklist_lock)
{
	task_struct *p;
	unsigned long points;

	if (sysctl_oom_kill_allocating_task)
		if (!oom_kill_process(current, gfp_mask, order, 0, nullptr,
				      "Out of memory (oom_kill_allocating_task)"))
			return;
retry:
	p = select_bad_process(&points, nullptr);
	// A task is already exiting, so its memory is awaited and nothing is killed.
	if (IS_ERR(p))
		return;
	if (!p) {
		// Released first because panic() does not return.
		read_unlock(&tasklist_lock);
		panic("Out of memory and no killable processes...\n");
	}
	// The choice could not be killed, so the scan runs again with fresh scores.
	if (oom_kill_process(p, gfp_mask, order, points, nullptr, "Out of memory"))
		goto retry;
}

extern "C" void out_of_memory(zonelist *, gfp_t gfp_mask, int order)
{
	unsigned long freed = 0;
	// Runs before tasklist_lock is taken, as the callbacks of a blocking chain may sleep.
	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed > 0)
		return;

	if (sysctl_panic_on_oom == 2)
		panic("out of memory. Compulsory panic_on_oom is selected.\n");

	read_lock(&tasklist_lock);
	if (sysctl_panic_on_oom) {
		read_unlock(&tasklist_lock);
		panic("out of memory. panic_on_oom is selected\n");
	}
	__out_of_memory(gfp_mask, order);
	read_unlock(&tasklist_lock);

	// Give the victim time to exit unless it is us.
	if (!task_memdie(current))
		schedule_timeout_uninterruptible(1);
}

extern "C" void pagefault_out_of_memory(void)
{
	unsigned long freed = 0;
	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed > 0)
		return;
	// A group's limit was hit, and handled inside the group.
	if (mem_cgroup_oom_called(current))
		goto rest_and_return;

	if (sysctl_panic_on_oom)
		panic("out of memory from page fault. panic_on_oom is selected.\n");

	read_lock(&tasklist_lock);
	// A page fault brings no allocation mask or order with it, so the report shows zeros.
	__out_of_memory(0, 0);
	read_unlock(&tasklist_lock);

rest_and_return:
	if (!task_memdie(current))
		schedule_timeout_uninterruptible(1);
}

extern "C" void mem_cgroup_out_of_memory(mem_cgroup *mem, gfp_t gfp_mask)
{
	unsigned long points = 0;
	task_struct *p;

	// The guard drops the lock on each way out, including the return inside the loop.
	read_guard g(&tasklist_lock);
	do {
		p = select_bad_process(&points, mem);
		// Finding no task in the group is no reason to panic here, unlike in __out_of_memory():
		// the shortage is the group's alone.
		if (IS_ERR(p) || !p)
			return;
	} while (oom_kill_process(p, gfp_mask, 0, points, mem, "Memory cgroup out of memory"));
}

// ---------------------------------------------------------------------
// The statistics text.

// Appends one line of at most 80 bytes.
static __printf(4, 5) void oom_line(char *buf, size_t size, size_t *len, const char *fmt, ...)
{
	// One byte more than the 80 a line may have, for the terminator.
	char tmp[81];
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(tmp, sizeof(tmp), fmt, args);
	va_end(args);
	if (n < 0 || size == 0)
		return;
	// vsnprintf returns the length it wanted, not what it stored: a line of 95 characters gives n
	// = 95, but only 80 are in tmp.
	size_t l = (size_t)n < 80 ? (size_t)n : 80;
	// Trims the line so that the terminator still fits. With size 4096 and *len 4090, a line of 20
	// is cut to 5, and the terminator lands in byte 4095. Once the buffer is full, further lines
	// add nothing.
	if (*len + l >= size)
		l = size > *len + 1 ? size - *len - 1 : 0;
	memcpy(buf + *len, tmp, l);
	*len += l;
	buf[*len] = '\0';
}

// Relies on locals named buf, size and len where it is used.
#define line(...) oom_line(buf, size, &len, __VA_ARGS__)

// Fills buf with the text and returns its length without the terminator. Text that does not fit is
// dropped.
extern "C" size_t oom_stats_show(char *buf, size_t size)
{
	size_t len = 0;

	line("OOM events: %d\n", oom_index);
	line("  pid          name             memory\n");
	line("=========================================\n");
	if (oom_index > 0) {
		spin_lock(&oom_stats_lock);
		for (int i = 0; i < oom_index && i < 15; i++)
			line(" %5d   %16s      %8lu\n", oom_table[i].pid, oom_table[i].comm, oom_table[i].rss_kb);
		line("=========================================\n");
		line("Top task sizes at 1st OOM event:\n");
		line("[ pid ]   uid  tgid total_vm      rss cpu oom_adj name\n");
		for (int r = 0; r < OOM_TABLE_SIZE; r++) {
			int idx = oom_rss_rank[r];
			// Ranks are filled from 0 up, so the first empty one ends the list.
			if (idx >= OOM_RSS_TABLE_SIZE || idx >= oom_rss_index)
				break;
			oom_rss_entry *e = &oom_rss_table[idx];
			line("[%5d] %5d %5d %8lu %8lu %3d     %3d %s\n", e->pid, e->uid, e->tgid, e->total_vm,
			     e->rss, e->cpu, e->oom_adj, e->comm);
		}
		spin_unlock(&oom_stats_lock);
	}
	return len;
}
#undef line

// The whole text in one call; the seq file reports the end after it.
static int oom_stats_seq_show(seq_file *m, void *)
{
	// One page bounds the text; oom_line() cuts off whatever goes beyond it.
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	size_t len = oom_stats_show(buf, PAGE_SIZE);
	seq_write(m, buf, len);
	kfree(buf);
	return 0;
}

static int oom_stats_open(inode *, file *f) { return single_open(f, oom_stats_seq_show, nullptr); }

static const file_operations oom_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = oom_stats_open,
	.release = single_release,
};

extern "C" int proc_oom_init(void)
{
	oom_rss_index = 0;
	oom_index = 0;
	for (int i = 0; i < OOM_TABLE_SIZE; i++)
		oom_rss_rank[i] = OOM_RSS_TABLE_SIZE;
	if (!proc_create("oom_stats", 0, nullptr, &oom_stats_fops)) {
		printk(KERN_ERR "proc_oom_init: unable to create proc fs node\n");
		// Turns record_kill() off: without the node nobody could read the statistics.
		oom_index = -1;
		return -1;
	}
	return 0;
}
device_initcall(proc_oom_init);
