// Load balancing on the real machine: busy kernel threads that all start
// queued on the boot processor end up running on every processor, pulled
// there by the periodic and idle balancing of the scheduling domains.
#include "asm/processor.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
constexpr int BUSY_PER_CPU = 2;
unsigned long ran_mask[NR_CPUS * BUSY_PER_CPU];

int busy_fn(void *data)
{
	auto *mask = (unsigned long *)data;
	while (!kthread_should_stop()) {
		__atomic_fetch_or(mask, 1UL << raw_smp_processor_id(), __ATOMIC_RELAXED);
		for (int i = 0; i < 2000; i++)
			barrier();
		cond_resched();
	}
	return 0;
}

unsigned long union_since(unsigned n)
{
	unsigned long all = 0;
	for (unsigned i = 0; i < n; i++)
		all |= __atomic_load_n(&ran_mask[i], __ATOMIC_RELAXED);
	return all;
}
}  // namespace

KTEST_THREADED(busy_threads_spread_over_all_processors)
{
	unsigned int ncpus = num_online_cpus();
	if (ncpus < 2)
		KTEST_SKIP("one processor");
	unsigned long online = cpumask_bits(cpu_online_mask)[0];
	unsigned n = ncpus * BUSY_PER_CPU;
	task_struct *threads[NR_CPUS * BUSY_PER_CPU] = {};

	// All start on processor 0, then may run anywhere: only balancing
	// moves them, since none of them sleeps to be placed again.
	cpumask_t first = CPU_MASK_NONE;
	cpumask_set_cpu(0, &first);
	memset(ran_mask, 0, sizeof(ran_mask));
	for (unsigned i = 0; i < n; i++) {
		threads[i] = kthread_create(busy_fn, &ran_mask[i], "ktest-busy/%u", i);
		KEXPECT(!IS_ERR(threads[i]));
		if (IS_ERR(threads[i])) {
			threads[i] = nullptr;
			continue;
		}
		KEXPECT(set_cpus_allowed_ptr(threads[i], &first) == 0);
		wake_up_process(threads[i]);
	}
	for (unsigned i = 0; i < n; i++)
		if (threads[i])
			KEXPECT(task_cpu(threads[i]) == 0);
	for (unsigned i = 0; i < n; i++)
		if (threads[i])
			KEXPECT(set_cpus_allowed_ptr(threads[i], cpu_online_mask) == 0);

	// Wait (bounded) until every processor has run one of them.
	for (int i = 0; i < 100 && union_since(n) != online; i++)
		msleep(50);
	KEXPECT(union_since(n) == online);

	// And the threads stay spread: each processor hosts at least one.
	msleep(200);
	unsigned long hosts = 0;
	for (unsigned i = 0; i < n; i++)
		if (threads[i])
			hosts |= 1UL << task_cpu(threads[i]);
	KEXPECT(hosts == online);

	for (unsigned i = 0; i < n; i++)
		if (threads[i])
			KEXPECT(kthread_stop(threads[i]) == 0);
}
