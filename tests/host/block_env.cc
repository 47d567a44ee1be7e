// The simulated disk and the fakes the block layer runs on in host tests.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <set>
#include "block_env.h"
#include "host_support.h"
#include "vorix/backing-dev.h"
#include "vorix/cpumask.h"
#include "vorix/interrupt.h"
#include "vorix/mm.h"
#include "vorix/notifier.h"
#include "vorix/vmstat.h"
#include "vorix/bootmem.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"
#include "asm/irqflags.h"

// Strong over the host stand-in, so that a test can look in as a lock is
// about to be taken.
extern "C" unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l)
{
	// The hook runs while interrupts are still as the caller had them and before the lock is held,
	// so it may take l itself and change what l guards. If it does so through this function, the
	// hook is entered again for that inner call.
	if (blk_env::on_lock_irqsave)
		blk_env::on_lock_irqsave(l);
	unsigned long f;
	local_irq_save(f);
	do_raw_spin_lock(l);
	return f;
}

// A cache that is to run dry refuses by its name.
bool host_slab_refuse(const char *cache, gfp_t flags)
{
	return blk_env::dry_cache && cache && !strcmp(cache, blk_env::dry_cache) &&
	       !(blk_env::dry_cache_atomic_only && (flags & __GFP_WAIT));
}

namespace blk_env {
page pages[NPAGES];
unsigned long pfn_of[NPAGES];
long user_page_pins;
// Page alignment matters: get_user_pages_fast masks an address down to 4096 and looks the result
// up with virt_to_page, which matches the start of a mem row only because the array begins on a
// page boundary.
alignas(4096) static char mem[NPAGES][4096];
int cur_cpu;
int nr_online = 4;
std::vector<cross_call> cross_calls;
int block_softirq_raised;
std::function<void()> on_sleep;
int sleeps;
bool kobjects_show;
int kobject_double_adds;
std::map<module *, int> module_refs;
std::function<void()> on_grace_period;
std::function<void()> on_uevent;
int grace_periods;

const char *dry_cache;
bool dry_cache_atomic_only;
std::function<void(raw_spinlock_t *)> on_lock_irqsave;

// Holds exactly the pending timers, ordered by address and not by expiry. That is why advance
// scans the whole set, and why mod_timer may change expires on a member without upsetting the
// order.
static std::set<timer_list *> armed;
static std::vector<work_item *> works;
static void (*block_action)(softirq_action *);
static void (*iopoll_action)(softirq_action *);
int iopoll_raised;
void run_iopoll_softirq()
{
	// Cleared before the action runs, so a raise made by the action itself is still counted
	// afterwards. With 266 completions polled against a budget of 256, the test sees 1 here when
	// the run returns.
	iopoll_raised = 0;
	iopoll_action(nullptr);
}

char *page_mem(int i) { return mem[i]; }

void make_contiguous(int first, int count, unsigned long base_pfn)
{
	for (int i = 0; i < count; i++)
		pfn_of[first + i] = base_pfn + i;
}

static int page_index(const page *p) { return (int)(p - pages); }

void set_jiffies(unsigned long j) { jiffies = j; }

void advance(unsigned long delta)
{
	unsigned long end = jiffies + delta;
	while (true) {
		timer_list *next = nullptr;
		// Picks the earliest timer due by end, with wrap-safe comparisons. The search restarts
		// after each callback because a callback may arm or delete timers. From 1000 with delta
		// 10, a timer at 1003 that re-arms itself for 1006 fires twice.
		for (timer_list *t : armed)
			if (time_before_eq(t->expires, end) && (!next || time_before(t->expires, next->expires)))
				next = t;
		if (!next)
			break;
		// The clock never steps back: an overdue timer fires at the current time, a later one at
		// exactly its own expiry.
		if (time_after(next->expires, jiffies))
			jiffies = next->expires;
		// Disarmed before its function is called, so a function that calls mod_timer on its own
		// timer leaves it armed.
		armed.erase(next);
		next->entry.next = nullptr;
		next->function(next->data);
	}
	jiffies = end;
}

bool timer_armed(timer_list *t) { return armed.count(t) != 0; }

int run_work()
{
	int n = 0;
	while (!works.empty()) {
		work_item *w = works.front();
		works.erase(works.begin());
		// The item is off the list and its pending bit clear before func runs, so func can queue
		// the same item again. This loop then runs it in the same call, and an item that requeues
		// itself without end would keep it here.
		work_clear_pending(w);
		w->func(w);
		n++;
	}
	return n;
}

size_t pending_work() { return works.size(); }

void run_block_softirq()
{
	block_softirq_raised = 0;
	// The action is entered with interrupts enabled whatever state the caller left. The earlier
	// state is not saved, so they are not switched off again here.
	local_irq_enable();
	block_action(nullptr);
}

void run_cross_calls()
{
	// Works on a copy, so a call queued by one of these functions neither disturbs the loop nor
	// runs now; it waits in cross_calls for the next run.
	auto calls = cross_calls;
	cross_calls.clear();
	int saved = cur_cpu;
	for (auto &c : calls) {
		// raw_smp_processor_id answers with cur_cpu, so this is what makes the function act as the
		// target processor. It runs with interrupts off, as a real cross call handler would.
		cur_cpu = c.cpu;
		unsigned long flags;
		local_irq_save(flags);
		c.data->func(c.data->info);
		local_irq_restore(flags);
	}
	cur_cpu = saved;
}

} // namespace blk_env

// The linker supplies these bounds only if some object has data in the vx_percpu section. Being
// weak, they are otherwise both null, the size comes out as 0 and no copies are made.
extern "C" char __start_vx_percpu[] __attribute__((weak));
extern "C" char __stop_vx_percpu[] __attribute__((weak));

namespace blk_env {
// Processor 0 keeps the linked copy; the others get their own, so that
// per-processor lists (completions, poll instances) are really apart.
static void give_each_cpu_its_percpu()
{
	size_t size = (size_t)(__stop_vx_percpu - __start_vx_percpu);
	if (!size)
		return;
	static char *areas[NR_CPUS];	/* kept for the whole run */
	for (int c = 1; c < NR_CPUS; c++) {
		// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
		// bytes become 128.
		areas[c] = (char *)aligned_alloc(64, (size + 63) / 64 * 64);
		memcpy(areas[c], __start_vx_percpu, size);
		__per_cpu_offset[c] = (unsigned long)(areas[c] - __start_vx_percpu);
	}
}

void reset()
{
	// Only the pointers are dropped; the timers and work items are not touched, since they may
	// have gone with the previous test's queue.
	armed.clear();
	works.clear();
	cross_calls.clear();
	block_softirq_raised = 0;
	iopoll_raised = 0;
	on_sleep = nullptr;
	sleeps = 0;
	kobjects_show = false;
	kobject_double_adds = 0;
	on_grace_period = nullptr;
	on_lock_irqsave = nullptr;
	grace_periods = 0;
	on_uevent = nullptr;
	dry_cache = nullptr;
	dry_cache_atomic_only = false;
	cur_cpu = 0;
	nr_online = 4;
	jiffies = 1000;
	host_eflags |= X86_EFLAGS_IF;
	for (int i = 0; i < NPAGES; i++)
		pfn_of[i] = 0x1000 + 2 * i;	/* never adjacent */
	static bool once;
	if (!once) {
		once = true;
		// Must come before the init calls below. A list head initialised earlier would be copied
		// with its pointers still leading into processor 0's area.
		give_each_cpu_its_percpu();
		init_bio();
		blk_settings_init();
		blk_ioc_init();
		blk_softirq_init();
		blk_dev_init();
		blk_iopoll_setup();
		register_elevators();
	}
}

void drain(sim_disk &d)
{
	// Gives up after 200 rounds of 10 jiffies, 2000 in all. A round that leaves nothing held,
	// queued or pending returns before the clock is moved.
	for (int i = 0; i < 200; i++) {
		run_work();
		blk_run_queue(d.q);
		d.complete_held();
		if (d.held.empty() && elv_queue_empty(d.q) && !pending_work())
			return;
		advance(10);
	}
	ADD_FAILURE() << "the queue did not drain";
}

void register_elevators()
{
	noop_init();
	as_init();
	deadline_init();
	(void)cfq_init();
}

static void sim_request_fn(blkdev_queue *q);

static void sim_softirq_done(request *rq)
{
	auto *d = (sim_disk *)rq->q->queuedata;
	d->completion_cpus.push_back(cur_cpu);
	int err = d->error_for ? d->error_for(rq) : 0;
	blk_end_request_all(rq, err);
}

sim_disk::sim_disk(sector_t sectors, const char *elevator)
{
	if (elevator)
		strncpy(chosen_elevator, elevator, sizeof(chosen_elevator) - 1);
	q = blk_init_queue(sim_request_fn, nullptr);
	EXPECT_NE(q, nullptr);
	// Needed before the first request arrives, because sim_request_fn and sim_softirq_done cast
	// queuedata back to the disk.
	q->queuedata = this;
	blk_queue_softirq_done(q, sim_softirq_done);
	strcpy(disk.disk_name, "sim0");
	disk.queue = q;
	disk.part0.disk = &disk;
	set_capacity(&disk, sectors);
	ino.i_size = (loff_t)sectors * 512;
	whole.bd_inode = &ino;
	whole.bd_whole = &whole;
	whole.bd_disk = &disk;
	whole.bd_part = &disk.part0;
}

sim_disk::~sim_disk()
{
	complete_held();
	blk_cleanup_queue(q);
	chosen_elevator[0] = '\0';
}

static void sim_request_fn(blkdev_queue *q)
{
	auto *d = (sim_disk *)q->queuedata;
	d->request_fn_calls++;
	request *rq;
	unsigned taken = 0;
	// The limit is tested before the fetch; the other way round, a request would be started and
	// then dropped without being recorded.
	while (taken < d->max_take && (rq = blk_fetch_request(q))) {
		taken++;
		d->dispatched.push_back({blk_rq_pos(rq), blk_rq_sectors(rq)});
		d->dispatched_rqs.push_back(rq);
		if (rq->bio) {
			sector_t next = rq->bio->sector;
			bio *b;
			rq_for_each_bio(b, rq) {
				// Each bio must start where the one before it ended: after 4096 bytes at sector 8
				// the next has to be at 16. The first is compared with its own sector, so only its
				// direction can fail.
				if ((int)bio_data_dir(b) != rq_data_dir(rq) || b->sector != next)
					d->malformed.push_back("request at " + std::to_string(blk_rq_pos(rq)) + " (" +
							       (rq_data_dir(rq) ? "write" : "read") + ") holds a " +
							       (bio_data_dir(b) ? "write" : "read") + " bio at " +
							       std::to_string(b->sector));
				next = bio_end_sector(b);
			}
		}
		if (d->mode == sim_disk::COMPLETE_NOW) {
			int err = d->error_for ? d->error_for(rq) : 0;
			// The request function is called with the queue lock held, so it needs the form that
			// does not take the lock. complete_held and sim_softirq_done run without it and use
			// blk_end_request_all.
			__blk_end_request_all(rq, err);
		} else {
			d->held.push_back(rq);
		}
	}
}

void sim_disk::complete_held(size_t n, int error)
{
	while (n-- && !held.empty()) {
		request *rq = held.front();
		// Taken off held before it completes, so that a request function run by the completion can
		// append to held safely. Requests added that way are completed too while n lasts.
		held.erase(held.begin());
		if (mode == SOFTIRQ) {
			// Only marks the request complete; it ends when the test runs the BLOCK softirq. The
			// error argument has no effect in this mode, as sim_softirq_done asks error_for alone.
			blk_complete_request(rq);
		} else {
			int err = error ? error : (error_for ? error_for(rq) : 0);
			blk_end_request_all(rq, err);
		}
	}
}

void sim_disk::set_elevator(const char *name)
{
	ssize_t r = elv_iosched_store(q, name, strlen(name));
	EXPECT_EQ(r, (ssize_t)strlen(name));
}

static void bio_done(bio *b, int error)
{
	auto *res = (bio_result *)b->private_data;
	if (res) {
		res->done = true;
		res->error = error;
		res->calls++;
	}
	// Drops the reference from bio_alloc. A test that inspects the bio after completion must take
	// its own with bio_get first.
	bio_put(b);
}

bio *make_bio(sim_disk &d, sector_t sector, unsigned bytes, int rw, int pg, bio_result *res)
{
	// Rounds up to whole pages: 4097 bytes need 2 vectors. Zero bytes still get one, which lets a
	// test fill in an empty piece by hand.
	int nr = (bytes + 4095) / 4096;
	bio *b = bio_alloc(GFP_KERNEL, nr ? nr : 1);
	b->sector = sector;
	b->bdev = &d.whole;
	b->end_io = bio_done;
	b->private_data = res;
	b->rw = rw;
	while (bytes) {
		unsigned len = std::min(bytes, 4096u);
		EXPECT_EQ(bio_add_page(b, &pages[pg++], len, 0), (int)len);
		bytes -= len;
	}
	return b;
}

void submit(sim_disk &d, sector_t sector, unsigned bytes, int rw, int pg, bio_result *res)
{
	submit_bio(rw, make_bio(d, sector, bytes, 0, pg, res));
}

} // namespace blk_env

using namespace blk_env;

// What the block layer calls of the rest of the kernel.
extern "C" {
int block_dump; // the vm sysctl; off unless a test turns it on
void add_disk_randomness(gendisk *) {}
unsigned long page_to_pfn(const page *p) { return pfn_of[page_index(p)]; }
void *page_address(const page *p) { return mem[page_index(p)]; }
page *virt_to_page(const void *addr)
{
	long off = (const char *)addr - &mem[0][0];
	if (off >= 0 && off < (long)sizeof(mem))
		return &pages[off / 4096];
	return nullptr;
}
static bool page_used[NPAGES];
page *__alloc_pages_nodemask(gfp_t gfp, unsigned int, zonelist *, nodemask_t *)
{
	// Searches from the top, away from the low indexes that tests pass to make_bio, which are not
	// marked used. The highest free page always goes out next, so a test can tell that a page was
	// given back by receiving it again.
	for (int i = NPAGES - 1; i >= 0; i--)
		if (!page_used[i]) {
			page_used[i] = true;
			if (gfp & __GFP_ZERO)
				memset(mem[i], 0, sizeof(mem[i]));
			return &pages[i];
		}
	return nullptr;
}
void __free_pages(page *p, unsigned int) { page_used[page_index(p)] = false; }

int raw_smp_processor_id(void) { return cur_cpu; }
bool cpu_online(unsigned cpu) { return (int)cpu < nr_online; }
// Processors 0-1 and 2-3 share a last-level cache.
const cpumask *cpu_coregroup_mask(int cpu)
{
	static cpumask groups[NR_CPUS];
	cpumask *m = &groups[cpu];
	m->bits[0] = cpu < 2 ? 0x3 : (cpu < 4 ? 0xc : 1UL << cpu);
	return m;
}
void __smp_call_function_single(int cpu, call_request *data, int) { cross_calls.push_back({cpu, data}); }

void init_timer_key(timer_list *timer, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->entry.prev = nullptr;
	timer->base = nullptr;
}
int mod_timer(timer_list *timer, unsigned long expires)
{
	bool was = armed.count(timer);
	timer->expires = expires;
	// A non-null marker that makes the timer look pending to code that checks entry.next. It is no
	// real list node and must not be followed; membership is kept in armed.
	timer->entry.next = (list_head *)1;
	armed.insert(timer);
	return was;
}
int del_timer(timer_list *timer)
{
	bool was = armed.erase(timer);
	timer->entry.next = nullptr;
	return was;
}
int del_timer_sync(timer_list *timer) { return del_timer(timer); }
// Rounds up to a multiple of HZ and leaves exact multiples alone: a deadline of HZ * 110 + 4
// becomes HZ * 111.
unsigned long round_jiffies_up(unsigned long j) { return (j + HZ - 1) / HZ * HZ; }
void synchronize_rcu(void)
{
	grace_periods++;
	if (on_grace_period) {
		auto f = on_grace_period;
		// The hook is cleared before it is called, so it runs for one grace period only and may
		// call synchronize_rcu itself without being entered again.
		on_grace_period = nullptr;
		f();
	}
}

void msleep(unsigned int)
{
	sleeps++;
	if (on_sleep)
		on_sleep();
}

workqueue *__create_workqueue_key(const char *, int, int, int, void *, const char *)
{
	static int dummy;
	return (workqueue *)&dummy;
}
int queue_work(workqueue *, work_item *work)
{
	// The pending bit keeps an item on the list at most once; run_work and cancel_work_sync clear
	// it when they take the item off.
	if (test_and_set_bit(WORK_STRUCT_PENDING, work_data_bits(work)))
		return 0;
	works.push_back(work);
	return 1;
}
int cancel_work_sync(work_item *work)
{
	auto it = std::find(works.begin(), works.end(), work);
	if (it == works.end())
		return 0;
	works.erase(it);
	work_clear_pending(work);
	return 1;
}

void open_softirq(int nr, void (*action)(softirq_action *))
{
	if (nr == BLOCK_SOFTIRQ)
		block_action = action;
	if (nr == BLOCK_IOPOLL_SOFTIRQ)
		iopoll_action = action;
}
void __raise_softirq_irqoff(unsigned int nr)
{
	if (nr == BLOCK_IOPOLL_SOFTIRQ)
		iopoll_raised++;
}
void raise_softirq_irqoff(unsigned int nr)
{
	if (nr == BLOCK_SOFTIRQ)
		block_softirq_raised++;
}
static std::vector<notifier_block *> cpu_notifiers;
int register_cpu_notifier(notifier_block *nb)
{
	cpu_notifiers.push_back(nb);
	return 0;
}


int bdi_init(backing_dev_info *) { return 0; }
void bdi_destroy(backing_dev_info *) {}
int laptop_mode;
void laptop_io_completion(backing_dev_info *) {}
void laptop_mode_timer_fn(unsigned long) {}
void set_bdi_congested(backing_dev_info *bdi, int sync)
{
	bdi->state |= 1UL << (sync ? BDI_sync_congested : BDI_async_congested);
}
void clear_bdi_congested(backing_dev_info *bdi, int sync)
{
	bdi->state &= ~(1UL << (sync ? BDI_sync_congested : BDI_async_congested));
}
int __request_module(bool, const char *, ...) { return -ENOENT; }

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	// An entry with null or self-pointing links is not queued yet. One still on the queue keeps
	// its place, so a waiter that loops is not added twice.
	if (!wait->task_list.next || list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
}
void finish_wait(wait_queue_head_t *, wait_queue_t *wait)
{
	if (wait->task_list.next && !list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}
int autoremove_wake_function(wait_queue_t *wait, unsigned, int, void *)
{
	list_del_init(&wait->task_list);
	return 1;
}
void __wake_up(wait_queue_head_t *q, unsigned, int nr, void *)
{
	while (!list_empty(&q->task_list)) {
		wait_queue_t *w = list_entry(q->task_list.next, wait_queue_t, task_list);
		list_del_init(&w->task_list);
		// With nr 1 the loop stops after the first waiter. With nr 0 the count goes negative at
		// once and never meets 0, so the whole queue is emptied.
		if (--nr == 0)
			break;
	}
}
void io_schedule(void)
{
	sleeps++;
	// With no hook nothing could free a request during the sleep, so the test fails here and the
	// empty function is not called.
	ASSERT_TRUE(on_sleep) << "a request allocation would sleep forever";
	on_sleep();
}
void task_lock(task_struct *) {}
void task_unlock(task_struct *) {}
rwlock_t tasklist_lock = __RAW_RW_LOCK_UNLOCKED;
// Module references as the module loader keeps them: refused once the
// module is going.
int try_module_get(module *mod)
{
	if (!mod)
		return 1;
	if (mod->state == MODULE_STATE_GOING)
		return 0;
	blk_env::module_refs[mod]++;
	return 1;
}
void module_put(module *mod)
{
	if (mod)
		blk_env::module_refs[mod]--;
}
}

extern "C" zonelist *node_zonelist(int, gfp_t) { return nullptr; }
extern "C" {
unsigned long max_pfn = 0x100000, max_low_pfn = 0x100000;
unsigned long __per_cpu_offset[NR_CPUS];
vm_event_state vm_event_states[NR_CPUS];
// Always moves, and spoils what it leaves, so that a pointer still into the
// old object shows.
void *krealloc(const void *p, size_t n, gfp_t)
{
	void *q = malloc(n);
	if (q && p) {
		// The old length is not passed in, so the allocator's usable size bounds both the copy and
		// the spoiling. If malloc fails, the old object is left intact and still belongs to the
		// caller.
		size_t old = malloc_usable_size(const_cast<void *>(p));
		memcpy(q, p, old < n ? old : n);
		memset(const_cast<void *>(p), 0x6b, old);
		free(const_cast<void *>(p));
	}
	return q;
}
long io_schedule_timeout(long timeout)
{
	io_schedule();
	return timeout;
}
}

extern "C" {
int get_user_pages_fast(unsigned long start, int nr_pages, int, page **out)
{
	for (int i = 0; i < nr_pages; i++) {
		out[i] = virt_to_page((void *)((start & ~4095UL) + 4096UL * i));
		// Stops at the first address outside the fake memory and returns how many pages were
		// pinned before it; the caller has to release those with put_page.
		if (!out[i])
			return i;
		blk_env::user_page_pins++;
	}
	return nr_pages;
}
void put_page(page *) { blk_env::user_page_pins--; }
int pages_dirtied;
int set_page_dirty_lock(page *)
{
	pages_dirtied++;
	return 1;
}
}

// Queues here are never shown in sysfs: the scheduler's directory is only
// a reference count that frees the instance.
extern "C" {
static void stub_kobject_release(kref *k)
{
	kobject *kobj = container_of(k, kobject, kref);
	if (kobj->ktype && kobj->ktype->release)
		kobj->ktype->release(kobj);
}
void kobject_init(kobject *kobj, kobj_type *ktype)
{
	// The count starts at one, so a kobject_put with no other reference taken calls the type's
	// release.
	kref_init(&kobj->kref);
	kobj->ktype = ktype;
	kobj->state_initialized = 1;
}
void kobject_put(kobject *kobj)
{
	if (kobj)
		kref_put(&kobj->kref, stub_kobject_release);
}
int kobject_add(kobject *kobj, kobject *, const char *, ...)
{
	if (!blk_env::kobjects_show)
		return -ENOSYS;
	if (kobj->state_in_sysfs) {
		blk_env::kobject_double_adds++;
		return -EEXIST;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}
void kobject_del(kobject *kobj)
{
	if (kobj)
		kobj->state_in_sysfs = 0;
}
int kobject_uevent(kobject *, enum kobject_action)
{
	if (blk_env::on_uevent)
		blk_env::on_uevent();
	return 0;
}
int sysfs_create_file(kobject *, const attribute *) { return -ENOSYS; }
}

std::vector<timer_list *> blk_env::armed_timers() { return {armed.begin(), armed.end()}; }

void blk_env::cpu_dead(int cpu)
{
	// The dead processor is only an argument; the notifiers act as cur_cpu, so set that to a
	// surviving processor first.
	for (notifier_block *nb : cpu_notifiers)
		nb->notifier_call(nb, CPU_DEAD, (void *)(unsigned long)cpu);
}
