// Process identifiers. A pid object carries one number per nested pid
// namespace it is visible in and the lists of the tasks using it as pid,
// process group and session. Numbers come from per-namespace bitmaps of
// 32768 bits per page and are found again through one global hash.
#include "asm/page.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/mm.h"
#include "vorix/pid.h"
#include "vorix/rculist.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

#define GOLDEN_RATIO_PRIME_64 0x9e37fffffffc0001ULL

static constexpr pid_namespace make_init_pid_ns()
{
	pid_namespace ns{};
	ns.kref.counter = 2;
	for (auto &map : ns.pidmap)
		map.nr_free.counter = BITS_PER_PAGE;
	ns.last_pid = 0;
	ns.zapped = 0;
	ns.child_reaper = &init_task;
	ns.level = 0;
	ns.parent = nullptr;
	return ns;
}

extern "C" {
int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

constinit pid_namespace init_pid_ns = make_init_pid_ns();

// Used by idle tasks, which have no number of their own.
pid init_struct_pid = {
	.count = ATOMIC_INIT(1),
	.level = 0,
	.tasks = {
		{&init_task.pids[PIDTYPE_PID].node},
		{&init_task.pids[PIDTYPE_PGID].node},
		{&init_task.pids[PIDTYPE_SID].node},
	},
	.rcu = {nullptr, nullptr},
	.numbers = {{0, &init_pid_ns, {nullptr, nullptr}}},
};
}

static hlist_head *pid_hash;
static unsigned int pidhash_shift = 4;
// Guards bitmap-page installation and the hash chains.
static DEFINE_SPINLOCK(pidmap_lock);

static inline unsigned long pid_hashfn(int nr, const pid_namespace *ns)
{
	u64 val = (u64)(long)nr + (u64)(unsigned long)ns;
	return (unsigned long)((val * GOLDEN_RATIO_PRIME_64) >> (64 - pidhash_shift));
}

static inline int mk_pid(const pid_namespace *ns, const pidmap *map, unsigned offset)
{
	return (int)((map - ns->pidmap) * BITS_PER_PAGE + offset);
}

static inline unsigned find_next_offset(const pidmap *map, unsigned offset)
{
	return (unsigned)find_next_zero_bit((const unsigned long *)map->page, BITS_PER_PAGE, offset);
}

// Unsigned distances from base order a and b around the number space.
static inline bool pid_before(int base, int a, int b) { return (unsigned)(a - base) < (unsigned)(b - base); }

// Gives up when another processor already published a later number.
static void set_last_pid(pid_namespace *ns, int base, int pid)
{
	int prev, last_write = base;

	do {
		prev = last_write;
		last_write = prev;
		__atomic_compare_exchange_n(&ns->last_pid, &last_write, pid, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
	} while (prev != last_write && pid_before(base, last_write, pid));
}

// The next free number after the last one handed out; above pid_max it
// wraps to RESERVED_PIDS, never below. -1 when there is none.
static int alloc_pidmap(pid_namespace *ns)
{
	int last = READ_ONCE(ns->last_pid);
	int pid = last + 1;

	if (pid >= pid_max)
		pid = RESERVED_PIDS;
	unsigned offset = (unsigned)pid & BITS_PER_PAGE_MASK;
	pidmap *map = &ns->pidmap[pid / BITS_PER_PAGE];
	// One more visit than pages when the start is inside a page, so that
	// the part of it below the start is scanned after the wrap.
	int max_scan = DIV_ROUND_UP(pid_max, BITS_PER_PAGE) - !offset;

	for (int i = 0; i <= max_scan; ++i) {
		if (unlikely(!READ_ONCE(map->page))) {
			void *page = kzalloc(PAGE_SIZE, GFP_KERNEL);
			spin_lock_irq(&pidmap_lock);
			if (!map->page) {
				map->page = page;
				page = nullptr;
			}
			spin_unlock_irq(&pidmap_lock);
			kfree(page);
			if (unlikely(!map->page))
				break;
		}
		if (likely(atomic_read(&map->nr_free))) {
			do {
				if (!test_and_set_bit(offset, (unsigned long *)map->page)) {
					atomic_dec(&map->nr_free);
					set_last_pid(ns, last, pid);
					return pid;
				}
				offset = find_next_offset(map, offset);
				pid = mk_pid(ns, map, offset);
			} while (offset < BITS_PER_PAGE && pid < pid_max &&
				 (i != max_scan || pid < last || !((last + 1) & BITS_PER_PAGE_MASK)));
		}
		if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
			++map;
			offset = 0;
		} else {
			map = &ns->pidmap[0];
			offset = RESERVED_PIDS;
			if (unlikely(last == (int)offset))
				break;
		}
		pid = mk_pid(ns, map, offset);
	}
	return -1;
}

static void free_pidmap(upid *upid)
{
	int nr = upid->nr;
	pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;

	clear_bit(nr & BITS_PER_PAGE_MASK, (unsigned long *)map->page);
	atomic_inc(&map->nr_free);
}

extern "C" int next_pidmap(pid_namespace *ns, int last)
{
	if (last >= PID_MAX_LIMIT)
		return -1;
	unsigned offset = (unsigned)(last + 1) & BITS_PER_PAGE_MASK;
	pidmap *map = &ns->pidmap[(last + 1) / BITS_PER_PAGE];
	for (pidmap *end = &ns->pidmap[PIDMAP_ENTRIES]; map < end; map++, offset = 0) {
		if (unlikely(!map->page))
			continue;
		offset = (unsigned)find_next_bit((const unsigned long *)map->page, BITS_PER_PAGE, offset);
		if (offset < BITS_PER_PAGE)
			return mk_pid(ns, map, offset);
	}
	return -1;
}

extern "C" void put_pid(pid *pid)
{
	if (!pid)
		return;
	pid_namespace *ns = pid->numbers[pid->level].ns;
	if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}

static void delayed_put_pid(rcu_head *rhp) { put_pid(container_of(rhp, pid, rcu)); }

// The numbers are free for reuse at once; the object lives on while
// referenced, and at least until RCU readers are done with it.
extern "C" void free_pid(pid *pid)
{
	unsigned long flags;

	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned i = 0; i <= pid->level; i++)
		hlist_del_rcu(&pid->numbers[i].pid_chain);
	spin_unlock_irqrestore(&pidmap_lock, flags);

	for (unsigned i = 0; i <= pid->level; i++)
		free_pidmap(pid->numbers + i);
	call_rcu(&pid->rcu, delayed_put_pid);
}

extern "C" pid *alloc_pid(pid_namespace *ns)
{
	if (READ_ONCE(ns->zapped))
		return nullptr;
	pid *p = (pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!p)
		return nullptr;

	int i;
	pid_namespace *tmp = ns;
	for (i = (int)ns->level; i >= 0; i--) {
		int nr = alloc_pidmap(tmp);
		if (nr < 0)
			goto out_free;
		p->numbers[i].nr = nr;
		p->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	get_pid_ns(ns);
	p->level = ns->level;
	atomic_set(&p->count, 1);
	for (int type = 0; type < PIDTYPE_MAX; ++type)
		p->tasks[type].first = nullptr;

	spin_lock_irq(&pidmap_lock);
	for (i = (int)ns->level; i >= 0; i--) {
		upid *u = &p->numbers[i];
		hlist_add_head_rcu(&u->pid_chain, &pid_hash[pid_hashfn(u->nr, u->ns)]);
	}
	spin_unlock_irq(&pidmap_lock);
	return p;

out_free:
	while (++i <= (int)ns->level)
		free_pidmap(p->numbers + i);
	kmem_cache_free(ns->pid_cachep, p);
	return nullptr;
}

static inline pid *upid_to_pid(upid *u, unsigned level)
{
	return (pid *)((char *)u - __builtin_offsetof(pid, numbers) - level * sizeof(upid));
}

extern "C" pid *find_pid_ns(int nr, pid_namespace *ns)
{
	for (hlist_node *n = rcu_dereference(pid_hash[pid_hashfn(nr, ns)].first); n;
	     n = rcu_dereference(n->next)) {
		upid *u = hlist_entry(n, upid, pid_chain);
		if (u->nr == nr && u->ns == ns)
			return upid_to_pid(u, ns->level);
	}
	return nullptr;
}

extern "C" pid_namespace *task_active_pid_ns(task_struct *task)
{
	pid *p = task->pids[PIDTYPE_PID].pid;
	return p ? p->numbers[p->level].ns : nullptr;
}

extern "C" pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

// A second task on a pid object (a live-dump copy) goes after the first,
// so that lookups keep finding the task that was there first.
extern "C" void attach_pid(task_struct *task, enum pid_type type, pid *pid)
{
	pid_link *link = &task->pids[type];

	link->pid = pid;
	if (type == PIDTYPE_PID && pid->tasks[type].first)
		hlist_add_after_rcu(pid->tasks[type].first, &link->node);
	else
		hlist_add_head_rcu(&link->node, &pid->tasks[type]);
}

static void __change_pid(task_struct *task, enum pid_type type, pid *n)
{
	pid_link *link = &task->pids[type];
	pid *p = link->pid;

	hlist_del_rcu(&link->node);
	link->pid = n;
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (p->tasks[tmp].first)
			return;
	free_pid(p);
}

extern "C" void detach_pid(task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

extern "C" void change_pid(task_struct *task, enum pid_type type, pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type, pid);
}

// The new task takes the old one's place in the list.
extern "C" void transfer_pid(task_struct *old, task_struct *n, enum pid_type type)
{
	hlist_node *o = &old->pids[type].node, *nn = &n->pids[type].node;

	n->pids[type].pid = old->pids[type].pid;
	nn->next = o->next;
	nn->pprev = o->pprev;
	if (nn->next)
		nn->next->pprev = &nn->next;
	rcu_assign_pointer(*nn->pprev, nn);
	o->pprev = (hlist_node **)LIST_POISON2;
}

extern "C" task_struct *pid_task(pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	hlist_node *first = rcu_dereference(pid->tasks[type].first);
	if (!first)
		return nullptr;
	return (task_struct *)((char *)first - __builtin_offsetof(task_struct, pids) -
			       type * sizeof(pid_link) - __builtin_offsetof(pid_link, node));
}

extern "C" task_struct *find_task_by_pid_ns(int nr, pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

extern "C" task_struct *find_task_by_vpid(int vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }
extern "C" task_struct *find_task_by_pid(long nr) { return find_task_by_pid_ns((int)nr, &init_pid_ns); }

extern "C" task_struct *get_pid_task(pid *pid, enum pid_type type)
{
	rcu_read_lock();
	task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

extern "C" pid *get_task_pid(task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	pid *p = get_pid(task->pids[type].pid);
	rcu_read_unlock();
	return p;
}

extern "C" pid *find_get_pid(int nr)
{
	rcu_read_lock();
	pid *p = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return p;
}

extern "C" int pid_nr_ns(pid *pid, pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		upid *u = &pid->numbers[ns->level];
		if (u->ns == ns)
			return u->nr;
	}
	return 0;
}

extern "C" int pid_vnr(pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }

extern "C" int __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns)
{
	int nr = 0;

	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (likely(task->pids[PIDTYPE_PID].pid)) {
		if (type != PIDTYPE_PID)
			task = task->group_leader;
		nr = pid_nr_ns(task->pids[type].pid, ns);
	}
	rcu_read_unlock();
	return nr;
}

extern "C" int task_tgid_nr_ns(task_struct *task, pid_namespace *ns)
{
	return pid_nr_ns(task->group_leader->pids[PIDTYPE_PID].pid, ns);
}

extern "C" int is_container_init(task_struct *task)
{
	pid *p = task->pids[PIDTYPE_PID].pid;
	return p && p->numbers[p->level].nr == 1;
}

extern "C" int task_pid_nr(task_struct *task) { return task->pid; }

extern "C" pid *find_ge_pid(int nr, pid_namespace *ns)
{
	pid *p;

	do {
		p = find_pid_ns(nr, ns);
		if (p)
			break;
		nr = next_pidmap(ns, nr);
	} while (nr > 0);
	return p;
}

extern "C" void pidhash_init(void)
{
	pid_hash = (hlist_head *)alloc_large_system_hash("PID", sizeof(*pid_hash), 0, 18,
							 HASH_EARLY | HASH_SMALL, &pidhash_shift,
							 nullptr, 4096);
	unsigned long pidhash_size = 1UL << pidhash_shift;
	for (unsigned long i = 0; i < pidhash_size; i++)
		pid_hash[i].first = nullptr;
}

// Number 0 is never handed out in any namespace.
extern "C" void pidmap_init(void)
{
	init_pid_ns.pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	BUG_ON(!init_pid_ns.pidmap[0].page);
	set_bit(0, (unsigned long *)init_pid_ns.pidmap[0].page);
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
						   nullptr);
}

// setsid and daemonize: pid becomes the session and then the process
// group of the current thread group's leader. Task-list lock held for
// writing.
extern "C" void __set_special_pids(pid *pid)
{
	task_struct *curr = current->group_leader;
	if (curr->pids[PIDTYPE_SID].pid != pid)
		change_pid(curr, PIDTYPE_SID, pid);
	if (curr->pids[PIDTYPE_PGID].pid != pid)
		change_pid(curr, PIDTYPE_PGID, pid);
}
