// The fair scheduling class. Each entity accumulates virtual runtime, its
// real runtime scaled by 1024 over its weight; the queue runs the entity
// with the least of it, with two buddy hints. A running entity yields
// when it has used its slice of the period or when a woken entity is far
// enough behind it. Everything runs under the queue's run-queue lock.
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/posix-timers.h"
#include "vorix/profile.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"

static inline struct rq *rq_of(cfs_rq *cfs_rq) { return cfs_rq->rq; }
static inline cfs_rq *cfs_rq_of(sched_entity *se) { return se->cfs_rq; }
// Names the lock of q as held's, which the caller holds: q is a fair queue
// of the same processor (an entity's parents queue there). Generates no
// code.
static inline void cfs_rq_same_rq(const cfs_rq *held, const cfs_rq *q) __requires(cfs_rq_lock(held))
	__asserts_held(cfs_rq_lock(q))
{
	(void)held;
	(void)q;
}
// The class's steps on a queue run under its run queue's lock, which the
// analysis cannot name from the cfs_rq they are given.
static inline u64 cfs_rq_clock(cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	rq_lock_held(rq);
	return rq->clock;
}
static inline void cfs_rq_held(cfs_rq *cfs_rq) __asserts_held(cfs_rq_lock(cfs_rq))
{
	struct rq *rq = rq_of(cfs_rq);
	rq_lock_held(rq);
	cfs_rq_on(rq, cfs_rq);
}
static inline unsigned long cfs_rq_nr_running(cfs_rq *cfs_rq)
{
	cfs_rq_held(cfs_rq);
	return cfs_rq->nr_running;
}
static inline task_struct *cfs_rq_curr_task(cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	rq_lock_held(rq);
	return rq->curr;
}
static inline cfs_rq *task_cfs_rq(task_struct *p) { return p->se.cfs_rq; }
static inline cfs_rq *group_cfs_rq(sched_entity *se) { return se->my_q; }
static inline sched_entity *parent_entity(sched_entity *se) { return se->parent; }

static inline int depth_se(sched_entity *se)
{
	int depth = 0;
	for_each_sched_entity(se)
		depth++;
	return depth;
}

// Walks both entities up to the queue they share.
static void find_matching_se(sched_entity **se, sched_entity **pse)
{
	// Without groups both are on the task queue: nothing to walk.
	if (likely((*se)->cfs_rq == (*pse)->cfs_rq))
		return;
	int se_depth = depth_se(*se), pse_depth = depth_se(*pse);

	while (se_depth > pse_depth) {
		se_depth--;
		*se = parent_entity(*se);
	}
	while (pse_depth > se_depth) {
		pse_depth--;
		*pse = parent_entity(*pse);
	}
	while ((*se)->cfs_rq != (*pse)->cfs_rq) {
		*se = parent_entity(*se);
		*pse = parent_entity(*pse);
	}
}

// Virtual runtimes wrap: they are compared by their signed difference.
static inline u64 max_vruntime(u64 min_vruntime, u64 vruntime)
{
	return (s64)(vruntime - min_vruntime) > 0 ? vruntime : min_vruntime;
}
static inline u64 min_vruntime(u64 min_vruntime, u64 vruntime)
{
	return (s64)(vruntime - min_vruntime) < 0 ? vruntime : min_vruntime;
}
static inline bool entity_before(const sched_entity *a, const sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}
static inline s64 entity_key(cfs_rq *cfs_rq, const sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	return (s64)(se->vruntime - cfs_rq->min_vruntime);
}

// Rounding shift right.
#define SRR(x, y) (((x) + (1ULL << ((y) - 1))) >> (y))

extern "C" u64 calc_delta_mine(unsigned long delta_exec, unsigned long weight, load_weight *lw)
{
	if (!lw->inv_weight) {
		if (lw->weight >= WMULT_CONST)
			lw->inv_weight = 1;
		else
			lw->inv_weight = 1 + (WMULT_CONST - lw->weight / 2) / (lw->weight + 1);
	}

	u64 tmp = (u64)delta_exec * weight;
	if (unlikely(tmp > WMULT_CONST))
		tmp = SRR(SRR(tmp, WMULT_SHIFT / 2) * lw->inv_weight, WMULT_SHIFT / 2);
	else
		tmp = SRR(tmp * lw->inv_weight, WMULT_SHIFT);
	return min(tmp, (u64)LONG_MAX);
}

// A real time turned into the entity's virtual time.
static inline u64 calc_delta_fair(u64 delta, sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = calc_delta_mine((unsigned long)delta, NICE_0_LOAD, &se->load);
	return delta;
}

// In line: every charge and dequeue runs it.
static __always_inline void update_min_vruntime(cfs_rq *cfs_rq) __requires(cfs_rq_lock(cfs_rq))
{
	u64 vruntime = cfs_rq->min_vruntime;

	if (cfs_rq->curr)
		vruntime = cfs_rq->curr->vruntime;
	if (cfs_rq->rb_leftmost) {
		sched_entity *se = rb_entry(cfs_rq->rb_leftmost, sched_entity, run_node);
		if (!cfs_rq->curr)
			vruntime = se->vruntime;
		else
			vruntime = min_vruntime(vruntime, se->vruntime);
	}
	cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

// Equal keys queue behind each other.
static void __enqueue_entity(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	rb_tree_node **link = &cfs_rq->tasks_timeline.rb_node, *parent = nullptr;
	s64 key = entity_key(cfs_rq, se);
	bool leftmost = true;

	while (*link) {
		parent = *link;
		sched_entity *entry = rb_entry(parent, sched_entity, run_node);
		if (key < entity_key(cfs_rq, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		cfs_rq->rb_leftmost = &se->run_node;
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

static void __dequeue_entity(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	if (cfs_rq->rb_leftmost == &se->run_node)
		cfs_rq->rb_leftmost = rb_next(&se->run_node);
	rb_erase(&se->run_node, &cfs_rq->tasks_timeline);
}

static inline sched_entity *__pick_next_entity(cfs_rq *cfs_rq) __requires(cfs_rq_lock(cfs_rq))
{
	return rb_entry_safe(cfs_rq->rb_leftmost, sched_entity, run_node);
}

static inline sched_entity *__pick_last_entity(cfs_rq *cfs_rq) __requires(cfs_rq_lock(cfs_rq))
{
	return rb_entry_safe(rb_last(&cfs_rq->tasks_timeline), sched_entity, run_node);
}

// The period in which every queued entity runs once.
static u64 __sched_period(unsigned long nr_running)
{
	u64 period = sysctl_sched_latency;

	if (unlikely(nr_running > sched_nr_latency))
		period = (u64)sysctl_sched_min_granularity * nr_running;
	return period;
}

// The entity's share of the period, in real time.
extern "C" u64 sched_slice(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);

	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		cfs_rq_same_rq(cfs_rq, q);
		load_weight *load = &q->load;
		load_weight lw;

		if (unlikely(!se->on_rq)) {
			lw = q->load;
			update_load_add(&lw, se->load.weight);
			load = &lw;
		}
		slice = calc_delta_mine((unsigned long)slice, se->load.weight, load);
	}
	return slice;
}

static u64 sched_vslice(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

static void __update_curr(cfs_rq *cfs_rq, sched_entity *curr, unsigned long delta_exec) __requires(cfs_rq_lock(cfs_rq))
{
	schedstat(curr->exec_max = max((u64)delta_exec, curr->exec_max));
	curr->sum_exec_runtime += delta_exec;
	cfs_rq->exec_clock += delta_exec;
	curr->vruntime += calc_delta_fair(delta_exec, curr);
	update_min_vruntime(cfs_rq);
}

// Most processes run no process CPU timer: the test without the call.
static inline void charge_group_exec_runtime(task_struct *p, u64 delta)
{
	signal_struct *sig = p->signal;
	if (unlikely(sig && cputimer_running_hint(&sig->cputimer)))
		account_group_exec_runtime(p, delta);
}

// Charges the current entity for the time since it was last charged.
static void update_curr_fair(cfs_rq *cfs_rq) __requires(cfs_rq_lock(cfs_rq))
{
	sched_entity *curr = cfs_rq->curr;
	u64 now = cfs_rq_clock(cfs_rq);

	if (unlikely(!curr))
		return;
	unsigned long delta_exec = (unsigned long)(now - curr->exec_start);
	if (!delta_exec)
		return;
	__update_curr(cfs_rq, curr, delta_exec);
	curr->exec_start = now;
	if (entity_is_task(curr)) {
		charge_group_exec_runtime(task_of(curr), delta_exec);
		cpuacct_charge(task_of(curr), delta_exec);
	}
}
#define update_curr update_curr_fair

static inline void update_stats_wait_start(cfs_rq *cfs_rq, sched_entity *se)
{
	schedstat(se->wait_start = cfs_rq_clock(cfs_rq));
}

static void update_stats_wait_end(cfs_rq *cfs_rq, sched_entity *se)
{
#ifdef VORIX_BENCH_NO_CHECKS
	return;
#endif
	u64 delta = cfs_rq_clock(cfs_rq) - se->wait_start;

	se->wait_max = max(se->wait_max, delta);
	se->wait_count++;
	se->wait_sum += delta;
	se->wait_start = 0;
}

static void account_entity_enqueue(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	update_load_add(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_add(&rq_of(cfs_rq)->load, se->load.weight);
	if (entity_is_task(se)) {
		cfs_rq->task_weight += se->load.weight;
		// Balancing walks from the head and meets the newest first.
		list_add(&se->group_node, &cfs_rq->tasks);
	}
	cfs_rq->nr_running++;
	se->on_rq = 1;
}

static void account_entity_dequeue(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	if (!parent_entity(se))
		update_load_sub(&rq_of(cfs_rq)->load, se->load.weight);
	if (entity_is_task(se)) {
		cfs_rq->task_weight -= se->load.weight;
		list_del_init(&se->group_node);
	}
	cfs_rq->nr_running--;
	se->on_rq = 0;
}

static void enqueue_sleeper(cfs_rq *cfs_rq, sched_entity *se)
{
#ifdef VORIX_BENCH_NO_CHECKS
	return;
#endif
	if (!entity_is_task(se))
		return;
	task_struct *tsk = task_of(se);
	u64 clock = cfs_rq_clock(cfs_rq);

	if (se->sleep_start) {
		s64 delta = (s64)(clock - se->sleep_start);
		if (delta < 0)
			delta = 0;
		se->sleep_max = max(se->sleep_max, (u64)delta);
		se->sleep_start = 0;
		se->sum_sleep_runtime += delta;
	}
	if (se->block_start) {
		s64 delta = (s64)(clock - se->block_start);
		if (delta < 0)
			delta = 0;
		se->block_max = max(se->block_max, (u64)delta);
		se->block_start = 0;
		se->sum_sleep_runtime += delta;
		// Sleep profiling credits the time blocked, in units of about a
		// millisecond, to where the task waited.
		if (unlikely(READ_ONCE(prof_on__imv) == PROFILE_KIND_SLEEP))
			profile_hits(PROFILE_KIND_SLEEP, (void *)get_wchan(tsk), (unsigned int)(delta >> 20));
		if (tsk->in_iowait) {
			se->iowait_sum += (u64)delta;
			se->iowait_count++;
		}
	}
}

static void check_spread(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	s64 d = (s64)(se->vruntime - cfs_rq->min_vruntime);

	if (d < 0)
		d = -d;
	if (d > 3 * (s64)sysctl_sched_latency)
		cfs_rq->nr_spread_over++;
}

extern "C" void place_entity(cfs_rq *cfs_rq, sched_entity *se, int initial) __requires(cfs_rq_lock(cfs_rq))
{
	u64 vruntime = cfs_rq->min_vruntime;

	// A new task starts one virtual slice late, so that forking does not
	// win time for free.
	if (initial && sched_feat(START_DEBIT))
		vruntime += sched_vslice(cfs_rq, se);

	if (!initial && sched_feat(FAIR_SLEEPERS)) {
		u64 thresh = sysctl_sched_latency;

		if (sched_feat(NORMALIZED_SLEEPER) &&
		    (!entity_is_task(se) || task_of(se)->policy != SCHED_IDLE))
			thresh = calc_delta_fair(thresh, se);
		if (sched_feat(GENTLE_FAIR_SLEEPERS))
			thresh >>= 1;
		vruntime -= thresh;
	}

	// Never gain time by being placed backwards.
	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

static void enqueue_entity(cfs_rq *cfs_rq, sched_entity *se, int wakeup) __requires(cfs_rq_lock(cfs_rq))
{
	update_curr(cfs_rq);
	account_entity_enqueue(cfs_rq, se);

	if (wakeup) {
		place_entity(cfs_rq, se, 0);
		enqueue_sleeper(cfs_rq, se);
	}
	if (se != cfs_rq->curr) {
		update_stats_wait_start(cfs_rq, se);
		__enqueue_entity(cfs_rq, se);
	}
	check_spread(cfs_rq, se);
}

static void __clear_buddies_last(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		cfs_rq_same_rq(cfs_rq, q);
		if (q->last != se)
			break;
		q->last = nullptr;
	}
}

static void __clear_buddies_next(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	for_each_sched_entity(se) {
		struct cfs_rq *q = cfs_rq_of(se);
		cfs_rq_same_rq(cfs_rq, q);
		if (q->next != se)
			break;
		q->next = nullptr;
	}
}

static void clear_buddies(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	if (cfs_rq->last == se)
		__clear_buddies_last(cfs_rq, se);
	if (cfs_rq->next == se)
		__clear_buddies_next(cfs_rq, se);
}

static void dequeue_entity(cfs_rq *cfs_rq, sched_entity *se, int sleep) __requires(cfs_rq_lock(cfs_rq))
{
	update_curr(cfs_rq);

	if (se != cfs_rq->curr)
		update_stats_wait_end(cfs_rq, se);
	schedstat(if (sleep && entity_is_task(se)) {
		long state = task_of(se)->state;
		if (state & TASK_INTERRUPTIBLE)
			se->sleep_start = cfs_rq_clock(cfs_rq);
		if (state & TASK_UNINTERRUPTIBLE)
			se->block_start = cfs_rq_clock(cfs_rq);
	});

	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	account_entity_dequeue(cfs_rq, se);
	update_min_vruntime(cfs_rq);
}

extern "C" void enqueue_entity_fair(cfs_rq *cfs_rq, sched_entity *se, int wakeup) __requires(cfs_rq_lock(cfs_rq))
{
	enqueue_entity(cfs_rq, se, wakeup);
}
extern "C" void dequeue_entity_fair(cfs_rq *cfs_rq, sched_entity *se, int sleep) __requires(cfs_rq_lock(cfs_rq))
{
	dequeue_entity(cfs_rq, se, sleep);
}

static void set_next_entity(cfs_rq *cfs_rq, sched_entity *se) __requires(cfs_rq_lock(cfs_rq))
{
	if (se->on_rq) {
		update_stats_wait_end(cfs_rq, se);
		__dequeue_entity(cfs_rq, se);
	}
	se->exec_start = cfs_rq_clock(cfs_rq);
	cfs_rq->curr = se;

	// The longest stint while the processor was shared with others.
	rq_lock_held(rq_of(cfs_rq));
	schedstat(if (rq_of(cfs_rq)->load.weight >= 2 * se->load.weight)
		se->slice_max = max(se->slice_max, se->sum_exec_runtime - se->prev_sum_exec_runtime));
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// The wake-up granularity, reduced for a woken entity that wakes others
// often, in the virtual time of the woken entity (the lighter one loses).
static u64 adaptive_gran(sched_entity *curr, sched_entity *se)
{
	u64 this_run = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;
	u64 expected_wakeup = 2 * se->avg_wakeup * cfs_rq_nr_running(cfs_rq_of(se));
	s64 gran = 0;

	if (this_run < expected_wakeup)
		gran = (s64)(expected_wakeup - this_run);
	return (u64)min(gran, (s64)sysctl_sched_wakeup_granularity);
}

static u64 wakeup_gran(sched_entity *curr, sched_entity *se)
{
	u64 gran = sysctl_sched_wakeup_granularity;
	cfs_rq *q = cfs_rq_of(curr);
	cfs_rq_held(q);

	if (q->curr && sched_feat(ADAPTIVE_GRAN))
		gran = adaptive_gran(curr, se);
	if (sched_feat(ASYM_GRAN))
		gran = calc_delta_fair(gran, se);
	else
		gran = calc_delta_fair(gran, curr);
	return gran;
}

// 1 when se is far enough behind curr to run first, 0 when behind but
// within the granularity, -1 when not behind.
extern "C" int wakeup_preempt_entity(sched_entity *curr, sched_entity *se)
{
	s64 vdiff = (s64)(curr->vruntime - se->vruntime);

	if (vdiff <= 0)
		return -1;
	return vdiff > (s64)wakeup_gran(curr, se) ? 1 : 0;
}

static sched_entity *pick_next_entity(cfs_rq *cfs_rq) __requires(cfs_rq_lock(cfs_rq))
{
	sched_entity *left = __pick_next_entity(cfs_rq);
	sched_entity *se = left;

	if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
		se = cfs_rq->next;
	// A preempted task gets the processor back when that is fair enough.
	if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
		se = cfs_rq->last;
	clear_buddies(cfs_rq, se);
	return se;
}

static void put_prev_entity(cfs_rq *cfs_rq, sched_entity *prev) __requires(cfs_rq_lock(cfs_rq))
{
	if (prev->on_rq)
		update_curr(cfs_rq);
	check_spread(cfs_rq, prev);
	if (prev->on_rq) {
		update_stats_wait_start(cfs_rq, prev);
		__enqueue_entity(cfs_rq, prev);
	}
	cfs_rq->curr = nullptr;
}

static void check_preempt_tick(cfs_rq *cfs_rq, sched_entity *curr) __requires(cfs_rq_lock(cfs_rq))
{
	u64 ideal_runtime = sched_slice(cfs_rq, curr);
	u64 delta_exec = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;

	if (delta_exec > ideal_runtime) {
		resched_task(cfs_rq_curr_task(cfs_rq));
		clear_buddies(cfs_rq, curr);
		return;
	}
	if (!sched_feat(WAKEUP_PREEMPT))
		return;
	if (delta_exec < sysctl_sched_min_granularity)
		return;
	if (cfs_rq->nr_running > 1) {
		sched_entity *se = __pick_next_entity(cfs_rq);
		// Signed: a current entity behind the leftmost stays.
		s64 delta = (s64)(curr->vruntime - se->vruntime);
		if (delta > (s64)ideal_runtime)
			resched_task(cfs_rq_curr_task(cfs_rq));
	}
}

// Arms the run queue's high-resolution tick for the end of the task's
// slice (Run queue lock held).
static void hrtick_start_fair(struct rq *rq, task_struct *p) __requires(rq->lock)
{
	// Off by default: the switch path pays one feature test for it.
	if (!sched_feat(HRTICK))
		return;
	sched_entity *se = &p->se;
	cfs_rq *q = cfs_rq_of(se);
	cfs_rq_on(rq, q);

	WARN_ON_AT(task_rq(p) != rq, "kernel/sched_fair", 986);
	if (!hrtick_enabled(rq) || q->nr_running <= 1)
		return;
	u64 slice = sched_slice(q, se);
	u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
	s64 delta = (s64)(slice - ran);
	if (delta < 0) {
		if (rq->curr == p)
			resched_task(p);
		return;
	}
	// A task not yet running gets at least 10 us before the tick.
	if (rq->curr != p && delta < 10000)
		delta = 10000;
	hrtick_start(rq, (u64)delta);
}

// A queue that changed size changes the current task's slice.
static void hrtick_update(struct rq *rq) __requires(rq->lock)
{
	task_struct *curr = rq->curr;

	if (!sched_feat(HRTICK) || curr->sched_class != &fair_sched_class)
		return;
	cfs_rq *q = cfs_rq_of(&curr->se);
	cfs_rq_on(rq, q);
	if (q->nr_running < sched_nr_latency)
		hrtick_start_fair(rq, curr);
}

static void entity_tick(cfs_rq *cfs_rq, sched_entity *curr, int queued) __requires(cfs_rq_lock(cfs_rq))
{
	update_curr(cfs_rq);
	if (queued) {
		resched_task(cfs_rq_curr_task(cfs_rq));
		return;
	}
	if (!sched_feat(DOUBLE_TICK) && hrtimer_active(&rq_of(cfs_rq)->hrtick_timer))
		return;
	if (cfs_rq->nr_running > 1 || !sched_feat(WAKEUP_PREEMPT))
		check_preempt_tick(cfs_rq, curr);
}

static void enqueue_task_fair(struct rq *rq, task_struct *p, int wakeup, bool head) __requires(rq->lock)
{
	sched_entity *se = &p->se;

	for_each_sched_entity(se) {
		if (se->on_rq)
			break;
		cfs_rq *q = cfs_rq_of(se);
		cfs_rq_on(rq, q);
		enqueue_entity(q, se, wakeup);
		wakeup = 1;
	}
	hrtick_update(rq);
}

static void dequeue_task_fair(struct rq *rq, task_struct *p, int sleep) __requires(rq->lock)
{
	sched_entity *se = &p->se;

	for_each_sched_entity(se) {
		cfs_rq *q = cfs_rq_of(se);
		cfs_rq_on(rq, q);
		dequeue_entity(q, se, sleep);
		// A group that still has load stays queued above.
		if (q->load.weight)
			break;
		sleep = 1;
	}
	hrtick_update(rq);
}

static void yield_task_fair(struct rq *rq) __requires(rq->lock)
{
	task_struct *curr = rq->curr;
	cfs_rq *q = task_cfs_rq(curr);
	sched_entity *se = &curr->se;
	cfs_rq_on(rq, q);

	if (unlikely(q->nr_running == 1))
		return;
	clear_buddies(q, se);

	// By default the pick decides; batch tasks (and the compatible mode)
	// go behind everybody else.
	if (likely(!sysctl_sched_compat_yield) && curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(q);
		return;
	}
	sched_entity *rightmost = __pick_last_entity(q);
	if (unlikely(!rightmost || entity_before(rightmost, se)))
		return;
	se->vruntime = rightmost->vruntime + 1;
}

static void set_last_buddy(struct rq *rq, sched_entity *se) __requires(rq->lock)
{
	if (likely(task_of(se)->policy != SCHED_IDLE)) {
		for_each_sched_entity(se) {
			cfs_rq_on(rq, cfs_rq_of(se));
			cfs_rq_of(se)->last = se;
		}
	}
}

static void set_next_buddy(struct rq *rq, sched_entity *se) __requires(rq->lock)
{
	if (likely(task_of(se)->policy != SCHED_IDLE)) {
		for_each_sched_entity(se) {
			cfs_rq_on(rq, cfs_rq_of(se));
			cfs_rq_of(se)->next = se;
		}
	}
}

static void check_preempt_wakeup(struct rq *rq, task_struct *p, int wake_flags) __requires(rq->lock)
{
	task_struct *curr = rq->curr;
	sched_entity *se = &curr->se, *pse = &p->se;
	cfs_rq *q = task_cfs_rq(curr);
	cfs_rq_on(rq, q);
	int sync = wake_flags & WF_SYNC;
	bool scale = q->nr_running >= sched_nr_latency;

	update_curr(q);

	if (unlikely(rt_prio(p->prio))) {
		resched_task(curr);
		return;
	}
	if (unlikely(p->sched_class != &fair_sched_class))
		return;
	if (unlikely(se == pse))
		return;

	if (sched_feat(NEXT_BUDDY) && scale && !(wake_flags & WF_FORK))
		set_next_buddy(rq, pse);

	// Already going, or the woken task is batch or idle: let the tick
	// decide.
	if (test_tsk_need_resched(curr))
		return;
	if (unlikely(p->policy != SCHED_NORMAL))
		return;
	if (unlikely(curr->policy == SCHED_IDLE)) {
		resched_task(curr);
		return;
	}

	if ((sched_feat(WAKEUP_SYNC) && sync) ||
	    (sched_feat(WAKEUP_OVERLAP) && se->avg_overlap < sysctl_sched_migration_cost &&
	     pse->avg_overlap < sysctl_sched_migration_cost)) {
		resched_task(curr);
		return;
	}

	if (sched_feat(WAKEUP_RUNNING)) {
		if (pse->avg_running < se->avg_running) {
			set_next_buddy(rq, pse);
			resched_task(curr);
			return;
		}
	}

	if (!sched_feat(WAKEUP_PREEMPT))
		return;

	find_matching_se(&se, &pse);
	if (wakeup_preempt_entity(se, pse) == 1) {
		resched_task(curr);
		// Give the processor back to the preempted task soon.
		if (unlikely(!se->on_rq || curr == rq->idle))
			return;
		if (sched_feat(LAST_BUDDY) && scale && entity_is_task(se))
			set_last_buddy(rq, se);
	}
}

static task_struct *pick_next_task_fair(struct rq *rq) __requires(rq->lock)
{
	cfs_rq *q = &rq->cfs;
	sched_entity *se;
	cfs_rq_on(rq, q);

	if (unlikely(!q->nr_running))
		return nullptr;
	do {
		se = pick_next_entity(q);
		set_next_entity(q, se);
		q = group_cfs_rq(se);
		cfs_rq_on(rq, q);
	} while (q);

	task_struct *p = task_of(se);
	hrtick_start_fair(rq, p);
	return p;
}

static void put_prev_task_fair(struct rq *rq, task_struct *prev) __requires(rq->lock)
{
	sched_entity *se = &prev->se;

	for_each_sched_entity(se) {
		cfs_rq *q = cfs_rq_of(se);
		cfs_rq_on(rq, q);
		put_prev_entity(q, se);
	}
}

static void rq_online_fair(struct rq *rq) { update_sysctl(); }
static void rq_offline_fair(struct rq *rq) { update_sysctl(); }

static void set_curr_task_fair(struct rq *rq) __requires(rq->lock)
{
	sched_entity *se = &rq->curr->se;

	for_each_sched_entity(se) {
		cfs_rq_on(rq, cfs_rq_of(se));
		set_next_entity(cfs_rq_of(se), se);
	}
}

static void task_tick_fair(struct rq *rq, task_struct *curr, int queued) __requires(rq->lock)
{
	sched_entity *se = &curr->se;

	for_each_sched_entity(se) {
		cfs_rq *q = cfs_rq_of(se);
		cfs_rq_on(rq, q);
		entity_tick(q, se, queued);
	}
}

// A new task starts at the parent's virtual runtime plus its debit; with
// child-runs-first the two swap when the parent was behind.
static void task_fork_fair(task_struct *p)
{
	cfs_rq *q = task_cfs_rq(current);
	sched_entity *se = &p->se;
	int this_cpu = smp_processor_id();
	struct rq *rq = this_rq();
	unsigned long flags;

	spin_lock_irqsave(&rq->lock, flags);
	cfs_rq_on(rq, q);
	sched_entity *curr = q->curr;
	update_rq_clock(rq);

	if (unlikely(task_cpu(p) != this_cpu)) {
		task_thread_info(p)->cpu = (u32)this_cpu;
		set_task_rq(p, (unsigned)this_cpu);
	}

	update_curr(q);
	if (curr)
		se->vruntime = curr->vruntime;
	place_entity(q, se, 1);

	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 v = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = v;
		resched_task(rq->curr);
	}
	spin_unlock_irqrestore(&rq->lock, flags);
}

static void prio_changed_fair(struct rq *rq, task_struct *p, int oldprio, int running) __requires(rq->lock)
{
	if (running) {
		if (p->prio > oldprio)
			resched_task(rq->curr);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

static void switched_to_fair(struct rq *rq, task_struct *p, int running) __requires(rq->lock)
{
	if (running)
		resched_task(rq->curr);
	else
		check_preempt_curr(rq, p, 0);
}

static unsigned int get_rr_interval_fair(task_struct *task)
{
	unsigned long flags;
	struct rq *rq;
	task_rq_lock(task, &rq, &flags);
	unsigned int rr = 0;

	cfs_rq_on(rq, &rq->cfs);
	if (rq->cfs.load.weight)
		rr = (unsigned int)(sched_slice(&rq->cfs, &task->se) / 1000000);
	task_rq_unlock(rq, &flags);
	return rr;
}

static void moved_group_fair(task_struct *p)
{
	cfs_rq *q = task_cfs_rq(p);
	// The caller holds p's queue (task_rq_lock).
	struct rq *rq = task_rq(p);
	rq_lock_held(rq);
	cfs_rq_on(rq, q);

	update_curr(q);
	place_entity(q, &p->se, 1);
}

// The queue is not yet shared.
extern "C" void init_cfs_rq(cfs_rq *q, struct rq *rq) __no_lock_analysis
{
	q->tasks_timeline = RB_ROOT;
	INIT_LIST_HEAD(&q->tasks);
	q->rq = rq;
	// Starts just below the wrap so that wrap-around is exercised early.
	q->min_vruntime = (u64)(-(1LL << 20));
}

extern "C" const sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.select_task_rq = select_task_rq_fair,
	.load_balance = load_balance_fair,
	.move_one_task = move_one_task_fair,
	.pre_schedule = nullptr,
	.post_schedule = nullptr,
	.task_wake_up = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.set_curr_task = set_curr_task_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.switched_from = nullptr,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.moved_group = moved_group_fair,
};
