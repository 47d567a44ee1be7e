// Cpusets: groups confined to a set of processors and memory nodes, their
// validation, the memory-pressure meter, processor hot-plug, and the
// "cpuset" file system type.
#include "vorix/cpuset.h"
#include "kernel/cgroup/cpuset_internal.h"
#include "kernel/sched/internal.h"
#include "vorix/bitmap.h"
#include "vorix/bug.h"
#include "vorix/cgroup.h"
#include "vorix/hardirq.h"
#include "vorix/cpu.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mount.h"
#include "vorix/notifier.h"
#include "vorix/oom.h"
#include "vorix/printk.h"
#include "vorix/prio_heap.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/workqueue.h"

extern "C" {
// Counts the top cpuset too: cpuset_init sets it to 1, and creation and destruction move it from
// there.
int number_of_cpusets;
// One switch for the whole system, set to 0 or 1 through a file that exists just in the top group.
int cpuset_memory_pressure_enabled;
}

cpuset top_cpuset;
// A change to a live cpuset's masks or flags is made under both cgroup_mutex and this mutex, so a
// reader holding either one sees them settled. The nesting order is cgroup_mutex, then
// callback_mutex, then a task's lock.
static DEFINE_MUTEX(callback_mutex);
// Created in cpuset_init_smp, which must run before the first call of async_rebuild_sched_domains.
static workqueue *cpuset_wq;
// The cpuset whose tasks' node masks are being rewritten, under cgroup_mutex.
static cpuset *cpuset_being_rebound;

// The OOM report's buffers: too large for the stack of a failing allocation.
#define CPUSET_NAME_LEN 128
#define CPUSET_NODELIST_LEN 256
// Held from filling the two buffers until they are printed, so that two reports cannot mix their
// text.
static DEFINE_SPINLOCK(cpuset_buffer_lock);
static char cpuset_name[CPUSET_NAME_LEN];
static char cpuset_nodelist[CPUSET_NODELIST_LEN];

static inline cpuset *task_cs(task_struct *task)
{
	return container_of(task_subsys_state(task, cpuset_subsys_id), cpuset, css);
}

// ---- masks (one memory node in this system) ----

static inline bool cpus_subset(const cpumask *a, const cpumask *b)
{
	return bitmap_subset(cpumask_bits(a), cpumask_bits(b), NR_CPUS);
}
static inline bool cpus_intersect(const cpumask *a, const cpumask *b)
{
	// cpumask_and reports whether the result has any bit set; the mask itself is thrown away.
	cpumask tmp;
	return cpumask_and(&tmp, a, b);
}
// The node helpers look at the first word alone, and nodes_empty at bit 0 alone, which is enough
// while there is one memory node.
static inline bool nodes_subset(const nodemask_t &a, const nodemask_t &b) { return !(a.bits[0] & ~b.bits[0]); }
static inline bool nodes_intersect(const nodemask_t &a, const nodemask_t &b) { return a.bits[0] & b.bits[0]; }
static inline bool nodes_empty(const nodemask_t &a) { return !(a.bits[0] & 1); }
static const nodemask_t node_states_memory = NODE_MASK_ALL;

// Comparing the flags with <= means that p may be exclusive only if q is too: 1 <= 0 fails, while
// the other three combinations pass.
static bool is_cpuset_subset(const cpuset *p, const cpuset *q)
{
	return cpus_subset(&p->cpus_allowed, &q->cpus_allowed) && nodes_subset(p->mems_allowed, q->mems_allowed) &&
	       cs_flag(p, CS_CPU_EXCLUSIVE) <= cs_flag(q, CS_CPU_EXCLUSIVE) &&
	       cs_flag(p, CS_MEM_EXCLUSIVE) <= cs_flag(q, CS_MEM_EXCLUSIVE);
}

// Checks a proposed copy against the live tree before anything is changed. Position in the tree
// and identity come from cur, the new masks and flags from trial. The error tells which rule
// failed: -EBUSY for a child that would no longer fit, -EACCES for exceeding the parent, -EINVAL
// for overlapping an exclusive sibling, -ENOSPC for emptying a cpuset that has tasks. Callers hold
// cgroup_mutex, which keeps the lists still.
static int validate_change(const cpuset *cur, const cpuset *trial)
{
	cgroup *cont;
	list_for_each_entry(cont, &cur->css.cgroup->children, sibling)
		if (!is_cpuset_subset(cgroup_cs(cont), trial))
			return -EBUSY;
	// The top cpuset has no parent or siblings, so the remaining checks do not apply and its
	// parent pointer must not be followed.
	if (cur == &top_cpuset)
		return 0;
	cpuset *par = cur->parent;
	if (!is_cpuset_subset(trial, par))
		return -EACCES;
	list_for_each_entry(cont, &par->css.cgroup->children, sibling) {
		cpuset *c = cgroup_cs(cont);
		// One exclusive side is enough to forbid overlap. If the trial is exclusive with
		// processors 0-1 and a sibling has 1-2, processor 1 is shared and the change fails. The
		// cpuset itself is skipped, since it would overlap its own old mask.
		if ((cs_flag(trial, CS_CPU_EXCLUSIVE) || cs_flag(c, CS_CPU_EXCLUSIVE)) && c != cur &&
		    cpus_intersect(&trial->cpus_allowed, &c->cpus_allowed))
			return -EINVAL;
		if ((cs_flag(trial, CS_MEM_EXCLUSIVE) || cs_flag(c, CS_MEM_EXCLUSIVE)) && c != cur &&
		    nodes_intersect(trial->mems_allowed, c->mems_allowed))
			return -EINVAL;
	}
	if (cgroup_task_count(cur->css.cgroup)) {
		if (cpumask_empty(&trial->cpus_allowed) || nodes_empty(trial->mems_allowed))
			return -ENOSPC;
	}
	return 0;
}

// The nearest ancestor-or-self's processors that are online.
static void guarantee_online_cpus(const cpuset *cs, cpumask *pmask)
{
	// Each step overwrites pmask, so the first non-empty intersection is the answer. If this
	// cpuset has just processor 3, which is offline, and its parent has 2-3 with 2 online, the
	// result is processor 2.
	while (cs && !cpumask_and(pmask, &cs->cpus_allowed, cpu_online_mask))
		cs = cs->parent;
	// Even the top may have no online processor in its mask; all the online ones are used then, so
	// a task is never left with an empty mask.
	if (!cs)
		cpumask_copy(pmask, cpu_online_mask);
	BUG_ON(cpumask_empty(pmask));
}

static void guarantee_online_mems(const cpuset *cs, nodemask_t *pmask)
{
	// A cpuset without nodes borrows those of its nearest ancestor that has some, so the caller
	// gets a usable mask.
	while (cs && nodes_empty(cs->mems_allowed))
		cs = cs->parent;
	*pmask = cs ? cs->mems_allowed : node_states_memory;
	pmask->bits[0] &= node_states_memory.bits[0];
}

// The bits live in their own word (not flags), so one store sets both
// without racing the task's own writes; cgroup_mutex orders the writers.
static void cpuset_update_task_spread_flag(const cpuset *cs, task_struct *tsk)
{
	unsigned int spread = 0;
	if (cs_flag(cs, CS_SPREAD_PAGE))
		spread |= PF_SPREAD_PAGE;
	if (cs_flag(cs, CS_SPREAD_SLAB))
		spread |= PF_SPREAD_SLAB;
	// The whole word is replaced, so a flag turned off in the cpuset is cleared in the task as
	// well.
	WRITE_ONCE(tsk->spread_flags, spread);
}

// A task's allocations read its node mask without the task lock: the new
// nodes are added before the old ones go, and the two stores are kept
// apart so the mask never reads empty on its way. Not static: a ktest
// watches the mask from another processor while it changes.
void cpuset_change_task_nodemask(task_struct *tsk, const nodemask_t &to) __requires(&tsk->alloc_lock);
void cpuset_change_task_nodemask(task_struct *tsk, const nodemask_t &to) __requires(&tsk->alloc_lock)
{
	for (size_t i = 0; i < ARRAY_SIZE(to.bits); i++)
		WRITE_ONCE(tsk->mems_allowed.bits[i], tsk->mems_allowed.bits[i] | to.bits[i]);
	barrier();
	for (size_t i = 0; i < ARRAY_SIZE(to.bits); i++)
		WRITE_ONCE(tsk->mems_allowed.bits[i], to.bits[i]);
}

// Pages would follow the task's nodes here; with one node they are already
// where they may be, so only the caller's own mask passes through the
// destination and back to what its cpuset gives.
static void cpuset_migrate_mm(const nodemask_t &to)
{
	static_assert(MAX_NUMNODES == 1, "more than one node: the task's pages must be moved");
	// The mutex keeps the cpuset masks still while guarantee_online_mems walks up the parents, and
	// it must be taken before the task lock.
	mutex_lock(&callback_mutex);
	task_lock(current);
	cpuset_change_task_nodemask(current, to);
	nodemask_t back;
	guarantee_online_mems(task_cs(current), &back);
	cpuset_change_task_nodemask(current, back);
	task_unlock(current);
	mutex_unlock(&callback_mutex);
}

// The answer may be out of date once the lock is dropped; it decides just whether there is memory
// worth migrating.
static bool cpuset_task_has_mm(task_struct *tsk)
{
	task_lock(tsk);
	bool has = tsk->mm != nullptr;
	task_unlock(tsk);
	return has;
}

// ---- the scheduling-domain partition ----

static void do_rebuild_sched_domains(work_item *)
{
	cpumask_t *doms;
	sched_domain_attr *attr;

	// The hot-plug lock comes first and cgroup_mutex second. Hot-plug uses the same order, so
	// reversing it here could deadlock.
	get_online_cpus();
	cgroup_lock();
	int ndoms = generate_sched_domains(&doms, &attr);
	// The partition has been computed into doms and attr by now, so the tree may change again
	// while the scheduler applies it.
	cgroup_unlock();
	partition_sched_domains(ndoms, doms, attr);
	put_online_cpus();
}

// One static work item serves all requests: queueing it while it is still pending adds nothing,
// and the rebuild reads the tree when it runs, so it covers every change made before that.
static DECLARE_WORK(rebuild_sched_domains_work, do_rebuild_sched_domains);

// File writes hold cgroup_mutex, and hot-plug takes it inside the hot-plug
// lock that the rebuild needs first: the rebuild runs later on cpuset_wq.
static void async_rebuild_sched_domains(void) { (void)queue_work(cpuset_wq, &rebuild_sched_domains_work); }

// Runs the rebuild in the caller's context and takes both locks itself, so it must not be called
// with cgroup_mutex held.
extern "C" void rebuild_sched_domains(void) { do_rebuild_sched_domains(nullptr); }

// ---- the memory-pressure meter ----

#define FM_COEF 933
// Limits the decay loop after a long idle time. After 99 steps of 0.933 about a thousandth of the
// old value is left, so further steps would hardly matter.
#define FM_MAXTICKS 99
// With this cap on cnt, val cannot pass 933000 + 67000 = 1000000, and the product FM_COEF * val
// stays within 32 bits.
#define FM_MAXCNT 1000000
#define FM_SCALE 1000

long fmeter_now(void) { return (long)(jiffies_64 / HZ); }

// Ages the rate by one multiplication per elapsed second, then folds in the events counted since
// the last update. One event adds 1000 to cnt; a second later val becomes 67, and after another
// quiet second 933 * 67 / 1000 = 62. A steady event per second settles a little under 1000.
static void fmeter_update(fmeter *fmp) __requires(fmp->lock)
{
	long now = fmeter_now();
	long ticks = now - fmp->time;
	// Within the same second nothing is folded in, so cnt keeps collecting.
	if (ticks == 0)
		return;
	if (ticks > FM_MAXTICKS)
		ticks = FM_MAXTICKS;
	while (ticks-- > 0)
		fmp->val = (FM_COEF * fmp->val) / FM_SCALE;
	fmp->time = now;
	fmp->val += ((FM_SCALE - FM_COEF) * fmp->cnt) / FM_SCALE;
	fmp->cnt = 0;
}

void fmeter_markevent(fmeter *fmp)
{
	spin_lock(&fmp->lock);
	// Events of earlier seconds are folded in first, so the new one is not aged along with them.
	fmeter_update(fmp);
	fmp->cnt = min(FM_MAXCNT, fmp->cnt + FM_SCALE);
	spin_unlock(&fmp->lock);
}

// Reading moves the meter forward too, so the rate falls even when no events arrive. An event of
// the current second does not show yet.
int fmeter_getrate(fmeter *fmp)
{
	spin_lock(&fmp->lock);
	fmeter_update(fmp);
	int val = fmp->val;
	spin_unlock(&fmp->lock);
	return val;
}

void fmeter_init(fmeter *fmp)
{
	*fmp = {};
	// Must follow the clearing above, which would otherwise wipe the initialised lock.
	spin_lock_init(&fmp->lock);
}

// ---- subsystem operations ----

static cgroup_subsys_state *cpuset_create(cgroup_subsys *, cgroup *cont)
{
	// The top cpuset is static and set up by cpuset_init, so it is neither allocated nor counted
	// here.
	if (!cont->parent)
		return &top_cpuset.css;
	cpuset *parent = cgroup_cs(cont->parent);
	auto *cs = (cpuset *)kzalloc(sizeof(cpuset), GFP_KERNEL);
	if (!cs)
		return ERR_PTR(-ENOMEM);
	// Only the two spread flags are inherited. Exclusiveness is not, as it has to pass
	// validate_change against the siblings.
	if (cs_flag(parent, CS_SPREAD_PAGE))
		set_bit(CS_SPREAD_PAGE, &cs->flags);
	if (cs_flag(parent, CS_SPREAD_SLAB))
		set_bit(CS_SPREAD_SLAB, &cs->flags);
	set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	// A new cpuset starts with no processors and no nodes, and cpuset_can_attach refuses tasks
	// with -ENOSPC until both have been written.
	cpumask_clear(&cs->cpus_allowed);
	cs->mems_allowed = {};
	fmeter_init(&cs->fmeter);
	cs->relax_domain_level = -1;
	cs->parent = parent;
	INIT_LIST_HEAD(&cs->stack_list);
	number_of_cpusets++;
	return &cs->css;
}

static int update_flag(int bit, cpuset *cs, int turning_on);

static void cpuset_destroy(cgroup_subsys *, cgroup *cont)
{
	cpuset *cs = cgroup_cs(cont);
	// The partition must no longer name this cpuset's processors.
	if (cs_flag(cs, CS_SCHED_LOAD_BALANCE))
		(void)update_flag(CS_SCHED_LOAD_BALANCE, cs, 0);
	number_of_cpusets--;
	// Frees what cpuset_create allocated; the static top_cpuset must never come here.
	kfree(cs);
}

static void cpuset_post_clone(cgroup_subsys *, cgroup *cgrp)
{
	cgroup *parent = cgrp->parent, *child;
	// One exclusive sibling is enough to give up: the parent's full masks would overlap it. The
	// new cpuset then keeps its empty masks until someone writes them.
	list_for_each_entry(child, &parent->children, sibling) {
		cpuset *cs = cgroup_cs(child);
		if (cs_flag(cs, CS_MEM_EXCLUSIVE) || cs_flag(cs, CS_CPU_EXCLUSIVE))
			return;
	}
	cpuset *cs = cgroup_cs(cgrp), *parent_cs = cgroup_cs(parent);
	mutex_lock(&callback_mutex);
	cs->mems_allowed = parent_cs->mems_allowed;
	cpumask_copy(&cs->cpus_allowed, &parent_cs->cpus_allowed);
	mutex_unlock(&callback_mutex);
	// A balancing cpuset that starts with processors changes the partition
	// as a write of "cpus" would.
	if (!cpumask_empty(&cs->cpus_allowed) && cs_flag(cs, CS_SCHED_LOAD_BALANCE))
		async_rebuild_sched_domains();
}

static int cpuset_can_attach(cgroup_subsys *, cgroup *cont, task_struct *tsk, bool threadgroup)
{
	cpuset *cs = cgroup_cs(cont);
	if (cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed))
		return -ENOSPC;
	// A bound thread's processor may lie outside the cpuset.
	if (tsk->flags & PF_THREAD_BOUND)
		return -EINVAL;
	// For a thread group the leader is checked first, then the other threads with the same test,
	// and a refusal for any of them fails the attach.
	int ret = security_task_setscheduler(tsk, 0, nullptr);
	if (ret || !threadgroup)
		return ret;
	return cgroup_check_other_threads(tsk, [](task_struct *t) { return security_task_setscheduler(t, 0, nullptr); });
}

static void cpuset_attach_task(task_struct *tsk, const nodemask_t &to, const cpumask *cpus, const cpuset *cs)
{
	int err = set_cpus_allowed_ptr(tsk, cpus);
	WARN_ON_ONCE_AT(err, "kernel/cpuset", 1392);
	task_lock(tsk);
	cpuset_change_task_nodemask(tsk, to);
	cpuset_update_task_spread_flag(cs, tsk);
	task_unlock(tsk);
}

static void cpuset_attach(cgroup_subsys *, cgroup *cont, cgroup *, task_struct *tsk, bool)
{
	cpuset *cs = cgroup_cs(cont);
	cpumask cpus;
	nodemask_t to;
	// Tasks of the top cpuset get all possible processors and not just the online ones, so they
	// can use a processor plugged in later without their masks being rewritten.
	if (cs == &top_cpuset)
		cpumask_copy(&cpus, cpu_possible_mask);
	else
		guarantee_online_cpus(cs, &cpus);
	guarantee_online_mems(cs, &to);
	cpuset_attach_task(tsk, to, &cpus, cs);
	// Tasks without an mm have no user pages to move and are skipped.
	if (cs_flag(cs, CS_MEMORY_MIGRATE) && cpuset_task_has_mm(tsk))
		cpuset_migrate_mm(cs->mems_allowed);
}

// ---- control files ----

enum cpuset_filetype_t {
	// These values sit in cftype.private_ and let a few shared handlers serve all the files by
	// switching on them.
	FILE_MEMORY_MIGRATE,
	FILE_CPULIST,
	FILE_MEMLIST,
	FILE_CPU_EXCLUSIVE,
	FILE_MEM_EXCLUSIVE,
	FILE_MEM_HARDWALL,
	FILE_SCHED_LOAD_BALANCE,
	FILE_SCHED_RELAX_DOMAIN_LEVEL,
	FILE_MEMORY_PRESSURE_ENABLED,
	FILE_MEMORY_PRESSURE,
	FILE_SPREAD_PAGE,
	FILE_SPREAD_SLAB,
};

static void cpuset_change_cpumask(task_struct *tsk, cgroup_scanner *scan)
{
	(void)set_cpus_allowed_ptr(tsk, &cgroup_cs(scan->cg)->cpus_allowed);
}

// Filters the scan, so a task whose mask already matches is not touched.
static bool cpuset_test_cpumask(task_struct *tsk, cgroup_scanner *scan)
{
	return !cpumask_equal(&tsk->cpus_allowed, &cgroup_cs(scan->cg)->cpus_allowed);
}

// The scan pairs the filter above with the setter, and the caller supplies the heap; the hot-plug
// path passes null instead.
static int update_tasks_cpumask(cpuset *cs, ptr_heap *heap)
{
	cgroup_scanner scan = {.cg = cs->css.cgroup,
			       .test_task = cpuset_test_cpumask,
			       .process_task = cpuset_change_cpumask,
			       .heap = heap};
	return cgroup_scan_tasks(&scan);
}

static void cpuset_change_nodemask(task_struct *tsk, cgroup_scanner *scan)
{
	cpuset *cs = cgroup_cs(scan->cg);
	nodemask_t to;
	// The task gets the ancestor's nodes if the cpuset itself has none, so its mask does not
	// become empty.
	guarantee_online_mems(cs, &to);
	task_lock(tsk);
	cpuset_change_task_nodemask(tsk, to);
	bool has_mm = tsk->mm != nullptr;
	task_unlock(tsk);
	// Has to wait until the task lock is dropped: cpuset_migrate_mm takes callback_mutex and the
	// current task's lock, and tsk may be the current task.
	if (has_mm && cs_flag(cs, CS_MEMORY_MIGRATE))
		cpuset_migrate_mm(cs->mems_allowed);
}

static int update_tasks_nodemask(cpuset *cs, ptr_heap *heap)
{
	cgroup_scanner scan = {.cg = cs->css.cgroup, .process_task = cpuset_change_nodemask, .heap = heap};
	return cgroup_scan_tasks(&scan);
}

// The task heap of a change, prepared before anything is changed so that
// the tasks' update cannot fail for memory after the cpuset's.
static int cpuset_heap_init(ptr_heap *heap) { return heap_init(heap, PAGE_SIZE, GFP_KERNEL, nullptr); }

// Parses, validates and allocates on a copy, so that each failure up to that point leaves the live
// cpuset as it was. Then the mask is stored, the tasks are updated, and a rebuild of the
// scheduling domains is queued if the cpuset balances load. The caller holds cgroup_mutex.
static int update_cpumask(cpuset *cs, const char *buf)
{
	if (cs == &top_cpuset)
		return -EACCES;
	cpuset trial = *cs;
	// An empty string means no processors. It is handled apart from the list parser, and
	// validate_change refuses it if the cpuset has tasks.
	if (!*buf) {
		cpumask_clear(&trial.cpus_allowed);
	} else {
		int ret = bitmap_parselist(buf, cpumask_bits(&trial.cpus_allowed), NR_CPUS);
		if (ret < 0)
			return ret;
		// A list such as "0-2,5" is accepted only if each processor in it is active at this
		// moment.
		if (!cpus_subset(&trial.cpus_allowed, cpu_active_mask))
			return -EINVAL;
	}
	int retval = validate_change(cs, &trial);
	if (retval < 0)
		return retval;
	// Writing the same set again costs no task walk and no rebuild.
	if (cpumask_equal(&cs->cpus_allowed, &trial.cpus_allowed))
		return 0;
	ptr_heap heap;
	retval = cpuset_heap_init(&heap);
	if (retval)
		return retval;
	bool is_load_balanced = cs_flag(&trial, CS_SCHED_LOAD_BALANCE);
	// Held just for the store; the task walk that follows reads the new mask under cgroup_mutex.
	mutex_lock(&callback_mutex);
	cpumask_copy(&cs->cpus_allowed, &trial.cpus_allowed);
	mutex_unlock(&callback_mutex);
	retval = update_tasks_cpumask(cs, &heap);
	heap_free(&heap);
	if (is_load_balanced)
		async_rebuild_sched_domains();
	return retval;
}

static int update_nodemask(cpuset *cs, const char *buf)
{
	if (cs == &top_cpuset)
		return -EACCES;
	cpuset trial = *cs;
	if (!*buf) {
		trial.mems_allowed = {};
	} else {
		int ret = bitmap_parselist(buf, trial.mems_allowed.bits, MAX_NUMNODES);
		if (ret < 0)
			return ret;
		if (!nodes_subset(trial.mems_allowed, node_states_memory))
			return -EINVAL;
	}
	// An unchanged mask succeeds before any validation, so rewriting the current value cannot fail
	// on the tree rules.
	if (trial.mems_allowed.bits[0] == cs->mems_allowed.bits[0])
		return 0;
	int retval = validate_change(cs, &trial);
	if (retval < 0)
		return retval;
	ptr_heap heap;
	retval = cpuset_heap_init(&heap);
	if (retval)
		return retval;
	// The new mask must be in place before the walk, because cpuset_change_nodemask reads it from
	// the cpuset and not from the trial copy.
	mutex_lock(&callback_mutex);
	cs->mems_allowed = trial.mems_allowed;
	mutex_unlock(&callback_mutex);
	cpuset_being_rebound = cs;
	retval = update_tasks_nodemask(cs, &heap);
	cpuset_being_rebound = nullptr;
	heap_free(&heap);
	return retval;
}

static void cpuset_change_flag(task_struct *tsk, cgroup_scanner *scan)
{
	cpuset_update_task_spread_flag(cgroup_cs(scan->cg), tsk);
}

// Sets or clears one bit on a copy, validates it, then stores the whole flag word. That store
// would lose a bit changed in the meantime, so callers must hold cgroup_mutex throughout.
static int update_flag(int bit, cpuset *cs, int turning_on)
{
	cpuset trial = *cs;
	if (turning_on)
		set_bit(bit, &trial.flags);
	else
		clear_bit(bit, &trial.flags);
	int err = validate_change(cs, &trial);
	if (err < 0)
		return err;
	// Both comparisons need the old flags and therefore come before the store. Setting a bit that
	// is already set makes both false and skips the follow-up work.
	bool balance_changed = cs_flag(cs, CS_SCHED_LOAD_BALANCE) != cs_flag(&trial, CS_SCHED_LOAD_BALANCE);
	bool spread_changed = cs_flag(cs, CS_SPREAD_PAGE) != cs_flag(&trial, CS_SPREAD_PAGE) ||
			      cs_flag(cs, CS_SPREAD_SLAB) != cs_flag(&trial, CS_SPREAD_SLAB);
	// Only a spread change walks the tasks; the others (the load-balance
	// clear of a cpuset being destroyed among them) cannot fail here.
	ptr_heap heap;
	if (spread_changed) {
		err = cpuset_heap_init(&heap);
		if (err)
			return err;
	}
	mutex_lock(&callback_mutex);
	cs->flags = trial.flags;
	mutex_unlock(&callback_mutex);
	// A cpuset without processors adds nothing to the partition, so its flag can change without a
	// rebuild.
	if (!cpumask_empty(&trial.cpus_allowed) && balance_changed)
		async_rebuild_sched_domains();
	if (spread_changed) {
		cgroup_scanner scan = {.cg = cs->css.cgroup, .process_task = cpuset_change_flag, .heap = &heap};
		err = cgroup_scan_tasks(&scan);
		heap_free(&heap);
	}
	return err;
}

static int update_relax_domain_level(cpuset *cs, s64 val)
{
	// Accepts -1 to 5. The check is made on the 64-bit value, before it is narrowed to int.
	if (val < -1 || val >= 6)
		return -EINVAL;
	if (val != cs->relax_domain_level) {
		cs->relax_domain_level = (int)val;
		if (!cpumask_empty(&cs->cpus_allowed) && cs_flag(cs, CS_SCHED_LOAD_BALANCE))
			async_rebuild_sched_domains();
	}
	return 0;
}

// Any non-zero value turns a flag on. The mutex taken by cgroup_lock_live_group is what
// update_flag relies on, and all cases break to the single unlock at the end.
static int cpuset_write_u64(cgroup *cgrp, cftype *cft, u64 val)
{
	cpuset *cs = cgroup_cs(cgrp);
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	int retval = 0;
	switch (cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		retval = update_flag(CS_CPU_EXCLUSIVE, cs, val != 0);
		break;
	case FILE_MEM_EXCLUSIVE:
		retval = update_flag(CS_MEM_EXCLUSIVE, cs, val != 0);
		break;
	case FILE_MEM_HARDWALL:
		retval = update_flag(CS_MEM_HARDWALL, cs, val != 0);
		break;
	case FILE_SCHED_LOAD_BALANCE:
		retval = update_flag(CS_SCHED_LOAD_BALANCE, cs, val != 0);
		break;
	case FILE_MEMORY_MIGRATE:
		retval = update_flag(CS_MEMORY_MIGRATE, cs, val != 0);
		break;
	case FILE_MEMORY_PRESSURE_ENABLED:
		cpuset_memory_pressure_enabled = val != 0;
		break;
	// The rate is computed from events, so a write is refused even though the handler is set.
	case FILE_MEMORY_PRESSURE:
		retval = -EACCES;
		break;
	case FILE_SPREAD_PAGE:
		retval = update_flag(CS_SPREAD_PAGE, cs, val != 0);
		break;
	case FILE_SPREAD_SLAB:
		retval = update_flag(CS_SPREAD_SLAB, cs, val != 0);
		break;
	default:
		retval = -EINVAL;
	}
	cgroup_unlock();
	return retval;
}

static int cpuset_write_s64(cgroup *cgrp, cftype *cft, s64 val)
{
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	int retval = cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL ? update_relax_domain_level(cgroup_cs(cgrp), val)
								     : -EINVAL;
	cgroup_unlock();
	return retval;
}

static int cpuset_write_resmask(cgroup *cgrp, cftype *cft, const char *buf)
{
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	cpuset *cs = cgroup_cs(cgrp);
	int retval;
	switch (cft->private_) {
	case FILE_CPULIST:
		retval = update_cpumask(cs, buf);
		break;
	case FILE_MEMLIST:
		retval = update_nodemask(cs, buf);
		break;
	default:
		retval = -EINVAL;
	}
	cgroup_unlock();
	return retval;
}

// callback_mutex alone keeps the mask from changing while it is formatted, so readers need not
// wait for cgroup_mutex. Processors 0, 1, 2 and 5 come out as "0-2,5".
static int cpuset_read_resmask(cgroup *cgrp, cftype *cft, seq_file *m)
{
	cpuset *cs = cgroup_cs(cgrp);
	char buf[128];
	mutex_lock(&callback_mutex);
	if (cft->private_ == FILE_CPULIST)
		cpulist_scnprintf(buf, sizeof(buf), &cs->cpus_allowed);
	else
		bitmap_scnlistprintf(buf, sizeof(buf), cs->mems_allowed.bits, MAX_NUMNODES);
	mutex_unlock(&callback_mutex);
	seq_puts(m, buf);
	seq_putc(m, '\n');
	return 0;
}

static u64 cpuset_read_u64(cgroup *cont, cftype *cft)
{
	cpuset *cs = cgroup_cs(cont);
	switch (cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		return cs_flag(cs, CS_CPU_EXCLUSIVE);
	case FILE_MEM_EXCLUSIVE:
		return cs_flag(cs, CS_MEM_EXCLUSIVE);
	case FILE_MEM_HARDWALL:
		return cs_flag(cs, CS_MEM_HARDWALL);
	case FILE_SCHED_LOAD_BALANCE:
		return cs_flag(cs, CS_SCHED_LOAD_BALANCE);
	case FILE_MEMORY_MIGRATE:
		return cs_flag(cs, CS_MEMORY_MIGRATE);
	case FILE_MEMORY_PRESSURE_ENABLED:
		return (u64)cpuset_memory_pressure_enabled;
	case FILE_MEMORY_PRESSURE:
		// Not a plain read: it ages the meter under its own lock.
		return (u64)fmeter_getrate(&cs->fmeter);
	case FILE_SPREAD_PAGE:
		return cs_flag(cs, CS_SPREAD_PAGE);
	case FILE_SPREAD_SLAB:
		return cs_flag(cs, CS_SPREAD_SLAB);
	}
	// Reached only if a file is wired to this handler without a case above, which is a programming
	// error.
	BUG();
}

static s64 cpuset_read_s64(cgroup *cont, cftype *cft)
{
	BUG_ON(cft->private_ != FILE_SCHED_RELAX_DOMAIN_LEVEL);
	return cgroup_cs(cont)->relax_domain_level;
}

// A new entry needs its own FILE_ value and a case in its handlers: a missing one gives -EINVAL on
// a write but stops the kernel in cpuset_read_u64.
static constinit cftype files[] = {
	{.name = "cpus", .private_ = FILE_CPULIST, .max_write_len = 100 + 6 * NR_CPUS,
	 .read_seq_string = cpuset_read_resmask, .write_string = cpuset_write_resmask},
	{.name = "mems", .private_ = FILE_MEMLIST, .max_write_len = 100 + 6 * MAX_NUMNODES,
	 .read_seq_string = cpuset_read_resmask, .write_string = cpuset_write_resmask},
	{.name = "cpu_exclusive", .private_ = FILE_CPU_EXCLUSIVE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "mem_exclusive", .private_ = FILE_MEM_EXCLUSIVE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "mem_hardwall", .private_ = FILE_MEM_HARDWALL, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "sched_load_balance", .private_ = FILE_SCHED_LOAD_BALANCE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "sched_relax_domain_level", .private_ = FILE_SCHED_RELAX_DOMAIN_LEVEL,
	 .read_s64 = cpuset_read_s64, .write_s64 = cpuset_write_s64},
	{.name = "memory_migrate", .private_ = FILE_MEMORY_MIGRATE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "memory_pressure", .private_ = FILE_MEMORY_PRESSURE, .mode = 0444, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "memory_spread_page", .private_ = FILE_SPREAD_PAGE, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
	{.name = "memory_spread_slab", .private_ = FILE_SPREAD_SLAB, .read_u64 = cpuset_read_u64,
	 .write_u64 = cpuset_write_u64},
};

static constinit cftype cft_memory_pressure_enabled = {
	.name = "memory_pressure_enabled",
	.private_ = FILE_MEMORY_PRESSURE_ENABLED,
	.read_u64 = cpuset_read_u64,
	.write_u64 = cpuset_write_u64,
};

static int cpuset_populate(cgroup_subsys *ss, cgroup *cont)
{
	int err = cgroup_add_files(cont, ss, files, (int)ARRAY_SIZE(files));
	if (err)
		return err;
	// The switch is global, so its file appears once, in the top group.
	if (!cont->parent)
		err = cgroup_add_file(cont, ss, &cft_memory_pressure_enabled);
	return err;
}

extern "C" {
cgroup_subsys cpuset_subsys = {
	.create = cpuset_create,
	.destroy = cpuset_destroy,
	.can_attach = cpuset_can_attach,
	.attach = cpuset_attach,
	.populate = cpuset_populate,
	.post_clone = cpuset_post_clone,
	.subsys_id = cpuset_subsys_id,
	.early_init = 1,
	.name = "cpuset",
};
}

// ---- processor hot-plug ----

// Moves the tasks of a cpuset left without processors or nodes to its
// nearest ancestor that has both.
static void cpuset_do_move_task(task_struct *tsk, cgroup_scanner *scan)
{
	(void)cgroup_attach_task((cgroup *)scan->data, tsk);
}

static void remove_tasks_in_empty_cpuset(cpuset *cs)
{
	cpuset *parent = cs->parent;
	// Has no test for null: the loop ends at the top cpuset at the latest, whose masks hold the
	// active processors and the memory node. So cs must not be the top itself.
	while (cpumask_empty(&parent->cpus_allowed) || nodes_empty(parent->mems_allowed))
		parent = parent->parent;
	cgroup_scanner scan = {
		.cg = cs->css.cgroup, .process_task = cpuset_do_move_task, .data = parent->css.cgroup};
	if (cgroup_scan_tasks(&scan))
		printk(KERN_ERR "move_member_tasks_to_cpuset: cgroup_scan_tasks failed\n");
}

// Walks the tree breadth first through stack_list and trims each mask to what is still present.
// Parents are trimmed before their children, so an emptied child finds an ancestor whose masks are
// already up to date. If processor 3 goes away, a parent with 2-3 keeps 2, a child with just 3
// becomes empty, and the child's tasks move to the parent. The caller holds cgroup_mutex.
static void scan_for_empty_cpusets(cpuset *root)
{
	LIST_HEAD(queue);
	list_add_tail(&root->stack_list, &queue);
	while (!list_empty(&queue)) {
		cpuset *cp = list_first_entry(&queue, cpuset, stack_list);
		list_del_init(&cp->stack_list);
		cgroup *cont;
		// Children are queued before the test below, as its continue would otherwise skip the
		// whole subtree.
		list_for_each_entry(cont, &cp->css.cgroup->children, sibling)
			list_add_tail(&cgroup_cs(cont)->stack_list, &queue);
		if (cpus_subset(&cp->cpus_allowed, cpu_active_mask) && nodes_subset(cp->mems_allowed, node_states_memory))
			continue;
		mutex_lock(&callback_mutex);
		// The lost processor is dropped from the configuration itself: when it returns, only the
		// top cpuset regains it, and the others must be written again.
		cpumask_and(&cp->cpus_allowed, &cp->cpus_allowed, cpu_active_mask);
		cp->mems_allowed.bits[0] &= node_states_memory.bits[0];
		mutex_unlock(&callback_mutex);
		if (cpumask_empty(&cp->cpus_allowed) || nodes_empty(cp->mems_allowed)) {
			// Without any css set there are no tasks to move, so the scan is skipped.
			if (!list_empty(&cp->css.cgroup->css_sets))
				remove_tasks_in_empty_cpuset(cp);
		} else {
			(void)update_tasks_cpumask(cp, nullptr);
			(void)update_tasks_nodemask(cp, nullptr);
		}
	}
}

static int cpuset_track_online_cpus(notifier_block *, unsigned long phase, void *)
{
	// The CPU_TASKS_FROZEN bit is masked off, so the events of a suspend are handled like ordinary
	// ones.
	switch (phase & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_FAILED:
		break;
	default:
		return NOTIFY_DONE;
	}
	cgroup_lock();
	mutex_lock(&callback_mutex);
	// Updated before the scan: the top is then a subset of the active processors, so the scan
	// passes over it and goes on to its descendants.
	cpumask_copy(&top_cpuset.cpus_allowed, cpu_active_mask);
	mutex_unlock(&callback_mutex);
	scan_for_empty_cpusets(&top_cpuset);
	cpumask_t *doms;
	sched_domain_attr *attr;
	int ndoms = generate_sched_domains(&doms, &attr);
	cgroup_unlock();
	// The hot-plug writer holds the processors still: build right away.
	partition_sched_domains(ndoms, doms, attr);
	return NOTIFY_OK;
}

// Same priority as the scheduler's own hot-plug rebuild, which registers
// earlier: this one runs after it and lays the cpuset partition over it.
static notifier_block cpuset_cpu_nb = {.notifier_call = cpuset_track_online_cpus};

// ---- the "cpuset" file system type ----

static int cpuset_get_sb(fs_type *, int flags, const char *unused_dev_name, void *, vfsmount *mnt)
{
	fs_type *cgroup_fs = get_fs_type("cgroup");
	if (!cgroup_fs)
		return -ENODEV;
	// The caller's own mount data is ignored in favour of this fixed string. It is a writable
	// array because cgroup_parse_options cuts its input in place, and "noprefix" is allowed
	// because cpuset is the one controller named.
	char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";
	int ret = cgroup_fs->get_sb(cgroup_fs, flags, unused_dev_name, mountopts, mnt);
	// Gives back the reference taken by get_fs_type, whether or not the mount succeeded.
	put_filesystem(cgroup_fs);
	return ret;
}

static constinit fs_type cpuset_fs_type = {
	.name = "cpuset",
	.get_sb = cpuset_get_sb,
};

extern "C" {

void __init cpuset_init(void)
{
	// Everything is allowed during early boot; cpuset_init_smp narrows it to the active processors
	// later.
	cpumask_setall(&top_cpuset.cpus_allowed);
	top_cpuset.mems_allowed = NODE_MASK_ALL;
	fmeter_init(&top_cpuset.fmeter);
	// Exclusive children need an exclusive parent: the top owns everything.
	set_bit(CS_CPU_EXCLUSIVE, &top_cpuset.flags);
	set_bit(CS_MEM_EXCLUSIVE, &top_cpuset.flags);
	set_bit(CS_SCHED_LOAD_BALANCE, &top_cpuset.flags);
	top_cpuset.relax_domain_level = -1;
	INIT_LIST_HEAD(&top_cpuset.stack_list);
	int err = register_filesystem(&cpuset_fs_type);
	// A failure is just logged, since cpusets themselves work without this file system type.
	if (err < 0)
		printk(KERN_ERR "cpuset: cannot register the file system: %d\n", err);
	number_of_cpusets = 1;
}

void __init cpuset_init_smp(void)
{
	cpumask_copy(&top_cpuset.cpus_allowed, cpu_active_mask);
	top_cpuset.mems_allowed = node_states_memory;
	(void)register_cpu_notifier(&cpuset_cpu_nb);
	cpuset_wq = create_singlethread_workqueue("cpuset");
	// Without the queue a write to "cpus" could not have its rebuild done, so boot stops here.
	BUG_ON(!cpuset_wq);
}

void cpuset_init_current_mems_allowed(void)
{
	task_lock(current);
	current->mems_allowed = NODE_MASK_ALL;
	task_unlock(current);
}

// The task's cpuset processors that are online, from the nearest ancestor
// that has any; callback_mutex is held.
void cpuset_cpus_allowed_locked(task_struct *tsk, cpumask *pmask)
{
	// Held so that the task's cpuset is looked up and used under one lock.
	task_lock(tsk);
	guarantee_online_cpus(task_cs(tsk), pmask);
	task_unlock(tsk);
}

void cpuset_cpus_allowed(task_struct *tsk, cpumask *pmask)
{
	mutex_lock(&callback_mutex);
	cpuset_cpus_allowed_locked(tsk, pmask);
	mutex_unlock(&callback_mutex);
}

// For callers that need several steps under the mutex. Between the two calls they must use
// cpuset_cpus_allowed_locked, since cpuset_cpus_allowed would take the mutex again and deadlock.
void cpuset_lock(void) __acquires(callback_mutex) { mutex_lock(&callback_mutex); }
void cpuset_unlock(void) __releases(callback_mutex) { mutex_unlock(&callback_mutex); }

// Gathers the facts about the current task into a plain value, so the hardwall and softwall
// decisions work from one snapshot.
static cpuset_node_ask current_node_ask(int node, gfp_t gfp_mask)
{
	return {.in_interrupt = in_interrupt() != 0,
		.in_mask = node_isset(node, task_mems_allowed_hint(current)) != 0,
		.memdie = test_tsk_thread_flag(current, THR_MEMDIE),
		.exiting = (current->flags & PF_EXITING) != 0,
		.gfp_mask = gfp_mask};
}

int __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
	return cpuset_hardwall_allows(current_node_ask(node, gfp_mask));
}

// May sleep unless __GFP_HARDWALL is given: the ancestor walk takes
// callback_mutex.
int __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
	// Most of the work is avoided when the verdict is already clear; just ask_ancestor goes on to
	// the locks below.
	switch (cpuset_softwall_verdict(current_node_ask(node, gfp_mask))) {
	case cpuset_node_verdict::allow:
		return 1;
	case cpuset_node_verdict::deny:
		return 0;
	case cpuset_node_verdict::ask_ancestor:
		break;
	}
	might_sleep();
	mutex_lock(&callback_mutex);
	task_lock(current);
	const cpuset *cs = task_cs(current);
	// Climbs from the task's cpuset to the first one that is memory-exclusive or hardwalled, and
	// that one's nodes decide. With neither flag on the task's cpuset but a hardwall on its
	// parent, the parent's mask is used. The top ends the walk in any case.
	while (!(cs_flag(cs, CS_MEM_EXCLUSIVE) || cs_flag(cs, CS_MEM_HARDWALL)) && cs->parent)
		cs = cs->parent;
	int allowed = node_isset(node, cs->mems_allowed);
	task_unlock(current);
	mutex_unlock(&callback_mutex);
	return allowed;
}

int cpuset_mems_allowed_intersects(const task_struct *tsk1, const task_struct *tsk2)
{
	// Neither task is locked, so the answer is a hint that may be out of date by the time it is
	// used.
	return nodes_intersect(task_mems_allowed_hint(tsk1), task_mems_allowed_hint(tsk2));
}

int cpuset_mem_spread_node(void)
{
	nodemask_t allowed = task_mems_allowed_hint(current);
	// The search starts after the node used last and wraps to the first allowed one. With a single
	// node, next_node finds nothing after 0, first_node gives 0, and the rotor stays there.
	int node = next_node(current->cpuset_mem_spread_rotor, allowed);
	if (node == MAX_NUMNODES)
		node = first_node(allowed);
	// An empty mask (never given to a task) still yields a real node.
	if (node == MAX_NUMNODES)
		node = 0;
	current->cpuset_mem_spread_rotor = node;
	return node;
}
EXPORT_SYMBOL(cpuset_mem_spread_node);

void cpuset_print_task_mems_allowed(task_struct *tsk)
{
	// Taken before the task lock and kept until after the printk, because both buffers are shared.
	spin_lock(&cpuset_buffer_lock);
	task_lock(tsk);
	struct dentry *d = task_cs(tsk)->css.cgroup->dentry;
	if (!d) {
		strcpy(cpuset_name, "/");
	} else {
		// The dentry's lock keeps the name from changing while it is copied. Just the last part of
		// the path is printed.
		spin_lock(&d->d_lock);
		strlcpy(cpuset_name, (const char *)d->d_name.name, CPUSET_NAME_LEN);
		spin_unlock(&d->d_lock);
	}
	bitmap_scnlistprintf(cpuset_nodelist, CPUSET_NODELIST_LEN, tsk->mems_allowed.bits, MAX_NUMNODES);
	printk(KERN_INFO "%s cpuset=%s mems_allowed=%s\n", tsk->comm, cpuset_name, cpuset_nodelist);
	task_unlock(tsk);
	spin_unlock(&cpuset_buffer_lock);
}

void __cpuset_memory_pressure_bump(void)
{
	task_lock(current);
	// The meter's own lock nests inside the task lock, which is held while the cpuset is in use.
	fmeter_markevent(&task_cs(current)->fmeter);
	task_unlock(current);
}

void cpuset_task_status_allowed(seq_file *m, task_struct *task)
{
	char buf[64];
	nodemask_t allowed = task_mems_allowed_hint(task);
	bitmap_scnprintf(buf, sizeof(buf), allowed.bits, MAX_NUMNODES);
	// Printed before the buffer is reused for the list form. For node 0 the two lines read "1" and
	// "0".
	seq_printf(m, "Mems_allowed:\t%s\n", buf);
	bitmap_scnlistprintf(buf, sizeof(buf), allowed.bits, MAX_NUMNODES);
	seq_printf(m, "Mems_allowed_list:\t%s\n", buf);
}

int proc_cpuset_show(seq_file *m, pid_namespace *, struct pid *, task_struct *tsk)
{
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// Keeps the task's cgroup and its path in place while the text is built.
	cgroup_lock();
	int retval = cgroup_path(task_cs(tsk)->css.cgroup, buf, PAGE_SIZE);
	// If the path does not fit or cannot be built, nothing is printed and the error is returned;
	// the buffer is freed either way.
	if (!retval) {
		seq_puts(m, buf);
		seq_putc(m, '\n');
	}
	cgroup_unlock();
	kfree(buf);
	return retval;
}
}
