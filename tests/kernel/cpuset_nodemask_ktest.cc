// A task's node mask as another processor reads it while a cpuset writer
// replaces it: allocations read it without the task lock, so no read may
// find it empty on the way from the old mask to the new. Also the page
// cache's spreading and the memory-pressure meter.
#include "kernel/cgroup/cpuset_internal.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/nodemask.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

void cpuset_change_task_nodemask(task_struct *tsk, const nodemask_t &to) __requires(&tsk->alloc_lock);

namespace {
struct watch {
	task_struct *target;
	bool stop;
	bool started;
	unsigned long reads, empty;
};
watch w;

int read_mask_until_stopped(void *)
{
	WRITE_ONCE(w.started, true);
	while (!READ_ONCE(w.stop)) {
		barrier();
		nodemask_t m = task_mems_allowed_hint(w.target);
		unsigned long any = 0;
		for (unsigned long word : m.bits)
			any |= word;
		if (!any)
			w.empty++;
		w.reads++;
	}
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}
}  // namespace

KTEST_THREADED(cpuset_node_mask_never_reads_empty_while_rewritten)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	w = {};
	w.target = current;
	task_struct *t = kthread_create(read_mask_until_stopped, nullptr, "kt-mems-read");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	kthread_bind(t, raw_smp_processor_id() == 0 ? 1 : 0);
	wake_up_process(t);
	while (!READ_ONCE(w.started))
		schedule_timeout_uninterruptible(1);
	task_lock(current);
	nodemask_t keep = current->mems_allowed;
	task_unlock(current);
	for (int i = 0; i < 200000; i++) {
		task_lock(current);
		cpuset_change_task_nodemask(current, keep);
		task_unlock(current);
	}
	WRITE_ONCE(w.stop, true);
	(void)kthread_stop(t);
	KEXPECT(w.reads > 0);
	KEXPECT(w.empty == 0);
}

// The page-cache allocator spreads by the task's spread word, not by its
// flags: with the spread bit set a page moves the rotor onto an allowed
// node, without it the rotor stays where it was.
KTEST(cpuset_page_cache_spreads_by_the_spread_word)
{
	unsigned int keep = current->spread_flags;
	int keep_rotor = current->cpuset_mem_spread_rotor;
	for (int spread = 0; spread < 2; spread++) {
		WRITE_ONCE(current->spread_flags, spread ? PF_SPREAD_PAGE : 0u);
		current->cpuset_mem_spread_rotor = MAX_NUMNODES;
		page *p = __page_cache_alloc(GFP_KERNEL);
		KEXPECT(p != nullptr);
		if (p)
			__free_pages(p, 0);
		KEXPECT((current->cpuset_mem_spread_rotor != MAX_NUMNODES) == (spread != 0));
	}
	WRITE_ONCE(current->spread_flags, keep);
	current->cpuset_mem_spread_rotor = keep_rotor;
}

// The memory-pressure meter over whole seconds: events of one second add
// 67 per event once the second is over, no more than 1000 events a second
// count, and the rate decays by 933/1000 each second after.
namespace {
// Marks n events on a fresh meter within one second, retrying when a
// second boundary falls among them.
bool mark_in_one_second(fmeter *fm, int n)
{
	for (int tries = 0; tries < 5; tries++) {
		fmeter_init(fm);
		long start = fmeter_now();
		for (int i = 0; i < n; i++)
			fmeter_markevent(fm);
		if (fmeter_now() == start)
			return true;
	}
	return false;
}

void sleep_until_second(long second)
{
	while (fmeter_now() < second)
		msleep(50);
}

int decayed(int val, long seconds)
{
	for (; seconds > 0; seconds--)
		val = val * 933 / 1000;
	return val;
}
}  // namespace

KTEST_THREADED(cpuset_memory_pressure_meter_counts_and_decays_by_the_second)
{
	static const struct {
		int events, rate;
	} cases[] = {{3, 201}, {1000, 67000}, {1500, 67000}};
	for (const auto &c : cases) {
		fmeter fm;
		KEXPECT(mark_in_one_second(&fm, c.events));
		sleep_until_second(fmeter_now() + 1);
		long first = fmeter_now();
		int rate = fmeter_getrate(&fm);
		KEXPECT(rate == c.rate);
		if (rate != c.rate)
			printk(KERN_INFO "ktest: %d events: rate %d, expected %d\n", c.events, rate, c.rate);
		if (c.events != 3)
			continue;
		sleep_until_second(first + 2);
		long later = fmeter_now();
		rate = fmeter_getrate(&fm);
		// Either read may fall in the second after the one noted.
		long k = later - first;
		KEXPECT(rate == decayed(201, k - 1) || rate == decayed(201, k) || rate == decayed(201, k + 1));
		KEXPECT(rate < 201);
	}
}
