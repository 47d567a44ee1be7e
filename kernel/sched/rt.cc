// The real-time class: one FIFO list per priority, the head of the
// strongest non-empty list runs, round-robin tasks rotate every 100
// ticks. Surplus tasks are pushed to processors running something weaker
// and strong tasks pulled in before a switch to something weaker, guided
// by the map of the strongest priority running on each processor.
#include "kernel/sched/internal.h"
#include "vorix/posix-timers.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/resource.h"
#include "vorix/signal.h"

#define DEF_TIMESLICE 100	/* ticks of a round-robin slice */

extern "C" {
root_domain def_root_domain;
}

static inline task_struct *rt_task_of(sched_rt_entity *rt_se) { return container_of(rt_se, task_struct, rt); }
static inline rt_rq *rt_rq_of_se(sched_rt_entity *rt_se) { return rt_se->rt_rq; }
static inline int rt_se_prio(sched_rt_entity *rt_se) { return rt_task_of(rt_se)->prio; }
static inline bool on_rt_rq(sched_rt_entity *rt_se) { return !list_empty(&rt_se->run_list); }
// A run queue not yet attached (at start-up) is in the default root. The
// pointer changes under the queue's lock; a wake-up's choice reads it
// without, interrupts off, and a root domain is freed only once every
// processor has scheduled since it was left.
static inline root_domain *rq_rd(rq *rq) __no_lock_analysis
{
	return rq->rd ? (root_domain *)rq->rd : &def_root_domain;
}

// The priority map.
extern "C" int cpupri_convert(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_PRIO)
		return CPUPRI_IDLE;
	if (prio >= MAX_RT_PRIO)
		return CPUPRI_NORMAL;
	return MAX_RT_PRIO - prio + 1;
}

extern "C" int cpupri_init(struct cpupri *cp)
{
	*cp = {};
	for (auto &vec : cp->pri_to_cpu)
		spin_lock_init(&vec.lock);
	for (int &p : cp->cpu_to_pri)
		p = CPUPRI_INVALID;
	return 0;
}

extern "C" void cpupri_cleanup(struct cpupri *cp) {}

extern "C" void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;
	unsigned long flags;

	newpri = cpupri_convert(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;
	// Join the new vector before leaving the old one, so that the
	// processor can be found at all times.
	if (newpri != CPUPRI_INVALID) {
		cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		spin_lock_irqsave(&vec->lock, flags);
		cpumask_set_cpu((unsigned)cpu, &vec->mask);
		if (++vec->count == 1)
			__set_bit(newpri, cp->pri_active);
		spin_unlock_irqrestore(&vec->lock, flags);
	}
	if (oldpri != CPUPRI_INVALID) {
		cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		spin_lock_irqsave(&vec->lock, flags);
		if (!--vec->count)
			__clear_bit(oldpri, cp->pri_active);
		cpumask_clear_cpu((unsigned)cpu, &vec->mask);
		spin_unlock_irqrestore(&vec->lock, flags);
	}
	*currpri = newpri;
}

// 1 when an allowed processor runs something weaker than p; the mask gets
// the allowed processors of the weakest such level.
extern "C" int cpupri_find(struct cpupri *cp, task_struct *p, cpumask_t *lowest_mask)
{
	int task_pri = cpupri_convert(p->prio);
	for (int idx = 0; idx < task_pri; idx++) {
		if (!test_bit(idx, cp->pri_active))
			continue;
		cpupri_vec *vec = &cp->pri_to_cpu[idx];
		bool any = false;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpupri_vec_has(vec, c) && cpumask_test_cpu(c, &p->cpus_allowed))
				any = true;
		if (!any)
			continue;
		if (lowest_mask) {
			cpumask_clear(lowest_mask);
			for (unsigned c = 0; c < NR_CPUS; c++)
				if (cpupri_vec_has(vec, c) && cpumask_test_cpu(c, &p->cpus_allowed))
					cpumask_set_cpu(c, lowest_mask);
			// The vector may have emptied meanwhile.
			if (cpumask_empty(lowest_mask))
				continue;
		}
		return 1;
	}
	return 0;
}

// The queue is not yet shared.
extern "C" void init_rt_rq(rt_rq *rt_rq, rq *rq) __no_lock_analysis
{
	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(&rt_rq->active.queue[i]);
		__clear_bit(i, rt_rq->active.bitmap);
	}
	__set_bit(MAX_RT_PRIO, rt_rq->active.bitmap);
	rt_rq->rt_nr_running = 0;
	rt_rq->highest_prio_curr = MAX_RT_PRIO;
	rt_rq->highest_prio_next = MAX_RT_PRIO;
	rt_rq->rt_nr_migratory = 0;
	rt_rq->rt_nr_total = 0;
	rt_rq->overloaded = 0;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->rt_nr_uninterruptible = 0;
	rt_rq->rt_nr_boosted = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_runtime = 0;
	spin_lock_init(&rt_rq->rt_runtime_lock);
	rt_rq->rq = rq;
}

extern "C" {
unsigned long rt_nr_running_cpu(int cpu) { return rt_rq_nr_running_snapshot(&cpu_rq(cpu)->rt); }
unsigned long rt_nr_uninterruptible_cpu(int cpu) { return rt_rq_nr_uninterruptible_snapshot(&cpu_rq(cpu)->rt); }

unsigned long rt_nr_running(void)
{
	unsigned long sum = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			sum += rt_nr_running_cpu((int)cpu);
	return sum;
}

// Single counts may have wrapped; a sum caught between a sleep counted on
// one processor and its wake-up on another could read below 0.
unsigned long rt_nr_uninterruptible(void)
{
	unsigned long sum = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			sum += rt_nr_uninterruptible_cpu((int)cpu);
	return (long)sum < 0 ? 0 : sum;
}
}

// Overload: a processor with a real-time task to spare. An offline queue
// has left the mask and count of its root domain and stays out of them
// until it is online again, however its tasks come and go meanwhile.
static void rt_set_overload(rq *rq) __requires(rq->lock)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned)rq->cpu, &rq_rd(rq)->rto_mask);
	smp_wmb();
	atomic_inc(&rq_rd(rq)->rto_count);
}

static void rt_clear_overload(rq *rq) __requires(rq->lock)
{
	if (!rq->online)
		return;
	atomic_dec(&rq_rd(rq)->rto_count);
	cpumask_clear_cpu((unsigned)rq->cpu, &rq_rd(rq)->rto_mask);
}

static void update_rt_migration(rt_rq *rt_rq) __requires(rt_rq_lock(rt_rq))
{
	rq *rq = rt_rq->rq;
	rq_lock_held(rq);
	if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
		if (!rt_rq->overloaded) {
			rt_set_overload(rq);
			rt_rq->overloaded = 1;
		}
	} else if (rt_rq->overloaded) {
		rt_clear_overload(rq);
		rt_rq->overloaded = 0;
	}
}

// The strongest queued task that is not running and may run elsewhere.
static int next_prio(rt_rq *rt_rq) __requires(rt_rq_lock(rt_rq))
{
	int best = MAX_RT_PRIO;
	unsigned long idx;

	// Only the levels with queued tasks: a word scan, not a test per level.
	for_each_set_bit(idx, rt_rq->active.bitmap, (unsigned long)MAX_RT_PRIO) {
		sched_rt_entity *rt_se;
		list_for_each_entry(rt_se, &rt_rq->active.queue[idx], run_list) {
			task_struct *p = rt_task_of(rt_se);
			if (!task_running(rt_rq->rq, p) && p->rt.nr_cpus_allowed > 1)
				return (int)idx;
		}
	}
	return best;
}

static void inc_rt_prio(rt_rq *rt_rq, int prio) __requires(rt_rq_lock(rt_rq))
{
	rq *rq = rt_rq->rq;
	rq_lock_held(rq);
	int prev_prio = rt_rq->highest_prio_curr;

	if (prio < prev_prio) {
		rt_rq->highest_prio_next = prev_prio;
		rt_rq->highest_prio_curr = prio;
		// An offline processor is no target: its map entry stays invalid.
		if (rq->online)
			cpupri_set(&rq_rd(rq)->cpupri, rq->cpu, prio);
	} else if (prio == prev_prio) {
		rt_rq->highest_prio_next = prio;
	} else if (prio < rt_rq->highest_prio_next) {
		rt_rq->highest_prio_next = next_prio(rt_rq);
	}
}

static void dec_rt_prio(rt_rq *rt_rq, int prio) __requires(rt_rq_lock(rt_rq))
{
	rq *rq = rt_rq->rq;
	rq_lock_held(rq);
	int prev_prio = rt_rq->highest_prio_curr;

	if (rt_rq->rt_nr_running) {
		WARN_ON_AT(prio < prev_prio, "kernel/sched_rt", 721);
		if (prio == prev_prio)
			rt_rq->highest_prio_curr = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1);
		if (prio <= rt_rq->highest_prio_next)
			rt_rq->highest_prio_next = next_prio(rt_rq);
	} else {
		rt_rq->highest_prio_curr = MAX_RT_PRIO;
		rt_rq->highest_prio_next = MAX_RT_PRIO;
	}
	if (rt_rq->highest_prio_curr != prev_prio && rq->online)
		cpupri_set(&rq_rd(rq)->cpupri, rq->cpu, rt_rq->highest_prio_curr);
}

static bool rt_se_boosted(sched_rt_entity *rt_se)
{
	task_struct *p = rt_task_of(rt_se);
	return p->prio != p->normal_prio;
}

static void __enqueue_rt_entity(rq *rq, sched_rt_entity *rt_se, bool head) __requires(rq->lock)
{
	rt_rq *rt_rq = rt_rq_of_se(rt_se);
	rt_rq_on(rq, rt_rq);
	int prio = rt_se_prio(rt_se);
	list_head *queue = &rt_rq->active.queue[prio];

	if (head)
		list_add(&rt_se->run_list, queue);
	else
		list_add_tail(&rt_se->run_list, queue);
	__set_bit(prio, rt_rq->active.bitmap);

	rt_rq->rt_nr_running++;
	inc_rt_prio(rt_rq, prio);
	rt_rq->rt_nr_total++;
	if (rt_se->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory++;
	update_rt_migration(rt_rq);
	if (rt_se_boosted(rt_se))
		rt_rq->rt_nr_boosted++;
	start_rt_bandwidth(&def_rt_bandwidth);

	// The group is fixed at queueing time: a move re-queues the task.
	task_group *tg = task_group_of_task(rt_task_of(rt_se));
	if (tg != &init_task_group) {
		struct rt_rq *gq = tg->rt_rq[rt_rq->rq->cpu];
		rt_rq_on(rq, gq);
		rt_se->budget_q = gq;
		gq->rt_nr_running++;
		start_rt_bandwidth(&tg->rt_bandwidth);
	}
}

static void __dequeue_rt_entity(rq *rq, sched_rt_entity *rt_se) __requires(rq->lock)
{
	rt_rq *rt_rq = rt_rq_of_se(rt_se);
	rt_rq_on(rq, rt_rq);
	int prio = rt_se_prio(rt_se);

	list_del_init(&rt_se->run_list);
	if (list_empty(&rt_rq->active.queue[prio]))
		__clear_bit(prio, rt_rq->active.bitmap);

	WARN_ON_AT(!rt_rq->rt_nr_running, "kernel/sched_rt", 798);
	rt_rq->rt_nr_running--;
	dec_rt_prio(rt_rq, prio);
	rt_rq->rt_nr_total--;
	if (rt_se->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory--;
	update_rt_migration(rt_rq);
	if (rt_se_boosted(rt_se) && rt_rq->rt_nr_boosted)
		rt_rq->rt_nr_boosted--;
	if (rt_se->budget_q) {
		rt_rq_on(rq, rt_se->budget_q);
		rt_se->budget_q->rt_nr_running--;
		rt_se->budget_q = nullptr;
	}
}

static void enqueue_pushable_task(rq *rq, task_struct *p) __requires(rq->lock)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
}

static void dequeue_pushable_task(rq *rq, task_struct *p) __requires(rq->lock) { plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks); }

static void update_curr_rt(rq *rq) __requires(rq->lock)
{
	task_struct *curr = rq->curr;
	if (curr->sched_class != &rt_sched_class)
		return;
	s64 delta = (s64)(rq->clock - curr->se.exec_start);
	if (delta < 0)
		delta = 0;
	if ((u64)delta > curr->se.exec_max)
		curr->se.exec_max = (u64)delta;
	curr->se.sum_exec_runtime += (u64)delta;
	account_group_exec_runtime(curr, (u64)delta);
	cpuacct_charge(curr, (u64)delta);
	curr->se.exec_start = rq->clock;
	sched_rt_avg_update(rq, (u64)delta);
	sched_rt_charge(rq, (u64)delta);
}

static void enqueue_task_rt(rq *rq, task_struct *p, int wakeup, bool head) __requires(rq->lock)
{
	sched_rt_entity *rt_se = &p->rt;
	rt_rq_on(rq, &rq->rt);
	if (wakeup)
		rt_se->timeout = 0;
	// The waking bit is set beside the sleep bit by now. A task may sleep
	// on one processor and wake on another: a single count may wrap below
	// 0, the sum stays right.
	if (p->state & TASK_UNINTERRUPTIBLE)
		rq->rt.rt_nr_uninterruptible--;
	if (on_rt_rq(rt_se))
		__dequeue_rt_entity(rq, rt_se);
	__enqueue_rt_entity(rq, rt_se, head);
	if (!task_current(rq, p) && p->rt.nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static void dequeue_task_rt(rq *rq, task_struct *p, int sleep) __requires(rq->lock)
{
	update_curr_rt(rq);
	rt_rq_on(rq, &rq->rt);
	if (p->state & TASK_UNINTERRUPTIBLE)
		rq->rt.rt_nr_uninterruptible++;
	if (on_rt_rq(&p->rt))
		__dequeue_rt_entity(rq, &p->rt);
	dequeue_pushable_task(rq, p);
}

static void requeue_task_rt(rq *rq, task_struct *p, bool head) __requires(rq->lock)
{
	sched_rt_entity *rt_se = &p->rt;
	if (on_rt_rq(rt_se)) {
		list_head *queue = &rt_rq_of_se(rt_se)->active.queue[rt_se_prio(rt_se)];
		if (head)
			list_move(&rt_se->run_list, queue);
		else
			list_move_tail(&rt_se->run_list, queue);
	}
}

static void yield_task_rt(rq *rq) __requires(rq->lock) { requeue_task_rt(rq, rq->curr, false); }

static int find_lowest_rq(task_struct *task);

static void check_preempt_equal_prio(rq *rq, task_struct *p) __requires(rq->lock)
{
	if (rq->curr->rt.nr_cpus_allowed == 1)
		return;
	if (p->rt.nr_cpus_allowed != 1 && cpupri_find(&rq_rd(rq)->cpupri, p, nullptr))
		return;
	if (!cpupri_find(&rq_rd(rq)->cpupri, rq->curr, nullptr))
		return;
	// The current task can go elsewhere and p cannot: p runs here.
	requeue_task_rt(rq, p, true);
	resched_task(rq->curr);
}

static void check_preempt_curr_rt(rq *rq, task_struct *p, int flags) __requires(rq->lock)
{
	rt_rq_on(rq, &rq->rt);
	if (rt_rq_throttled(&rq->rt) || rt_task_throttled(rq, p))
		return;
	if (p->prio < rq->curr->prio) {
		resched_task(rq->curr);
		return;
	}
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
}

static task_struct *pick_next_task_rt(rq *rq) __requires(rq->lock)
{
	rt_rq *rt_rq = &rq->rt;
	rt_rq_on(rq, rt_rq);
	if (!rt_rq->rt_nr_running)
		return nullptr;
	if (rt_rq_throttled(rt_rq))
		return nullptr;
	// The strongest task whose group has budget left here.
	task_struct *p = nullptr;
	for (int idx = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1); idx < MAX_RT_PRIO && !p;
	     idx = (int)find_next_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1, (unsigned long)idx + 1)) {
		sched_rt_entity *rt_se;
		list_for_each_entry(rt_se, &rt_rq->active.queue[idx], run_list) {
			if (!rt_task_throttled(rq, rt_task_of(rt_se))) {
				p = rt_task_of(rt_se);
				break;
			}
		}
	}
	if (!p)
		return nullptr;
	p->se.exec_start = rq->clock;
	dequeue_pushable_task(rq, p);
	rq->post_schedule = !plist_head_empty(&rq->rt.pushable_tasks);
	return p;
}

static void put_prev_task_rt(rq *rq, task_struct *p) __requires(rq->lock)
{
	update_curr_rt(rq);
	p->se.exec_start = 0;
	if (on_rt_rq(&p->rt) && p->rt.nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

static int select_task_rq_rt(task_struct *p, int sd_flag, int flags)
{
	int cpu = task_cpu(p);
	if (sd_flag != SD_BALANCE_WAKE)
		return smp_processor_id();
	// Called with no run-queue lock: the queue's running task is read
	// under its lock, since it may exit and be freed once switched away.
	rq *rq = cpu_rq(cpu);
	unsigned long irq;
	spin_lock_irqsave(&rq->lock, irq);
	bool curr_rt = rt_task(rq->curr);
	spin_unlock_irqrestore(&rq->lock, irq);
	if (unlikely(curr_rt) && p->rt.nr_cpus_allowed > 1) {
		int target = find_lowest_rq(p);
		return target == -1 ? cpu : target;
	}
	int this_cpu = smp_processor_id();
	if (rt_task(p) && !curr_rt && cpumask_test_cpu((unsigned)this_cpu, &p->cpus_allowed))
		return this_cpu;
	return cpu;
}

static int find_lowest_rq(task_struct *task)
{
	cpumask_t lowest_mask;
	int this_cpu = smp_processor_id();
	int cpu = task_cpu(task);

	if (task->rt.nr_cpus_allowed == 1)
		return -1;
	if (!cpupri_find(&rq_rd(task_rq(task))->cpupri, task, &lowest_mask))
		return -1;
	if (cpumask_test_cpu((unsigned)cpu, &lowest_mask))
		return cpu;
	// Else the nearest candidate, by the smallest wake-affine domain of
	// the task's processor that holds one: caches it may still share.
	sched_domain *sd;
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_WAKE_AFFINE))
			continue;
		if (cpumask_test_cpu((unsigned)this_cpu, &lowest_mask) &&
		    cpumask_test_cpu((unsigned)this_cpu, sched_domain_span(sd)))
			return this_cpu;
		int c = cpumask_next_and(-1, &lowest_mask, sched_domain_span(sd));
		if (c < (int)nr_cpu_ids)
			return c;
	}
	if (cpumask_test_cpu((unsigned)this_cpu, &lowest_mask))
		return this_cpu;
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (cpumask_test_cpu(c, &lowest_mask))
			return (int)c;
	return -1;
}

// Moves p from src to dst; both locks held.
static void move_task(rq *src, task_struct *p, rq *dst) __requires(src->lock, dst->lock)
{
	deactivate_task(src, p, 0);
	set_task_cpu(p, (unsigned)dst->cpu);
	activate_task(dst, p, 0);
}

static task_struct *pick_next_pushable_task(rq *rq) __requires(rq->lock)
{
	if (plist_head_empty(&rq->rt.pushable_tasks))
		return nullptr;
	task_struct *p = plist_first_entry(&rq->rt.pushable_tasks, task_struct, pushable_tasks);
	BUG_ON(rq->cpu != task_cpu(p));
	BUG_ON(task_current(rq, p));
	BUG_ON(p->rt.nr_cpus_allowed <= 1);
	BUG_ON(!rt_task(p));
	return p;
}

enum class lowest_fit { take, give_up, next_try };

// With both queues locked: whether the task goes to lowest, or the search
// ends, or tries another queue.
static __always_inline lowest_fit lowest_rq_fit(task_struct *task, rq *rq, struct rq *lowest, bool dropped)
	__requires(rq->lock, lowest->lock)
{
	// rq's lock was dropped: the task may have moved meanwhile.
	if (dropped && (task_rq(task) != rq || !cpumask_test_cpu((unsigned)lowest->cpu, &task->cpus_allowed) ||
			task_running(rq, task) || !on_rt_rq(&task->rt)))
		return lowest_fit::give_up;
	rt_rq_on(lowest, &lowest->rt);
	return lowest->rt.highest_prio_curr > task->prio ? lowest_fit::take : lowest_fit::next_try;
}

// True with the queue it found locked in *lowestp.
static bool find_lock_lowest_rq(task_struct *task, rq *rq, struct rq **lowestp) __requires(rq->lock)
	__try_acquires(true, (*lowestp)->lock)
{
	for (int tries = 0; tries < 3; tries++) {
		int cpu = find_lowest_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			return false;
		*lowestp = cpu_rq(cpu);
		bool dropped = double_lock_balance(rq, *lowestp);
		lowest_fit fit = lowest_rq_fit(task, rq, *lowestp, dropped);
		if (fit == lowest_fit::take)
			return true;
		double_unlock_balance(rq, *lowestp);
		if (fit == lowest_fit::give_up)
			return false;
	}
	return false;
}

// Drops the queue find_lock_lowest_rq handed back locked.
static int push_rt_task(rq *rq) __requires(rq->lock)
{
	rt_rq_on(rq, &rq->rt);
	if (!rq->rt.overloaded)
		return 0;
	task_struct *next_task = pick_next_pushable_task(rq);
	if (!next_task)
		return 0;
retry:
	if (unlikely(next_task == rq->curr)) {
		WARN_ON_AT(1, "kernel/sched_rt", 1395);
		return 0;
	}
	if (unlikely(next_task->prio < rq->curr->prio)) {
		resched_task(rq->curr);
		return 0;
	}
	get_task_struct(next_task);
	struct rq *lowest_rq;
	if (!find_lock_lowest_rq(next_task, rq, &lowest_rq)) {
		task_struct *task = pick_next_pushable_task(rq);
		if (task_cpu(next_task) == rq->cpu && task == next_task) {
			// Nowhere to go: the others will pull it when they can.
			dequeue_pushable_task(rq, next_task);
			put_task_struct(next_task);
			return 0;
		}
		put_task_struct(next_task);
		if (!task)
			return 0;
		next_task = task;
		goto retry;
	}
	move_task(rq, next_task, lowest_rq);
	resched_task(lowest_rq->curr);
	double_unlock_balance(rq, lowest_rq);
	put_task_struct(next_task);
	return 1;
}

static void push_rt_tasks(rq *rq) __requires(rq->lock)
{
	while (push_rt_task(rq))
		;
}

static task_struct *pick_next_highest_task_rt(rq *rq, int cpu)
{
	unsigned long idx;

	// Only the levels with queued tasks: a word scan, not a test per level.
	for_each_set_bit(idx, rq->rt.active.bitmap, (unsigned long)MAX_RT_PRIO) {
		sched_rt_entity *rt_se;
		list_for_each_entry(rt_se, &rq->rt.active.queue[idx], run_list) {
			task_struct *p = rt_task_of(rt_se);
			if (!task_running(rq, p) && cpumask_test_cpu((unsigned)cpu, &p->cpus_allowed) &&
			    p->rt.nr_cpus_allowed > 1)
				return p;
		}
	}
	return nullptr;
}

static int pull_rt_task(rq *this_rq) __requires(this_rq->lock)
{
	int this_cpu = this_rq->cpu, ret = 0;
	rt_rq_on(this_rq, &this_rq->rt);
	root_domain *rd = rq_rd(this_rq);
	if (!atomic_read(&rd->rto_count))
		return 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if ((int)cpu == this_cpu || !cpumask_test_cpu(cpu, &rd->rto_mask))
			continue;
		rq *src_rq = cpu_rq((int)cpu);
		if (rt_rq_highest_prio_next_hint(&src_rq->rt) >= this_rq->rt.highest_prio_curr)
			continue;
		double_lock_balance(this_rq, src_rq);
		rt_rq_on(src_rq, &src_rq->rt);
		if (src_rq->rt.rt_nr_running > 1) {
			task_struct *p = pick_next_highest_task_rt(src_rq, this_cpu);
			if (p && p->prio < this_rq->rt.highest_prio_curr) {
				WARN_ON_AT(p == src_rq->curr, "kernel/sched_rt", 1515);
				WARN_ON_AT(!on_rt_rq(&p->rt), "kernel/sched_rt", 1516);
				// A task stronger than its processor's current one is
				// about to run there anyway.
				if (p->prio >= src_rq->curr->prio) {
					move_task(src_rq, p, this_rq);
					ret = 1;
				}
			}
		}
		double_unlock_balance(this_rq, src_rq);
	}
	return ret;
}

static void pre_schedule_rt(rq *rq, task_struct *prev) __requires(rq->lock)
{
	rt_rq_on(rq, &rq->rt);
	if (unlikely(rt_task(prev)) && rq->rt.highest_prio_curr > prev->prio)
		pull_rt_task(rq);
}

static void post_schedule_rt(rq *rq) __requires(rq->lock) { push_rt_tasks(rq); }

static void task_wake_up_rt(rq *rq, task_struct *p) __requires(rq->lock)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && !plist_head_empty(&rq->rt.pushable_tasks) &&
	    p->rt.nr_cpus_allowed > 1)
		push_rt_tasks(rq);
}

static void set_cpus_allowed_rt(task_struct *p, const cpumask *new_mask)
{
	int weight = (int)cpumask_weight(new_mask);
	BUG_ON(!rt_task(p));
	if (on_rt_rq(&p->rt) && weight != p->rt.nr_cpus_allowed) {
		// The caller holds p's queue (task_rq_lock).
		rq *rq = task_rq(p);
		rq_lock_held(rq);
		rt_rq_on(rq, &rq->rt);
		if (!task_current(rq, p)) {
			dequeue_pushable_task(rq, p);
			if (weight > 1)
				enqueue_pushable_task(rq, p);
		}
		if (p->rt.nr_cpus_allowed <= 1 && weight > 1) {
			rq->rt.rt_nr_migratory++;
		} else if (p->rt.nr_cpus_allowed > 1 && weight <= 1) {
			BUG_ON(!rq->rt.rt_nr_migratory);
			rq->rt.rt_nr_migratory--;
		}
		update_rt_migration(&rq->rt);
	}
	cpumask_copy(&p->cpus_allowed, new_mask);
	p->rt.nr_cpus_allowed = weight;
}

static void rq_online_rt(rq *rq) __requires(rq->lock)
{
	rt_rq_on(rq, &rq->rt);
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	__enable_runtime(rq);
	cpupri_set(&rq_rd(rq)->cpupri, rq->cpu, rq->rt.highest_prio_curr);
}

static void rq_offline_rt(rq *rq) __requires(rq->lock)
{
	rt_rq_on(rq, &rq->rt);
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	__disable_runtime(rq);
	cpupri_set(&rq_rd(rq)->cpupri, rq->cpu, CPUPRI_INVALID);
}

static void set_curr_task_rt(rq *rq) __requires(rq->lock)
{
	task_struct *p = rq->curr;
	p->se.exec_start = rq->clock;
	dequeue_pushable_task(rq, p);
}

static void watchdog(rq *rq, task_struct *p)
{
	// Read once: a zombie's reaper may clear it.
	signal_struct *sig = READ_ONCE(p->signal);
	if (!sig)
		return;
	unsigned long soft = sig->rlim[RLIMIT_RTTIME].rlim_cur;
	unsigned long hard = sig->rlim[RLIMIT_RTTIME].rlim_max;
	if (soft == RLIM_INFINITY)
		return;
	// The CPU-time timers compare the count with the limits and signal;
	// a due thread expiry sends this tick into their slow path, which
	// a task without CPU timers would otherwise never take.
	p->rt.timeout++;
	unsigned long next = DIV_ROUND_UP(soft < hard ? soft : hard, USEC_PER_SEC / HZ);
	if (p->rt.timeout > next)
		task_cputime_expires_due_now(p);
}

static void task_tick_rt(rq *rq, task_struct *p, int queued) __requires(rq->lock)
{
	update_curr_rt(rq);
	watchdog(rq, p);
	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = DEF_TIMESLICE;
	// Only rotate when someone else shares the priority.
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, false);
		set_tsk_need_resched(p);
	}
}

static void switched_from_rt(rq *rq, task_struct *p, int running) __requires(rq->lock)
{
	rt_rq_on(rq, &rq->rt);
	if (!rq->rt.rt_nr_running)
		pull_rt_task(rq);
}

static void switched_to_rt(rq *rq, task_struct *p, int running) __requires(rq->lock)
{
	if (running)
		return;
	rt_rq_on(rq, &rq->rt);
	int check_resched = 1;
	if (rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p))
		check_resched = 0;
	if (check_resched && p->prio < rq->curr->prio)
		resched_task(rq->curr);
}

static void prio_changed_rt(rq *rq, task_struct *p, int oldprio, int running) __requires(rq->lock)
{
	rt_rq_on(rq, &rq->rt);
	if (running) {
		if (oldprio < p->prio)
			pull_rt_task(rq);
		if (p->prio > rq->rt.highest_prio_curr && rq->curr == p)
			resched_task(p);
	} else if (p->prio < rq->curr->prio) {
		resched_task(rq->curr);
	}
}

static unsigned int get_rr_interval_rt(task_struct *task) { return task->policy == SCHED_RR ? DEF_TIMESLICE : 0; }

static unsigned long load_balance_rt(rq *this_rq, int this_cpu, rq *busiest, unsigned long max_load_move,
				     sched_domain *sd, enum cpu_idle_type idle, int *all_pinned, int *this_best_prio)
{
	return 0;
}

static int move_one_task_rt(rq *this_rq, int this_cpu, rq *busiest, sched_domain *sd, enum cpu_idle_type idle)
{
	return 0;
}

extern "C" const sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.select_task_rq = select_task_rq_rt,
	.load_balance = load_balance_rt,
	.move_one_task = move_one_task_rt,
	.pre_schedule = pre_schedule_rt,
	.post_schedule = post_schedule_rt,
	.task_wake_up = task_wake_up_rt,
	.set_cpus_allowed = set_cpus_allowed_rt,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.set_curr_task = set_curr_task_rt,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.moved_group = nullptr,
};
